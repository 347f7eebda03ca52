// Costs of the file policy per file against a plain lstat walk, and of the
// folder monitor: set-up on a large tree and a burst of creations.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "murnvale/platformmac/ApplicationLocator.h"
#include "murnvale/platformmac/DirectoryMonitor.h"
#include "murnvale/platformmac/FilePolicy.h"
#include "murnvale/platformmac/FileWalker.h"

namespace murnvale {
namespace {

// One generated home with 100,000 files under an ordinary and a firefox-like root.
struct Tree {
    // home, ordinary and firefox all lie below root, so removing root clears the whole tree.
    std::string root, home, ordinary, firefox;
    std::shared_ptr<PlatformEnvironment> env;

    Tree() {
        // mkdtemp writes the chosen name into this buffer, so it must be a writable array and not
        // a literal.
        char pattern[] = "/tmp/murnvale-bench-XXXXXX";
        root = ::mkdtemp(pattern);
        home = root + "/home";
        ::setenv("HOME", home.c_str(), 1);
        ::unsetenv("XDG_DATA_HOME");
        ::unsetenv("XDG_CONFIG_HOME");
        ::unsetenv("XDG_CACHE_HOME");
        ::unsetenv("XDG_STATE_HOME");
        ordinary = home + "/Documents/Projects";
        firefox = home + "/.mozilla/firefox";
        fill(ordinary, "f{}.txt");
        fill(firefox, "x{}.sqlite");
        // Must come after the environment calls above, since XdgFolders and ApplicationLocator
        // read the environment. With the XDG variables unset, the user's own settings for them do
        // not reach the benchmark.
        env = PlatformEnvironment::make(XdgFolders::fromEnvironment(), SourceLayout::linux,
                                        std::make_shared<MountInfoVolumeTable>(), std::make_shared<SysfsPowerSupply>(),
                                        std::make_shared<ApplicationLocator>(ApplicationLocator::fromEnvironment()));
    }
    ~Tree() {
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }
    // Makes 100 folders of 1000 empty files each. The 100'000 items that the walks report rest on
    // these two numbers, so change them together. The pattern is known only at run time, hence
    // fmt::runtime.
    static void fill(const std::string& base, const char* pattern) {
        for (int d = 0; d < 100; ++d) {
            const std::string dir = fmt::format("{}/p{}.default", base, d);
            std::filesystem::create_directories(dir);
            for (int f = 0; f < 1000; ++f) {
                int fd = ::open(fmt::format("{}/{}", dir, fmt::format(fmt::runtime(pattern), f)).c_str(),
                                O_WRONLY | O_CREAT, 0600);
                ::close(fd);
            }
        }
    }
    // Built on first use and shared by the benchmarks until the process exits. Callers fetch it
    // before their timed loop, which keeps the creation of 100,000 files out of the results.
    static Tree& shared() {
        static Tree tree;
        return tree;
    }
};

// The baseline for the policy benchmarks: the same walk with one explicit lstat per entry, folders
// included.
void BM_LstatWalk(benchmark::State& state) {
    auto& t = Tree::shared();
    for (auto _ : state) {
        std::size_t n = 0;
        auto walker = FileWalker::open(t.ordinary);
        while (const WalkEntry* e = walker->next()) {
            struct stat st {};
            ::lstat(e->path.c_str(), &st);
            n += e->isRegularFile();
        }
        benchmark::DoNotOptimize(n);
    }
    state.SetItemsProcessed(state.iterations() * 100'000);
}

// Gives the policy only paths, never the status the walk holds, and asks for permission, identity
// and version of each regular file. The identity and version are taken even for files that are not
// permitted, so the work per file does not hinge on the verdict.
void policyWalk(benchmark::State& state, const std::string& root, std::optional<std::string> sourceID) {
    auto& t = Tree::shared();
    for (auto _ : state) {
        std::size_t permitted = 0;
        auto walker = FileWalker::open(root);
        while (const WalkEntry* e = walker->next()) {
            if (!e->isRegularFile()) continue;
            if (FilePolicy::permitted(e->path, root, false, sourceID, t.home, *t.env)) ++permitted;
            benchmark::DoNotOptimize(FilePolicy::identity(e->path));
            benchmark::DoNotOptimize(FilePolicy::version(e->path));
        }
        benchmark::DoNotOptimize(permitted);
    }
    state.SetItemsProcessed(state.iterations() * 100'000);
}

// As a scan calls it: with the status the walk already read.
void BM_PolicyOrdinaryRootWalkStatus(benchmark::State& state) {
    auto& t = Tree::shared();
    for (auto _ : state) {
        std::size_t permitted = 0;
        auto walker = FileWalker::open(t.ordinary);
        while (const WalkEntry* e = walker->next()) {
            if (!e->isRegularFile()) continue;
            // Differs from policyWalk on the same root only in passing e->status, so the gap
            // between the two timings is what reusing the status saves.
            if (FilePolicy::permitted(e->path, e->status, t.ordinary, false, std::nullopt, t.home, *t.env)) ++permitted;
            benchmark::DoNotOptimize(FilePolicy::identity(e->status));
            benchmark::DoNotOptimize(FilePolicy::version(e->path, e->status));
        }
        benchmark::DoNotOptimize(permitted);
    }
    state.SetItemsProcessed(state.iterations() * 100'000);
}

void BM_PolicyOrdinaryRoot(benchmark::State& state) { policyWalk(state, Tree::shared().ordinary, std::nullopt); }
// Same file count as the ordinary root, but with a source ID, so the two results compare the
// policy's cost with and without one.
void BM_PolicyFirefoxRoot(benchmark::State& state) { policyWalk(state, Tree::shared().firefox, "firefox"); }

BENCHMARK(BM_LstatWalk)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PolicyOrdinaryRoot)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PolicyOrdinaryRootWalkStatus)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PolicyFirefoxRoot)->Unit(benchmark::kMillisecond)->Iterations(1);

// 20,000 folders: 200 x 100.
struct Folders {
    std::string root;
    std::shared_ptr<PlatformEnvironment> env;
    Folders() {
        char pattern[] = "/tmp/murnvale-bench-folders-XXXXXX";
        root = ::mkdtemp(pattern);
        // 20,000 leaf folders under 200 parents, so a walk below root meets 20,200 folders.
        for (int a = 0; a < 200; ++a)
            for (int b = 0; b < 100; ++b) std::filesystem::create_directories(fmt::format("{}/a{}/b{}", root, a, b));
        // Passes null for the volume table, power supply and application locator that Tree fills
        // in; the folder benchmarks make do without them.
        env = PlatformEnvironment::make(XdgFolders::fromEnvironment(), SourceLayout::linux, nullptr, nullptr, nullptr);
    }
    ~Folders() {
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }
    static Folders& shared() {
        static Folders f;
        return f;
    }
};

void BM_FolderWalk(benchmark::State& state) {
    auto& f = Folders::shared();
    for (auto _ : state) {
        std::size_t n = 0;
        auto walker = FileWalker::open(f.root, WalkOptions{true, true});
        while (const WalkEntry* e = walker->next()) n += e->isDirectory();
        benchmark::DoNotOptimize(n);
    }
}

void BM_MonitorSetUp(benchmark::State& state) {
    auto& f = Folders::shared();
    // Made once outside the loop, so the timing covers creating a monitor and not the hub.
    DirectoryMonitorHub hub(InotifyCalls::system(), *f.env);
    for (auto _ : state) {
        auto monitor = DirectoryMonitor::create(f.root, [] {}, hub);
        if (!monitor) state.SkipWithError("no monitor (fs.inotify.max_user_watches too low?)");
        // Tearing the monitor down is kept off the clock, and it happens before the next round so
        // that each one starts without the previous monitor.
        state.PauseTiming();
        monitor.reset();
        state.ResumeTiming();
    }
}

// User plus system time, with the microseconds added as a fraction: 1 s + 2 s and 300,000 +
// 450,000 µs give 3.75. RUSAGE_SELF covers all threads of the process, RUSAGE_THREAD the calling
// one.
double cpuSeconds(int who) {
    rusage u {};
    ::getrusage(who, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// 100,000 creations as fast as possible; reports calls per second and the reader's share of the wall time.
void BM_MonitorBurst(benchmark::State& state) {
    auto& f = Folders::shared();
    DirectoryMonitorHub hub(InotifyCalls::system(), *f.env);
    // Atomic because the callback may run on another thread while this one resets and reads it.
    // Declared before the monitor, so it is destroyed after the monitor whose callback refers to
    // it.
    std::atomic<int> calls{0};
    auto monitor = DirectoryMonitor::create(f.root, [&] { ++calls; }, hub);
    if (!monitor) {
        state.SkipWithError("no monitor");
        return;
    }
    double wall = 0, reader = 0;
    for (auto _ : state) {
        calls = 0;
        const double processBefore = cpuSeconds(RUSAGE_SELF), selfBefore = cpuSeconds(RUSAGE_THREAD);
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < 100'000; ++i) {
            // Moves to another parent with each file and to the next b after every 200: i = 20,201
            // lands in a1/b1. Each leaf ends up with 5 files. A second iteration would reopen the
            // same names and create nothing, which is why the registration asks for one.
            int fd = ::open(fmt::format("{}/a{}/b{}/n{}", f.root, i % 200, (i / 200) % 100, i).c_str(),
                            O_WRONLY | O_CREAT, 0600);
            ::close(fd);
        }
        // Taken before the sleep, so wall_s covers the creations alone, while the benchmark's own
        // time includes the sleep.
        wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // Leaves time for late notifications to arrive and for the reader's work on them to be
        // counted.
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        // CPU time of the process less that of this thread, which leaves all the other threads. If
        // the process used 0.9 s and this thread 0.7 s, the reader gets 0.2 s.
        reader = (cpuSeconds(RUSAGE_SELF) - processBefore) - (cpuSeconds(RUSAGE_THREAD) - selfBefore);
    }
    state.counters["wall_s"] = wall;
    state.counters["calls"] = calls.load();
    // The 1.5 is the sleep above in seconds and must change with it. 30 calls with a wall time of
    // 1.5 s give 10 a second.
    state.counters["calls_per_s"] = calls.load() / (wall + 1.5);
    // The reader's time includes work done during the sleep, but the divisor is the burst alone.
    state.counters["reader_cpu_share"] = reader / wall;
}

// Registered ahead of the burst, which leaves 100,000 files in the shared folders; in registration
// order this walk meets folders only.
BENCHMARK(BM_FolderWalk)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MonitorSetUp)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_MonitorBurst)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace murnvale
