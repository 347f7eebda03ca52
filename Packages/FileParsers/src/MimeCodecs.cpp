// The encodings of mail: base64 (lenient for bodies, strict for encoded
// words), quoted-printable, charsets and RFC 2047 encoded words.
#include "ExportInternal.h"

namespace murnvale::exports {

namespace {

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

}  // namespace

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

std::string decodeCharset(std::string_view bytes, const std::optional<std::string>& charset) {
    std::string name = charset ? lowercased(*charset) : std::string();
    if (name == "iso-8859-1" || name == "latin1") return latin1(bytes);
    if (name == "windows-1252") return windows1252(bytes);
    if (auto s = utf8Strict(bytes)) return *s;
    return utf8Lenient(bytes);
}

std::string decodeHeader(std::string_view value) {
    // =?charset?B|Q?text?= ; one left-to-right pass, each word replaced where it stands.
    std::string out;
    out.reserve(value.size());
    std::size_t copied = 0;
    std::size_t pos = 0;
    while ((pos = value.find("=?", pos)) != npos) {
        std::size_t q1 = value.find('?', pos + 2);
        if (q1 == npos) break;  // no later word can complete either
        bool word = q1 > pos + 2 && q1 + 2 < value.size() && value[q1 + 2] == '?' &&
                    std::string_view("bBqQ").find(value[q1 + 1]) != npos;
        std::size_t q3 = word ? value.find('?', q1 + 3) : npos;
        if (!word || q3 == npos || q3 + 1 >= value.size() || value[q3 + 1] != '=') {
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
        std::size_t k = j;
        while (k < contentType.size()) {
            std::size_t len = 1;
            char32_t c = codePointAt(contentType, k, &len);
            if (c == ';' || isRegexSpace(c)) break;
            k += len;
        }
        if (k > j) return std::make_pair(std::string(), std::string(contentType.substr(j, k - j)));
    }
    return std::nullopt;
}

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
        if (k > j) return std::string(contentType.substr(j, k - j));
    }
    return std::nullopt;
}

}  // namespace murnvale::exports
