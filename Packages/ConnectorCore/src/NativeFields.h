// Small readers shared by the direct road's sources: a member of a decoded
// JSON object without throwing, a member that is text, and ASCII lower case
// for host names.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "murnvale/sharedprotocol/Json.h"

namespace murnvale::nativefields {

inline const json::Value* member(const json::Value& object, const char* key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

inline std::optional<std::string> textAt(const json::Value& object, const char* key) {
    const auto* v = member(object, key);
    return v && v->is_string() ? std::optional(v->get<std::string>()) : std::nullopt;
}

inline std::string lowerASCII(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

}  // namespace murnvale::nativefields
