// Throughput and memory of a whole model download over loopback.
//
// The test server serves a generated release (one large file and two small
// ones, random bytes, digests computed at start) from files on the build
// tree's disk; the real transport downloads it into a fresh folder there, and
// in the same run `curl -o /dev/null` fetches the large file for comparison.
// Reported: MB/s of our range loop and of curl and their ratio (target
// >= 0.8); time split into transfer, write+fsync, hashing and install (whose
// renames must not grow with size); growth of peak RSS (VmHWM) over the
// baseline for a 256 MiB and a 1 GiB file (target: under 32 MiB, and within
// 8 MiB of each other: one range in memory).
#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>

#include <fmt/format.h>

#include "murnvale/modeldelivery/EmbeddingDownloader.h"
#include "murnvale/modeldelivery/testing/ReleaseServer.h"
#include "support/TestSupport.h"

extern char** environ;

using namespace murnvale;
using namespace testsupport;

namespace {

long peakRssKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    return 0;
}

double seconds(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

struct Served {
    std::vector<ServedFile> files;
    std::unique_ptr<LoopbackServer> server;
    EmbeddingModelRelease release;
};

std::unique_ptr<Served> serve(const ScratchDir& dir, std::int64_t largeSize) {
    auto s = std::make_unique<Served>();
    s->files.push_back(memoryFile("config.json", randomBytes(4000, 1)));
    s->files.push_back(diskFile("model.safetensors", dir / "served-model", largeSize, 2));
    s->files.push_back(memoryFile("tokenizer.json", randomBytes(200'000, 3)));
    auto* raw = s.get();
    s->server = std::make_unique<LoopbackServer>([raw](const ServedRequest& r) {
        if (r.method == "POST") {
            Reply reply;
            reply.body = json::encode(sessionFor(raw->release, "bench-token", Date::now().unixSeconds() * 1000 + 3'600'000));
            return reply;
        }
        if (auto f = fileFor(raw->files, r)) return serveRange(*f, r);
        Reply missing;
        missing.status = 404;
        return missing;
    });
    s->release = makeRelease(s->server->base(), s->files);
    return s;
}

double curlSeconds(const std::string& url) {
    std::vector<std::string> args{"curl", "-s", "-o", "/dev/null", url};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    if (posix_spawnp(&pid, "curl", nullptr, nullptr, argv.data(), environ) != 0) return 0;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return seconds(start);
}

void runDownload(benchmark::State& state) {
    const std::int64_t largeSize = state.range(0) << 20;
    // On the build tree's file system, beside this executable.
    ScratchDir dir(std::filesystem::read_symlink("/proc/self/exe").parent_path());
    // One baseline for both sizes, taken before the first download.
    static const long baseline = peakRssKiB();
    auto served = serve(dir, largeSize);
    for (auto _ : state) {
        EmbeddingDownloader::Options options;
        options.addresses.allowLoopbackHTTP = true;
        EmbeddingDownloader downloader(dir / ("Models-" + std::to_string(state.iterations())), served->release, options);
        auto start = std::chrono::steady_clock::now();
        auto folder = downloader.download([](std::stop_token) { return std::string("account"); }, {});
        double total = seconds(start);
        const long peak = peakRssKiB();

        auto t = downloader.lastTimings();
        auto hashStart = std::chrono::steady_clock::now();
        for (const auto& f : served->files) ModelPackage::digest(folder / f.name);
        double oneHash = seconds(hashStart);

        std::string url = served->release.url(served->release.artifacts[1]).absoluteString();
        double curl = curlSeconds(url);

        double mb = static_cast<double>(served->release.size()) / 1e6;
        double largeMB = static_cast<double>(largeSize) / 1e6;
        double loopRate = mb / (t.transferSeconds + t.syncSeconds);
        double loopRateNoSync = mb / t.transferSeconds;
        double curlRate = curl > 0 ? largeMB / curl : 0;
        state.counters["total_s"] = total;
        state.counters["loop_MBps"] = loopRate;
        state.counters["loop_MBps_without_fsync"] = loopRateNoSync;
        state.counters["curl_MBps"] = curlRate;
        state.counters["ratio"] = curlRate > 0 ? loopRate / curlRate : 0;
        state.counters["ratio_without_fsync"] = curlRate > 0 ? loopRateNoSync / curlRate : 0;
        state.counters["transfer_s"] = t.transferSeconds;
        state.counters["write_fsync_s"] = t.syncSeconds;
        state.counters["hash_s"] = t.hashSeconds;
        state.counters["install_s"] = t.installSeconds;
        state.counters["install_renames_s"] = std::max(0.0, t.installSeconds - oneHash);
        state.counters["peak_rss_growth_MiB"] = static_cast<double>(peak - baseline) / 1024.0;
        state.SetIterationTime(total);
        std::error_code ignored;
        std::filesystem::remove_all(folder.parent_path().parent_path(), ignored);
    }
}

}  // namespace

// Smaller first, so the 1 GiB run's peak is measured against the same process.
BENCHMARK(runDownload)->Arg(256)->Arg(1024)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
