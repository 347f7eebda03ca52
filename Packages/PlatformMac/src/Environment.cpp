// The real machine behind the interfaces of Environment.h: mountinfo, sysfs
// power supplies and the XDG folders.
#include "murnvale/platformmac/Environment.h"

#include <cstdlib>
#include <fstream>
#include <pwd.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "murnvale/platformmac/ApplicationLocator.h"
#include "murnvale/platformmac/Paths.h"

namespace murnvale {

namespace {
// Mountinfo escapes space, tab, newline and backslash as three octal digits.
std::string unescapeMountField(std::string_view s) {
    std::string out;
    auto octal = [](char c) { return c >= '0' && c <= '7'; };
    for (std::size_t i = 0; i < s.size(); ++i) {
        // Takes exactly three octal digits: \040 becomes 0*64 + 4*8 + 0 = 32, a space. A backslash
        // without three octal digits after it is copied as it stands.
        if (s[i] == '\\' && i + 3 < s.size() && octal(s[i + 1]) && octal(s[i + 2]) && octal(s[i + 3])) {
            out += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
            i += 3;
            continue;
        }
        out += s[i];
    }
    return out;
}

// Reads at most 256 bytes and strips trailing newlines and spaces, so the content "1\n" compares
// equal to "1". A file that cannot be opened gives the same empty string as an empty one, which
// matches none of the values onBattery() looks for.
std::string readSmallFile(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return {};
    std::string text;
    char buffer[256];
    in.read(buffer, sizeof buffer);
    text.assign(buffer, static_cast<std::size_t>(in.gcount()));
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

// Picks the deepest mount point that is a prefix of the path, so with mounts at / and /mnt/nas the
// path /mnt/nas/a is judged by the second. The path must already be resolved, since links are not
// followed here. No matching mount gives nullopt, meaning unknown rather than local.
std::optional<bool> localByLongestMountPoint(const std::vector<MountEntry>& mounts, const std::string& path) {
    const MountEntry* best = nullptr;
    std::size_t bestCount = 0;
    auto comps = paths::components(paths::standardized(path));
    for (const auto& m : mounts) {
        auto mc = paths::components(m.mountPoint);
        // The >= lets the later of two equally deep entries win: a mount placed over an existing
        // mount point hides the earlier one.
        if (paths::hasPrefix(comps, mc) && (best == nullptr || mc.size() >= bestCount)) {
            best = &m;
            bestCount = mc.size();
        }
    }
    if (best == nullptr) return std::nullopt;
    return !isNetworkFileSystemType(best->fileSystemType);
}

// A relative value is treated like an unset one, because the XDG base directory rules accept only
// absolute paths.
std::string absoluteOr(const char* name, const std::string& fallback) {
    const char* value = std::getenv(name);
    if (value != nullptr && paths::isAbsolute(value)) return paths::standardized(value);
    return fallback;
}
}  // namespace

// The prefix test also covers nfs4. The other names must match exactly, so a FUSE type not listed
// here counts as local.
bool isNetworkFileSystemType(std::string_view type) {
    return paths::startsWith(type, "nfs") || type == "cifs" || type == "smb3" || type == "smbfs" || type == "9p" ||
           type == "afs" || type == "ceph" || type == "glusterfs" || type == "fuse.glusterfs" ||
           type == "fuse.sshfs";
}

// Turns mountinfo text into entries in the order of its lines, which localByLongestMountPoint()
// relies on for ties. A malformed line is skipped and the rest are still read.
std::vector<MountEntry> parseMountInfo(std::string_view text) {
    std::vector<MountEntry> out;
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        start = end + 1;
        std::vector<std::string_view> fields;
        std::size_t i = 0;
        while (i < line.size()) {
            while (i < line.size() && line[i] == ' ') ++i;
            std::size_t j = i;
            while (j < line.size() && line[j] != ' ') ++j;
            if (j > i) fields.push_back(line.substr(i, j - i));
            i = j;
        }
        // id parent major:minor root mountpoint options [optional...] - type source superoptions
        std::size_t dash = 0;
        // The number of optional fields varies, so the type can only be found relative to the
        // separator. In "36 35 98:0 / /mnt rw shared:1 - ext4 /dev/sda1 rw" the dash is field 7
        // and the type field 8. Starting at 6 keeps a root or mount point named "-" from being
        // taken for it.
        for (std::size_t k = 6; k < fields.size(); ++k)
            if (fields[k] == "-") {
                dash = k;
                break;
            }
        // A dash of 0 means no separator was found, since the search starts at 6.
        if (fields.size() < 5 || dash == 0 || dash + 1 >= fields.size()) continue;
        auto colon = fields[2].find(':');
        if (colon == std::string_view::npos) continue;
        MountEntry e;
        // stoul throws on text that is not a number or is out of range; catching it here costs one
        // line, not the whole table.
        try {
            unsigned major = static_cast<unsigned>(std::stoul(std::string(fields[2].substr(0, colon))));
            unsigned minor = static_cast<unsigned>(std::stoul(std::string(fields[2].substr(colon + 1))));
            // Packs the numbers the way st_dev does, so entries can be looked up by the device
            // that stat reports.
            e.device = makedev(major, minor);
        } catch (...) {
            continue;
        }
        // Unescaping has to wait until the line is split, or a space in the mount point would
        // break it into two fields.
        e.mountPoint = unescapeMountField(fields[4]);
        e.fileSystemType = std::string(fields[dash + 1]);
        out.push_back(std::move(e));
    }
    return out;
}

// Ignores the device and judges by path alone. Links are resolved first, since a link may lead to
// another mount.
std::optional<bool> FixedVolumeTable::isLocal(const std::string& path, std::optional<dev_t>) const {
    return localByLongestMountPoint(mounts_, paths::resolved(path));
}

// The caller must hold mutex_, as the mount list, the device map and the load time are replaced
// together. If the file cannot be read the tables become empty, and the load time is still set, so
// a failure is not retried on every call.
void MountInfoVolumeTable::reload() const {
    std::ifstream in(file_, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    mounts_ = parseMountInfo(buffer.str());
    byDevice_.clear();
    for (const auto& m : mounts_) byDevice_[m.device] = !isNetworkFileSystemType(m.fileSystemType);
    loaded_ = std::chrono::steady_clock::now();
    everLoaded_ = true;
}

// Looks up the device first and falls back to the path for devices the table lacks. Without a
// given device, stat follows links and so yields the target's volume; if it fails the answer is
// nullopt. That call is made before the lock is taken, so a slow volume does not hold up other
// threads.
std::optional<bool> MountInfoVolumeTable::isLocal(const std::string& path, std::optional<dev_t> device) const {
    if (!device) {
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) return std::nullopt;
        device = st.st_dev;
    }
    std::lock_guard lock(mutex_);
    const auto now = std::chrono::steady_clock::now();
    if (!everLoaded_ || now - loaded_ > std::chrono::seconds(1)) reload();
    auto it = byDevice_.find(*device);
    // An unknown device may have been mounted since the last read, so the table is read again, but
    // not within 100 ms, or devices that are never listed would cause a read on every call.
    // Because now was taken before the reload above, a table just loaded is not read twice.
    if (it == byDevice_.end() && now - loaded_ > std::chrono::milliseconds(100)) {
        reload();
        it = byDevice_.find(*device);
    }
    if (it != byDevice_.end()) return it->second;
    // Btrfs subvolumes and the like report devices mountinfo does not list.
    return localByLongestMountPoint(mounts_, paths::resolved(path));
}

// True only when a battery is discharging and no Mains or USB supply is online. A machine without
// supplies, or a folder that cannot be listed, gives false.
bool SysfsPowerSupply::onBattery() const {
    std::error_code ec;
    bool externalOnline = false;
    bool discharging = false;
    for (std::filesystem::directory_iterator it(root_, ec), end; !ec && it != end; it.increment(ec)) {
        const auto folder = it->path();
        const std::string type = readSmallFile(folder / "type");
        if (type == "Mains" || type == "USB") {
            if (readSmallFile(folder / "online") == "1") externalOnline = true;
        } else if (type == "Battery") {
            if (readSmallFile(folder / "status") == "Discharging") discharging = true;
        }
    }
    return !externalOnline && discharging;
}

// A missing or relative HOME falls back to the user database, and then to the root folder, so the
// result is never empty because HOME is unset.
std::string currentHome() {
    const char* home = std::getenv("HOME");
    if (home != nullptr && paths::isAbsolute(home)) return paths::standardized(home);
    if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr)
        return paths::standardized(pw->pw_dir);
    return "/";
}

