// Pieces the Dropbox, GitHub and Gmail readers share: the escaping of ids
// put into request paths and web addresses, and JSON integers read without
// wrapping.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "NativeFields.h"

namespace murnvale::readerfields {

// Only ASCII letters and digits stay as they are: "-", "_" and "." become
// %2D, %5F and %2E, so an id can never add or climb a path segment.
inline std::string escapeAlphanumeric(std::string_view s) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(s.size());
    for (unsigned char c : s) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

// A JSON integer (never a boolean or a fraction); one beyond int64 reads as its maximum.
inline std::optional<std::int64_t> integerAt(const json::Value& object, const char* key) {
    const auto* v = nativefields::member(object, key);
    if (!v) return std::nullopt;
    if (v->is_number_unsigned()) {
        auto u = v->get<std::uint64_t>();
        return u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                   ? std::numeric_limits<std::int64_t>::max()
                   : static_cast<std::int64_t>(u);
    }
    if (v->is_number_integer()) return v->get<std::int64_t>();
    return std::nullopt;
}

}  // namespace murnvale::readerfields
