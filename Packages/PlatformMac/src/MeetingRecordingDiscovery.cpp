// Meeting applications and their recording folders; see MeetingRecordingDiscovery.h.
#include "murnvale/platformmac/MeetingRecordingDiscovery.h"

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

#include "murnvale/platformmac/ApplicationLocator.h"
#include "murnvale/platformmac/FilePolicy.h"
#include "murnvale/platformmac/Paths.h"
#include "murnvale/sharedprotocol/Localization.h"

namespace murnvale {

// Pairs a fixed catalog of meeting applications with what is found on this Mac: an installed
// application and the state of each recording folder. scan feeds installedApplications into
// inspect, which builds one source per catalog entry and classifies each folder through
// availability. Provider ids tie the catalog, the application map and the custom folder map
// together. watchCoverage stands apart and compares a folder with already watched paths purely as
// text. Provider names and guidance are kept as source strings and localized at each call.
std::string MeetingProvider::name() const { return L10n::display(sourceName); }
std::string MeetingProvider::guidance() const { return L10n::display(sourceGuidance); }

// Built once, on the first call, and shared by reference afterwards. The order here is also the
// order of the sources that inspect returns.
const std::vector<MeetingProvider>& MeetingProvider::catalog() {
    // Folder candidates are relative to the home directory; inspect joins them to it. An entry
    // with no candidates gets folders only from the custom map, and one with neither bundle
    // identifiers nor application names has nothing for the locator to match.
    static const std::vector<MeetingProvider> providers{
        {"zoom", "Zoom", {"us.zoom.xos"}, {"zoom.us.app", "Zoom Workplace.app"}, {"Documents/Zoom"},
         "在 Zoom 设置的录制选项中查看保存位置；自定义位置可手动选择。"},
        {"tencent", "腾讯会议", {"com.tencent.meeting"}, {"TencentMeeting.app", "腾讯会议.app"},
         {"Documents/TencentMeeting"}, "在腾讯会议设置的录制选项中查看本地保存位置。"},
        {"voov", "VooV Meeting", {"com.tencent.voov"}, {"VooV Meeting.app", "VooVMeeting.app"},
         {"Documents/VooVMeeting"}, "在 VooV 的录制设置中确认目录，也可以选择其他保存位置。"},
        {"feishu", "飞书", {"com.bytedance.Lark"}, {"Feishu.app", "飞书.app"}, {},
         "选择本地录制或已下载的妙记所在目录；云端妙记需先下载。"},
        {"lark", "Lark", {"com.larksuite.Lark"}, {"Lark.app"}, {}, "选择本地录制或下载的会议文件所在目录。"},
        {"dingtalk", "钉钉", {"com.alibaba.DingTalkMac"}, {"DingTalk.app", "钉钉.app"}, {},
         "选择录制导出目录；仅保存在云端的录制需先下载。"},
        {"teams", "Microsoft Teams", {"com.microsoft.teams2", "com.microsoft.teams"},
         {"Microsoft Teams.app", "Microsoft Teams classic.app"}, {},
         "录制通常保存在 OneDrive 或 SharePoint。请先下载到本地目录，再添加监听。"},
        {"webex", "Cisco Webex", {"Cisco-Systems.Spark", "com.cisco.webexmeetingsapp"},
         {"Webex.app", "Cisco Webex Meetings.app"}, {}, "在 Webex 设置中查看本地录制保存位置，选择专用录制目录。"},
        {"huawei", "华为云会议", {}, {"Huawei Cloud Meeting.app", "HuaweiMeeting.app", "华为云会议.app"}, {},
         "在设置 → 录制 → 本地录制中查看保存位置，然后选择该目录。"},
        {"gotomeeting", "GoTo Meeting", {}, {"GoTo.app", "GoToMeeting.app"}, {},
         "选择转换或下载完成的会议录音录像目录。"},
        {"ringcentral", "RingCentral", {"com.ringcentral.glip"}, {"RingCentral.app", "RingCentral Meetings.app"}, {},
         "选择导出或下载到本机的录制目录。"},
        {"meet", "Google Meet", {}, {}, {}, "浏览器会议无需安装客户端。录制保存在 Google Drive，请先下载到本地目录。"},
        {"other", "其他会议软件", {}, {}, {}, "选择该软件保存或导出的本地录制目录。"},
    };
    return providers;
}

namespace recordingAvailability {
std::string_view rawValue(RecordingDirectoryAvailability a) {
    switch (a) {
        case RecordingDirectoryAvailability::available: return "available";
        case RecordingDirectoryAvailability::missing: return "missing";
        case RecordingDirectoryAvailability::inaccessible: return "inaccessible";
        case RecordingDirectoryAvailability::unsupported: return "unsupported";
    }
    // Reached only by a value outside the four enumerators, which then reads as missing.
    return "missing";
}

// Inverse of rawValue. It compares against rawValue's own output, so the spellings live in one
// place, but a new state must also be added to this list. The match is exact, and unknown text
// gives nullopt.
std::optional<RecordingDirectoryAvailability> fromRawValue(std::string_view raw) {
    for (auto a : {RecordingDirectoryAvailability::available, RecordingDirectoryAvailability::missing,
                   RecordingDirectoryAvailability::inaccessible, RecordingDirectoryAvailability::unsupported})
        if (rawValue(a) == raw) return a;
    return std::nullopt;
}

std::string title(RecordingDirectoryAvailability a) {
    switch (a) {
        case RecordingDirectoryAvailability::available: return L10n::string("可添加监听");
        case RecordingDirectoryAvailability::missing: return L10n::string("目录不存在或尚未生成");
        case RecordingDirectoryAvailability::inaccessible: return L10n::string("无法访问，请重新选择目录授权");
        case RecordingDirectoryAvailability::unsupported:
            return L10n::string("需要可读取的本地目录，不支持符号链接或云占位目录");
    }
    return {};
}
}  // namespace recordingAvailability

// A custom folder counts whatever its state, since the user named it. A default folder counts
// unless it is missing, so one that exists but cannot be read still marks the provider as
// detected.
bool MeetingRecordingSource::isDetected() const {
    if (applicationURL) return true;
    for (const auto& d : directories)
        if (d.isCustom || d.availability != RecordingDirectoryAvailability::missing) return true;
    return false;
}

namespace MeetingRecordingDiscovery {

// Maps provider id to the located application. A provider that is not found has no key at all, and
// without a locator in env the map is empty. The home argument is ignored.
std::map<std::string, std::string> installedApplications(const std::string&, const PlatformEnvironment& env) {
    std::map<std::string, std::string> out;
    if (!env.applications) return out;
    for (const auto& p : MeetingProvider::catalog())
        if (auto app = env.applications->findApplication(p.bundleIdentifiers, p.applicationNames, true))
            out[p.id] = *app;
    return out;
}

// Returns a source for each catalog entry even when nothing was found for it; isDetected tells the
// two cases apart. Keys in custom or applications that match no catalog id are ignored.
std::vector<MeetingRecordingSource> inspect(const std::string& home,
                                            const std::map<std::string, std::string>& applications,
                                            const std::map<std::string, std::vector<std::string>>& custom,
                                            const PlatformEnvironment& env) {
    std::vector<MeetingRecordingSource> out;
    for (const auto& p : MeetingProvider::catalog()) {
        MeetingRecordingSource source;
        source.provider = p;
        std::vector<std::string> customFolders;
        if (auto it = custom.find(p.id); it != custom.end())
            for (const auto& path : it->second) customFolders.push_back(paths::standardized(path));
        // Custom folders go first, so they lead the result and a default folder equal to one of
        // them is the duplicate that gets skipped.
        std::vector<std::string> all = customFolders;
        for (const auto& c : p.directoryCandidates) all.push_back(paths::appending(home, c));
        std::vector<std::string> seen;
        for (const auto& folder : all) {
            bool duplicate = false;
            // Both lists hold standardized paths, so plain comparison is enough. With home
            // "/Users/a", a custom "/Users/a/Documents/Zoom/" and the default "Documents/Zoom"
            // both become "/Users/a/Documents/Zoom" and give one entry, marked custom.
            for (const auto& s : seen) duplicate = duplicate || s == folder;
            if (duplicate) continue;
            seen.push_back(folder);
            bool isCustom = false;
            for (const auto& c : customFolders) isCustom = isCustom || c == folder;
            source.directories.push_back(RecordingDirectory{folder, isCustom, availability(folder, env)});
        }
        if (auto it = applications.find(p.id); it != applications.end()) source.applicationURL = it->second;
        out.push_back(std::move(source));
    }
    return out;
}

std::vector<MeetingRecordingSource> scan(const std::string& home,
                                         const std::map<std::string, std::vector<std::string>>& custom,
                                         const PlatformEnvironment& env) {
    return inspect(home, installedApplications(home, env), custom, env);
}

// The checks run from cheap to specific, and the first that fails decides the state. The answer
// describes this moment only, so the folder can change right after it.
RecordingDirectoryAvailability availability(const std::string& folder, const PlatformEnvironment& env) {
    const std::string path = paths::standardized(folder);
    struct stat st {};
    // A relative path would depend on the working directory, so it is refused before the file
    // system is asked.
    if (!paths::isAbsolute(path)) return RecordingDirectoryAvailability::unsupported;
    // lstat does not follow a link in the last component, so a symbolic link to a folder fails the
    // directory test below and is unsupported. ENOTDIR means that a parent in the path is a plain
    // file, which counts as missing like ENOENT; other errors, such as a denied parent, count as
    // inaccessible.
    if (::lstat(path.c_str(), &st) != 0)
        return errno == ENOENT || errno == ENOTDIR ? RecordingDirectoryAvailability::missing
                                                   : RecordingDirectoryAvailability::inaccessible;
    if (!S_ISDIR(st.st_mode)) return RecordingDirectoryAvailability::unsupported;
    if (!FilePolicy::permitted(path, std::nullopt, false, std::nullopt, currentHome(), env))
        return RecordingDirectoryAvailability::unsupported;
    // Listing a directory needs read permission and reaching its entries needs search permission,
    // so both are required.
    return ::access(path.c_str(), R_OK | X_OK) == 0 ? RecordingDirectoryAvailability::available
                                                    : RecordingDirectoryAvailability::inaccessible;
}

// Compares whole components, so a watched "/a/b" covers "/a/b/c" but not "/a/bc". Symbolic links
// are not resolved.
WatchCoverage watchCoverage(const std::string& folder, const std::vector<std::string>& watchedPaths) {
    const auto fc = paths::components(paths::standardized(folder));
    std::vector<std::vector<std::string>> watched;
    for (const auto& w : watchedPaths) watched.push_back(paths::components(paths::standardized(w)));
    // All watched paths are tried for covering before any is tried for being contained. For folder
    // "/a/b" with "/a/b/c" and "/a" watched, the answer is therefore covered, whatever their
    // order. An equal path is covered too.
    for (const auto& w : watched)
        if (paths::hasPrefix(fc, w)) return WatchCoverage::covered;
    for (const auto& w : watched)
        if (paths::hasPrefix(w, fc)) return WatchCoverage::containsWatchedDirectory;
    return WatchCoverage::none;
}

}  // namespace MeetingRecordingDiscovery
}  // namespace murnvale
