// The one text chunker: every reader that turns text into chunks cuts it
// here, so the line-based rule holds for all indexed text.
//
// Stateless; safe to call from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "murnvale/sharedprotocol/Records.h"

namespace murnvale::DocumentParser {

// Characters (grapheme clusters) that fill one chunk, and the piece length of an over-long line.
inline constexpr std::size_t kChunkCharacters = 400;

// Cuts text into chunks of whole lines labelled "<label> · 行 a–b"; never empty.
// Every chunk carries `page` and no other locator field.
std::vector<ParsedChunk> split(std::string_view text, std::string_view label,
                               std::optional<std::int64_t> page = std::nullopt);

}  // namespace murnvale::DocumentParser
