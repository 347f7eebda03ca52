// The folder monitor on real inotify: batching, replay, new folders, the
// root itself, teardown, the watch limit and our own data folder.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <fcntl.h>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "FakeHome.h"
#include "murnvale/platformmac/DirectoryMonitor.h"

namespace murnvale {
namespace {
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::FakeHome;

// Times of a monitor's calls, written by the thread that makes the call and read by the test
// thread, hence the mutex.
struct Calls {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<Clock::time_point> times;

    // The closure keeps a pointer to this object, so the object must outlive the monitor. The
    // tests declare it first, and it is destroyed last.
    std::function<void()> callback() {
        return [this] {
            {
                // The lock ends before the notify, so a woken waiter need not queue for the mutex.
                std::lock_guard lock(mutex);
                times.push_back(Clock::now());
            }
            cv.notify_all();
        };
    }
    // Waits until at least n calls happened, or the timeout passed; returns the count.
    std::size_t waitFor(std::size_t n, std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex);
        // The predicate looks at the total so far, so calls made before the wait count too. When
        // too few calls come, the whole timeout is spent, which is how the tests show that nothing
        // more happens.
        cv.wait_for(lock, timeout, [&] { return times.size() >= n; });
        return times.size();
    }
    std::size_t count() {
        std::lock_guard lock(mutex);
        return times.size();
    }
};

// Returns void because ASSERT_GE can only be used in such a function. Appending a byte changes an
// existing file as well as a new one.
void touch(const std::string& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    ASSERT_GE(fd, 0) << path;
    [[maybe_unused]] auto n = ::write(fd, "x", 1);
    ::close(fd);
}

TEST(DirectoryMonitor, OneCallAboutASecondAfterAChange) {
    FakeHome h;
    DirectoryMonitorHub hub(InotifyCalls::system(), *h.env);
    const std::string root = h.mkdir("watched/sub");
    h.write("watched/before.txt");  // made before the monitor: never reported
    Calls calls;
    auto monitor = DirectoryMonitor::create(h.path("watched"), calls.callback(), hub);
    ASSERT_TRUE(monitor);
    // The wait is longer than the batching delay of about a second, so a call caused by the setup
    // would have shown up.
    EXPECT_EQ(calls.waitFor(1, 1500ms), 0u);

    const auto start = Clock::now();
    touch(root + "/a.txt");
    // 30 s is only patience for a slow machine. The real delay is measured from the recorded time
    // of the call.
    ASSERT_EQ(calls.waitFor(1, 30s), 1u);
    const auto delay = std::chrono::duration<double>(calls.times[0] - start).count();
    // A call sooner than this would mean that changes are passed on without being collected first.
    EXPECT_GE(delay, 0.9);
    EXPECT_LE(delay, 2.0);
    EXPECT_EQ(calls.waitFor(2, 1500ms), 1u);

    // A hundred changes within 200 ms make one call.
    const auto burst = Clock::now();
    for (int i = 0; i < 100; ++i) {
        // i % 10 gives ten files that are each touched ten times, so the burst mixes new files
        // with changes to existing ones.
        touch(fmt::format("{}/burst-{}.txt", root, i % 10));
        std::this_thread::sleep_for(2ms);
    }
    // The sleeps add up to about 200 ms. If they took 800 ms or more, the burst could spread over
    // two windows and a third call would be right, so the strict check is left out.
    const bool withinOneWindow = Clock::now() - burst < 800ms;  // a loaded machine may stretch the sleeps
    EXPECT_EQ(calls.waitFor(2, 30s), 2u);
    if (withinOneWindow) EXPECT_EQ(calls.waitFor(3, 1500ms), 2u);
}

TEST(DirectoryMonitor, NewFoldersAreWatched) {
    FakeHome h;
    DirectoryMonitorHub hub(InotifyCalls::system(), *h.env);
    const std::string root = h.mkdir("watched");
    Calls calls;
    auto monitor = DirectoryMonitor::create(root, calls.callback(), hub);
    ASSERT_TRUE(monitor);
    // The three folders appear in quick succession, so b and c may exist before a is watched. The
    // hub has to look inside a new folder and not just wait for events from it.
    std::filesystem::create_directories(root + "/a/b/c");
    ASSERT_EQ(calls.waitFor(1, 30s), 1u);
    // The touch below waits until the hub watches the new folders (root, a, b, c).
    for (auto until = Clock::now() + 30s; hub.watchCount() < 4 && Clock::now() < until;) std::this_thread::sleep_for(2ms);
    touch(root + "/a/b/c/deep.txt");
    EXPECT_EQ(calls.waitFor(2, 30s), 2u);
    // Hidden folders below the root and package contents are passed over.
    std::filesystem::create_directories(root + "/.hidden");
    std::filesystem::create_directories(root + "/Doc.pages");
    // Making the two folders changes the watched root, so this third call is expected. What is
    // tested is the silence after it.
    ASSERT_EQ(calls.waitFor(3, 30s), 3u);
    // These folders should add no watch, so there is no count to wait for. The pause gives the hub
    // time to handle their creation before the files are touched.
    std::this_thread::sleep_for(200ms);
    touch(root + "/.hidden/x");
    touch(root + "/Doc.pages/index.xml");
    EXPECT_EQ(calls.waitFor(4, 2s), 3u);
}

TEST(DirectoryMonitor, RootRenameAndDeleteAreReported) {
    FakeHome h;
    DirectoryMonitorHub hub(InotifyCalls::system(), *h.env);
    const std::string renamed = h.mkdir("renamed");
    const std::string deleted = h.mkdir("deleted/inner");
    Calls renameCalls, deleteCalls;
    auto a = DirectoryMonitor::create(renamed, renameCalls.callback(), hub);
    // Its "inner" folder goes before the root does, so several events arrive, yet one call is
    // expected.
    auto b = DirectoryMonitor::create(h.path("deleted"), deleteCalls.callback(), hub);
    ASSERT_TRUE(a && b);
    ASSERT_EQ(::rename(renamed.c_str(), h.path("renamed-2").c_str()), 0);
    std::filesystem::remove_all(h.path("deleted"));
    EXPECT_EQ(renameCalls.waitFor(1, 30s), 1u);
    EXPECT_EQ(deleteCalls.waitFor(1, 30s), 1u);
}

TEST(DirectoryMonitor, DestructionStopsCallsAndFreesTheClosure) {
    FakeHome h;
    DirectoryMonitorHub hub(InotifyCalls::system(), *h.env);
    const std::string root = h.mkdir("watched");
    // The closure holds a copy of this pointer, so the use count tells whether the closure is
    // still alive.
    auto token = std::make_shared<int>(0);
    std::atomic<int> calls{0};
    auto monitor = DirectoryMonitor::create(root, [token, &calls] { ++calls; }, hub);
    ASSERT_TRUE(monitor);
    EXPECT_EQ(token.use_count(), 2);
    touch(root + "/a");
    // Long enough for the change to be noticed, far shorter than the batching delay, so a call is
    // still pending when the monitor is destroyed.
    std::this_thread::sleep_for(100ms);
    monitor.reset();
    // Checked straight after reset, so the closure must be gone by the time the destructor
    // returns.
    EXPECT_EQ(token.use_count(), 1);
    EXPECT_EQ(hub.watchCount(), 0u);
    touch(root + "/b");
    // Outlasts the batching delay, so neither the pending call for "a" nor one for "b" could still
    // be on its way.
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(calls.load(), 0);
}

TEST(DirectoryMonitor, DestructionInsideItsOwnCallDoesNotHang) {
    FakeHome h;
    DirectoryMonitorHub hub(InotifyCalls::system(), *h.env);
    const std::string root = h.mkdir("watched");
    std::unique_ptr<DirectoryMonitor> monitor;
    std::mutex mutex;
    std::condition_variable cv;
    bool destroyed = false;
    auto token = std::make_shared<int>(0);
    monitor = DirectoryMonitor::create(
        root,
        [&, token] {
            // Runs inside the monitor's own call, so a destructor that waited for that call to end
            // would wait for itself. The closure's captures are used after this line, so the
            // closure must outlive the monitor.
            monitor.reset();
            std::lock_guard lock(mutex);
            destroyed = true;
            cv.notify_all();
        },
        hub);
    ASSERT_TRUE(monitor);
    // The change comes after create has returned, so the callback finds `monitor` already set.
    touch(root + "/a");
    std::unique_lock lock(mutex);
    EXPECT_TRUE(cv.wait_for(lock, 3s, [&] { return destroyed; }));
    // A callback that comes late needs this mutex to finish, so it must not be held during the
    // polling below.
    lock.unlock();
    // The closure goes once its call has returned.
    for (int i = 0; i < 3000 && token.use_count() > 1; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(token.use_count(), 1);
}

// Real inotify with a watch limit of our own.
class LimitedInotify final : public InotifyCalls {
public:
    explicit LimitedInotify(std::size_t limit) : limit_(limit) {}
    int init() override { return InotifyCalls::system().init(); }
    int addWatch(int fd, const std::string& path, std::uint32_t mask) override {
        std::lock_guard lock(mutex_);
        // Compares the watches now in place, not the calls made, so removing a watch makes room
        // for another.
        if (live_.size() >= limit_) {
            // The error inotify_add_watch gives when the user's watch limit is reached.
            errno = ENOSPC;
            return -1;
        }
        int wd = InotifyCalls::system().addWatch(fd, path, mask);
        // A set, because inotify returns the same descriptor when a folder is added twice.
        // Counting calls would give too many.
        if (wd >= 0) live_.insert(wd);
        return wd;
    }
    int removeWatch(int fd, int wd) override {
        std::lock_guard lock(mutex_);
        live_.erase(wd);
        return InotifyCalls::system().removeWatch(fd, wd);
    }
    std::size_t live() {
        std::lock_guard lock(mutex_);
        return live_.size();
    }

private:
    std::mutex mutex_;
    std::size_t limit_;
    std::set<int> live_;
};

TEST(DirectoryMonitor, WatchLimitFailsCreationAndLeavesNoWatch) {
    FakeHome h;
    LimitedInotify calls(3);
    DirectoryMonitorHub hub(calls, *h.env);
    // The root and its four folders need five watches against a limit of three, so creation fails
    // when some are already in place.
    for (const char* f : {"tree/a", "tree/b", "tree/c", "tree/d"}) h.mkdir(f);
    EXPECT_FALSE(DirectoryMonitor::create(h.path("tree"), [] {}, hub));
    // live() counts what inotify was asked to keep, watchCount() what the hub believes it has.
    // Both must be back at zero.
    EXPECT_EQ(calls.live(), 0u);
    EXPECT_EQ(hub.watchCount(), 0u);
    EXPECT_FALSE(DirectoryMonitor::create(h.path("missing"), [] {}, hub));
    EXPECT_FALSE(DirectoryMonitor::create(h.write("file"), [] {}, hub));
    // A smaller tree fits.
    h.mkdir("small/a");
    // Needs two watches, for "small" and "a", so it fits under the limit once the failed tree has
    // given its own back.
    EXPECT_TRUE(DirectoryMonitor::create(h.path("small"), [] {}, hub));
}

TEST(DirectoryMonitor, OurOwnDataNeverCausesACall) {
    FakeHome h;
    // A data home that is not hidden, so the home's walk reaches it.
    ::setenv("XDG_DATA_HOME", h.path("data").c_str(), 1);
    // Must follow the setenv above and come before the hub, which is given this environment.
    h.build(SourceLayout::linux, {{0, "/", "ext4"}});
    h.mkdir("data/Murnvale/Models");
    h.mkdir(".local/share/Murnvale");
    h.mkdir(".cache/murnvale");
    DirectoryMonitorHub hub(InotifyCalls::system(), *h.env);
    Calls calls;
    auto monitor = DirectoryMonitor::create(h.home, calls.callback(), hub);
    ASSERT_TRUE(monitor);
    // Covers the data home in use, a folder inside it, the default data folder and the cache.
    for (int i = 0; i < 20; ++i) {
        touch(h.path("data/Murnvale/index.sqlite-wal"));
        touch(h.path("data/Murnvale/Models/installed.json"));
        touch(h.path(".local/share/Murnvale/index.sqlite"));
        touch(h.path(".cache/murnvale/part"));
        std::this_thread::sleep_for(20ms);
    }
    std::filesystem::create_directories(h.path("data/Murnvale/CloudPreviews"));
    EXPECT_EQ(calls.waitFor(1, 1500ms), 0u);
    // An ordinary file in the same home does cause a call, which shows that the silence before
    // came from the exclusion and not from a dead monitor.
    touch(h.path("Documents.txt"));
    EXPECT_EQ(calls.waitFor(1, 30s), 1u);
}

TEST(DirectoryMonitor, SharedHubWatchesAHiddenRoot) {
    FakeHome h;  // before the process's environment is first read
    const std::string profile = h.mkdir(".config/google-chrome/Default");
    Calls calls;
    // No hub is passed, so the shared one is used. The root lies under .config, so the rule about
    // hidden folders must apply only below the root.
    auto monitor = DirectoryMonitor::create(h.path(".config/google-chrome"), calls.callback());
    ASSERT_TRUE(monitor);
    touch(profile + "/History");
    EXPECT_EQ(calls.waitFor(1, 30s), 1u);
}

}  // namespace
}  // namespace murnvale
