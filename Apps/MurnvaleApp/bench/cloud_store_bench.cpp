// cloud_store_bench: the cloud work store over a scripted agent, offscreen:
//   (a) syncDue over 1,000 sources none of which is due: median per tick
//       of 200; target under 1 ms;
//   (b) syncDue over 1,000 due sources whose syncs already run: median per
//       tick of 200; target under 1 ms;
//   (c) validOfflineVideo of a 256 MiB copy in the page cache, best of 3,
//       against `openssl speed -evp sha256` (16 KiB blocks) run now on the
//       same machine: time ratio, target within 1.2;
//   (d) a copy of the wrong size: bytes the process read meanwhile, target
//       under one page (none of the file; the event loop's wake-ups remain);
//   (e) the GUI thread's longest stall (a 1 ms timer's largest gap) during
//       that hash and during saveOfflineVideo's copy of 256 MiB; target
//       under 16 ms.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include "support/CloudWorkFixture.h"
#include "murnvale/connectorcore/testing/OpensslSpeed.h"
#include "murnvale/sharedprotocol/AgentActions.h"
#include "murnvale/sharedprotocol/Sha256.h"


using namespace murnvale;
using namespace murnvale::app;
using namespace murnvale::app::testing;
namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;

namespace {

constexpr std::int64_t kVideoBytes = 268'435'456;  // 256 MiB
constexpr int kSources = 1000;

double millisSince(Steady::time_point start) {
    return std::chrono::duration<double, std::milli>(Steady::now() - start).count();
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

bool report(const char* what, double value, double target, const char* unit, bool within = false) {
    const bool met = within ? value <= target : value < target;
    std::printf("%-64s %10.3f %s (target %s %.1f) %s\n", what, value, unit, within ? "<=" : "<", target,
                met ? "ok" : "MISSED");
    return met;
}

// The CPU time of the whole process so far, user and system, in seconds.
double processCPU() {
    rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// The bytes this process has read through read() and its kin so far, not
// counting this look itself: /proc/self/io is read in one read(), whose own
// bytes the next look's figure holds, so each look takes off the last one's.
long long bytesRead() {
    static long long ownReads = 0;
    const int fd = ::open("/proc/self/io", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    char buffer[4096];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    ::close(fd);
    if (n <= 0) return -1;
    const std::string text(buffer, static_cast<std::size_t>(n));
    const auto at = text.find("rchar:");
    if (at == std::string::npos) return -1;
    const long long value = std::stoll(text.substr(at + 6)) - ownReads;
    ownReads += n;
    return value;
}

// The largest gap between two firings of a 1 ms timer on the GUI thread
// while `running` holds; the event loop sleeps between them.
template <class Running>
double longestStall(Running running) {
    double longest = 0;
    QElapsedTimer since;
    since.start();
    QEventLoop loop;
    QTimer tick;
    tick.setTimerType(Qt::PreciseTimer);
    tick.setInterval(1);
    QObject::connect(&tick, &QTimer::timeout, &loop, [&] {
        longest = std::max(longest, since.nsecsElapsed() / 1e6);
        since.restart();
        if (!running()) loop.quit();
    });
    tick.start();
    if (running()) loop.exec();
    tick.stop();
    return longest;
}

CloudWorkItem videoItem(std::int64_t size, const std::string& digest) {
    CloudWorkItem item("item-1", "folder", "Weekly sync", WorkContentKind::file, "v7", std::nullopt, std::nullopt,
                       std::nullopt, std::nullopt, WorkContentAvailability::content, {});
    item.asset = CloudWorkAsset("asset-1", "weekly.mp4", size, digest);
    return item;
}

}  // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QCoreApplication application(argc, argv);
    bool met = true;
    CloudWorkFixture f;
    auto& cloud = *f.cloud;
    auto& store = *f.s.store;

    // (a) Nothing due: every source synced a moment ago.
    std::vector<CloudWorkSource> sources;
    for (int i = 0; i < kSources; ++i)
        sources.push_back(sourceOf("s-" + std::to_string(i), WorkSourceState::ready, f.now().addingSeconds(-10)));
    cloud.list().setSources(sources);
    std::vector<double> idle;
    for (int i = 0; i < 200; ++i) {
        const auto started = Steady::now();
        cloud.scheduler().syncDue();
        idle.push_back(millisSince(started));
    }
    met &= report("(a) syncDue, 1,000 sources, none due, median per tick", median(idle), 1, "ms");

    // (b) Every source due, its sync already running (parked).
    for (auto& s : sources) s.lastSync = f.now().addingSeconds(-3600);
    cloud.list().setSources(sources);
    const auto first = Steady::now();
    cloud.scheduler().syncDue();
    const double starting = millisSince(first);
    QCoreApplication::processEvents();
    std::vector<double> running;
    for (int i = 0; i < 200; ++i) {
        const auto started = Steady::now();
        cloud.scheduler().syncDue();
        running.push_back(millisSince(started));
    }
    std::printf("%-64s %10.3f ms (%zu syncs running)\n", "(b) the tick that started them", starting,
                cloud.scheduler().syncTasks().size());
    met &= report("(b) syncDue, 1,000 due sources already syncing, median per tick", median(running), 1, "ms");
    f.finishSyncs();

    // A 256 MiB copy of pseudo-random bytes, and its digest.
    TemporaryFolder files;
    const fs::path copy = files.path() / "offline.mp4";
    std::string digest;
    {
        Sha256 hash;
        std::string block(1 << 20, '\0');
        std::uint32_t x = 7;
        std::ofstream out(copy, std::ios::binary);
        for (std::int64_t done = 0; done < kVideoBytes; done += static_cast<std::int64_t>(block.size())) {
            for (auto& c : block) c = static_cast<char>((x = x * 1664525 + 1013904223) >> 24);
            out.write(block.data(), static_cast<std::streamsize>(block.size()));
            hash.update(block);
        }
        digest = hash.hexDigest();
    }
    const OfflineVideoReference reference(copy.string());
    auto check = [&](const CloudWorkItem& item, std::optional<fs::path>& found) {
        auto answer = start(store.executor(), cloud.video().validOfflineVideo(reference, item));
        const double stall = longestStall([&] { return !answer.isReady(); });
        found = answer.take();
        return stall;
    };

    // (c) and (e) The hash: the first pass warms the page cache.
    double best = 1e9;
    double bestCPU = 1e9;
    double hashStall = 0;
    bool valid = true;
    for (int i = 0; i < 4; ++i) {
        std::optional<fs::path> found;
        const auto started = Steady::now();
        const double cpu = processCPU();
        const double stall = check(videoItem(kVideoBytes, digest), found);
        const double seconds = millisSince(started) / 1000;
        const double cpuSeconds = processCPU() - cpu;
        valid &= found.has_value();
        if (i == 0) continue;
        best = std::min(best, seconds);
        bestCPU = std::min(bestCPU, cpuSeconds);
        hashStall = std::max(hashStall, stall);
    }
    if (!valid) {
        std::printf("validOfflineVideo refused the right copy\n");
        return 1;
    }
    std::printf("%-64s %10.3f s wall, %.3f s CPU\n", "(c) validOfflineVideo, 256 MiB, best of 3", best, bestCPU);
    const double wallRate = murnvale::testing::opensslSha256Rate({.elapsed = true});
    const double cpuRate = murnvale::testing::opensslSha256Rate();
    if (wallRate > 0 && cpuRate > 0) {
        const double theirWall = static_cast<double>(kVideoBytes) / wallRate;
        const double theirCPU = static_cast<double>(kVideoBytes) / cpuRate;
        std::printf("%-64s %10.3f s wall, %.3f s CPU\n", "    openssl speed -evp sha256 (16 KiB blocks), for 256 MiB",
                    theirWall, theirCPU);
        met &= report("(c) time ratio validOfflineVideo / openssl, wall clock", best / theirWall, 1.2, "x", true);
        // The reading and the hashing run on two threads, so CPU time exceeds the wall clock's.
        std::printf("%-64s %10.3f x (both threads, for comparison)\n", "(c) CPU time ratio validOfflineVideo / openssl",
                    bestCPU / theirCPU);
    } else {
        std::printf("    openssl speed: did not run\n");
        met = false;
    }

    // (d) The wrong size: refused on its size alone. The first check reads
    // the mount table the file policy keeps; the measured one follows at once.
    // What the process reads meanwhile besides the file is the event loop's
    // 8-byte wake-ups, so the target is less than one page of the file.
    {
        std::optional<fs::path> found;
        check(videoItem(kVideoBytes - 1, digest), found);
        const long long before = bytesRead();
        check(videoItem(kVideoBytes - 1, digest), found);
        const long long read = bytesRead() - before;
        if (found) std::printf("validOfflineVideo took a copy of the wrong size\n");
        met &= !found && report("(d) wrong size: bytes the process read (the file: none)", static_cast<double>(read),
                                4096, "bytes");
    }
    met &= report("(e) GUI thread's longest stall during the 256 MiB hash", hashStall, 16, "ms");

    // (e) The copy: saveOfflineVideo checks the offline copy, then copies it.
    CloudVideoPreview preview(videoItem(kVideoBytes, digest),
                              CloudWorkSource("drive", "google-drive", "Drive",
                                              native::apiOrigin(NativePlatform::googleDrive), "conn-drive",
                                              {WorkCollection("root", "My Drive")}));
    preview.offline = reference;
    f.answer = [&](const AgentRequest& r) -> std::optional<ScriptedReply> {
        if (agent::actionNamed(r.action) != AgentAction::workVideoPreview) return std::nullopt;
        AgentResponse reply = f.s.agent.standardReply(r);
        reply.videoPreview = preview;
        return reply;
    };
    const fs::path destination = files.path() / "saved.mp4";
    auto saving = start(store.executor(), cloud.video().saveOfflineVideo(destination, "item-1", "v7"));
    const auto copyStarted = Steady::now();
    const double copyStall = longestStall([&] { return !saving.isReady(); });
    const double copySeconds = millisSince(copyStarted) / 1000;
    try {
        saving.take();
    } catch (const std::exception& e) {
        std::printf("saveOfflineVideo failed: %s\n", e.what());
        return 1;
    }
    std::printf("%-64s %10.3f s\n", "    saveOfflineVideo, 256 MiB (check and copy)", copySeconds);
    met &= report("(e) GUI thread's longest stall during the 256 MiB copy", copyStall, 16, "ms");
    met &= fs::file_size(destination) == static_cast<std::uintmax_t>(kVideoBytes);
    return met ? 0 : 1;
}
