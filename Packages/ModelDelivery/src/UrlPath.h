// Appending path components to a URL the way the platform's URL type does,
// percent-encoding what a path may not hold.
#pragma once

#include <string>
#include <string_view>

#include "murnvale/sharedprotocol/Url.h"

namespace murnvale::detail {

inline Url appendingPathComponent(const Url& base, std::string_view component) {
    static constexpr std::string_view hex = "0123456789ABCDEF";
    std::string text = base.absoluteString();
    if (text.empty() || text.back() != '/') text += '/';
    for (unsigned char c : component) {
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                     std::string_view("-._~!$&'()*+,;=:@/").find(static_cast<char>(c)) != std::string_view::npos;
        if (plain) {
            text += static_cast<char>(c);
        } else {
            text += '%';
            text += hex[c >> 4];
            text += hex[c & 15];
        }
    }
    auto url = Url::parse(text);
    return url ? *url : base;
}

}  // namespace murnvale::detail
