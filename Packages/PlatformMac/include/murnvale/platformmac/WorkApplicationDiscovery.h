// Which of 12 work applications are installed and which local folders belong
// to them: fixed folders in the home and the provider folders under
// "Library/CloudStorage". Stateless; writes nothing.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "murnvale/platformmac/Environment.h"

namespace murnvale {

struct DiscoveredWorkApplication {
    std::string providerID;
    std::optional<std::string> applicationURL;  // the desktop entry
    std::vector<std::string> directories;
    const std::string& id() const { return providerID; }
    friend bool operator==(const DiscoveredWorkApplication&, const DiscoveredWorkApplication&) = default;
};

struct WorkApplicationRow {
    std::string providerID;
    std::vector<std::string> bundleIdentifiers;
    std::vector<std::string> applicationNames;
    std::vector<std::string> homeFolders;
    std::optional<std::string> cloudStoragePrefix;
};

namespace WorkApplicationDiscovery {

const std::vector<WorkApplicationRow>& table();

// For the current user's home; only providers with an application or a folder, in table order.
std::vector<DiscoveredWorkApplication> scan(const PlatformEnvironment& env = PlatformEnvironment::standard());

}  // namespace WorkApplicationDiscovery
}  // namespace murnvale
