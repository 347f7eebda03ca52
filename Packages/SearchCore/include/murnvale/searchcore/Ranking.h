// How the hit lists of one search become the answer: semantic hits at or
// below the user's threshold go, the lists are merged by reciprocal-rank
// fusion into one entry per file or object, and cosine() is the similarity
// the database reports, kept as the reference for tests and benches.
//
// Stateless; every function works on copies and may run on any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "murnvale/sharedprotocol/SearchResult.h"

namespace murnvale::Ranking {

// The rank constant k of 1 / (k + rank), ranks counted from 1.
inline constexpr int kFusionConstant = 60;

// Without a threshold the input unchanged; else, in order, the records whose
// semanticScore is present, finite and strictly above it.
std::vector<SearchResult> semanticAbove(std::vector<SearchResult> results, std::optional<double> threshold);

// Reciprocal-rank fusion: an id's score sums 1 / (61 + i) over the lists it
// appears in (its first position in each); repeated ids merge their reasons
// and best semantic score into the first record met; the highest score (then
// the smaller id) of each groupingID survives, with `score` set to the fused
// score; at most `limit` records.
std::vector<SearchResult> fuse(std::vector<std::vector<SearchResult>> lists, std::size_t limit);

// Cosine similarity accumulated in double; none for empty, unequal-length,
// non-finite or zero vectors.
std::optional<double> cosine(const std::vector<float>& a, const std::vector<float>& b);

}  // namespace murnvale::Ranking
