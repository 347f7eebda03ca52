// Pieces the service readers share: ids placed in request paths, flags read
// from service JSON, and the failures they raise.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "../NativeFields.h"
#include "murnvale/connectorcore/NativeConnection.h"
#include "murnvale/connectorcore/NativeContentClient.h"

namespace murnvale::readers {

using Kind = NativeConnectorError::Kind;

[[noreturn]] inline void fail(Kind kind) { throw NativeConnectorError(kind); }

// An id as one path segment (ASCII letters and digits literal; "" refused).
inline std::string pathID(std::string_view id) { return nativePathSegment(id); }

// A JSON true under the key; anything else (absent, null, "true") is not.
inline bool isTrue(const json::Value& object, const char* key) {
    const auto* v = nativefields::member(object, key);
    return v && v->is_boolean() && v->get<bool>();
}

inline bool isObject(const json::Value* v) { return v && v->is_object(); }

// An array whose every element is an object (what a typed cast to a list of
// dictionaries accepts); an empty array counts.
inline bool isObjectArray(const json::Value* v) {
    if (!v || !v->is_array()) return false;
    for (const auto& e : *v)
        if (!e.is_object()) return false;
    return true;
}

// Two pieces at the first colon that ends a non-empty piece (leading colons
// dropped); the second keeps any further colons. None unless both exist.
inline std::optional<std::pair<std::string, std::string>> splitAtColon(std::string_view text) {
    std::size_t start = text.find_first_not_of(':');
    if (start == std::string_view::npos) return std::nullopt;
    std::size_t colon = text.find(':', start);
    if (colon == std::string_view::npos || colon + 1 == text.size()) return std::nullopt;
    return std::pair(std::string(text.substr(start, colon - start)), std::string(text.substr(colon + 1)));
}

}  // namespace murnvale::readers
