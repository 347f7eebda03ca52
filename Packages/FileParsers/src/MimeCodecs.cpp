// The encodings of mail: base64 (lenient for bodies, strict for encoded
// words), quoted-printable, charsets, RFC 2047 encoded words and RFC 2231
// parameter values.
#include <map>

#include "ExportInternal.h"

namespace murnvale::exports {

namespace {

// Turns encoded mail text into bytes and bytes into text, without state between calls. Encoded
// header words pass through base64 or quotedPrintable and then decodeCharset; extended parameters
// are split, percent-decoded, joined and end in decodeCharset too. The two parameter readers scan
// for the plain form first and fall back on the extended one. base64 and the parameter readers
// report failure as none, while the other public functions return a text whatever the input.
constexpr std::size_t npos = std::string_view::npos;

int base64Value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A '%' without two hex digits after it stays as written: "%41%4" gives "A%4".
std::string percentDecoded(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            int hi = hexValue(text[i + 1]), lo = hexValue(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out += static_cast<char>(hi << 4 | lo);
                i += 2;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

// The parameters after the media type, split at semicolons outside quotes:
// lower-cased attribute, value with its quotes removed.
std::vector<std::pair<std::string, std::string>> parameters(std::string_view contentType) {
    std::vector<std::string_view> pieces;
    bool quoted = false;
    std::size_t start = 0;
    for (std::size_t i = 0; i < contentType.size(); ++i) {
        char c = contentType[i];
        if (c == '\\' && quoted) {
            ++i;
        } else if (c == '"') {
            quoted = !quoted;
        } else if (c == ';' && !quoted) {
            pieces.push_back(contentType.substr(start, i - start));
            start = i + 1;
        }
    }
    pieces.push_back(contentType.substr(start));
    std::vector<std::pair<std::string, std::string>> out;
    for (std::size_t p = 1; p < pieces.size(); ++p) {
        auto eq = pieces[p].find('=');
        if (eq == npos) continue;
        std::string attribute = lowercased(trimBlanksAndTabs(pieces[p].substr(0, eq)));
        std::string value = trimBlanksAndTabs(pieces[p].substr(eq + 1));
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
            std::string unquoted;
            for (std::size_t i = 1; i + 1 < value.size(); ++i) {
                // The bound keeps the closing quote out: a backslash right before it stands for
                // itself instead of escaping it.
                if (value[i] == '\\' && i + 2 < value.size()) ++i;
                unquoted += value[i];
            }
            value = std::move(unquoted);
        }
        out.emplace_back(std::move(attribute), std::move(value));
    }
    return out;
}

// RFC 2231: `name*=charset'language'%xx...`, or the value cut into sections
// `name*0=`, `name*1*=`, ... (a starred section is percent-encoded, and the
// first of them may lead with charset'language').
std::optional<std::string> extendedParameter(std::string_view contentType, const std::string& name) {
    std::optional<std::string> whole;
    std::map<int, std::pair<std::string, bool>> sections;
    for (auto& [attribute, value] : parameters(contentType)) {
        // Attributes arrive lower-cased from parameters(), so name must be given in lower case
        // too.
        if (attribute.size() <= name.size() || attribute.compare(0, name.size(), name) != 0 ||
            attribute[name.size()] != '*')
            continue;
        std::string_view rest = std::string_view(attribute).substr(name.size() + 1);
        if (rest.empty()) {
            if (!whole) whole = value;
            continue;
        }
        bool encoded = rest.back() == '*';
        if (encoded) rest.remove_suffix(1);
        // Section numbers have at most three digits and no leading zero, which keeps std::stoi in
        // range; "01" and "1000" are ignored.
        if (rest.empty() || rest.size() > 3 || rest.find_first_not_of("0123456789") != npos ||
            (rest.size() > 1 && rest[0] == '0'))
            continue;
        sections.emplace(std::stoi(std::string(rest)), std::make_pair(value, encoded));
    }
    std::optional<std::string> charset;
    // Strips the charset'language' lead only from a first, encoded value, and only if both
    // apostrophes are there. From utf-8'en'a%20b it stores "utf-8" and returns "a b"; an empty
    // charset part leaves charset unset.
    auto decoded = [&](std::string_view value, bool encoded, bool first) {
        if (!encoded) return std::string(value);
        if (first) {
            auto a = value.find('\'');
            auto b = a == npos ? npos : value.find('\'', a + 1);
            if (b != npos) {
                if (a > 0) charset = std::string(value.substr(0, a));
                value.remove_prefix(b + 1);
            }
        }
        return percentDecoded(value);
    };
    std::string bytes;
    if (whole) {
        bytes = decoded(*whole, true, true);
    } else if (sections.count(0)) {
        // Joins from 0 upwards and stops at the first gap, so sections 0, 1 and 3 give only 0 and
        // 1.
        for (int n = 0; sections.count(n); ++n) bytes += decoded(sections[n].first, sections[n].second, n == 0);
    } else {
        return std::nullopt;
    }
    // The charset is applied after joining, because a character may be cut across sections: %C3 in
    // one and %A9 in the next make a single "é" in UTF-8.
    return decodeCharset(bytes, charset);
}

}  // namespace

// Empty text is valid and gives an empty string, not none. In lenient mode "TW\r\nFu" loses its
// line break and gives "Man"; strict mode refuses it.
std::optional<std::string> base64(std::string_view text, Base64Mode mode) {
    // The one failure rule for both modes: after dropping (lenient) or refusing
    // (strict) characters outside the alphabet, what is left must be whole
    // groups of four, with at most two '=' and only at the very end.
    std::string symbols;
    symbols.reserve(text.size());
    for (char c : text) {
        if (base64Value(c) >= 0 || c == '=') {
            symbols += c;
        } else if (mode == Base64Mode::strict) {
            return std::nullopt;
        }
    }
    if (symbols.size() % 4) return std::nullopt;
    std::size_t padding = 0;
    while (padding < symbols.size() && symbols[symbols.size() - 1 - padding] == '=') ++padding;
    if (padding > 2) return std::nullopt;
    if (symbols.find('=') < symbols.size() - padding) return std::nullopt;
    std::string out;
    out.reserve(symbols.size() / 4 * 3);
    std::uint32_t acc = 0;
    int bits = 0;
    // acc gathers six bits per symbol, and a byte leaves as soon as eight are there. For "TQ=="
    // the values 19 and 16 make 1232 in 12 bits; shifted right by 4 that is 77, "M", and the four
    // bits left over are dropped.
    for (std::size_t i = 0; i < symbols.size() - padding; ++i) {
        acc = acc << 6 | static_cast<std::uint32_t>(base64Value(symbols[i]));
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((acc >> bits) & 0xFF);
        }
    }
    return out;
}

std::string quotedPrintable(std::string_view text) {
    std::string joined = replaceAll(replaceAll(text, "=\r\n", ""), "=\n", "");
    std::string out;
    out.reserve(joined.size());
    for (std::size_t i = 0; i < joined.size(); ++i) {
        if (joined[i] == '=' && i + 2 < joined.size()) {
            int hi = hexValue(joined[i + 1]), lo = hexValue(joined[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out += static_cast<char>(hi << 4 | lo);
                i += 2;
                continue;
            }
        }
        out += joined[i];
    }
    return out;
}

// Only the three names tested below select a decoder directly. With any other name, or none, the
// bytes are tried as strict UTF-8 and then read leniently, so bad input still gives a text.
std::string decodeCharset(std::string_view bytes, const std::optional<std::string>& charset) {
    std::string name = charset ? lowercased(*charset) : std::string();
    if (name == "iso-8859-1" || name == "latin1") return latin1(bytes);
    if (name == "windows-1252") return windows1252(bytes);
    if (auto s = utf8Strict(bytes)) {
        // ISO-2022 is 7-bit and so passes as UTF-8; its escapes would be indexed as they are.
        if (auto escaped = escapedText(bytes)) return *escaped;
        return *s;
    }
    return utf8Lenient(bytes);
}

std::string decodeHeader(std::string_view value) {
    // =?charset?B|Q?text?= ; one left-to-right pass, each word replaced where it stands.
    std::string out;
    out.reserve(value.size());
    // Marks how far value has been taken over into out. It moves only when a word was decoded, so
    // skipped text is copied unchanged by the next append.
    std::size_t copied = 0;
    std::size_t pos = 0;
    while ((pos = value.find("=?", pos)) != npos) {
        std::size_t q1 = value.find('?', pos + 2);
        if (q1 == npos) break;  // no later word can complete either
        // In "=?utf-8?Q?a_b?=" q1 is 7, the letter is at 8, the text starts at 10 and q3 is 13;
        // the word decodes to "a b".
        bool word = q1 > pos + 2 && q1 + 2 < value.size() && value[q1 + 2] == '?' &&
                    std::string_view("bBqQ").find(value[q1 + 1]) != npos;
        std::size_t q3 = word ? value.find('?', q1 + 3) : npos;
        if (!word || q3 == npos || q3 + 1 >= value.size() || value[q3 + 1] != '=') {
            // Moves one character only, so a word that starts inside the rejected stretch is still
            // found.
            ++pos;
            continue;
        }
        std::string charset(value.substr(pos + 2, q1 - pos - 2));
        char letter = value[q1 + 1];
        std::string_view encoded = value.substr(q1 + 3, q3 - q1 - 3);
        std::optional<std::string> bytes;
        if (letter == 'b' || letter == 'B') {
            bytes = base64(encoded, Base64Mode::strict);
        } else {
            // Underscores become blanks before the escapes are decoded, so an underscore written
            // as =5F survives.
            bytes = quotedPrintable(replaceAll(encoded, "_", " "));
        }
        if (!bytes) {
            // An undecodable word stays as written; matches never overlap, so go on after it.
            pos = q3 + 2;
            continue;
        }
        out.append(value.substr(copied, pos - copied));
        out.append(decodeCharset(*bytes, charset));
        copied = pos = q3 + 2;
    }
    out.append(value.substr(copied));
    return out;
}

// A result fills one half of the pair: the first for a quoted or an RFC 2231 value, the second for
// an unquoted one. So boundary="a b" puts "a b" in the first, and boundary=ab puts "ab" in the
// second.
std::optional<std::pair<std::string, std::string>> boundaryParameter(std::string_view contentType) {
    // boundary\s*=\s*(?:"([^"]+)"|([^;\s]+)), case-insensitive, first match.
    for (std::size_t pos = findIgnoringAsciiCase(contentType, "boundary"); pos != npos;
         pos = findIgnoringAsciiCase(contentType, "boundary", pos + 1)) {
        std::size_t j = skipRegexSpace(contentType, pos + 8);
        if (j >= contentType.size() || contentType[j] != '=') continue;
        j = skipRegexSpace(contentType, j + 1);
        if (j < contentType.size() && contentType[j] == '"') {
            std::size_t close = contentType.find('"', j + 1);
            if (close != npos && close > j + 1)
                return std::make_pair(std::string(contentType.substr(j + 1, close - j - 1)), std::string());
        }
        // An empty or unclosed quote also ends up here, as in the pattern's second branch, and the
        // quote mark then counts as part of the value.
        std::size_t k = j;
        while (k < contentType.size()) {
            std::size_t len = 1;
            char32_t c = codePointAt(contentType, k, &len);
            if (c == ';' || isRegexSpace(c)) break;
            k += len;
        }
        if (k > j) return std::make_pair(std::string(), std::string(contentType.substr(j, k - j)));
    }
    // Comes last, so a plain parameter wins over the extended form wherever either stands; an
    // empty extended value counts as none.
    if (auto extended = extendedParameter(contentType, "boundary"); extended && !extended->empty())
        return std::make_pair(*extended, std::string());
    return std::nullopt;
}

// Unlike in boundaryParameter, a blank ends the value even inside quotes, and the quote marks are
// never returned: charset="utf-8" gives utf-8.
std::optional<std::string> charsetParameter(std::string_view contentType) {
    // charset\s*=\s*["']?([^;\s"']+), case-insensitive, first match.
    for (std::size_t pos = findIgnoringAsciiCase(contentType, "charset"); pos != npos;
         pos = findIgnoringAsciiCase(contentType, "charset", pos + 1)) {
        std::size_t j = skipRegexSpace(contentType, pos + 7);
        if (j >= contentType.size() || contentType[j] != '=') continue;
        j = skipRegexSpace(contentType, j + 1);
        if (j < contentType.size() && (contentType[j] == '"' || contentType[j] == '\'')) ++j;
        std::size_t k = j;
        while (k < contentType.size()) {
            std::size_t len = 1;
            char32_t c = codePointAt(contentType, k, &len);
            if (c == ';' || c == '"' || c == '\'' || isRegexSpace(c)) break;
            k += len;
        }
        // With charset="" nothing lies between the quotes, so the search goes on with the next
        // occurrence.
        if (k > j) return std::string(contentType.substr(j, k - j));
    }
    if (auto extended = extendedParameter(contentType, "charset"); extended && !extended->empty()) return extended;
    return std::nullopt;
}

}  // namespace murnvale::exports
