// Folder monitoring over inotify; see DirectoryMonitor.h.
#include "murnvale/platformmac/DirectoryMonitor.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include "murnvale/platformmac/FileWalker.h"
#include "murnvale/platformmac/Paths.h"
#include "murnvale/sharedprotocol/Logging.h"

namespace murnvale {

namespace {
// Watches folder trees through inotify and turns bursts of events into single calls. A hub holds
// one inotify descriptor, one reader thread and the watch table that its registrations share. The
// reader maps events to registrations, sets a deadline for each, and signals the registration's
// MonitorState once that passes. Every DirectoryMonitor has a worker thread that waits on this
// state and runs the client's closure, so a slow closure does not hold up the reader. The hub's
// mutex guards the tables, and each state's mutex guards its flags.
constexpr std::uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_MOVED_FROM |
                                     IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW |
                                     IN_EXCL_UNLINK;

constexpr auto kGatherDelay = std::chrono::milliseconds(10);

class SystemInotify final : public InotifyCalls {
public:
    // Non-blocking mode ends the drain loop in run: read fails on an empty queue instead of
    // waiting there.
    int init() override { return ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC); }
    int addWatch(int fd, const std::string& path, std::uint32_t mask) override {
        return ::inotify_add_watch(fd, path.c_str(), mask);
    }
    int removeWatch(int fd, int wd) override { return ::inotify_rm_watch(fd, wd); }
};

// A subfolder that vanished or cannot be read is passed over, as the scan passes it over.
bool skippableSubfolderError(int error) {
    return error == ENOENT || error == ENOTDIR || error == EACCES || error == ELOOP;
}
}  // namespace

InotifyCalls& InotifyCalls::system() {
    static SystemInotify calls;
    return calls;
}

// What a monitor shares with its worker thread.
struct MonitorState {
    std::mutex mutex;
    std::condition_variable cv;
    std::function<void()> changed;
    // A flag, not a counter: several signals during one run of the closure lead to one further
    // run.
    bool pending = false;
    bool stop = false;

    // Sets the flag under the mutex, so the worker cannot miss it between testing its condition
    // and going to sleep.
    void fire() {
        {
            std::lock_guard lock(mutex);
            pending = true;
        }
        cv.notify_one();
    }
};

struct DirectoryMonitorHub::Registration {
    std::uint64_t id = 0;
    std::string root;
    std::shared_ptr<MonitorState> state;
    // Mirrors Watch::folders from the other side; code that changes one must change the other.
    std::set<int> wds;
    // Empty while no change is waiting to be reported.
    std::optional<std::chrono::steady_clock::time_point> deadline;
    bool loggedAddFailure = false;
};

// inotify returns the same descriptor when one folder is added twice to an instance, so monitors
// with overlapping trees share a watch. The map records which of them still need it.
struct DirectoryMonitorHub::Watch {
    std::map<std::uint64_t, std::string> folders;  // monitor id to the folder's path
};

DirectoryMonitorHub::DirectoryMonitorHub(InotifyCalls& calls, const PlatformEnvironment& env,
                                         std::chrono::milliseconds window)
    : calls_(calls), env_(env), window_(window) {}

// The order matters: set the flag, wake the reader, join it, and only then remove watches and
// close descriptors, since the reader polls both descriptors until it returns.
DirectoryMonitorHub::~DirectoryMonitorHub() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    if (wake_ >= 0) {
        std::uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(wake_, &one, sizeof one);
    }
    if (reader_.joinable()) reader_.join();
    for (auto& [wd, watch] : watches_) calls_.removeWatch(fd_, wd);
    if (fd_ >= 0) ::close(fd_);
    if (wake_ >= 0) ::close(wake_);
}

DirectoryMonitorHub& DirectoryMonitorHub::shared() {
    // Never destroyed: monitors may outlive static destruction at exit.
    static DirectoryMonitorHub* hub = new DirectoryMonitorHub();
    return *hub;
}

std::size_t DirectoryMonitorHub::watchCount() const {
    std::lock_guard lock(mutex_);
    return watches_.size();
}

