// Working folders of the work applications and the user's choice of them.
#include "murnvale/platformmac/SoftwareWorkingDirectory.h"

#include <sys/stat.h>

#include <filesystem>

#include "murnvale/platformmac/FilePolicy.h"
#include "murnvale/platformmac/MeetingRecordingDiscovery.h"
#include "murnvale/platformmac/Paths.h"
#include "murnvale/sharedprotocol/Localization.h"
#include "murnvale/sharedprotocol/MurnvaleError.h"
#include "murnvale/sharedprotocol/Url.h"

namespace murnvale {

namespace workingDirectoryOrigin {

std::string_view rawValue(WorkingDirectoryOrigin origin) {
    switch (origin) {
    case WorkingDirectoryOrigin::custom: return "custom";
    case WorkingDirectoryOrigin::existing: return "existing";
    case WorkingDirectoryOrigin::applicationDefault: return "applicationDefault";
    case WorkingDirectoryOrigin::suggested: return "suggested";
    }
    return {};
}

// Looks the text up through rawValue, so the strings are spelled in one place. A new origin must
// also join this list, or its own raw value would not be read back. Unknown text gives none.
std::optional<WorkingDirectoryOrigin> fromRawValue(std::string_view raw) {
    for (auto o : {WorkingDirectoryOrigin::custom, WorkingDirectoryOrigin::existing,
                   WorkingDirectoryOrigin::applicationDefault, WorkingDirectoryOrigin::suggested})
        if (rawValue(o) == raw) return o;
    return std::nullopt;
}

std::string title(WorkingDirectoryOrigin origin) {
    switch (origin) {
    case WorkingDirectoryOrigin::custom: return L10n::string("自定义工作目录");
    case WorkingDirectoryOrigin::existing: return L10n::string("已发现的本地目录");
    case WorkingDirectoryOrigin::applicationDefault: return L10n::string("应用默认目录（候选）");
    case WorkingDirectoryOrigin::suggested: return L10n::string("建议导出目录");
    }
    return {};
}

}  // namespace workingDirectoryOrigin

namespace {

// A relative path is taken from the current folder, or from the root when that folder cannot be
// read.
std::string absoluteStandardized(const std::string& path) {
    if (paths::isAbsolute(path)) return paths::standardized(path);
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    return paths::appending(ec ? "/" : cwd.string(), path);
}

// Built-in application folders, relative to the home.
std::optional<std::string> builtInFolder(std::string_view providerID) {
    if (providerID == "dropbox") return "Dropbox";
    if (providerID == "onedrive") return "OneDrive";
    return std::nullopt;
}

// lstat does not follow links, so a link whose target is gone still counts as existing.
// isDirectory uses stat and judges the target instead.
bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

bool isDirectory(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The path of a local file URL, percent-decoded; none for any other URL.
std::optional<std::string> fileURLPath(const std::string& text) {
    auto url = Url::parse(text);
    if (!url || url->scheme() != "file") return std::nullopt;
    // Only an absent or empty host, or localhost, means this machine; another host would name a
    // file elsewhere.
    if (url->host() && !url->host()->empty() && *url->host() != "localhost") return std::nullopt;
    std::string out;
    const std::string& p = url->path();
    for (std::size_t i = 0; i < p.size(); ++i) {
        if (p[i] != '%') {
            out += p[i];
            continue;
        }
        // Both digits must be present and valid, so a trailing "%4" fails the whole URL. For "%41"
        // the line below computes 4 * 16 + 1 = 65, the letter A.
        if (i + 2 >= p.size() || hexValue(p[i + 1]) < 0 || hexValue(p[i + 2]) < 0) return std::nullopt;
        char c = static_cast<char>(hexValue(p[i + 1]) * 16 + hexValue(p[i + 2]));
        // A zero byte would end the path early in C calls such as lstat and mkdir, which would
        // then act on a different path.
        if (c == '\0') return std::nullopt;
        out += c;
        i += 2;
    }
    return out;
}

// Every read-modify-write of the stored dictionary runs under this lock.
std::mutex& dictionaryLock() {
    // A local static is built on first use, so the lock is ready even for a caller that runs
    // during static initialization.
    static std::mutex m;
    return m;
}

// One value that is not a string makes the whole dictionary count as empty, not just that entry.
std::map<std::string, std::string> storedPaths(const Defaults& defaults) {
    auto v = defaults.value(SoftwareDirectoryPreferences::kKey);
    if (!v || !v->is_object()) return {};
    std::map<std::string, std::string> out;
    for (auto it = v->begin(); it != v->end(); ++it) {
        if (!it.value().is_string()) return {};
        out[it.key()] = it.value().get<std::string>();
    }
    return out;
}

// Replaces the whole stored dictionary, so callers must pass the entries they want to keep as well
// as the changed one.
void store(Defaults& defaults, const std::map<std::string, std::string>& entries) {
    json::Value object = json::Value::object();
    for (const auto& [id, path] : entries) object[id] = path;
    defaults.setValue(SoftwareDirectoryPreferences::kKey, std::move(object));
}

}  // namespace

SoftwareWorkingDirectory::SoftwareWorkingDirectory(std::string u, WorkingDirectoryOrigin o)
    : url(absoluteStandardized(u)), origin(o) {}

// The first source that has something wins: custom path, legacy path, discovered folder, meeting
// catalog, built-in folder, then a suggested folder named after the provider id. An empty custom
// path counts as none. The folder itself is not created here; prepareDirectory does that.
SoftwareWorkingDirectory SoftwareWorkingDirectory::resolve(const WorkProvider& provider,
                                                           const std::optional<std::string>& customPath,
                                                           const std::vector<std::string>& discovered,
                                                           const std::vector<std::string>& legacy,
                                                           const std::string& home) {
    using O = WorkingDirectoryOrigin;
    if (customPath && !customPath->empty()) return {*customPath, O::custom};
    if (!legacy.empty()) return {legacy.front(), O::custom};
    if (!discovered.empty()) return {discovered.front(), O::existing};
    if (auto meeting = provider.meetingRecordingID()) {
        // A matching row without candidates is passed over, so the choice falls through to the
        // built-in or suggested folder.
        for (const auto& row : MeetingProvider::catalog())
            if (row.id == *meeting && !row.directoryCandidates.empty())
                return {paths::appending(home, row.directoryCandidates.front()), O::applicationDefault};
    }
    if (auto folder = builtInFolder(provider.id)) return {paths::appending(home, *folder), O::applicationDefault};
    return {paths::appending(paths::appending(home, kSuggestedFolder), provider.id), O::suggested};
}

// Accepts an existing folder if the policy permits it, or creates a missing one along with its
// missing parents. Refusals and failed creation are thrown.
void SoftwareWorkingDirectory::prepareDirectory(const PlatformEnvironment& env) const {
    const std::string home = env.xdg.home.empty() ? currentHome() : env.xdg.home;
    auto allowed = [&](const std::string& path, const std::optional<std::string>& root) {
        return FilePolicy::permitted(path, root, false, std::nullopt, home, env) && isDirectory(path);
    };
    // An existing entry is checked with itself as the root. A plain file or a dangling link also
    // arrives here and is refused, because isDirectory fails.
    if (exists(url)) {
        if (!allowed(url, url)) throw MurnvaleError(L10n::string("该工作目录不可访问或不受支持"));
        return;
    }
    // The policy check below sees only the nearest existing ancestor, so the names still to be
    // created are checked here, before anything is made on disk.
    for (const auto& c : paths::components(url))
        if (FilePolicy::excluded().count(c) > 0 || paths::endsWith(c, ".photoslibrary"))
            throw MurnvaleError(L10n::string("该路径属于排除范围，请选择工作资料目录"));
    // Climbs to the nearest existing folder; the root ends the climb.
    std::string ancestor = paths::parent(url);
    while (!exists(ancestor) && ancestor != "/") ancestor = paths::parent(ancestor);
    if (!allowed(ancestor, std::nullopt)) throw MurnvaleError(L10n::string("无法在此位置创建目录，请选择可访问的位置"));

    // Our folders are private (0700), the missing parents too.
    std::vector<std::string> missing;
    // Collected from the deepest up and created in reverse, since mkdir needs the parent first.
    // For /home/a/B/C with only /home/a present, the list is C, B and the order of creation is B,
    // C.
    for (std::string p = url; p != ancestor && !exists(p); p = paths::parent(p)) missing.push_back(p);
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        // EEXIST is accepted because another process may have made the folder since the check
        // above.
        if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST)
            throw std::filesystem::filesystem_error("cannot create the working folder", *it,
                                                    std::error_code(errno, std::generic_category()));
    }
}

