// The minimum semantic similarity of search results, kept in the user
// defaults under "semanticSimilarityThreshold", always within 0 to 1.
// Reading never fails: anything missing or malformed gives 0.5, and a value
// JSON cannot hold (not a number, infinity) is stored as 0.5.
#pragma once

#include "murnvale/sharedprotocol/Defaults.h"

namespace murnvale::SearchPreferences {

inline constexpr const char* kThresholdKey = "semanticSimilarityThreshold";
inline constexpr double defaultSemanticThreshold = 0.5;

// Not finite: 0.5; else clamped to [0, 1].
double normalizedThreshold(double x);
// A stored Bool reads as 0 or 1.
double semanticThreshold(const Defaults& defaults);
void saveSemanticThreshold(double x, Defaults& defaults);

}  // namespace murnvale::SearchPreferences
