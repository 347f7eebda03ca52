// HTML to plain text, the title element, the anchors of bookmark files and
// character references. Each pattern is a hand-written left-to-right scanner
// with the results of its regular expression; every search for a closer or a
// '>' remembers its answer, so unclosed openers cost one pass, not one pass each.
#include <algorithm>
#include <cstdint>

#include "ExportInternal.h"
#include "murnvale/fileparsers/WorkExportParser.h"

namespace murnvale::exports {

namespace {

constexpr std::size_t npos = std::string_view::npos;

// The first position at or after a query position that satisfies a test, for
// queries that never go backwards: each stretch of text is searched once.
template <class Test>
class Seeker {
public:
    Seeker(std::string_view s, Test test) : s_(s), test_(test) {}
    std::size_t from(std::size_t pos) {
        // A query inside the stretch searched last has the same answer.
        if (valid_ && pos >= searchedFrom_ && (found_ == npos || pos <= found_)) return found_;
        found_ = npos;
        for (std::size_t i = pos; i < s_.size(); ++i)
            if (test_(s_, i)) {
                found_ = i;
                break;
            }
        searchedFrom_ = pos;
        valid_ = true;
        return found_;
    }

private:
    std::string_view s_;
    Test test_;
    bool valid_ = false;
    std::size_t searchedFrom_ = 0;
    std::size_t found_ = npos;
};

template <class Test>
Seeker<Test> seeker(std::string_view s, Test test) {
    return Seeker<Test>(s, test);
}

// Sorted positions of one kind of mark; the next one at or after a position.
class Marks {
public:
    template <class Test>
    Marks(std::string_view s, Test test) {
        for (std::size_t i = 0; i < s.size(); ++i)
            if (test(s, i)) at_.push_back(static_cast<std::uint32_t>(i));
    }
    std::size_t next(std::size_t pos) const {
        auto it = std::lower_bound(at_.begin(), at_.end(), pos);
        return it == at_.end() ? npos : *it;
    }
    std::size_t last() const { return at_.empty() ? npos : at_.back(); }

private:
    std::vector<std::uint32_t> at_;
};

auto isGt = [](std::string_view s, std::size_t i) { return s[i] == '>'; };

// End of "</word\s*>" starting at i, or npos.
std::size_t closerEnd(std::string_view s, std::size_t i, std::string_view word) {
    if (s[i] != '<' || i + 1 >= s.size() || s[i + 1] != '/') return npos;
    if (!startsWithIgnoringAsciiCase(s, i + 2, word)) return npos;
    std::size_t j = skipRegexSpace(s, i + 2 + word.size());
    return (j < s.size() && s[j] == '>') ? j + 1 : npos;
}

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// A numeric reference at `pos` ("&#x..;" or "&#...;"): its length and value if it decodes.
std::size_t numericReference(std::string_view s, std::size_t pos, char32_t& value, bool& decodes) {
    std::size_t i = pos + 2;
    bool hex = i < s.size() && s[i] == 'x';
    std::size_t digits = hex ? i + 1 : i;
    std::size_t j = digits;
    while (j < s.size() && (hex ? isHex(s[j]) : isDigit(s[j]))) ++j;
    if (j == digits || j >= s.size() || s[j] != ';') return 0;
    std::uint64_t v = 0;
    bool fits = true;
    for (std::size_t k = digits; k < j && fits; ++k) {
        char c = s[k];
        unsigned d = isDigit(c) ? c - '0' : (c >= 'a' ? c - 'a' + 10 : c - 'A' + 10);
        v = v * (hex ? 16 : 10) + d;
        if (v > 0xFFFFFFFFull) fits = false;
    }
    decodes = fits && !(v >= 0xD800 && v <= 0xDFFF) && v < 0x110000;
    value = static_cast<char32_t>(v);
    return j + 1 - pos;
}

}  // namespace

std::string entities(std::string_view s) {
    static constexpr std::pair<std::string_view, std::string_view> named[] = {
        {"&nbsp;", " "}, {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&#39;", "'"}, {"&amp;", "&"}};
    std::string out;
    out.reserve(s.size());
    std::size_t copied = 0;
    for (std::size_t pos = s.find('&'); pos != npos; pos = s.find('&', pos)) {
        // One pass, each reference replaced where it stands: decoded text is never read again.
        std::size_t length = 0;
        std::string replacement;
        if (pos + 1 < s.size() && s[pos + 1] == '#') {
            char32_t value = 0;
            bool decodes = false;
            length = numericReference(s, pos, value, decodes);
            if (length && decodes)
                appendUtf8(replacement, value);
            else
                length = 0;
        }
        if (!length) {
            for (const auto& [ref, text] : named)
                if (s.compare(pos, ref.size(), ref) == 0) {
                    length = ref.size();
                    replacement = text;
                    break;
                }
        }
        if (!length) {
            ++pos;
            continue;
        }
        out.append(s.substr(copied, pos - copied));
        out.append(replacement);
        pos += length;
        copied = pos;
    }
    out.append(s.substr(copied));
    return out;
}

std::string removeScriptsAndStyles(std::string_view s) {
    static constexpr std::string_view words[] = {"script", "style"};
    auto gt = seeker(s, isGt);
    auto scriptCloser = seeker(s, [](std::string_view t, std::size_t i) { return closerEnd(t, i, "script") != npos; });
    auto styleCloser = seeker(s, [](std::string_view t, std::size_t i) { return closerEnd(t, i, "style") != npos; });
    std::string out;
    out.reserve(s.size());
    std::size_t copied = 0;
    std::size_t pos = 0;
    while ((pos = s.find('<', pos)) != npos) {
        std::size_t matchEnd = npos;
        for (int w = 0; w < 2 && matchEnd == npos; ++w) {
            std::string_view word = words[w];
            std::size_t after = pos + 1 + word.size();
            if (!startsWithIgnoringAsciiCase(s, pos + 1, word) || !wordBoundaryAfterWordChar(s, after)) continue;
            std::size_t g = gt.from(after);
            if (g == npos) continue;
            std::size_t c = w == 0 ? scriptCloser.from(g + 1) : styleCloser.from(g + 1);
            if (c == npos) continue;
            matchEnd = closerEnd(s, c, word);
        }
        if (matchEnd == npos) {
            ++pos;
            continue;
        }
        out.append(s.substr(copied, pos - copied));
        copied = pos = matchEnd;
    }
    out.append(s.substr(copied));
    return out;
}

std::string lineEndTagsToNewlines(std::string_view s) {
    static constexpr std::string_view ends[] = {"/p", "/div", "/li", "/tr"};
    auto gt = seeker(s, isGt);
    std::string out;
    out.reserve(s.size());
    std::size_t copied = 0;
    std::size_t pos = 0;
    while ((pos = s.find('<', pos)) != npos) {
        std::size_t r = pos + 1;
        std::size_t matchEnd = npos;
        if (startsWithIgnoringAsciiCase(s, r, "br") && wordBoundaryAfterWordChar(s, r + 2)) {
            std::size_t g = gt.from(r + 2);
            if (g != npos) matchEnd = g + 1;
        }
        auto closing = [&](std::size_t after) {
            std::size_t j = skipRegexSpace(s, after);
            return (j < s.size() && s[j] == '>') ? j + 1 : npos;
        };
        for (std::string_view end : ends)
            if (matchEnd == npos && startsWithIgnoringAsciiCase(s, r, end)) matchEnd = closing(r + end.size());
        if (matchEnd == npos && startsWithIgnoringAsciiCase(s, r, "/h") && r + 2 < s.size() && s[r + 2] >= '1' &&
            s[r + 2] <= '6')
            matchEnd = closing(r + 3);
        if (matchEnd == npos) {
            ++pos;
            continue;
        }
        out.append(s.substr(copied, pos - copied));
        out += '\n';
        copied = pos = matchEnd;
    }
    out.append(s.substr(copied));
    return out;
}

std::string tagsToBlanks(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    std::size_t copied = 0;
    std::size_t pos = 0;
    while ((pos = s.find('<', pos)) != npos) {
        std::size_t g = s.find('>', pos + 1);
        if (g == npos) break;  // no later '<' can close either
        out.append(s.substr(copied, pos - copied));
        out += ' ';
        copied = pos = g + 1;
    }
    out.append(s.substr(copied));
    return out;
}

std::optional<std::string> titleElement(std::string_view html) {
    // Every later opener has its '>' no earlier and fewer closers after it, so
    // only the first opener can match.
    std::size_t open = findIgnoringAsciiCase(html, "<title");
    if (open == npos) return std::nullopt;
    std::size_t g = html.find('>', open + 6);
    if (g == npos) return std::nullopt;
    std::size_t close = findIgnoringAsciiCase(html, "</title>", g + 1);
    if (close == npos) return std::nullopt;
    return std::string(html.substr(g + 1, close - g - 1));
}

std::vector<Anchor> anchors(std::string_view s) {
    // The pattern: <a\b[^>]*href\s*=\s*["']([^"']+)["'][^>]*>(.*?)</a>, case-insensitive.
    // For an opener at p, [^>]* ends before the first '>' after it (g), and
    // backtracking tries the hrefs before g from the last one. Whether an
    // href's tail matches does not depend on p, so every opener before the same
    // g shares one answer: the last href whose tail matches.
    std::vector<Anchor> found;
    auto quote = [](char c) { return c == '"' || c == '\''; };
    const Marks gts(s, [](std::string_view t, std::size_t i) { return t[i] == '>'; });
    const Marks quotes(s, [&](std::string_view t, std::size_t i) { return quote(t[i]); });
    const Marks closers(s, [](std::string_view t, std::size_t i) { return t[i] == '<' && startsWithIgnoringAsciiCase(t, i, "</a>"); });
    const std::size_t lastClose = closers.last();
    if (lastClose == npos) return found;

    struct Tail {
        std::size_t addressStart, addressEnd, tagEnd;
    };
    auto tail = [&](std::size_t h) -> std::optional<Tail> {
        std::size_t j = skipRegexSpace(s, h + 4);
        if (j >= s.size() || s[j] != '=') return std::nullopt;
        j = skipRegexSpace(s, j + 1);
        if (j >= s.size() || !quote(s[j])) return std::nullopt;
        std::size_t q = quotes.next(j + 1);
        if (q == npos || q == j + 1) return std::nullopt;
        std::size_t g = gts.next(q + 1);
        if (g == npos || g + 1 > lastClose) return std::nullopt;  // (.*?)</a> needs a closer after '>'
        return Tail{j + 1, q, g};
    };

    std::size_t regionEnd = npos;
    std::size_t regionBest = npos;
    std::optional<Tail> regionTail;
    std::size_t pos = 0;
    while ((pos = s.find('<', pos)) != npos) {
        if (pos + 1 >= s.size() || (s[pos + 1] != 'a' && s[pos + 1] != 'A') || !wordBoundaryAfterWordChar(s, pos + 2)) {
            ++pos;
            continue;
        }
        std::size_t g = gts.next(pos + 2);
        if (g == npos) g = s.size();
        if (g != regionEnd) {
            regionEnd = g;
            regionBest = npos;
            regionTail.reset();
            for (std::size_t h = g >= 4 ? g - 4 + 1 : 0; h-- > pos + 2;) {
                if ((s[h] != 'h' && s[h] != 'H') || !startsWithIgnoringAsciiCase(s, h, "href")) continue;
                if (auto t = tail(h)) {
                    regionBest = h;
                    regionTail = t;
                    break;
                }
            }
        }
        if (regionBest == npos || regionBest < pos + 2) {
            ++pos;
            continue;
        }
        std::size_t c = closers.next(regionTail->tagEnd + 1);
        Anchor anchor;
        anchor.address = std::string(s.substr(regionTail->addressStart, regionTail->addressEnd - regionTail->addressStart));
        anchor.inner = std::string(s.substr(regionTail->tagEnd + 1, c - regionTail->tagEnd - 1));
        found.push_back(std::move(anchor));
        pos = c + 4;
    }
    return found;
}

}  // namespace murnvale::exports

namespace murnvale::WorkExportParser {

std::string plainHTML(std::string_view html) {
    std::string text = exports::removeScriptsAndStyles(html);
    text = exports::lineEndTagsToNewlines(text);
    text = exports::tagsToBlanks(text);
    text = exports::entities(text);
    return exports::trimWhiteSpace(text);
}

}  // namespace murnvale::WorkExportParser
