// Item text: required fields, chunking by user-perceived characters, and
// HTML to plain text by linear scanners that give what the three patterns
// (script/style elements, line-break tags, any tag) would give, without the
// backtracking that makes the element pattern quadratic on unclosed tags.
#include "murnvale/connectorcore/NativeText.h"

#include <algorithm>
#include <cstring>

#include "murnvale/connectorcore/NativeConnection.h"
#include "murnvale/sharedprotocol/Sha256.h"
#include "murnvale/sharedprotocol/Text.h"

namespace murnvale {

namespace {

constexpr std::size_t npos = std::string_view::npos;

[[noreturn]] void invalidResponse() { throw NativeConnectorError(NativeConnectorError::Kind::invalidResponse); }

char lowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The end of `name` (ASCII, lower case) matched without regard to case at
// `at`, or npos. Case folding makes the long s (U+017F) an "s" as well.
std::size_t matchFolded(std::string_view s, std::size_t at, std::string_view name) {
    for (char want : name) {
        if (at < s.size() && lowerASCII(s[at]) == want) {
            ++at;
        } else if (want == 's' && at + 1 < s.size() && s[at] == '\xC5' && s[at + 1] == '\xBF') {
            at += 2;
        } else {
            return npos;
        }
    }
    return at;
}

// The first match of a fixed pattern at or after a position, remembered so
// that positions asked for in rising order cost one pass over the text.
template <class Find>
class ForwardSearch {
public:
    explicit ForwardSearch(Find find) : find_(std::move(find)) {}
    std::pair<std::size_t, std::size_t> next(std::size_t from) {
        if (searched_ && from >= from_ && (found_.first == npos || found_.first >= from)) return found_;
        searched_ = true;
        from_ = from;
        found_ = find_(from);
        return found_;
    }

private:
    Find find_;
    bool searched_ = false;
    std::size_t from_ = 0;
    std::pair<std::size_t, std::size_t> found_{npos, npos};
};

std::size_t findByte(std::string_view s, char c, std::size_t from) {
    if (from >= s.size()) return npos;
    const void* p = std::memchr(s.data() + from, c, s.size() - from);
    return p ? static_cast<std::size_t>(static_cast<const char*>(p) - s.data()) : npos;
}

auto gtFinder(std::string_view s) {
    return [s](std::size_t from) {
        std::size_t at = findByte(s, '>', from);
        return std::pair(at, at == npos ? npos : at + 1);
    };
}

// "</name>" in any case: its start and end.
auto closingFinder(std::string_view s, std::string_view name) {
    return [s, name](std::size_t from) {
        for (std::size_t at = findByte(s, '<', from); at != npos; at = findByte(s, '<', at + 1)) {
            if (at + 1 >= s.size() || s[at + 1] != '/') continue;
            std::size_t end = matchFolded(s, at + 2, name);
            if (end != npos && end < s.size() && s[end] == '>') return std::pair(at, end + 1);
        }
        return std::pair(npos, npos);
    };
}

std::string dropElements(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    ForwardSearch gt(gtFinder(s));
    ForwardSearch script(closingFinder(s, "script"));
    ForwardSearch style(closingFinder(s, "style"));
    std::size_t i = 0;
    for (std::size_t p = findByte(s, '<', 0); p != npos; p = findByte(s, '<', p + 1)) {
        if (p < i) continue;
        std::size_t matchEnd = npos;
        for (int which = 0; which < 2 && matchEnd == npos; ++which) {
            std::size_t nameEnd = matchFolded(s, p + 1, which == 0 ? "script" : "style");
            if (nameEnd == npos) continue;
            auto [open, contentAt] = gt.next(nameEnd);
            if (open == npos) continue;
            auto [close, closeEnd] = (which == 0 ? script : style).next(contentAt);
            if (close != npos) matchEnd = closeEnd;
        }
        if (matchEnd == npos) continue;
        out.append(s.substr(i, p - i));
        i = matchEnd;
        p = matchEnd - 1;
    }
    out.append(s.substr(std::min(i, s.size())));
    return out;
}

// One code point of the pattern class \s: tab, line feed, form feed, carriage
// return and the space separators, line and paragraph separators. Its length, or 0.
std::size_t blankAt(std::string_view s, std::size_t at) {
    if (at >= s.size()) return 0;
    unsigned char c = static_cast<unsigned char>(s[at]);
    if (c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r') return 1;
    auto is = [&](std::string_view seq) { return s.substr(at, seq.size()) == seq; };
    if (is("\xC2\xA0")) return 2;
    if (is("\xE1\x9A\x80") || is("\xE3\x80\x80") || is("\xE2\x80\xAF") || is("\xE2\x81\x9F")) return 3;
    if (at + 2 < s.size() && c == 0xE2 && static_cast<unsigned char>(s[at + 1]) == 0x80) {
        unsigned char d = static_cast<unsigned char>(s[at + 2]);
        if ((d >= 0x80 && d <= 0x8A) || d == 0xA8 || d == 0xA9) return 3;
    }
    return 0;
}

std::size_t lineBreakTagEnd(std::string_view s, std::size_t p) {
    if (std::size_t q = matchFolded(s, p + 1, "br"); q != npos) {
        while (std::size_t n = blankAt(s, q)) q += n;
        if (q < s.size() && s[q] == '/') ++q;
        return q < s.size() && s[q] == '>' ? q + 1 : npos;
    }
    for (std::string_view end : {"/p>", "/div>", "/li>"})
        if (std::size_t q = matchFolded(s, p + 1, end); q != npos) return q;
    return npos;
}

std::string lineBreaks(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    for (std::size_t p = findByte(s, '<', 0); p != npos; p = findByte(s, '<', std::max(p + 1, i))) {
        std::size_t end = lineBreakTagEnd(s, p);
        if (end == npos) continue;
        out.append(s.substr(i, p - i));
        out += '\n';
        i = end;
    }
    out.append(s.substr(i));
    return out;
}

std::string dropTags(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    for (std::size_t p = findByte(s, '<', 0); p != npos; p = findByte(s, '<', std::max(p + 1, i))) {
        if (p + 1 >= s.size() || s[p + 1] == '>') continue;
        std::size_t close = findByte(s, '>', p + 1);
        if (close == npos) break;
        out.append(s.substr(i, p - i));
        i = close + 1;
    }
    out.append(s.substr(i));
    return out;
}

std::string replaceAll(std::string_view s, std::string_view from, std::string_view to) {
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    for (std::size_t at = s.find(from); at != npos; at = s.find(from, i)) {
        out.append(s.substr(i, at - i));
        out.append(to);
        i = at + from.size();
    }
    out.append(s.substr(i));
    return out;
}

// The longest start of `s` that ends on a code point boundary and is at most `size` bytes.
std::string_view utf8Window(std::string_view s, std::size_t size) {
    if (size >= s.size()) return s;
    while (size > 0 && (static_cast<unsigned char>(s[size]) & 0xC0) == 0x80) --size;
    return s.substr(0, size);
}

}  // namespace

std::string nativeString(const json::Value& object, std::string_view key) {
    if (!object.is_object()) invalidResponse();
    auto it = object.find(key);
    if (it == object.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) invalidResponse();
    return it->get<std::string>();
}

std::vector<ParsedChunk> nativeChunks(std::string_view text) {
    if (text.size() > kNativeTextLimit) throw NativeConnectorError(NativeConnectorError::Kind::limit);
    std::vector<ParsedChunk> chunks;
    // The cut is found in a window that grows until the 8,000th character
    // ends inside it, sized by the piece before, so each piece costs about
    // its own length.
    std::size_t window = kNativeChunkCharacters * 4;
    while (!text.empty()) {
        std::string piece;
        if (text.size() <= kNativeChunkCharacters) {
            piece = std::string(text);  // never more characters than bytes
        } else {
            for (;;) {
                std::string_view w = utf8Window(text, window);
                piece = text::graphemePrefix(w, kNativeChunkCharacters);
                if (w.size() == text.size() || (piece.size() < w.size() && !piece.empty())) break;
                window *= 2;
            }
            window = std::max(kNativeChunkCharacters * 4, piece.size() + piece.size() / 4 + 64);
        }
        if (piece.empty()) piece = std::string(text);  // text that ICU cannot cut
        ParsedChunk chunk;
        chunk.locator = Locator("正文");
        text.remove_prefix(piece.size());
        chunk.text = std::move(piece);
        chunks.push_back(std::move(chunk));
    }
    return chunks;
}

std::string nativeText(std::string_view html) {
    std::string s = dropTags(lineBreaks(dropElements(html)));
    s = replaceAll(s, "&nbsp;", " ");
    s = replaceAll(s, "&lt;", "<");
    s = replaceAll(s, "&gt;", ">");
    s = replaceAll(s, "&quot;", "\"");
    s = replaceAll(s, "&#39;", "'");
    return replaceAll(s, "&amp;", "&");
}

std::string nativeHash(std::string_view bytes) { return Sha256::hexDigestOf(bytes); }

}  // namespace murnvale
