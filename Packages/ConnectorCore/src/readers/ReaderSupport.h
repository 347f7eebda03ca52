// What the service readers share: the failure they raise, service JSON read
// without throwing or wrapping, ids placed in request paths, and the Drive
// file fields that the Drive reader and the video re-fetch both check, so
// that the re-fetch checks exactly what the sync recorded. A reader takes
// all of it with `using namespace readers;`.
#pragma once

#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "../NativeFields.h"
#include "murnvale/connectorcore/NativeConnection.h"
#include "murnvale/connectorcore/NativeContentClient.h"
#include "murnvale/connectorcore/NativeText.h"

namespace murnvale::readers {

using Kind = NativeConnectorError::Kind;
using Object = json::Value;
using nativefields::lowerASCII;
using nativefields::member;
using nativefields::textAt;

[[noreturn]] inline void fail(Kind kind) { throw NativeConnectorError(kind); }

// An id as one path segment (ASCII letters and digits literal; "" refused).
inline std::string pathID(std::string_view id) { return nativePathSegment(id); }

// A JSON true under the key; anything else (absent, null, "true") is not.
inline bool isTrue(const json::Value& object, const char* key) {
    const auto* v = member(object, key);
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

// A JSON integer (never a boolean or a fraction); one beyond int64 reads as its maximum.
inline std::optional<std::int64_t> integerOf(const json::Value& v) {
    if (v.is_number_unsigned()) {
        auto u = v.get<std::uint64_t>();
        return u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                   ? std::numeric_limits<std::int64_t>::max()
                   : static_cast<std::int64_t>(u);
    }
    if (v.is_number_integer()) return v.get<std::int64_t>();
    return std::nullopt;
}

inline std::optional<std::int64_t> integerAt(const json::Value& object, const char* key) {
    const auto* v = member(object, key);
    return v ? integerOf(*v) : std::nullopt;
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

// A Drive file's metadata.
namespace drivefields {

inline constexpr const char* kFolderType = "application/vnd.google-apps.folder";
inline constexpr const char* kGooglePrefix = "application/vnd.google-apps.";

// "capabilities" is an object whose "canDownload" is the boolean true.
inline bool canDownload(const json::Value& row) {
    const auto* caps = member(row, "capabilities");
    return caps && isTrue(*caps, "canDownload");
}

// A decimal integer with an optional leading "+" or "-", nothing else.
inline std::optional<std::int64_t> decimal(std::string_view text) {
    const bool plus = !text.empty() && text.front() == '+';
    if (plus) text.remove_prefix(1);
    if (text.empty() || (plus && text.front() == '-')) return std::nullopt;
    std::int64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Drive's version, the two flags and the export marker; the item adds the
// collection hash.
inline std::string version(const std::string& driveVersion, bool download, bool assetWanted, bool exportMarker) {
    return driveVersion + ":" + (download ? "true" : "false") + ":" + (assetWanted ? "true" : "false") +
           (exportMarker ? ":export-v2" : "");
}

}  // namespace drivefields

}  // namespace murnvale::readers
