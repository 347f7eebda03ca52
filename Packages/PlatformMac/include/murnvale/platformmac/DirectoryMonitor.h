// Watches a folder tree and calls a closure, at most once a second, when
// something below it (or the folder itself) changed. The scan finds what
// changed by comparing versions, so the monitor reports only that something
// happened.
//
// One inotify instance and one reader thread serve every monitor of a hub
// (the shared hub: one per process). Every folder that a scan walks is
// watched: hidden folders below the root and package contents are not, a
// hidden root is; nothing inside our own data, settings and temporary
// folders is watched, and events there never cause a call. A new folder gets
// a watch and is walked for folders made before the watch. The first event
// arms a one-second window; one call fires when it ends. A queue overflow
// gives every monitor a call.
//
// Each monitor calls its closure on a thread of its own, never on the
// creator's or the reader's thread; its calls never overlap. Destruction
// unregisters the monitor, then waits for a call in flight (unless it runs
// inside that call) and frees the closure; no call starts afterwards.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "murnvale/platformmac/Environment.h"

namespace murnvale {

// The inotify system calls, replaceable in tests (for example to hit the watch limit).
class InotifyCalls {
public:
    virtual ~InotifyCalls() = default;
    virtual int init() = 0;  // a non-blocking, close-on-exec instance
    virtual int addWatch(int fd, const std::string& path, std::uint32_t mask) = 0;
    virtual int removeWatch(int fd, int wd) = 0;
    static InotifyCalls& system();
};

struct MonitorState;

class DirectoryMonitorHub {
public:
    explicit DirectoryMonitorHub(InotifyCalls& calls = InotifyCalls::system(),
                                 const PlatformEnvironment& env = PlatformEnvironment::standard(),
                                 std::chrono::milliseconds window = std::chrono::seconds(1));
    // All monitors of the hub must be gone first.
    ~DirectoryMonitorHub();
    DirectoryMonitorHub(const DirectoryMonitorHub&) = delete;
    DirectoryMonitorHub& operator=(const DirectoryMonitorHub&) = delete;

    // The process's hub; never destroyed.
    static DirectoryMonitorHub& shared();

    // Watches held now (for tests and diagnostics).
    std::size_t watchCount() const;

private:
    friend class DirectoryMonitor;
    struct Registration;
    struct Watch;

    std::optional<std::uint64_t> registerTree(const std::string& root, std::shared_ptr<MonitorState> state);
    void unregister(std::uint64_t id);
    bool ensureStarted();  // with mutex_ held
    // Adds watches for a folder and the folders below it; false on a failure
    // that is not a vanished or unreadable subfolder.
    bool addTree(Registration& reg, const std::string& folder, bool isRoot, int* error);
    bool addWatch(Registration& reg, const std::string& folder, int* error);
    void removeWatches(Registration& reg);
    void run();
    void handle(const char* buffer, std::size_t length);
    void arm(Registration& reg, std::chrono::steady_clock::time_point now);
    bool isOwnFolderItem(const std::string& standardizedPath) const;

    InotifyCalls& calls_;
    const PlatformEnvironment& env_;
    const std::chrono::milliseconds window_;
    mutable std::mutex mutex_;
    int fd_ = -1;
    int wake_ = -1;
    std::thread reader_;
    bool stopping_ = false;
    std::uint64_t nextID_ = 1;
    std::map<std::uint64_t, std::unique_ptr<Registration>> registrations_;
    std::map<int, std::unique_ptr<Watch>> watches_;
};

class DirectoryMonitor {
public:
    // None when the folder cannot be watched (not a folder, the watch limit, no inotify).
    static std::unique_ptr<DirectoryMonitor> create(const std::string& path, std::function<void()> changed,
                                                    DirectoryMonitorHub& hub = DirectoryMonitorHub::shared());
    ~DirectoryMonitor();
    DirectoryMonitor(const DirectoryMonitor&) = delete;
    DirectoryMonitor& operator=(const DirectoryMonitor&) = delete;

private:
    DirectoryMonitor(DirectoryMonitorHub& hub, std::uint64_t id, std::shared_ptr<MonitorState> state,
                     std::thread worker);
    DirectoryMonitorHub& hub_;
    std::uint64_t id_;
    std::shared_ptr<MonitorState> state_;
    std::thread worker_;
};

}  // namespace murnvale