XdgFolders XdgFolders::fromEnvironment() {
    XdgFolders f;
    // Must be set first, because the four defaults below are built from it.
    f.home = currentHome();
    f.dataHome = absoluteOr("XDG_DATA_HOME", paths::appending(f.home, ".local/share"));
    f.configHome = absoluteOr("XDG_CONFIG_HOME", paths::appending(f.home, ".config"));
    f.cacheHome = absoluteOr("XDG_CACHE_HOME", paths::appending(f.home, ".cache"));
    f.stateHome = absoluteOr("XDG_STATE_HOME", paths::appending(f.home, ".local/state"));
    return f;
}

std::shared_ptr<PlatformEnvironment> PlatformEnvironment::make(XdgFolders xdg, SourceLayout layout,
                                                               std::shared_ptr<const VolumeTable> volumes,
                                                               std::shared_ptr<const PowerSupply> power,
                                                               std::shared_ptr<const ApplicationLocator> applications) {
    auto env = std::make_shared<PlatformEnvironment>();
    env->layout = layout;
    env->volumes = std::move(volumes);
    env->power = std::move(power);
    env->applications = std::move(applications);
    // The parameter is moved from here, so the code below reads env->xdg instead.
    env->xdg = std::move(xdg);
    // The model folder lies inside the data folder.
    env->ownFolders = {paths::appending(env->xdg.dataHome, "Murnvale"),
                       paths::appending(env->xdg.configHome, "murnvale"),
                       paths::appending(env->xdg.cacheHome, "murnvale")};
    env->dataHomes = {env->xdg.dataHome, env->xdg.configHome, env->xdg.cacheHome, env->xdg.stateHome};
    // Also their resolved forms, so a home reached through a link is caught too.
    for (auto* list : {&env->ownFolders, &env->dataHomes}) {
        // Appending to the list while walking it would invalidate the iterators, so the loop runs
        // over a copy.
        const auto copy = *list;
        for (const auto& p : copy) {
            auto r = paths::resolved(p);
            if (r != p) list->push_back(r);
        }
    }
    // Split only after the resolved forms were added, so each component list matches its folder
    // list index by index. The checks on every file then need not split these folders again.
    for (const auto& p : env->ownFolders) env->ownFolderComponents.push_back(paths::components(p));
    for (const auto& p : env->dataHomes) env->dataHomeComponents.push_back(paths::components(p));
    return env;
}

