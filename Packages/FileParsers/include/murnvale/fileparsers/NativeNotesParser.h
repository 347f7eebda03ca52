// The notes of the Notes application ("NoteStore.sqlite") as located chunks.
// Locked, deleted and encrypted notes are excluded inside the database, so
// their bodies are never fetched; the others are gzip-compressed protobuf
// messages, inflated and walked under explicit limits.
//
// Stateless; any number of calls may run at once.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "murnvale/sharedprotocol/Cancellation.h"
#include "murnvale/sharedprotocol/Records.h"

namespace murnvale::NativeNotesParser {

inline constexpr std::int64_t kSnapshotBytes = 268'435'456;
inline constexpr std::size_t kMaximumBodyBytes = 4'194'304;
inline constexpr std::size_t kMaximumInflatedBytes = 4'194'304;
inline constexpr std::size_t kMaximumFields = 100'000;
inline constexpr std::size_t kMaximumTextBytes = 4'194'304;
inline constexpr std::size_t kMaximumChunks = 10'000;

// A file whose last component is exactly "NoteStore.sqlite".
bool supports(const std::filesystem::path& file);
std::vector<ParsedChunk> parse(const std::filesystem::path& file, const CancellationCheck& cancelled = {});

// The inflated bytes of one stored body (one gzip member).
std::string inflateBody(std::string_view body, const CancellationCheck& cancelled = {});
// The note text at fields 2, 3, 2 of the inflated protobuf message.
std::string noteText(std::string_view message, const CancellationCheck& cancelled = {});

}  // namespace murnvale::NativeNotesParser
