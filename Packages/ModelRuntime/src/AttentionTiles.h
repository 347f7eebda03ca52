// Register tiles of attention's two products over one key block (AVX-512).
#pragma once

#include <cstdint>

namespace murnvale::rt::detail {

// The CPU has AVX-512 (the tiles below may be called).
bool attentionTilesAvailable();
// The rows attentionScores takes in one register tile: groups of this many
// rows share each load of the keys.
std::int64_t attentionScoreRows();
// The keys of a block are held transposed in panels of this many keys: panel
// p is [d, panel] (keys p panel ... (p + 1) panel - 1, zero past the last).
std::int64_t attentionKeyPanel();
// s [rows, keys] (row stride lds) = scale * q [rows, d] (row stride d) * the
// keys' panels kt; `keys` a multiple of the panel. With rowMax, rowMax[r]
// becomes the max of itself and row r's first `valid` scores.
void attentionScores(const float* q, std::int64_t rows, std::int64_t d, const float* kt, std::int64_t keys, float scale, float* s,
                     std::int64_t lds, float* rowMax = nullptr, std::int64_t valid = 0);
// row[j] = exp(row[j] - shift) for j in [lo, hi), 0 elsewhere in [0, width);
// returns their sum. Scores of -inf (masked keys) give exactly 0, and the sum
// takes each entry in the same lane and order whatever `width` is, so keys
// that only pad a row change nothing.
float attentionWeights(float* row, std::int64_t width, std::int64_t lo, std::int64_t hi, float shift);
// acc [rows, d] = acc rescale[r] + p [rows, keys] (row stride ldp) * v [keys, d]
// (no rescale without it): the softmax's correction rides on the load of acc.
void attentionValues(const float* p, std::int64_t rows, std::int64_t ldp, std::int64_t keys, const float* v, std::int64_t d, float* acc,
                     const float* rescale = nullptr);

}  // namespace murnvale::rt::detail
