// The conversations of the Messages application ("chat.db") as located
// chunks: one item per message and conversation, newest first. The database
// is read only through a read-only snapshot with a column allow-list; bodies
// kept only as an archived attributed string are decoded by a bounded scan.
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

namespace murnvale::NativeMessagesParser {

inline constexpr std::int64_t kSnapshotBytes = 268'435'456;
inline constexpr std::size_t kMaximumArchiveBytes = 4'194'304;
inline constexpr std::uint32_t kMaximumArchivedText = 131'072;
inline constexpr std::size_t kMaximumTextBytes = 4'194'304;
inline constexpr std::size_t kMaximumChunks = 10'000;

// A file whose last component is exactly "chat.db".
bool supports(const std::filesystem::path& file);
std::vector<ParsedChunk> parse(const std::filesystem::path& file, const CancellationCheck& cancelled = {});

// The text of an archived body (a typedstream), none when it holds none that we read.
std::optional<std::string> plainAttributedBody(std::string_view bytes, const CancellationCheck& cancelled = {});

}  // namespace murnvale::NativeMessagesParser
