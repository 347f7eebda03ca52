// The fixed catalogue of the 16 enhanced local sources, the rules that decide
// whether a location chosen for one is safe to read, the lookup of the source
// that protects a path, and which sources are offered given the installed
// applications.
//
// On Linux the standard folders come from the XDG user dirs of the given home,
// the browsers from their Linux profile folders, and the application-data
// bases are ~/.local/share and ~/.config (like "Application Support") and
// ~/.var/app (like "Containers"). The macOS table is kept beside it
// (SourceLayout::macOS). Everything here is stateless and thread-safe.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "murnvale/platformmac/Environment.h"

namespace murnvale {

class ApplicationLocator;

struct EnhancedLocalSource {
    std::string id;
    std::string sourceName;    // stored label: Chinese source text or brand name
    std::string sourceDetail;  // stored label
    std::string systemImage;
    std::string url;  // the location, always standardised

    EnhancedLocalSource() = default;
    EnhancedLocalSource(std::string id, std::string name, std::string detail, std::string systemImage,
                        std::string url);

    std::string name() const;
    std::string detail() const;
    bool requiresLocation() const;
    bool usesFullDiskAccess() const;
    bool requiresFullDiskAccess() const { return usesFullDiskAccess(); }

    friend bool operator==(const EnhancedLocalSource&, const EnhancedLocalSource&) = default;
};

using IDSet = std::set<std::string, std::less<>>;

namespace EnhancedLocalSources {

const IDSet& standardFolderIDs();
const IDSet& configurableIDs();
// The 24 lower-case names refused inside protected data (Linux adds "keyrings").
const std::vector<std::string>& sensitiveNames();
bool isSensitiveComponent(std::string_view component);

// The 16 sources in catalogue order, for the resolved form of `home`.
std::vector<EnhancedLocalSource> all(const std::string& home,
                                     const PlatformEnvironment& env = PlatformEnvironment::standard());

std::optional<EnhancedLocalSource> source(std::string_view id, const std::optional<std::string>& rootPath,
                                          const std::string& home,
                                          const PlatformEnvironment& env = PlatformEnvironment::standard());

bool isSafeSelection(const EnhancedLocalSource& source, const std::string& home,
                     const PlatformEnvironment& env = PlatformEnvironment::standard());

std::optional<EnhancedLocalSource> protectedSourceRoot(const std::string& item, const std::string& authorizedRoot,
                                                       const std::optional<std::string>& sourceID,
                                                       const std::string& home,
                                                       const PlatformEnvironment& env = PlatformEnvironment::standard());

// Helpers of the rules above, public for the file policy and for tests.
bool hasNoSymbolicLinks(const std::string& root, const std::string& target, bool requireDirectory);
bool isUnderHomeOrExternalVolume(const std::string& path, const std::string& home, SourceLayout layout);
bool isTimeMachineBackupDirectory(const std::string& path);

// The six standard folders by source id ("movies" is XDG_VIDEOS_DIR on Linux).
std::map<std::string, std::string> standardFolders(const std::string& resolvedHome, const PlatformEnvironment& env);

// The folders a browser may keep its profiles in on Linux, the first that
// exists being the source's location; `fallback` is the one named while none
// does. A root stored at any of them stays the browser's source.
struct BrowserLocations {
    std::vector<std::string> candidates;
    std::size_t fallback = 0;
    std::string chosen() const;
    bool holds(const std::string& standardizedLocation) const;
};
// For "firefox" ~/.mozilla/firefox, then $XDG_CONFIG_HOME/mozilla/firefox; for
// "chrome" google-chrome, then chromium; for "edge" microsoft-edge (both in the
// XDG config folder); nothing for another id.
BrowserLocations linuxBrowserLocations(std::string_view id, const std::string& resolvedHome,
                                       const PlatformEnvironment& env);

struct ApplicationDataBase {
    std::string path;
    bool skipsContainer;  // below Containers-like bases the container folder itself is skipped
};
std::vector<ApplicationDataBase> applicationDataBases(const std::string& resolvedHome, SourceLayout layout);

}  // namespace EnhancedLocalSources

namespace EnhancedLocalSourceAvailability {

// Source id to the bundle identifier of the application whose data it reads (8 rows).
const std::vector<std::pair<std::string, std::string>>& applicationBundleIdentifiersBySourceID();

// Keeps an identifier when the lookup gives a valid desktop entry whose identifier is that one.
std::set<std::string> installedBundleIdentifiers(
    const std::function<std::optional<std::string>(std::string_view)>& applicationForBundleIdentifier,
    const ApplicationLocator& locator);
std::set<std::string> currentInstalledBundleIdentifiers(
    const PlatformEnvironment& env = PlatformEnvironment::standard());

// Drops sources whose application is not installed; on Linux also "time-machine".
std::vector<EnhancedLocalSource> visibleSources(const std::vector<EnhancedLocalSource>& sources,
                                                const std::set<std::string>& installedBundleIdentifiers,
                                                SourceLayout layout = SourceLayout::linux);

}  // namespace EnhancedLocalSourceAvailability

}  // namespace murnvale