// Starts the descriptors and the reader at the first registration; the caller holds mutex_. If the
// eventfd cannot be made, fd_ goes back to -1 so that a later registration starts afresh.
bool DirectoryMonitorHub::ensureStarted() {
    if (fd_ >= 0) return true;
    fd_ = calls_.init();
    if (fd_ < 0) return false;
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_ < 0) {
        ::close(fd_);
        fd_ = -1;
        return false;
    }
    reader_ = std::thread([this] { run(); });
    return true;
}

// Records a new watch on both sides, in the shared table and in the registration. Adding a known
// folder again only rewrites the same entries, so a tree can be added repeatedly.
bool DirectoryMonitorHub::addWatch(Registration& reg, const std::string& folder, int* error) {
    int wd = calls_.addWatch(fd_, folder, kWatchMask);
    if (wd < 0) {
        *error = errno;
        return false;
    }
    auto& watch = watches_[wd];
    if (!watch) watch = std::make_unique<Watch>();
    watch->folders[reg.id] = folder;
    reg.wds.insert(wd);
    return true;
}

// Watches a folder and the folders below it. A failure on a root is final, while a subfolder that
// vanished or is unreadable is passed over. Other errors, such as ENOSPC when the watch limit is
// reached, stop the walk and return false, with the watches made so far still recorded in reg.
bool DirectoryMonitorHub::addTree(Registration& reg, const std::string& folder, bool isRoot, int* error) {
    if (isOwnFolderItem(folder)) return true;
    // The watch comes before the walk: a subfolder made in between is then either found by the
    // walk or reported as an event.
    if (!addWatch(reg, folder, error)) return !isRoot && skippableSubfolderError(*error);
    auto walker = FileWalker::open(folder, WalkOptions{true, true}, [](const std::string&, int) { return true; });
    if (!walker) return true;
    while (const WalkEntry* e = walker->next()) {
        if (!e->isDirectory()) continue;
        if (isOwnFolderItem(e->path)) {
            walker->skipDescendants();
            continue;
        }
        if (!addWatch(reg, e->path, error)) {
            if (!skippableSubfolderError(*error)) return false;
            walker->skipDescendants();
        }
    }
    return true;
}

void DirectoryMonitorHub::removeWatches(Registration& reg) {
    for (int wd : reg.wds) {
        auto it = watches_.find(wd);
        if (it == watches_.end()) continue;
        it->second->folders.erase(reg.id);
        // The kernel watch goes only when the last registration using it has left.
        if (it->second->folders.empty()) {
            calls_.removeWatch(fd_, wd);
            watches_.erase(it);
        }
    }
    reg.wds.clear();
}

std::optional<std::uint64_t> DirectoryMonitorHub::registerTree(const std::string& root,
                                                               std::shared_ptr<MonitorState> state) {
    std::lock_guard lock(mutex_);
    if (stopping_ || !ensureStarted()) return std::nullopt;
    auto reg = std::make_unique<Registration>();
    reg->id = nextID_++;
    reg->root = paths::standardized(root);
    // Without a trailing slash, handle can join folder and name with "/" and get no double slash.
    if (reg->root.size() > 1 && reg->root.back() == '/') reg->root.pop_back();
    reg->state = std::move(state);
    int error = 0;
    // A root that is one of the app's own folders succeeds without any watch, so the empty set is
    // refused as well. removeWatches then undoes a tree that was added in part.
    if (!addTree(*reg, reg->root, true, &error) || reg->wds.empty()) {
        removeWatches(*reg);
        logging::category("DirectoryMonitor")->warn("cannot watch a folder: {}", std::strerror(error));
        return std::nullopt;
    }
    // Read before the pointer is moved into the map.
    const auto id = reg->id;
    registrations_[id] = std::move(reg);
    return id;
}

// Once this returns, the reader can no longer signal the monitor, because run fires while holding
// the same mutex.
void DirectoryMonitorHub::unregister(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    auto it = registrations_.find(id);
    if (it == registrations_.end()) return;
    removeWatches(*it->second);
    registrations_.erase(it);
}