std::map<std::string, std::string> SoftwareDirectoryPreferences::paths() const { return storedPaths(defaults_); }

// Takes an absolute path or a local file URL. Both the path and the provider id are checked before
// the lock is taken, so bad input leaves the stored dictionary untouched.
void SoftwareDirectoryPreferences::save(const std::string& folder, const std::string& providerID) {
    std::optional<std::string> path;
    if (paths::isAbsolute(folder)) path = folder;
    else path = fileURLPath(folder);
    bool known = false;
    for (const auto& p : WorkProvider::all())
        if (p.id == providerID) known = true;
    if (!path || !paths::isAbsolute(*path) || !known) throw MurnvaleError(L10n::string("请选择有效的软件和本地目录"));
    // Held from the read to the write; otherwise two saves at once could both start from the same
    // entries and the later write would drop the other's change.
    std::lock_guard lock(dictionaryLock());
    auto entries = storedPaths(defaults_);
    entries[providerID] = paths::standardized(*path);
    store(defaults_, entries);
}

void SoftwareDirectoryPreferences::reset(const std::string& providerID) {
    std::lock_guard lock(dictionaryLock());
    auto entries = storedPaths(defaults_);
    // Erasing an id that is not stored does nothing, and the dictionary is still written back.
    entries.erase(providerID);
    store(defaults_, entries);
}

}  // namespace murnvale
