// Desktop-entry lookup of applications; see ApplicationLocator.h.
#include "murnvale/platformmac/ApplicationLocator.h"

#include <cstdlib>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

#include "murnvale/platformmac/Environment.h"
#include "murnvale/platformmac/Paths.h"

namespace murnvale {

namespace {
using Table = std::map<std::string, std::vector<std::string>, std::less<>>;

// Bundle identifiers to the desktop ids of Linux builds (vendor packages, then
// flatpak). Identifiers without a Linux build map to nothing.
const Table& bundleTable() {
    // Built once on first use and kept for the life of the program, so references into it stay
    // valid. The order inside each list matters: within one folder the first id that exists wins.
    static const Table table{
        // Chromium keeps Chrome's data format, so the Chrome source reads it too.
        {"com.google.Chrome",
         {"google-chrome.desktop", "com.google.Chrome.desktop", "chromium.desktop", "org.chromium.Chromium.desktop"}},
        {"com.microsoft.edgemac", {"microsoft-edge.desktop", "com.microsoft.Edge.desktop"}},
        {"org.mozilla.firefox", {"firefox.desktop", "firefox-esr.desktop", "org.mozilla.firefox.desktop"}},
        {"us.zoom.xos", {"us.zoom.Zoom.desktop"}},
        {"com.tencent.meeting", {"com.tencent.wemeet.desktop"}},
        {"com.bytedance.Lark", {"bytedance-feishu.desktop"}},
        {"com.larksuite.Lark", {"bytedance-lark.desktop"}},
        {"com.alibaba.DingTalkMac", {"com.alibabainc.dingtalk.desktop"}},
        {"Cisco-Systems.Spark", {"webex.desktop"}},
        {"com.tinyspeck.slackmacgap", {"slack.desktop", "com.slack.Slack.desktop"}},
        {"com.github.GitHubClient", {"github-desktop.desktop", "io.github.shiftey.Desktop.desktop"}},
        {"com.getdropbox.dropbox", {"dropbox.desktop", "com.dropbox.Client.desktop"}},
    };
    return table;
}

// Bundle names to the desktop ids their Linux packages install.
const Table& nameTable() {
    // Keys are matched exactly, including case and the ".app" ending.
    static const Table table{
        {"zoom.us.app", {"Zoom.desktop"}},
        {"Zoom Workplace.app", {"zoom.desktop"}},
        {"TencentMeeting.app", {"wemeet.desktop"}},
        {"腾讯会议.app", {"wemeetapp.desktop"}},
        {"Feishu.app", {"bytedance-feishu.desktop"}},
        {"Lark.app", {"bytedance-lark.desktop"}},
        {"DingTalk.app", {"dingtalk.desktop"}},
        {"Webex.app", {"webex.desktop"}},
        {"Slack.app", {"slack.desktop"}},
        {"GitHub Desktop.app", {"github-desktop.desktop"}},
        {"Dropbox.app", {"dropbox.desktop"}},
        {"Google Chrome.app", {"google-chrome.desktop"}},
        {"Microsoft Edge.app", {"microsoft-edge.desktop"}},
    };
    return table;
}

const std::vector<std::string>& lookup(const Table& table, std::string_view key) {
    // A shared empty list lets a miss return a reference just as a hit does.
    static const std::vector<std::string> none;
    auto it = table.find(key);
    return it == table.end() ? none : it->second;
}

bool isRegularFile(const std::string& path) {
    struct stat st {};
    // stat follows symbolic links, so a link to a regular file counts and a dangling link does
    // not.
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string trim(std::string s) {
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.pop_back();
    // The loop above also strips a carriage return, so entries with CRLF line ends parse the same
    // way.
    std::size_t i = 0;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    return s.substr(i);
}

// The program of an Exec line: the first word (quotes honoured), after "env" and its assignments.
std::string programOfExec(const std::string& exec) {
    std::vector<std::string> words;
    std::string word;
    // `any` records that a word has begun even if it has no characters, so a quoted empty word is
    // kept as a word.
    bool quoted = false, any = false;
    for (char c : exec) {
        // Quotes only switch splitting on and off and are not copied: "/opt/My App/run" %U gives
        // /opt/My App/run as the first word. Backslashes are kept as ordinary characters.
        if (c == '"') {
            quoted = !quoted;
            any = true;
        } else if ((c == ' ' || c == '\t') && !quoted) {
            if (any) words.push_back(word);
            word.clear();
            any = false;
        } else {
            word += c;
            any = true;
        }
    }
    if (any) words.push_back(word);
    std::size_t i = 0;
    // With env A=1 /usr/bin/slack %U, the words env and A=1 are skipped and /usr/bin/slack is
    // returned. Comparing the last component makes /usr/bin/env match as well.
    if (i < words.size() && paths::lastComponent(words[i]) == "env") {
        ++i;
        while (i < words.size() && words[i].find('=') != std::string::npos) ++i;
    }
    // An empty result stands for no program, which programExists rejects.
    return i < words.size() ? words[i] : std::string();
}
}  // namespace

ApplicationLocator::ApplicationLocator(std::vector<std::string> userFolders, std::vector<std::string> systemFolders,
                                       std::string searchPath)
    : userFolders_(std::move(userFolders)), systemFolders_(std::move(systemFolders)) {
    std::size_t start = 0;
    while (start <= searchPath.size()) {
        auto end = searchPath.find(':', start);
        if (end == std::string::npos) end = searchPath.size();
        std::string dir = searchPath.substr(start, end - start);
        // Relative entries are dropped, so a program is never looked up relative to the current
        // directory.
        if (paths::isAbsolute(dir)) searchPath_.push_back(dir);
        start = end + 1;
    }
}

ApplicationLocator ApplicationLocator::fromEnvironment() {
    const auto xdg = XdgFolders::fromEnvironment();
    std::vector<std::string> user{paths::appending(xdg.dataHome, "applications"),
                                  paths::appending(xdg.dataHome, "flatpak/exports/share/applications")};
    std::vector<std::string> system;
    // Adds a system folder unless it is already listed for the system or the user, so the first
    // mention fixes its place in the search order.
    auto add = [&](const std::string& folder) {
        auto s = paths::standardized(folder);
        for (const auto& f : system)
            if (f == s) return;
        for (const auto& f : user)
            if (f == s) return;
        system.push_back(s);
    };
    const char* dirs = std::getenv("XDG_DATA_DIRS");
    // An empty XDG_DATA_DIRS gets the default just like a missing one; PATH below gets its default
    // only when missing.
    std::string list = dirs != nullptr && *dirs != '\0' ? dirs : "/usr/local/share:/usr/share";
    std::size_t start = 0;
    while (start <= list.size()) {
        auto end = list.find(':', start);
        if (end == std::string::npos) end = list.size();
        std::string dir = list.substr(start, end - start);
        if (paths::isAbsolute(dir)) add(paths::appending(dir, "applications"));
        start = end + 1;
    }
    // The flatpak and snap folders come last, unless XDG_DATA_DIRS has already placed them
    // earlier.
    add("/var/lib/flatpak/exports/share/applications");
    add("/var/lib/snapd/desktop/applications");
    const char* path = std::getenv("PATH");
    return ApplicationLocator(std::move(user), std::move(system),
                              path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin");
}

const std::vector<std::string>& ApplicationLocator::desktopIDsForBundleIdentifier(std::string_view id) {
    return lookup(bundleTable(), id);
}

const std::vector<std::string>& ApplicationLocator::desktopIDsForApplicationName(std::string_view name) {
    return lookup(nameTable(), name);
}

std::optional<std::string> ApplicationLocator::applicationForBundleIdentifier(std::string_view bundleIdentifier) const {
    const auto& ids = desktopIDsForBundleIdentifier(bundleIdentifier);
    // The folder outranks the id: chromium.desktop in a user folder is chosen over
    // google-chrome.desktop in a system folder, although the latter stands first in the id list.
    for (const auto* folders : {&userFolders_, &systemFolders_})
        for (const auto& folder : *folders)
            for (const auto& id : ids) {
                auto file = paths::appending(folder, id);
                if (isRegularFile(file)) return file;
            }
    return std::nullopt;
}

std::optional<std::string> ApplicationLocator::applicationNamed(std::string_view name, bool user) const {
    // Searches only the chosen group of folders, so a caller who wants both must ask twice, as
    // findApplication does.
    for (const auto& folder : user ? userFolders_ : systemFolders_)
        for (const auto& id : desktopIDsForApplicationName(name)) {
            auto file = paths::appending(folder, id);
            struct stat st {};
            // lstat accepts whatever bears the name, even a dangling link; findApplication weeds
            // those out later through bundleIdentifier.
            if (::lstat(file.c_str(), &st) == 0) return file;
        }
    return std::nullopt;
}

bool ApplicationLocator::programExists(const std::string& program) const {
    if (program.empty()) return false;
    // A program given with a slash is not searched for in searchPath_: it must be an absolute path
    // to an executable file, so bin/tool is rejected.
    if (program.find('/') != std::string::npos)
        return paths::isAbsolute(program) && isRegularFile(program) && ::access(program.c_str(), X_OK) == 0;
    for (const auto& dir : searchPath_) {
        auto candidate = paths::appending(dir, program);
        // The file test is needed because access with X_OK also succeeds for directories that may
        // be entered.
        if (isRegularFile(candidate) && ::access(candidate.c_str(), X_OK) == 0) return true;
    }
    return false;
}

std::optional<std::string> ApplicationLocator::bundleIdentifier(const std::string& entryFile) const {
    // Gives an identifier only for an entry that could be started: a regular file of type
    // Application, not hidden, whose program exists. findApplication relies on this as its
    // validity test.
    if (!isRegularFile(entryFile)) return std::nullopt;
    std::ifstream in(entryFile);
    if (!in) return std::nullopt;
    std::string line, group, type, exec, tryExec;
    bool hidden = false;
    std::size_t lines = 0;
    // Stops after 9999 lines, which bounds the work on a huge or wrong file.
    while (std::getline(in, line) && ++lines < 10000) {
        line = trim(line);
        if (line.empty() || line[0] == '#') continue;
        if (line[0] == '[') {
            group = line;
            continue;
        }
        // Other groups, such as desktop actions, have Exec keys of their own that would otherwise
        // overwrite the main one.
        if (group != "[Desktop Entry]") continue;
        auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string key = trim(line.substr(0, eq));
        std::string value = trim(line.substr(eq + 1));
        // A repeated key overwrites the earlier value, so the last one counts.
        if (key == "Type") type = value;
        else if (key == "Exec") exec = value;
        else if (key == "TryExec") tryExec = value;
        else if (key == "Hidden") hidden = value == "true";
    }
    if (type != "Application" || hidden) return std::nullopt;
    // TryExec decides alone when present; Exec is consulted only without it.
    if (!programExists(!tryExec.empty() ? tryExec : programOfExec(exec))) return std::nullopt;
    const std::string desktopID = paths::lastComponent(entryFile);
    // Turns a known desktop id back into its bundle identifier, so both slack.desktop and
    // com.slack.Slack.desktop give com.tinyspeck.slackmacgap.
    for (const auto& [bundle, ids] : bundleTable())
        for (const auto& id : ids)
            if (id == desktopID) return bundle;
    // The 8 is the length of ".desktop". Ids found only in the name table end here too:
    // wemeet.desktop gives wemeet.
    return paths::endsWith(desktopID, ".desktop") ? desktopID.substr(0, desktopID.size() - 8) : desktopID;
}

std::optional<std::string> ApplicationLocator::iconName(const std::string& entryFile) {
    // Unlike bundleIdentifier, this does not look at type, visibility or program, so a hidden
    // entry can still give its icon.
    if (!isRegularFile(entryFile)) return std::nullopt;
    std::ifstream in(entryFile);
    std::string line, group;
    std::size_t lines = 0;
    while (std::getline(in, line) && ++lines < 10000) {
        line = trim(line);
        if (line.empty() || line[0] == '#') continue;
        if (line[0] == '[') {
            group = line;
            continue;
        }
        auto eq = line.find('=');
        if (group != "[Desktop Entry]" || eq == std::string::npos || trim(line.substr(0, eq)) != "Icon") continue;
        auto value = trim(line.substr(eq + 1));
        // The first Icon key settles the result; if it is empty, the search ends without a name.
        if (value.empty()) return std::nullopt;
        return value;
    }
    return std::nullopt;
}

std::optional<std::string> ApplicationLocator::findApplication(const std::vector<std::string>& bundleIdentifiers,
                                                               const std::vector<std::string>& applicationNames,
                                                               bool requireDesktopExtension) const {
    std::vector<std::string> candidates;
    // Each identifier contributes at most one file, and these candidates come before those found
    // by name.
    for (const auto& id : bundleIdentifiers)
        if (auto c = applicationForBundleIdentifier(id)) candidates.push_back(*c);
    // System folders are asked before user folders here, the reverse of the order in
    // applicationForBundleIdentifier.
    for (bool user : {false, true})
        for (const auto& name : applicationNames)
            if (auto c = applicationNamed(name, user)) candidates.push_back(*c);
    for (const auto& c : candidates) {
        if (requireDesktopExtension && paths::extension(c) != "desktop") continue;
        // Only the presence of a result matters: entries that are hidden or whose program is gone
        // are passed over for the next candidate.
        if (!bundleIdentifier(c)) continue;
        struct stat st {};
        if (::stat(c.c_str(), &st) != 0) continue;
        return c;
    }
    return std::nullopt;
}

}  // namespace murnvale
