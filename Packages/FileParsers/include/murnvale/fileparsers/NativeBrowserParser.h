// The history and bookmarks of Chrome, Edge and Firefox: one chunk per visit
// or bookmark, newest first. Databases are read through read-only snapshots
// with column allow-lists; the Chromium bookmarks file is bounded JSON.
// Reaching the chunk or text limit ends a read early without failing.
//
// Stateless; any number of calls may run at once.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "murnvale/sharedprotocol/Cancellation.h"
#include "murnvale/sharedprotocol/Records.h"
#include "murnvale/sharedprotocol/Url.h"

namespace murnvale::NativeBrowserParser {

inline constexpr std::string_view version = "native-browser-v2";  // not-localized
inline constexpr std::int64_t kSnapshotBytes = 268'435'456;
inline constexpr std::int64_t kBookmarksFileBytes = 16'777'216;
inline constexpr std::size_t kMaximumChunks = 10'000;
inline constexpr std::size_t kMaximumTextBytes = 4'194'304;
inline constexpr std::size_t kMaximumFieldBytes = 8'192;

// "History" and "Bookmarks" for "chrome" and "edge", "places.sqlite" for "firefox"; no file access.
bool supports(const std::filesystem::path& file, const std::string& sourceID);
std::vector<ParsedChunk> parse(const std::filesystem::path& file, const std::string& sourceID,
                               const CancellationCheck& cancelled = {});

// An http(s) address with a host, no user or password, no control or space
// characters and at most 8,192 bytes; none otherwise. Never fails.
std::optional<Url> webURL(std::string_view text);
// At most 8,192 bytes, cut back to a character boundary.
std::string boundedTitle(std::string_view text);
// Microseconds since 1601 (`windowsEpoch`) or 1970 as the time text; out of 1900..2286 fails.
std::string timestamp(std::int64_t microseconds, bool windowsEpoch);

}  // namespace murnvale::NativeBrowserParser
