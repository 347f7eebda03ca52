// A URL kept as its verbatim text, with its RFC 3986 components.
//
// Valid when the text is non-empty, holds no white space or control
// characters, and parses as a URI reference. The text is never rewritten:
// absoluteString() gives back exactly what was parsed.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace murnvale {

class Url {
public:
    // None when the text is not a valid URL.
    static std::optional<Url> parse(std::string_view text);

    const std::string& absoluteString() const { return text_; }
    // Lower-case scheme, or empty for a relative reference.
    const std::string& scheme() const { return scheme_; }
    const std::optional<std::string>& userInfo() const { return userInfo_; }
    // Host as written (brackets of an IP literal removed); none without authority.
    const std::optional<std::string>& host() const { return host_; }
    std::optional<std::uint16_t> port() const { return port_; }
    const std::string& path() const { return path_; }
    const std::optional<std::string>& query() const { return query_; }
    const std::optional<std::string>& fragment() const { return fragment_; }

    friend bool operator==(const Url& a, const Url& b) { return a.text_ == b.text_; }
    friend auto operator<=>(const Url& a, const Url& b) { return a.text_ <=> b.text_; }

private:
    std::string text_;
    std::string scheme_;
    std::optional<std::string> userInfo_;
    std::optional<std::string> host_;
    std::optional<std::uint16_t> port_;
    std::string path_;
    std::optional<std::string> query_;
    std::optional<std::string> fragment_;
};

// The bytes of percent-encoded text ("+" stays "+"); none when an escape is
// broken. The result is not checked for UTF-8: callers decide.
std::optional<std::string> percentDecode(std::string_view text);

}  // namespace murnvale
