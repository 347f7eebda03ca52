// Examines candidate folders before they become roots (may they be read, do
// they lie under a watched folder, how many supported files do they hold,
// within a bound on entries per folder) and reduces a set of chosen folders
// to those not nested in one another. Stateless.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "murnvale/platformmac/Environment.h"

namespace murnvale {

struct ContentLocation {
    std::string url;  // standardised
    std::optional<std::string> providerID;
    int fileCount = 0;
    bool partial = false;

    ContentLocation(std::string url, std::optional<std::string> providerID = std::nullopt, int fileCount = 0,
                    bool partial = false);
    const std::string& id() const { return url; }
    friend bool operator==(const ContentLocation&, const ContentLocation&) = default;
};

struct ContentDiscoveryReport {
    std::vector<ContentLocation> locations;
    std::vector<std::string> issues;  // localised
};

namespace ContentLocationDiscovery {

ContentDiscoveryReport scan(const std::vector<ContentLocation>& candidates, const std::vector<std::string>& watchedPaths,
                            int entryLimit, const CancellationCheck& cancelled = {},
                            const PlatformEnvironment& env = PlatformEnvironment::standard());

std::vector<ContentLocation> minimalRoots(const std::vector<ContentLocation>& locations);

}  // namespace ContentLocationDiscovery
}  // namespace murnvale
