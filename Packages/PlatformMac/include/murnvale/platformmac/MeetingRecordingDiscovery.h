// The catalogue of 13 meeting applications, which of them are installed,
// the state of each candidate recording folder, and how a folder relates to
// the folders already watched. Stateless; writes nothing.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "murnvale/platformmac/Environment.h"

namespace murnvale {

struct MeetingProvider {
    std::string id;
    std::string sourceName;  // stored label
    std::vector<std::string> bundleIdentifiers;
    std::vector<std::string> applicationNames;     // ".app" bundle names, kept as data
    std::vector<std::string> directoryCandidates;  // relative to the home
    std::string sourceGuidance;                    // stored label

    std::string name() const;
    std::string guidance() const;

    // The 13 providers in catalogue order.
    static const std::vector<MeetingProvider>& catalog();
};

enum class RecordingDirectoryAvailability { available, missing, inaccessible, unsupported };

namespace recordingAvailability {
std::string_view rawValue(RecordingDirectoryAvailability a);
// Exactly one of the four raw values, case-sensitive.
std::optional<RecordingDirectoryAvailability> fromRawValue(std::string_view raw);
std::string title(RecordingDirectoryAvailability a);
}  // namespace recordingAvailability

struct RecordingDirectory {
    std::string url;  // standardised
    bool isCustom = false;
    RecordingDirectoryAvailability availability = RecordingDirectoryAvailability::missing;
    const std::string& id() const { return url; }
};

struct MeetingRecordingSource {
    MeetingProvider provider;
    std::optional<std::string> applicationURL;  // the desktop entry
    std::vector<RecordingDirectory> directories;
    bool isDetected() const;
};

namespace MeetingRecordingDiscovery {

enum class WatchCoverage { none, covered, containsWatchedDirectory };

std::vector<MeetingRecordingSource> scan(const std::string& home,
                                         const std::map<std::string, std::vector<std::string>>& customDirectories,
                                         const PlatformEnvironment& env = PlatformEnvironment::standard());
std::map<std::string, std::string> installedApplications(const std::string& home,
                                                         const PlatformEnvironment& env = PlatformEnvironment::standard());
std::vector<MeetingRecordingSource> inspect(const std::string& home,
                                            const std::map<std::string, std::string>& applications,
                                            const std::map<std::string, std::vector<std::string>>& customDirectories,
                                            const PlatformEnvironment& env = PlatformEnvironment::standard());
RecordingDirectoryAvailability availability(const std::string& folder,
                                            const PlatformEnvironment& env = PlatformEnvironment::standard());
WatchCoverage watchCoverage(const std::string& folder, const std::vector<std::string>& watchedPaths);

}  // namespace MeetingRecordingDiscovery
}  // namespace murnvale