// Keeps an earlier deadline, so a steady stream of events cannot postpone the call. With a window
// of 500 ms, events at 0 and 400 ms give one signal at 500 ms.
void DirectoryMonitorHub::arm(Registration& reg, std::chrono::steady_clock::time_point now) {
    if (!reg.deadline) reg.deadline = now + window_;
}

// Runs on the reader thread with mutex_ held. Deadlines set here need no wake-up, as run works out
// its timeout again before the next poll.
void DirectoryMonitorHub::handle(const char* buffer, std::size_t length) {
    const auto now = std::chrono::steady_clock::now();
    std::size_t offset = 0;
    while (offset + sizeof(inotify_event) <= length) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
        // Records vary in size: len counts the name together with its padding, and is 0 for an
        // event without a name.
        offset += sizeof(inotify_event) + event->len;
        // An overflow event carries no valid watch descriptor, so it must be handled before the
        // lookup below.
        if (event->mask & IN_Q_OVERFLOW) {
            // Events were lost, new folders among them: watch the trees again (known folders keep their watch).
            for (auto& [id, reg] : registrations_) {
                int error = 0;
                if (!addTree(*reg, reg->root, false, &error) && !reg->loggedAddFailure) {
                    reg->loggedAddFailure = true;
                    logging::category("DirectoryMonitor")->warn("a folder is not watched: {}", std::strerror(error));
                }
                arm(*reg, now);
            }
            continue;
        }
        auto it = watches_.find(event->wd);
        // Events still queued for a watch that removeWatches has dropped end here.
        if (it == watches_.end()) continue;
        const std::string name = event->len > 0 ? std::string(event->name) : std::string();
        if (event->mask & IN_IGNORED) {
            // The kernel dropped the watch (its folder is gone).
            for (auto& [id, folder] : it->second->folders)
                if (auto r = registrations_.find(id); r != registrations_.end()) r->second->wds.erase(event->wd);
            watches_.erase(it);
            continue;
        }
        // Hidden folders and packages get no watches of their own, but their appearance still arms
        // the monitor below.
        const bool newFolder = (event->mask & IN_ISDIR) && (event->mask & (IN_CREATE | IN_MOVED_TO)) &&
                               !name.empty() && name[0] != '.' && !FileWalker::isPackageName(name);
        // Copy only when watches may be added below, which touches this map.
        std::map<std::uint64_t, std::string> copy;
        const auto* folders = &it->second->folders;
        if (newFolder) {
            copy = *folders;
            folders = &copy;
        }
        for (const auto& [id, folder] : *folders) {
            auto r = registrations_.find(id);
            if (r == registrations_.end()) continue;
            Registration& reg = *r->second;
            // Already armed: the call comes anyway.
            if (reg.deadline && !newFolder) continue;
            // An event without a name concerns the watched folder itself. The root "/" is replaced
            // by an empty string, giving "/x" and not "//x".
            const std::string item = name.empty() ? folder : (folder == "/" ? "" : folder) + "/" + name;
            if (isOwnFolderItem(item)) continue;
            if (newFolder) {
                int error = 0;
                if (!addTree(reg, item, false, &error) && !reg.loggedAddFailure) {
                    reg.loggedAddFailure = true;
                    logging::category("DirectoryMonitor")
                        ->warn("a new folder is not watched: {}", std::strerror(error));
                }
            }
            arm(reg, now);
        }
    }
}

// An own folder /a/b matches /a/b and /a/b/c, but not /a/bc, because the next character must be a
// slash.
bool DirectoryMonitorHub::isOwnFolderItem(const std::string& path) const {
    // Watched paths are standardised, so a prefix of whole components is a text prefix ending at "/".
    for (const auto& own : env_.ownFolders)
        if (path.size() >= own.size() && path.compare(0, own.size(), own) == 0 &&
            (path.size() == own.size() || path[own.size()] == '/'))
            return true;
    return false;
}

