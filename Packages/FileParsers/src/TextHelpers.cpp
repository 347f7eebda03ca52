// Character classes and small string operations that the scanners share.
// The classes are those of ICU's regular expressions, so that the hand-written
// scanners match exactly what the patterns would.
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/locid.h>

#include "ExportInternal.h"

namespace murnvale::exports {

// Decodes by the lead byte without validating, and needs `pos` below s.size(). For E2 80 A8 the
// lead gives 0x02, the next byte 0x80 and the last 0x2028, with length 3. A stray continuation
// byte comes back as its own value with length 1.
char32_t codePointAt(std::string_view s, std::size_t pos, std::size_t* length) {
    auto b = static_cast<unsigned char>(s[pos]);
    std::size_t len = 1;
    char32_t c = b;
    if (b >= 0xF0) {
        len = 4;
        c = b & 0x07;
    } else if (b >= 0xE0) {
        len = 3;
        c = b & 0x0F;
    } else if (b >= 0xC0) {
        len = 2;
        c = b & 0x1F;
    }
    // A sequence cut off by the end counts as one byte, so nothing is read past the view and
    // scanning loops still move forward.
    if (pos + len > s.size()) len = 1;
    for (std::size_t k = 1; k < len; ++k) c = c << 6 | (static_cast<unsigned char>(s[pos + k]) & 0x3F);
    if (length) *length = len;
    return c;
}

bool isWhiteSpace(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)); }

bool isRegexSpace(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)); }

bool continuesWord(char32_t c) {
    auto u = static_cast<UChar32>(c);
    if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    // Combining marks and format characters count as part of the word, so no boundary falls
    // between a letter and the accent that follows it.
    if (u_hasBinaryProperty(u, UCHAR_GRAPHEME_EXTEND) || u_charType(u) == U_FORMAT_CHAR) return true;
    if (u_hasBinaryProperty(u, UCHAR_ALPHABETIC)) return true;
    auto mask = U_GET_GC_MASK(u);
    return (mask & (U_GC_M_MASK | U_GC_ND_MASK | U_GC_PC_MASK)) != 0;
}

// Looks only at the right-hand side: the caller must already know that the character before `pos`
// is a word character. The end of the text is a boundary.
bool wordBoundaryAfterWordChar(std::string_view s, std::size_t pos) {
    if (pos >= s.size()) return true;
    return !continuesWord(codePointAt(s, pos));
}

std::size_t skipRegexSpace(std::string_view s, std::size_t pos) {
    while (pos < s.size()) {
        std::size_t len = 1;
        char32_t c = codePointAt(s, pos, &len);
        if (!isRegexSpace(c)) break;
        pos += len;
    }
    return pos;
}

namespace {
char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }
}  // namespace

bool startsWithIgnoringAsciiCase(std::string_view s, std::size_t pos, std::string_view word) {
    // The position is checked first, because s.size() - pos would wrap around for a `pos` past the
    // end.
    if (pos > s.size() || s.size() - pos < word.size()) return false;
    for (std::size_t k = 0; k < word.size(); ++k)
        if (lowerAscii(s[pos + k]) != lowerAscii(word[k])) return false;
    return true;
}

std::size_t findIgnoringAsciiCase(std::string_view s, std::string_view needle, std::size_t from) {
    // An empty needle matches at `from` itself; it must leave here, since the next line reads
    // needle[0].
    if (needle.empty()) return from <= s.size() ? from : std::string_view::npos;
    char first = lowerAscii(needle[0]);
    char firstUpper = (first >= 'a' && first <= 'z') ? static_cast<char>(first - 32) : first;
    // Adding on the left avoids a subtraction that would wrap when the needle is longer than the
    // text.
    for (std::size_t i = from; i + needle.size() <= s.size(); ++i) {
        if (s[i] != first && s[i] != firstUpper) continue;
        if (startsWithIgnoringAsciiCase(s, i, needle)) return i;
    }
    return std::string_view::npos;
}

std::string trimWhiteSpace(std::string_view s) {
    std::size_t start = 0, end = s.size();
    while (start < end) {
        std::size_t len = 1;
        if (!isWhiteSpace(codePointAt(s, start, &len))) break;
        start += len;
    }
    while (end > start) {
        // Steps back over continuation bytes to the lead byte, so a whole character is tested.
        // With U+3000 (E3 80 80) at the end, `back` moves to E3 and `end` drops by three.
        std::size_t back = end - 1;
        while (back > start && (static_cast<unsigned char>(s[back]) & 0xC0) == 0x80) --back;
        if (!isWhiteSpace(codePointAt(s, back))) break;
        end = back;
    }
    return std::string(s.substr(start, end - start));
}

std::string trimBlanksAndTabs(std::string_view s) {
    std::size_t start = 0, end = s.size();
    while (start < end && (s[start] == ' ' || s[start] == '\t')) ++start;
    while (end > start && (s[end - 1] == ' ' || s[end - 1] == '\t')) --end;
    return std::string(s.substr(start, end - start));
}

// Goes left to right and does not search the replacement again: "aaa" with "aa" replaced by "b"
// gives "ba". `from` must not be empty, or `pos` would never advance.
std::string replaceAll(std::string_view s, std::string_view from, std::string_view to) {
    std::string out;
    out.reserve(s.size());
    std::size_t pos = 0;
    while (true) {
        std::size_t hit = s.find(from, pos);
        if (hit == std::string_view::npos) break;
        out.append(s.substr(pos, hit - pos));
        out.append(to);
        pos = hit + from.size();
    }
    out.append(s.substr(pos));
    return out;
}

// The parts are views into `s`, so its bytes must outlive them. Empty parts are kept: "a,,b" split
// on "," gives "a", "" and "b", and an empty text gives one empty part. The separator must not be
// empty, or the loop would not end.
std::vector<std::string_view> splitOn(std::string_view s, std::string_view separator) {
    std::vector<std::string_view> parts;
    std::size_t pos = 0;
    while (true) {
        std::size_t hit = s.find(separator, pos);
        if (hit == std::string_view::npos) break;
        parts.push_back(s.substr(pos, hit - pos));
        pos = hit + separator.size();
    }
    parts.push_back(s.substr(pos));
    return parts;
}

std::string lowercased(std::string_view s) {
    bool ascii = true;
    for (unsigned char c : s) ascii = ascii && c < 0x80;
    // Pure ASCII needs no trip through UTF-16.
    if (ascii) {
        std::string out(s);
        for (char& c : out) c = lowerAscii(c);
        return out;
    }
    auto u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
    // The root locale keeps the result independent of the user's language; Turkish rules would
    // turn "I" into a dotless i. The result may differ from the input in byte length.
    u.toLower(icu::Locale::getRoot());
    std::string out;
    u.toUTF8String(out);
    return out;
}

std::string decimal(std::size_t n) { return std::to_string(n); }

}  // namespace murnvale::exports