std::shared_ptr<PlatformEnvironment> PlatformEnvironment::fromProcessEnvironment() {
    return make(XdgFolders::fromEnvironment(), SourceLayout::linux, std::make_shared<MountInfoVolumeTable>(),
                std::make_shared<SysfsPowerSupply>(),
                std::make_shared<ApplicationLocator>(ApplicationLocator::fromEnvironment()));
}

// Built on the first call and kept for the life of the process, so later changes to the
// environment variables are not seen.
const PlatformEnvironment& PlatformEnvironment::standard() {
    static const std::shared_ptr<PlatformEnvironment> env = fromProcessEnvironment();
    return *env;
}

bool PlatformEnvironment::isOwnFolderItem(const std::string& standardizedPath) const {
    return isOwnFolderItem(paths::components(standardizedPath));
}

bool PlatformEnvironment::isOwnFolderItem(const std::vector<std::string>& comps) const {
    // Equal sizes are taken to mean that the prepared components belong to ownFolders, so code
    // that changes one list must change the other. An environment filled in without components is
    // split on each call instead.
    if (ownFolderComponents.size() == ownFolders.size()) {
        for (const auto& own : ownFolderComponents)
            if (paths::hasPrefix(comps, own)) return true;
        return false;
    }
    for (const auto& own : ownFolders)
        if (paths::hasPrefix(comps, paths::components(own))) return true;
    return false;
}

}  // namespace murnvale
