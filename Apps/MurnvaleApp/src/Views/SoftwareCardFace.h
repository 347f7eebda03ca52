// What the software directory card shows, as a pure function of the values
// it reads: which of the connector's providers it works on, its folder
// line, caption and its one action. No widgets here, so every rule is
// tested as a table; texts come back in the current language.
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "murnvale/connectorcore/NativeConnection.h"
#include "murnvale/connectorcore/WorkplaceClient.h"
#include "murnvale/platformmac/MeetingRecordingDiscovery.h"
#include "murnvale/platformmac/SoftwareWorkingDirectory.h"
#include "murnvale/sharedprotocol/WorkCatalog.h"

namespace murnvale::app {

class AgentSession;
class CloudSourceList;
class CloudWorkConnection;
class ContentDiscoveryStore;
class PendingConnection;
class SoftwareCatalogStore;

// One provider of the connector with its resolved folder.
struct SoftwareProviderFolder {
    WorkProvider provider;
    bool chosen = false;  // the user chose a folder for it
    SoftwareWorkingDirectory location;
};

struct SoftwareCardInputs {
    ConnectorDescriptor descriptor;
    // One per provider of the descriptor, in its order.
    std::vector<SoftwareProviderFolder> folders;
    // The first provider's installed application found.
    std::optional<std::string> installed;
    std::vector<std::string> watchedPaths;
    std::set<std::string> adding;
    std::optional<WorkplaceCapabilities> capabilities;
    // The provider ids of the connected cloud sources.
    std::vector<std::string> sourceProviderIDs;
    bool connected = false;
    bool busyProvider = false;
    // The content discovery store is adding or scanning.
    bool discoveryBusy = false;
    std::string home;
    // Whether a file or folder exists at a path.
    std::function<bool(const std::string&)> exists;
};

enum class SoftwareCardAction { connectNative, authorize, inspect, add, chooseDirectory, importFiles };

struct SoftwareCardFace {
    WorkProvider workingProvider{};
    SoftwareWorkingDirectory location{"/", WorkingDirectoryOrigin::suggested};
    bool hasDirectory = false;
    MeetingRecordingDiscovery::WatchCoverage coverage = MeetingRecordingDiscovery::WatchCoverage::none;
    bool busy = false;

    std::string name;
    // The first character of the name, drawn when no application was detected.
    std::string initial;
    bool installed = false;
    std::string folderLine;
    std::string folderTooltip;
    std::string caption;

    SoftwareCardAction action = SoftwareCardAction::importFiles;
    // connectNative: the service; authorize: the one provider.
    std::optional<NativePlatform> platform;
    std::optional<WorkProvider> authorizeProvider;
    std::string actionTitle;
    bool actionEnabled = false;
    std::optional<std::string> actionTooltip;
};

// The path with the home folder's part as "~"; the home itself stays in full.
std::string compactPath(const std::string& path, const std::string& home);
std::string originLabel(WorkingDirectoryOrigin origin);

SoftwareCardFace softwareCardFace(const SoftwareCardInputs& in);

// The stores the card reads.
struct SoftwareCardReads {
    const SoftwareCatalogStore& catalog;
    const AgentSession& agent;
    const CloudWorkConnection& service;
    const CloudSourceList& sources;
    const PendingConnection& pending;
    const ContentDiscoveryStore& discovery;
};

// The inputs as the stores hold them now (the folders resolved, the disk looked at).
SoftwareCardInputs softwareCardInputs(const ConnectorDescriptor& descriptor, const SoftwareCardReads& stores);

}  // namespace murnvale::app
