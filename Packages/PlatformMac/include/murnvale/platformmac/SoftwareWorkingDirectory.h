// The local working folder of each work application: which folder it is and
// where that choice came from (resolve), making sure it exists and may be
// indexed (prepareDirectory), and the folder the user chose per provider,
// kept in the user defaults under "softwareWorkingDirectories.v1".
//
// Folders are absolute paths in standardised form (the platform's file URLs).
// resolve() touches no file. SoftwareDirectoryPreferences serialises its
// read-modify-write in the process, so concurrent saves of different
// providers all persist. Thread-safe.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "murnvale/platformmac/Environment.h"
#include "murnvale/sharedprotocol/Defaults.h"
#include "murnvale/sharedprotocol/WorkCatalog.h"

namespace murnvale {

enum class WorkingDirectoryOrigin { custom, existing, applicationDefault, suggested };

namespace workingDirectoryOrigin {
std::string_view rawValue(WorkingDirectoryOrigin origin);
// Exactly one of the four raw values, case-sensitive.
std::optional<WorkingDirectoryOrigin> fromRawValue(std::string_view raw);
// In the current language.
std::string title(WorkingDirectoryOrigin origin);
}  // namespace workingDirectoryOrigin

struct SoftwareWorkingDirectory {
    // Standardises the folder (a relative path counts from the current folder).
    SoftwareWorkingDirectory(std::string url, WorkingDirectoryOrigin origin);

    std::string url;
    WorkingDirectoryOrigin origin;

    // Suggested folders lie in this folder of the home, one per provider id.
    static constexpr const char* kSuggestedFolder = "Documents/Orlivo Sources";

    // First rule that applies: a non-empty custom path, the first legacy
    // folder (custom), the first discovered folder (existing), the meeting
    // application's first candidate folder or the built-in folder
    // (applicationDefault), else the suggested folder.
    static SoftwareWorkingDirectory resolve(const WorkProvider& provider, const std::optional<std::string>& customPath,
                                            const std::vector<std::string>& discovered,
                                            const std::vector<std::string>& legacy, const std::string& home);

    // An existing folder must pass the file policy; a missing one is created
    // (0700, with its missing parents) below the nearest existing ancestor
    // that passes it. MurnvaleError, or std::filesystem::filesystem_error
    // when the creation fails.
    void prepareDirectory(const PlatformEnvironment& env = PlatformEnvironment::standard()) const;

    friend bool operator==(const SoftwareWorkingDirectory&, const SoftwareWorkingDirectory&) = default;
};

class SoftwareDirectoryPreferences {
public:
    static constexpr const char* kKey = "softwareWorkingDirectories.v1";

    explicit SoftwareDirectoryPreferences(Defaults& defaults) : defaults_(defaults) {}

    // Provider id to folder; empty when nothing or anything malformed is stored.
    std::map<std::string, std::string> paths() const;
    // `folder` is an absolute path or a "file:" URL text; the provider must be
    // in the work catalogue. Else MurnvaleError "请选择有效的软件和本地目录", nothing stored.
    void save(const std::string& folder, const std::string& providerID);
    // Removes the entry (absent is fine) and stores the dictionary again.
    void reset(const std::string& providerID);

private:
    Defaults& defaults_;
};

}  // namespace murnvale