void DirectoryMonitorHub::run() {
    alignas(inotify_event) char buffer[64 * 1024];
    for (;;) {
        // Stays -1 when no deadline is set, and poll then waits until an event or the wake-up
        // arrives.
        int timeout = -1;
        {
            std::lock_guard lock(mutex_);
            if (stopping_) return;
            const auto now = std::chrono::steady_clock::now();
            for (auto& [id, reg] : registrations_) {
                if (!reg->deadline) continue;
                if (*reg->deadline <= now) {
                    reg->deadline.reset();
                    reg->state->fire();
                    continue;
                }
                // Rounds up: 0.4 ms left becomes 1 ms. Rounded down to 0, poll would return at
                // once, over and over, until the deadline.
                auto ms = std::chrono::ceil<std::chrono::milliseconds>(*reg->deadline - now).count();
                if (timeout < 0 || ms < timeout) timeout = static_cast<int>(std::min<long long>(ms, INT_MAX));
            }
        }
        pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
        int ready = ::poll(fds, 2, timeout);
        if (ready < 0 && errno != EINTR) return;
        // Only the hub's destructor writes to wake_, so any input here means stop.
        if (fds[1].revents & POLLIN) return;
        if (fds[0].revents & POLLIN) {
            for (;;) {
                ssize_t n = ::read(fd_, buffer, sizeof buffer);
                if (n <= 0) break;
                // Locks for each buffer, so registering and unregistering can get in between
                // reads.
                std::lock_guard lock(mutex_);
                handle(buffer, static_cast<std::size_t>(n));
            }
            // Let a burst gather instead of waking for every event; a new
            // folder's own walk finds what was made before its watch.
            std::this_thread::sleep_for(kGatherDelay);
        }
    }
}

DirectoryMonitor::DirectoryMonitor(DirectoryMonitorHub& hub, std::uint64_t id, std::shared_ptr<MonitorState> state,
                                   std::thread worker)
    : hub_(hub), id_(id), state_(std::move(state)), worker_(std::move(worker)) {}

std::unique_ptr<DirectoryMonitor> DirectoryMonitor::create(const std::string& path, std::function<void()> changed,
                                                           DirectoryMonitorHub& hub) {
    if (!paths::isAbsolute(path) || !changed) return nullptr;
    auto state = std::make_shared<MonitorState>();
    state->changed = std::move(changed);
    // Registration precedes the worker. A change in between sets pending, which the worker tests
    // before its first sleep.
    auto id = hub.registerTree(path, state);
    if (!id) return nullptr;
    // Captures the shared state and not the monitor, so a detached worker can outlive the monitor.
    std::thread worker([state] {
        std::unique_lock lock(state->mutex);
        for (;;) {
            state->cv.wait(lock, [&] { return state->pending || state->stop; });
            // Stop is tested first, so a change still pending at destruction is not delivered.
            if (state->stop) break;
            state->pending = false;
            // Holding the mutex during the closure would block fire, and with it the reader that
            // holds the hub's mutex. It would also deadlock a closure that destroys its own
            // monitor.
            lock.unlock();
            // Only this thread replaces the closure, and only after the loop.
            state->changed();
            lock.lock();
        }
        std::function<void()> drop;
        // Moves the closure out so that whatever it captured is destroyed after the mutex is
        // released.
        drop.swap(state->changed);
        lock.unlock();
    });
    return std::unique_ptr<DirectoryMonitor>(new DirectoryMonitor(hub, *id, std::move(state), std::move(worker)));
}

// Unregisters first so that no new signals arrive, then stops the worker. A closure that destroys
// its own monitor runs this on the worker thread, which cannot join itself and is detached
// instead.
DirectoryMonitor::~DirectoryMonitor() {
    hub_.unregister(id_);
    {
        std::lock_guard lock(state_->mutex);
        state_->stop = true;
    }
    state_->cv.notify_one();
    if (worker_.get_id() == std::this_thread::get_id()) worker_.detach();
    else worker_.join();
}

}  // namespace murnvale
