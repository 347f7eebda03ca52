// RFC 3986 parsing of a URI reference into its components.
#include "murnvale/sharedprotocol/Url.h"

#include <cctype>

namespace murnvale {

namespace {

// Splits a URI reference by peeling off the fragment, then the query, then the scheme, then the
// authority, and treats what is left as the path. Each part is checked against the characters
// allowed in it, and one bad part rejects the whole text. Parts stay percent-encoded as written,
// with only the scheme lower-cased and the port turned into a number; percentDecode is a separate
// step for the caller.
bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool isUnreserved(char c) { return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~'; }
bool isSubDelim(char c) {
    switch (c) {
    case '!': case '$': case '&': case '\'': case '(': case ')':
    case '*': case '+': case ',': case ';': case '=': return true;
    default: return false;
    }
}

// Bytes of a component: unreserved, sub-delims, the extra characters given,
// percent-encodings, and non-ASCII (an IRI, kept verbatim).
bool validComponent(std::string_view s, std::string_view extra) {
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (static_cast<unsigned char>(c) >= 0x80) continue;
        if (c == '%') {
            // Two hex digits must follow: "%4" fails the length test, while "%41" at the end of s
            // just passes it.
            if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) return false;
            // With the loop's own increment this skips the three bytes of the escape.
            i += 2;
            continue;
        }
        if (isUnreserved(c) || isSubDelim(c) || extra.find(c) != std::string_view::npos) continue;
        return false;
    }
    return true;
}

}  // namespace

std::optional<Url> Url::parse(std::string_view text) {
    if (text.empty()) return std::nullopt;
    for (unsigned char c : text)
        if (c <= 0x20 || c == 0x7f) return std::nullopt;
    // Reject Unicode white space in UTF-8 form that the byte test cannot see (NBSP, line separators).
    for (std::size_t i = 0; i + 1 < text.size(); ++i) {
        auto a = static_cast<unsigned char>(text[i]), b = static_cast<unsigned char>(text[i + 1]);
        // C2 A0 is U+00A0 and C2 85 is U+0085, the next-line control.
        if (a == 0xC2 && (b == 0xA0 || b == 0x85)) return std::nullopt;
        if (a == 0xE2 && b == 0x80 && i + 2 < text.size()) {
            auto c = static_cast<unsigned char>(text[i + 2]);
            // After E2 80, the bytes 80 to 8A are the spaces U+2000 to U+200A, A8 and A9 the line
            // and paragraph separators, and AF is U+202F.
            if ((c >= 0x80 && c <= 0x8A) || c == 0xA8 || c == 0xA9 || c == 0xAF) return std::nullopt;
        }
        // E3 80 80 is U+3000, the ideographic space.
        if (a == 0xE3 && b == 0x80 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 2]) == 0x80)
            return std::nullopt;
    }

    Url url;
    url.text_ = std::string(text);
    std::string_view rest = text;

    // The fragment goes first because it may itself hold '?', '/' and ':', which would mislead the
    // searches below. A bare trailing '#' gives a fragment that is present but empty, unlike no
    // '#' at all.
    if (auto hash = rest.find('#'); hash != std::string_view::npos) {
        url.fragment_ = std::string(rest.substr(hash + 1));
        rest = rest.substr(0, hash);
        if (!validComponent(*url.fragment_, ":@/?")) return std::nullopt;
    }
    if (auto q = rest.find('?'); q != std::string_view::npos) {
        url.query_ = std::string(rest.substr(q + 1));
        rest = rest.substr(0, q);
        if (!validComponent(*url.query_, ":@/?")) return std::nullopt;
    }

    // scheme = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ), before the first ':' that precedes any '/'.
    auto colon = rest.find(':');
    auto slash = rest.find('/');
    // A colon after the first slash belongs to the path, so "a/b:c" has no scheme.
    if (colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash)) {
        std::string_view scheme = rest.substr(0, colon);
        // An empty scheme, as in ":x", rejects the text rather than being read as a path.
        bool ok = !scheme.empty() && isAlpha(scheme[0]);
        for (char c : scheme) ok = ok && (isAlpha(c) || isDigit(c) || c == '+' || c == '-' || c == '.');
        if (!ok) return std::nullopt;
        url.scheme_.reserve(scheme.size());
        for (char c : scheme) url.scheme_ += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        rest = rest.substr(colon + 1);
    }

    // Also taken without a scheme, so "//host/x" is read as a host and a path.
    if (rest.substr(0, 2) == "//") {
        rest = rest.substr(2);
        auto end = rest.find('/');
        std::string_view authority = rest.substr(0, end);
        // The slash stays with the rest, so the path of "//host/x" is "/x"; without a slash the
        // path is empty.
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
        // Splits at the last '@'. An earlier one falls into the user info, where only ':' is
        // allowed as an extra, and so rejects the text.
        if (auto at = authority.rfind('@'); at != std::string_view::npos) {
            url.userInfo_ = std::string(authority.substr(0, at));
            authority = authority.substr(at + 1);
            if (!validComponent(*url.userInfo_, ":")) return std::nullopt;
        }
        std::string_view host = authority;
        std::string_view port;
        // Brackets shield the colons of an IPv6 address from the port search: "[::1]:8080" gives
        // host "::1", stored without brackets, and port 8080.
        if (!authority.empty() && authority[0] == '[') {
            auto close = authority.find(']');
            if (close == std::string_view::npos) return std::nullopt;
            host = authority.substr(1, close - 1);
            std::string_view after = authority.substr(close + 1);
            if (!after.empty()) {
                // Only a port may follow the closing bracket.
                if (after[0] != ':') return std::nullopt;
                port = after.substr(1);
            }
            if (host.empty() || !validComponent(host, ":")) return std::nullopt;
        } else {
            // In "a:b:1" the host becomes "a:b", which the check below refuses because a colon is
            // not allowed in an unbracketed host.
            if (auto pc = authority.rfind(':'); pc != std::string_view::npos) {
                host = authority.substr(0, pc);
                port = authority.substr(pc + 1);
            }
            if (!validComponent(host, "")) return std::nullopt;
        }
        // "host:" with nothing after the colon is accepted and leaves the port unset.
        if (!port.empty()) {
            unsigned long n = 0;
            for (char c : port) {
                if (!isDigit(c)) return std::nullopt;
                n = n * 10 + static_cast<unsigned long>(c - '0');
                // Tested after each digit, so n cannot overflow however long the port is: 65535
                // passes, and 65536 stops at its last digit.
                if (n > 65535) return std::nullopt;
            }
            url.port_ = static_cast<std::uint16_t>(n);
        }
        url.host_ = std::string(host);
    } else if (url.scheme_.empty()) {
        // A relative reference's first segment may not hold ':' (it would read as a scheme).
        auto first = rest.substr(0, rest.find('/'));
        if (first.find(':') != std::string_view::npos) return std::nullopt;
    }

    if (!validComponent(rest, ":@/")) return std::nullopt;
    url.path_ = std::string(rest);
    return url;
}

// Decodes one component. The result is raw bytes that may hold zeros or invalid UTF-8, and '+'
// stays '+'. A truncated or non-hex escape fails the whole string. Decode only after splitting,
// since "%2F" turns into a '/' that no longer differs from a separator.
std::optional<std::string> percentDecode(std::string_view s) {
    auto hex = [](char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '%') {
            out += s[i];
            continue;
        }
        if (i + 2 >= s.size()) return std::nullopt;
        int hi = hex(s[i + 1]), lo = hex(s[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        // For "%2F", 2 * 16 + 15 is 47, the code of '/'.
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    return out;
}

}  // namespace murnvale
