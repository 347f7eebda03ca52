// The one entry for the private data files of the enhanced local sources:
// Safari, Mail, Messages, Notes, Chrome, Edge and Firefox. supports() and
// parse() themselves live with the Mail reader (ExpandedDocumentParser.h);
// this header adds the version the index stores and the Safari readers.
//
// Stateless; any number of calls may run at once.
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

#include "murnvale/fileparsers/ExpandedDocumentParser.h"
#include "murnvale/fileparsers/SafeFileAccess.h"
#include "murnvale/sharedprotocol/Cancellation.h"
#include "murnvale/sharedprotocol/Records.h"

namespace murnvale::NativeLocalContentParser {

inline constexpr std::string_view version = "native-local-v2";  // not-localized
inline constexpr std::int64_t kSafariSnapshotBytes = 134'217'728;
inline constexpr std::size_t kBookmarksFileBytes = 4'194'304;
inline constexpr int kMaximumBookmarkDepth = 32;
inline constexpr std::size_t kMaximumBookmarkNodes = 10'000;
inline constexpr std::size_t kMaximumBookmarkFieldBytes = 8'192;

// Safari's "History.db" (with its "-wal") to the chunks of its newest 10,000 visits.
std::vector<ParsedChunk> history(const std::filesystem::path& file, const CancellationCheck& cancelled = {});
// Safari's "Bookmarks.plist", binary or XML.
std::vector<ParsedChunk> bookmarks(const std::filesystem::path& file, const CancellationCheck& cancelled = {});

}  // namespace murnvale::NativeLocalContentParser
