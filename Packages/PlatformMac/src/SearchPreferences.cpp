// The search threshold preference.
#include "murnvale/platformmac/SearchPreferences.h"

#include <cmath>

namespace murnvale::SearchPreferences {

double normalizedThreshold(double x) {
    // This must come first: NaN fails both comparisons below and would pass through. Infinity also
    // gives the default, not 1.
    if (!std::isfinite(x)) return defaultSemanticThreshold;
    if (x < 0) x = 0;
    if (x >= 1) x = 1;
    return x;
}

double semanticThreshold(const Defaults& defaults) {
    auto stored = defaults.number(kThresholdKey);
    // Stored numbers are clamped again on reading, so 1.7 reads as 1.
    return stored ? normalizedThreshold(*stored) : defaultSemanticThreshold;
}

void saveSemanticThreshold(double x, Defaults& defaults) {
    defaults.setValue(kThresholdKey, json::Value(normalizedThreshold(x)));
}

}  // namespace murnvale::SearchPreferences
