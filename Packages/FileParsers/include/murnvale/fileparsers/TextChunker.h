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

// Most chunks the index takes from one file; exactly this many are accepted.
inline constexpr std::size_t kMaximumChunks = 10'000;

// The chunks one parse has made so far, against a cap. Readers count each
// chunk before they build it, so a file past the cap fails at the first
// chunk too many instead of being chunked in full first. Belongs to one
// parse on one thread.
class ChunkLimit {
public:
    explicit ChunkLimit(std::size_t maximum = kMaximumChunks) : maximum_(maximum) {}
    // Counts `n` more chunks; MurnvaleError "文件超过当前切块上限" once past the cap.
    void take(std::size_t n = 1);
    std::size_t taken() const { return taken_; }
    std::size_t maximum() const { return maximum_; }

private:
    std::size_t maximum_;
    std::size_t taken_ = 0;
};

// Cuts text into chunks of whole lines labelled "<label> · 行 a–b"; never empty.
// Every chunk carries `page` and no other locator field. With a limit, each
// chunk is counted against it before it is made.
std::vector<ParsedChunk> split(std::string_view text, std::string_view label,
                               std::optional<std::int64_t> page = std::nullopt, ChunkLimit* limit = nullptr);

}  // namespace murnvale::DocumentParser
