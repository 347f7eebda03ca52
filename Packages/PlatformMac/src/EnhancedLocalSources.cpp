// The enhanced local source catalogue and its safety rules; see EnhancedLocalSources.h.
#include "murnvale/platformmac/EnhancedLocalSources.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <sys/stat.h>

#include "murnvale/platformmac/ApplicationLocator.h"
#include "murnvale/platformmac/Paths.h"
#include "murnvale/sharedprotocol/Localization.h"

namespace murnvale {

namespace {
// Builds the catalogue of local sources for a home folder and layout, and decides whether a folder
// may serve as one of them. all places every source, and source turns an id and an optional root
// into one entry. isSafeSelection then applies the path rules for that kind, and
// protectedSourceRoot combines these steps for an item below an authorised root. The availability
// functions filter a list by installed applications. The path rules query the disk at each call;
// the one mutable state shared between calls is the parsed user-dirs file, held under its own
// mutex.
constexpr const char* kBrowserDetail = "所有本机用户配置的最近浏览历史与书签，不读取登录信息";

// One parsed user-dirs.dirs, kept while the file is unchanged.
struct UserDirsCache {
    // Guards all fields below; there is a single slot, so reading another file replaces the entry.
    std::mutex mutex;
    std::string file;
    dev_t device = 0;
    ino_t inode = 0;
    // No real file has size -1, so the unused cache cannot match.
    off_t size = -1;
    struct timespec modified {};
    std::map<std::string, std::string> values;  // XDG_*_DIR to the raw value
};

// Returns the quoted assignments of the file, or an empty map if it is missing or not a regular
// file. The values stay unexpanded: "$HOME/..." is resolved by standardFolders, so the cache does
// not depend on a home folder.
std::map<std::string, std::string> readUserDirs(const std::string& file) {
    static UserDirsCache cache;
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
    std::lock_guard lock(cache.mutex);
    // All of these must match. A file replaced by renaming another over it normally gets a new
    // inode, which shows even when size and time agree.
    if (cache.file == file && cache.device == st.st_dev && cache.inode == st.st_ino && cache.size == st.st_size &&
        cache.modified.tv_sec == st.st_mtim.tv_sec && cache.modified.tv_nsec == st.st_mtim.tv_nsec)
        return cache.values;
    std::map<std::string, std::string> values;
    std::ifstream in(file);
    std::string line;
    std::size_t count = 0;
    // Bounds the work on an oversized file: lines after the 999th are ignored.
    while (std::getline(in, line) && ++count < 1000) {
        auto start = line.find_first_not_of(" \t");
        if (start == std::string::npos || line[start] == '#') continue;
        auto eq = line.find('=', start);
        if (eq == std::string::npos) continue;
        std::string key = line.substr(start, eq - start);
        std::string value = line.substr(eq + 1);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\r')) value.pop_back();
        // Only values in double quotes count, so XDG_MUSIC_DIR=Music is skipped and the fallback
        // applies.
        if (value.size() < 2 || value.front() != '"' || value.back() != '"') continue;
        value = value.substr(1, value.size() - 2);
        std::string unescaped;
        for (std::size_t i = 0; i < value.size(); ++i) {
            // A backslash gives way to the character after it, so a\$b becomes a$b. A lone one at
            // the end is kept.
            if (value[i] == '\\' && i + 1 < value.size()) ++i;
            unescaped += value[i];
        }
        values[key] = unescaped;
    }
    cache.file = file;
    cache.device = st.st_dev;
    cache.inode = st.st_ino;
    cache.size = st.st_size;
    cache.modified = st.st_mtim;
    cache.values = values;
    return values;
}

// On macOS /var, /tmp and /etc are links into /private, and the link check would refuse every path
// below them. Rewriting /tmp/x to /private/tmp/x avoids that. The disk decides, not the layout:
// where realpath gives something else, the path stays as it is.
std::string rewrittenPrivate(const std::string& path) {
    for (const char* name : {"var", "tmp", "etc"}) {
        const std::string top = std::string("/") + name;
        if (path == top || paths::startsWith(path, top + "/")) {
            char buffer[PATH_MAX];
            if (::realpath(top.c_str(), buffer) != nullptr && std::string(buffer) == "/private" + top)
                return "/private" + path;
            return path;
        }
    }
    return path;
}

// Tests the components from index from to the end; a start beyond the end finds nothing.
bool anySensitive(const std::vector<std::string>& comps, std::size_t from) {
    for (std::size_t i = from; i < comps.size(); ++i)
        if (EnhancedLocalSources::isSensitiveComponent(paths::lowercased(comps[i]))) return true;
    return false;
}

// True for what is left after the personal folders and the sources with a chosen location, that is
// the mail, message, note and browser sources. An unknown id also counts as fixed.
bool isFixedApplicationID(const std::string& id) {
    return EnhancedLocalSources::standardFolderIDs().count(id) == 0 &&
           EnhancedLocalSources::configurableIDs().count(id) == 0;
}

// The environment's config folder belongs to the current user's home only.
std::string configFolder(const std::string& home, const PlatformEnvironment& env) {
    // The comparison is textual, so home must already be in resolved form; otherwise the default
    // .config below it is used.
    if (!env.xdg.home.empty() && !env.xdg.configHome.empty() && paths::resolved(env.xdg.home) == home)
        return env.xdg.configHome;
    return paths::appending(home, ".config");
}

bool isDirectory(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}
}  // namespace

// Standardising the url here lets later code compare locations as plain strings.
EnhancedLocalSource::EnhancedLocalSource(std::string id, std::string name, std::string detail,
                                         std::string systemImage, std::string url)
    : id(std::move(id)), sourceName(std::move(name)), sourceDetail(std::move(detail)),
      systemImage(std::move(systemImage)), url(paths::standardized(url)) {}

std::string EnhancedLocalSource::name() const { return L10n::display(sourceName); }
std::string EnhancedLocalSource::detail() const { return L10n::display(sourceDetail); }
bool EnhancedLocalSource::requiresLocation() const { return EnhancedLocalSources::configurableIDs().count(id) > 0; }
// Holds for every id outside the six personal folders, the configurable ones included.
bool EnhancedLocalSource::usesFullDiskAccess() const {
    return EnhancedLocalSources::standardFolderIDs().count(id) == 0;
}

namespace EnhancedLocalSources {

const IDSet& standardFolderIDs() {
    static const IDSet ids{"desktop", "documents", "downloads", "pictures", "movies", "music"};
    return ids;
}

// For these ids source accepts any absolute root, so the checks on the location rest with
// isSafeSelection.
const IDSet& configurableIDs() {
    static const IDSet ids{"apple-photos", "other-local-app", "time-machine"};
    return ids;
}

// Entries must be lower case, because isSensitiveComponent lowers only the component it is given.
const std::vector<std::string>& sensitiveNames() {
    static const std::vector<std::string> names{
        ".git",     ".ssh",        ".gnupg",    ".aws",         ".azure",          ".kube",
        ".trash",   "system",      "cache",     "caches",       "gpucache",        "code cache",
        "keychains", "credentials", "passwords", "cookies",     "sessions",        "session storage",
        "local storage", "indexeddb", "node_modules", ".build", ".venv",           "executables",
        // Linux keeps the user's secrets in ~/.local/share/keyrings.
        "keyrings"};
    return names;
}

// Compares whole names without regard to case: "Caches" matches, while "mycache" does not.
bool isSensitiveComponent(std::string_view component) {
    const std::string lower = paths::lowercased(component);
    for (const auto& n : sensitiveNames())
        if (n == lower) return true;
    return false;
}

// Fills in all six ids for either layout. all reads them with at(), which throws if one is
// missing.
std::map<std::string, std::string> standardFolders(const std::string& home, const PlatformEnvironment& env) {
    std::map<std::string, std::string> out;
    if (env.layout == SourceLayout::macOS) {
        for (auto [id, name] : {std::pair{"desktop", "Desktop"}, {"documents", "Documents"},
                                {"downloads", "Downloads"}, {"pictures", "Pictures"}, {"movies", "Movies"},
                                {"music", "Music"}})
            out[id] = paths::appending(home, name);
        return out;
    }
    struct Row {
        const char* id;
        const char* key;
        const char* fallback;
    };
    static constexpr Row rows[] = {{"desktop", "XDG_DESKTOP_DIR", "Desktop"},
                                   {"documents", "XDG_DOCUMENTS_DIR", "Documents"},
                                   {"downloads", "XDG_DOWNLOAD_DIR", "Downloads"},
                                   {"pictures", "XDG_PICTURES_DIR", "Pictures"},
                                   {"movies", "XDG_VIDEOS_DIR", "Videos"},
                                   {"music", "XDG_MUSIC_DIR", "Music"}};
    const auto values = readUserDirs(paths::appending(configFolder(home, env), "user-dirs.dirs"));
    for (const auto& row : rows) {
        // The fallback stands unless the file supplies a usable entry.
        std::string location = paths::appending(home, row.fallback);
        if (auto it = values.find(row.key); it != values.end()) {
            std::string value = it->second;
            std::optional<std::string> candidate;
            // With home /home/u, "$HOME/Musik" becomes /home/u/Musik. A bare "$HOME" yields the
            // home itself, which the strict test below rejects, and any other relative value
            // leaves the candidate empty.
            if (value == "$HOME") candidate = home;
            else if (paths::startsWith(value, "$HOME/")) candidate = paths::appending(home, value.substr(6));
            else if (paths::isAbsolute(value)) candidate = paths::standardized(value);
            // An entry equal to the home or outside it is ignored.
            if (candidate && paths::isStrictlyInside(*candidate, home)) location = *candidate;
        }
        out[row.id] = location;
    }
    return out;
}

// The flag marks bases whose first level is a container named after an application, which
// isSafeSelection exempts from its suffix test. The order counts too: all offers the first base as
// the starting folder for other-local-app.
std::vector<ApplicationDataBase> applicationDataBases(const std::string& home, SourceLayout layout) {
    if (layout == SourceLayout::macOS)
        return {{paths::appending(home, "Library/Application Support"), false},
                {paths::appending(home, "Library/Containers"), true},
                {paths::appending(home, "Library/Group Containers"), true}};
    return {{paths::appending(home, ".local/share"), false},
            {paths::appending(home, ".config"), false},
            {paths::appending(home, ".var/app"), true}};
}

// Lists the folders in order of preference, with the index to use when none exists. An unknown id
// gives an empty list, for which chosen returns an empty string and holds returns false.
BrowserLocations linuxBrowserLocations(std::string_view id, const std::string& home, const PlatformEnvironment& env) {
    const std::string config = configFolder(home, env);
    // Firefox 147 and later make new profiles in the XDG config folder and keep
    // using ~/.mozilla/firefox where it exists. Chromium's data has Chrome's form.
    if (id == "firefox")
        return {{paths::appending(home, ".mozilla/firefox"), paths::appending(config, "mozilla/firefox")}, 1};
    if (id == "chrome")
        return {{paths::appending(config, "google-chrome"), paths::appending(config, "chromium")}, 0};
    if (id == "edge") return {{paths::appending(config, "microsoft-edge")}, 0};
    return {};
}

// Takes the first candidate that is a directory. If neither Firefox folder exists, index 1 selects
// the one in the config folder. The index is clamped to the list, so a short list cannot be
// overrun.
std::string BrowserLocations::chosen() const {
    if (candidates.empty()) return {};
    for (const auto& candidate : candidates)
        if (isDirectory(candidate)) return candidate;
    return candidates[std::min(fallback, candidates.size() - 1)];
}

// Compares exact text, so the location must be standardised beforehand.
bool BrowserLocations::holds(const std::string& location) const {
    return std::find(candidates.begin(), candidates.end(), location) != candidates.end();
}

std::vector<EnhancedLocalSource> all(const std::string& home, const PlatformEnvironment& env) {
    // The urls are built on the resolved home, because isSafeSelection later checks for links
    // starting from that same form.
    const std::string h = paths::resolved(home);
    const bool mac = env.layout == SourceLayout::macOS;
    auto at = [&](const char* relative) { return paths::appending(h, relative); };
    const auto standard = standardFolders(h, env);
    std::vector<EnhancedLocalSource> out;
    out.reserve(16);
    out.emplace_back("desktop", "桌面", "桌面文件夹中的支持格式文件", "desktopcomputer", standard.at("desktop"));
    out.emplace_back("documents", "文稿", "文稿文件夹中的支持格式文件", "doc.text", standard.at("documents"));
    out.emplace_back("downloads", "下载", "下载文件夹中的支持格式文件", "arrow.down.circle", standard.at("downloads"));
    // "图片" is also the kind of a result ("Image"): the folder has a name of its own off macOS.
    out.emplace_back("pictures", mac ? "图片" : "图片文件夹", "图片文件夹中的图片，不包含照片图库", "photo",
                     standard.at("pictures"));
    out.emplace_back("movies", "影片", "影片文件夹中的支持格式视频", "film", standard.at("movies"));
    out.emplace_back("music", "音乐", "音乐文件夹中的支持格式音频", "music.note", standard.at("music"));
    out.emplace_back("apple-mail", "Apple Mail", "本机已下载的邮件正文与支持格式附件", "envelope", at("Library/Mail"));
    out.emplace_back("safari", "Safari", "最近 1 万条本机浏览历史与书签的标题和网址", "safari", at("Library/Safari"));
    out.emplace_back("apple-messages", "信息", "已同步到本机的聊天文字与支持格式附件", "message",
                     at("Library/Messages"));
    out.emplace_back("apple-notes", "备忘录", "本机未锁定笔记的正文；锁定笔记及附件暂不加入", "note.text",
                     at("Library/Group Containers/group.com.apple.notes"));
    // On Linux this picks one folder by what exists now, so the url of a browser source can differ
    // between calls.
    auto browser = [&](const char* id, const char* macLocation) {
        return mac ? at(macLocation) : linuxBrowserLocations(id, h, env).chosen();
    };
    out.emplace_back("chrome", "Google Chrome", kBrowserDetail, "globe",
                     browser("chrome", "Library/Application Support/Google/Chrome"));
    out.emplace_back("edge", "Microsoft Edge", kBrowserDetail, "globe",
                     browser("edge", "Library/Application Support/Microsoft Edge"));
    out.emplace_back("firefox", "Firefox", kBrowserDetail, "globe",
                     browser("firefox", "Library/Application Support/Firefox/Profiles"));
    // For this and the next two sources the url is only a starting place; source replaces it with
    // the chosen root.
    out.emplace_back("apple-photos", "照片图库",
                     "图库通常保存在“图片”，也可移到其他位置；搜索本机原始照片与视频，不下载 iCloud 原图",
                     "photo.on.rectangle", standard.at("pictures"));
    out.emplace_back("other-local-app", "应用资料文件夹（手动添加）",
                     "搜索指定应用资料文件夹里的 PDF、文本、图片和音视频；不读取聊天、笔记等专用数据库",
                     "folder.badge.gearshape", applicationDataBases(h, env.layout).front().path);
    out.emplace_back("time-machine", "Time Machine 备份", "指定已挂载、解锁备份中的历史用户文件夹；不遍历整个备份磁盘",
                     "clock.arrow.circlepath", "/Volumes");
    return out;
}

// Without a root the catalogue entry is returned as it is. With one, a configurable source takes
// it over, while other sources accept only their own location or, on Linux, another folder of the
// same browser. Everything else gives nothing.
std::optional<EnhancedLocalSource> source(std::string_view id, const std::optional<std::string>& rootPath,
                                          const std::string& home, const PlatformEnvironment& env) {
    auto sources = all(home, env);
    const EnhancedLocalSource* found = nullptr;
    for (const auto& s : sources)
        if (s.id == id) {
            found = &s;
            break;
        }
    if (found == nullptr) return std::nullopt;
    if (!rootPath) return *found;
    // An embedded NUL would end the path early in C calls, so the path tested would differ from
    // the full string.
    if (!paths::isAbsolute(*rootPath) || rootPath->find('\0') != std::string::npos) return std::nullopt;
    const std::string location = paths::standardized(*rootPath);
    if (configurableIDs().count(found->id) > 0) {
        EnhancedLocalSource copy = *found;
        copy.url = location;
        return copy;
    }
    if (location == found->url) return *found;
    // A root kept at another of the browser's folders stays its source.
    if (env.layout == SourceLayout::linux && linuxBrowserLocations(found->id, paths::resolved(home), env).holds(location)) {
        EnhancedLocalSource copy = *found;
        copy.url = location;
        return copy;
    }
    return std::nullopt;
}

// Checks every component from root down to target on disk. For root /home/u and target /home/u/a/b
// it looks at /home/u, /home/u/a and /home/u/a/b; links above the root are not examined. Passing
// "/" as root covers the whole path.
bool hasNoSymbolicLinks(const std::string& rootPath, const std::string& targetPath, bool requireDirectory) {
    const std::string root = rewrittenPrivate(paths::standardized(rootPath));
    const std::string target = rewrittenPrivate(paths::standardized(targetPath));
    if (!paths::isAbsolute(root) || !paths::isAbsolute(target)) return false;
    const auto rc = paths::components(root);
    const auto tc = paths::components(target);
    if (!paths::hasPrefix(tc, rc)) return false;
    for (std::size_t n = rc.size(); n <= tc.size(); ++n) {
        const std::string item = paths::join(tc, n);
        struct stat st {};
        // A component that is missing or cannot be examined fails the check.
        if (::lstat(item.c_str(), &st) != 0) return false;
        if (S_ISLNK(st.st_mode)) return false;
        const bool last = n == tc.size();
        // Everything above the target must be a directory; the target itself only on request, so
        // that files can be checked too.
        if ((!last || requireDirectory) && !S_ISDIR(st.st_mode)) return false;
    }
    return true;
}

bool isUnderHomeOrExternalVolume(const std::string& path, const std::string& home, SourceLayout layout) {
    if (paths::isStrictlyInside(path, home)) return true;
    const auto c = paths::components(paths::standardized(path));
    // The first component is the root "/", so /Volumes/Disk/x has four. The volume itself,
    // /Volumes/Disk, has three and is refused. The Linux counts below work in the same way.
    if (c.size() >= 4 && c[1] == "Volumes") return true;
    if (layout == SourceLayout::linux) {
        // Something inside a removable or mounted volume: /media/<user>/<volume>/..., /run/media/<user>/<volume>/..., /mnt/<volume>/...
        if (c.size() >= 5 && c[1] == "media") return true;
        if (c.size() >= 6 && c[1] == "run" && c[2] == "media") return true;
        if (c.size() >= 4 && c[1] == "mnt") return true;
    }
    return false;
}

// Requires a backup marker, a later Users folder and something below that.
// /Volumes/Disk/Backups.backupdb/Mac/Latest/Users/u has its marker at index 3 and Users at 6 of 8
// components, so it passes; the same path ending at Users fails.
bool isTimeMachineBackupDirectory(const std::string& path) {
    if (!paths::isAbsolute(path)) return false;
    const auto k = paths::components(paths::standardized(path));
    const std::size_t n = k.size();
    if (n < 4 || k[1] != "Volumes") return false;
    std::optional<std::size_t> marker;
    // Counts down to find the last marker; testing before the decrement keeps the unsigned index
    // from wrapping below zero.
    for (std::size_t i = n; i-- > 0;)
        if (k[i] == "Backups.backupdb" || paths::endsWith(k[i], ".backup") || paths::endsWith(k[i], ".backupbundle")) {
            marker = i;
            break;
        }
    if (!marker || *marker >= n - 1) return false;
    std::optional<std::size_t> users;
    for (std::size_t i = n; i-- > 0;)
        if (k[i] == "Users") {
            users = i;
            break;
        }
    if (!users || *users <= *marker || *users + 1 >= n) return false;
    // Refuses a user's whole Library as the selection; a folder deeper inside it is not refused by
    // this line.
    if (k.back() == "Library" || k.back() == "System" || k.back() == "Users") return false;
    return !anySensitive(k, 0);
}

// Applies the shared checks first and then those of the source's kind. Only the id and url of the
// candidate affect the result, because the entry is looked up again from them.
bool isSafeSelection(const EnhancedLocalSource& candidate, const std::string& home, const PlatformEnvironment& env) {
    if (!paths::isAbsolute(candidate.url)) return false;
    const std::string h = paths::resolved(home);
    const auto c = source(candidate.id, candidate.url, h, env);
    if (!c) return false;
    const std::string location = paths::standardized(candidate.url);
    if (env.isOwnFolderItem(location)) return false;
    const auto lc = paths::components(location);
    if (configurableIDs().count(c->id) > 0) {
        if (env.volumes) {
            // Only a definite "not local" refuses; an unknown answer lets the remaining checks
            // decide.
            if (auto local = env.volumes->isLocal(location, std::nullopt); local && !*local) return false;
        }
        if (c->id == "apple-photos") {
            if (paths::lowercasedExtension(location) != "photoslibrary") return false;
            if (!isUnderHomeOrExternalVolume(location, h, env.layout)) return false;
            if (anySensitive(lc, 0)) return false;
            return hasNoSymbolicLinks("/", location, true);
        }
        if (c->id == "other-local-app") {
            const auto bases = applicationDataBases(h, env.layout);
            const ApplicationDataBase* base = nullptr;
            // The location must lie strictly inside a base, so the base folder itself cannot be
            // chosen.
            for (const auto& b : bases)
                if (paths::isStrictlyInside(location, b.path)) {
                    base = &b;
                    break;
                }
            if (base == nullptr) return false;
            const std::size_t homeCount = paths::components(h).size();
            // Starts below the home's first level: with /home/u, index 4 is the first one tested.
            // The home's own path is left out, so a home named /home/system does not rule out
            // everything inside it.
            if (anySensitive(lc, homeCount + 1)) return false;
            // Skips the container name as well. Below /home/u/.var/app, which has five components,
            // a container org.example.app sits at index 5, and the test starts at 6, so its ending
            // is not taken for an application bundle.
            const std::size_t s = paths::components(base->path).size() + (base->skipsContainer ? 1 : 0);
            for (std::size_t i = std::min(s, lc.size()); i < lc.size(); ++i) {
                const std::string lower = paths::lowercased(lc[i]);
                if (paths::endsWith(lower, ".app") || paths::endsWith(lower, ".photoslibrary")) return false;
            }
            for (const auto& f : all(h, env)) {
                if (!isFixedApplicationID(f.id)) continue;
                // Tests both directions, as a parent would bring the source in too: Application
                // Support/Google is refused because it contains the Chrome folder.
                if (paths::isInside(location, f.url) || paths::isInside(f.url, location)) return false;
            }
            return hasNoSymbolicLinks("/", location, true);
        }
        if (c->id == "time-machine") {
            if (!isTimeMachineBackupDirectory(location)) return false;
            return hasNoSymbolicLinks("/", location, true);
        }
        return false;
    }
    if (c->url != location) return false;
    // Starts at the resolved home, whereas the configurable sources above are checked from "/".
    return hasNoSymbolicLinks(h, location, true);
}

// Returns the source that item belongs to under authorizedRoot, or nothing if any check fails. A
// given sourceID is resolved with that root; without one, the root must equal the location of a
// fixed application source.
std::optional<EnhancedLocalSource> protectedSourceRoot(const std::string& item, const std::string& authorizedRoot,
                                                       const std::optional<std::string>& sourceID,
                                                       const std::string& home, const PlatformEnvironment& env) {
    if (!paths::isAbsolute(item) || !paths::isAbsolute(authorizedRoot)) return std::nullopt;
    const std::string h = paths::resolved(home);
    const std::string u = paths::standardized(item);
    const std::string r = paths::standardized(authorizedRoot);
    std::optional<EnhancedLocalSource> candidate;
    if (sourceID) {
        candidate = source(*sourceID, r, h, env);
    } else {
        for (const auto& s : all(h, env))
            if (isFixedApplicationID(s.id) && s.url == r) {
                candidate = s;
                break;
            }
        // all lists one folder per browser, so a root at another of its folders has to be looked
        // up separately.
        if (!candidate && env.layout == SourceLayout::linux)
            for (const char* id : {"chrome", "edge", "firefox"})
                if (linuxBrowserLocations(id, h, env).holds(r)) {
                    candidate = source(id, r, h, env);
                    break;
                }
    }
    if (!candidate) return std::nullopt;
    // A given sourceID can name a personal folder; those are not treated as protected sources.
    if (standardFolderIDs().count(candidate->id) > 0) return std::nullopt;
    if (!paths::isInside(u, r)) return std::nullopt;
    if (!isSafeSelection(*candidate, h, env)) return std::nullopt;
    // The item may be a file, so only the folders above it have to be directories.
    if (!hasNoSymbolicLinks(r, u, false)) return std::nullopt;
    return candidate;
}

}  // namespace EnhancedLocalSources

namespace EnhancedLocalSourceAvailability {

// Ties a source to the application it needs. Sources without a row, such as the personal folders,
// do not depend on an installation.
const std::vector<std::pair<std::string, std::string>>& applicationBundleIdentifiersBySourceID() {
    static const std::vector<std::pair<std::string, std::string>> rows{
        {"apple-mail", "com.apple.mail"},       {"safari", "com.apple.Safari"},
        {"apple-messages", "com.apple.MobileSMS"}, {"apple-notes", "com.apple.Notes"},
        {"chrome", "com.google.Chrome"},        {"edge", "com.microsoft.edgemac"},
        {"firefox", "org.mozilla.firefox"},     {"apple-photos", "com.apple.Photos"}};
    return rows;
}

// Counts an application as installed only if the lookup yields an absolute path to a .desktop file
// that exists as a regular file and names the same identifier.
std::set<std::string> installedBundleIdentifiers(
    const std::function<std::optional<std::string>(std::string_view)>& applicationForBundleIdentifier,
    const ApplicationLocator& locator) {
    std::set<std::string> out;
    for (const auto& [sourceID, bundle] : applicationBundleIdentifiersBySourceID()) {
        auto entry = applicationForBundleIdentifier(bundle);
        if (!entry || !paths::isAbsolute(*entry)) continue;
        if (paths::lowercasedExtension(*entry) != "desktop") continue;
        struct stat st {};
        if (::stat(entry->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        // Reads the identifier back from the entry, so an entry found for one application but
        // belonging to another is not counted.
        auto identifier = locator.bundleIdentifier(*entry);
        if (identifier && *identifier == bundle) out.insert(bundle);
    }
    return out;
}

std::set<std::string> currentInstalledBundleIdentifiers(const PlatformEnvironment& env) {
    // Without a locator nothing counts as installed, and visibleSources then hides every source
    // that has a row.
    if (!env.applications) return {};
    const ApplicationLocator& locator = *env.applications;
    return installedBundleIdentifiers(
        [&](std::string_view id) { return locator.applicationForBundleIdentifier(id); }, locator);
}

std::vector<EnhancedLocalSource> visibleSources(const std::vector<EnhancedLocalSource>& sources,
                                                const std::set<std::string>& installed, SourceLayout layout) {
    std::vector<EnhancedLocalSource> out;
    for (const auto& s : sources) {
        // Time Machine backups do not exist on Linux.
        if (layout == SourceLayout::linux && s.id == "time-machine") continue;
        // Stays true when no row matches, so sources without an application remain visible.
        bool keep = true;
        for (const auto& [sourceID, bundle] : applicationBundleIdentifiersBySourceID())
            if (sourceID == s.id) keep = installed.count(bundle) > 0;
        if (keep) out.push_back(s);
    }
    return out;
}

}  // namespace EnhancedLocalSourceAvailability

}  // namespace murnvale
