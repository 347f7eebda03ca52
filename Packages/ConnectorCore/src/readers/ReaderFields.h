// What the Dropbox, GitHub and Gmail readers share beyond the content
// client: JSON integers read without wrapping.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>

#include "NativeFields.h"

namespace murnvale::readerfields {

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
