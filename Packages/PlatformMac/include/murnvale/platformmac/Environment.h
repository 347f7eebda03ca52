// The parts of the machine that the platform services read, behind small
// interfaces that tests replace: mounted volumes (is a path on a network
// volume), the power supply (on battery), our own folders (never indexed or
// watched), the source layout (Linux folders, or the macOS table for tests)
// and the desktop-entry lookup of applications.
//
// A PlatformEnvironment is immutable once built and may be shared between
// threads. standard() is built once from the process environment.
#pragma once

#include "murnvale/sharedprotocol/Cancellation.h"
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace murnvale {

class ApplicationLocator;

// Where the enhanced sources lie: the Linux folders, or the macOS table.
enum class SourceLayout { linux, macOS };

// Answers whether a path lies on a local volume. None when it cannot tell.
class VolumeTable {
public:
    virtual ~VolumeTable() = default;
    // `device` is the st_dev of the item when the caller already has it.
    virtual std::optional<bool> isLocal(const std::string& path, std::optional<dev_t> device) const = 0;
};

// One mounted file system as /proc/self/mountinfo lists it.
struct MountEntry {
    dev_t device = 0;
    std::string mountPoint;
    std::string fileSystemType;
};

// Network file systems by type: nfs*, cifs, smb3, smbfs, 9p, afs, ceph, glusterfs, fuse.sshfs.
bool isNetworkFileSystemType(std::string_view type);
// Parses the text of a mountinfo file (mount points unescaped).
std::vector<MountEntry> parseMountInfo(std::string_view text);

// A fixed list of mounts; the longest mount point that holds the path decides.
class FixedVolumeTable final : public VolumeTable {
public:
    explicit FixedVolumeTable(std::vector<MountEntry> mounts) : mounts_(std::move(mounts)) {}
    std::optional<bool> isLocal(const std::string& path, std::optional<dev_t> device) const override;

private:
    std::vector<MountEntry> mounts_;
};

// /proc/self/mountinfo, read again when it is older than a second or a device is unknown.
class MountInfoVolumeTable final : public VolumeTable {
public:
    explicit MountInfoVolumeTable(std::string file = "/proc/self/mountinfo") : file_(std::move(file)) {}
    std::optional<bool> isLocal(const std::string& path, std::optional<dev_t> device) const override;

private:
    void reload() const;  // with mutex_ held
    std::string file_;
    mutable std::mutex mutex_;
    mutable std::vector<MountEntry> mounts_;
    mutable std::map<dev_t, bool> byDevice_;
    mutable std::chrono::steady_clock::time_point loaded_{};
    mutable bool everLoaded_ = false;
};

class PowerSupply {
public:
    virtual ~PowerSupply() = default;
    virtual bool onBattery() const = 0;
};

// /sys/class/power_supply under a root: on battery only when no Mains or USB
// supply is online and some Battery is Discharging.
class SysfsPowerSupply final : public PowerSupply {
public:
    explicit SysfsPowerSupply(std::filesystem::path root = "/sys/class/power_supply") : root_(std::move(root)) {}
    bool onBattery() const override;

private:
    std::filesystem::path root_;
};

// The XDG base folders as the environment gives them (absolute values only).
struct XdgFolders {
    std::string home;        // $HOME, else the password database
    std::string dataHome;    // $XDG_DATA_HOME or ~/.local/share
    std::string configHome;  // $XDG_CONFIG_HOME or ~/.config
    std::string cacheHome;   // $XDG_CACHE_HOME or ~/.cache
    std::string stateHome;   // $XDG_STATE_HOME or ~/.local/state

    static XdgFolders fromEnvironment();
};

// The current user's home folder: $HOME when absolute, else the password database.
std::string currentHome();

struct PlatformEnvironment {
    SourceLayout layout = SourceLayout::linux;
    std::shared_ptr<const VolumeTable> volumes;
    std::shared_ptr<const PowerSupply> power;
    std::shared_ptr<const ApplicationLocator> applications;
    XdgFolders xdg;
    // Our data folder (with the models), settings and temporary folders, standardised.
    std::vector<std::string> ownFolders;
    // Where other programs keep their data: the XDG homes, standardised.
    std::vector<std::string> dataHomes;

    // Linux layout, real mount table and power supply, folders from the environment now.
    static std::shared_ptr<PlatformEnvironment> fromProcessEnvironment();
    // An environment over the given parts; our own folders and the data homes follow `xdg`.
    static std::shared_ptr<PlatformEnvironment> make(XdgFolders xdg, SourceLayout layout,
                                                     std::shared_ptr<const VolumeTable> volumes,
                                                     std::shared_ptr<const PowerSupply> power,
                                                     std::shared_ptr<const ApplicationLocator> applications);
    // Built once, on first use.
    static const PlatformEnvironment& standard();

    // The components of ownFolders and dataHomes, filled by make().
    std::vector<std::vector<std::string>> ownFolderComponents;
    std::vector<std::vector<std::string>> dataHomeComponents;

    // True when the standardised path lies inside one of our own folders.
    bool isOwnFolderItem(const std::string& standardizedPath) const;
    bool isOwnFolderItem(const std::vector<std::string>& components) const;
};

}  // namespace murnvale
