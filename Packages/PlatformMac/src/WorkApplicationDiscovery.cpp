// Work applications and their folders; see WorkApplicationDiscovery.h.
#include "murnvale/platformmac/WorkApplicationDiscovery.h"

#include <algorithm>
#include <dirent.h>
#include <sys/stat.h>

#include "murnvale/platformmac/ApplicationLocator.h"
#include "murnvale/platformmac/FilePolicy.h"
#include "murnvale/platformmac/Paths.h"

namespace murnvale::WorkApplicationDiscovery {

namespace {
// Pairs each row of a fixed table with the application found for it and the folders it has on
// disk, and keeps a row when either turned up. scan lists Library/CloudStorage once, before the
// loop, and each row then draws candidates from its fixed home folder names and from the cloud
// entries that match its prefix. A candidate counts only after both lstat and the file policy
// accept it. Results keep the order of the table.
struct ListedEntry {
    std::string path;
    std::string name;
};

// Direct entries, hidden ones skipped, in name order.
std::vector<ListedEntry> listVisible(const std::string& folder) {
    std::vector<ListedEntry> out;
    DIR* dir = ::opendir(folder.c_str());
    // A folder that is absent or cannot be opened gives the same empty list as an empty one, so
    // scan needs no special case for it.
    if (dir == nullptr) return out;
    while (dirent* d = ::readdir(dir)) {
        // Copied at once, because the next readdir may overwrite the entry.
        std::string name = d->d_name;
        if (name.empty() || name[0] == '.') continue;
        out.push_back({paths::appending(folder, name), name});
    }
    ::closedir(dir);
    // readdir promises no order; sorting keeps the folder order the same from one scan to the
    // next.
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    return out;
}
}  // namespace

const std::vector<WorkApplicationRow>& table() {
    // Built on the first call and kept until exit, so the returned reference stays valid.
    static const std::vector<WorkApplicationRow> rows{
        {"slack", {"com.tinyspeck.slackmacgap"}, {"Slack.app"}, {}, std::nullopt},
        {"teams-chat", {"com.microsoft.teams2", "com.microsoft.teams"}, {"Microsoft Teams.app"}, {}, std::nullopt},
        {"feishu-chat", {"com.bytedance.Lark"}, {"Feishu.app", "飞书.app"}, {}, std::nullopt},
        {"outlook-mail", {"com.microsoft.Outlook"}, {"Microsoft Outlook.app"}, {}, std::nullopt},
        {"notion", {"notion.id"}, {"Notion.app"}, {}, std::nullopt},
        {"linear", {"com.linear"}, {"Linear.app"}, {}, std::nullopt},
        {"github", {"com.github.GitHubClient"}, {"GitHub Desktop.app"}, {}, std::nullopt},
        {"dropbox", {"com.getdropbox.dropbox"}, {"Dropbox.app"}, {"Dropbox"}, "Dropbox"},
        {"onedrive", {"com.microsoft.OneDrive"}, {"OneDrive.app"}, {"OneDrive"}, "OneDrive"},
        {"google-drive", {"com.google.drivefs"}, {"Google Drive.app"}, {}, "GoogleDrive"},
        {"box", {"com.box.desktop"}, {"Box.app"}, {}, "Box"},
        {"browser", {"com.apple.Safari", "com.google.Chrome", "com.microsoft.edgemac"},
         {"Safari.app", "Google Chrome.app", "Microsoft Edge.app"}, {}, std::nullopt},
    };
    return rows;
}

std::vector<DiscoveredWorkApplication> scan(const PlatformEnvironment& env) {
    const std::string home = currentHome();
    const auto cloudStorage = listVisible(paths::appending(home, "Library/CloudStorage"));
    std::vector<DiscoveredWorkApplication> out;
    for (const auto& row : table()) {
        DiscoveredWorkApplication found;
        found.providerID = row.providerID;
        // Without a locator the URL stays empty, and the row can still be kept for its folders
        // alone.
        if (env.applications)
            found.applicationURL = env.applications->findApplication(row.bundleIdentifiers, row.applicationNames, false);
        std::vector<std::string> candidates;
        for (const auto& f : row.homeFolders) candidates.push_back(paths::appending(home, f));
        // A prefix lets one row collect several folders: with "OneDrive", both "OneDrive-Personal"
        // and "OneDrive-Work" would match.
        if (row.cloudStoragePrefix)
            for (const auto& e : cloudStorage)
                if (paths::startsWith(e.name, *row.cloudStoragePrefix)) candidates.push_back(e.path);
        for (const auto& c : candidates) {
            struct stat st {};
            // lstat does not follow links, so a symbolic link is skipped even when it leads to a
            // folder.
            if (::lstat(c.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
            if (!FilePolicy::permitted(c, c, false, std::nullopt, home, env)) continue;
            found.directories.push_back(c);
        }
        if (found.applicationURL || !found.directories.empty()) out.push_back(std::move(found));
    }
    return out;
}

}  // namespace murnvale::WorkApplicationDiscovery
