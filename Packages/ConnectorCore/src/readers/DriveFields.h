// What the Drive reader and the video re-fetch both read from a file's
// metadata: whether it may be downloaded, its size text and the version an
// item carries, so that the re-fetch checks exactly what the sync recorded.
#pragma once

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "NativeFields.h"
#include "murnvale/connectorcore/NativeText.h"

namespace murnvale::drivefields {

inline constexpr const char* kFolderType = "application/vnd.google-apps.folder";
inline constexpr const char* kGooglePrefix = "application/vnd.google-apps.";

// "capabilities" is an object whose "canDownload" is the boolean true.
inline bool canDownload(const json::Value& row) {
    const auto* caps = nativefields::member(row, "capabilities");
    const auto* can = caps ? nativefields::member(*caps, "canDownload") : nullptr;
    return can && can->is_boolean() && can->get<bool>();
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

}  // namespace murnvale::drivefields
