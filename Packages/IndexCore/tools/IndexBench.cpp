// murnvale-index-bench: indexes one root with an in-process coordinator,
// driven only through its request handler as the application drives the
// agent, and prints what it measured as one JSON object on the last line.
//
//   --root DIR                 the one root (required)
//   --data DIR                 the data folder (default: a fresh temporary folder, random key)
//   --runtime none|hash|generated|full
//                              no model, the word-hash test runtime, or the real runtime on a
//                              model generated at start, small or of the released shape
//                              (random weights; default: none)
//   --normal-class             the real runtime's encodings at the normal scheduling class
//                              instead of the idle one
//   --query TEXT               searched once idle (repeatable)
//   --latency                  also time a new file's way from closing it to a search hit
//   --no-search-during         no search while the first index runs (what the searches cost it)
//   --timeline FILE            write the first index's timeline to FILE (RunTimeline.h) and
//                              report the runtime worker's busy fraction and waits
//   --cloud                    instead of a root: a generated cloud source through the cloud
//                              embedding run (CloudBench.cpp); needs hash or generated
//
// Besides the fixed keys it reports the chunks of each kind of encoding and
// their rate, the unchanged rescan and the latency of a "search" sent 100 ms
// after the answer to the one before while the first index runs.
#include <openssl/rand.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <map>
#include <mutex>
#include <thread>

#include "BenchDriver.h"
#include "RunTimeline.h"
#include "RootQueue.h"
#include "murnvale/indexcore/testing/WordHashRuntime.h"
#include "murnvale/platformmac/FileWalker.h"
#include "murnvale/sharedprotocol/AgentRequests.h"
#include "murnvale/sharedprotocol/Uuid.h"
#include "murnvale/storage/IndexDatabase.h"
#include "murnvale/storage/testing/IndexProbe.h"

using namespace murnvale;
using namespace murnvale::indexcore;
using namespace murnvale::bench;

namespace murnvale::bench {

BenchRuntime makeBenchRuntime(const std::string& kind, const fs::path& modelFolder, bool idleClass, RuntimeJobObserver onJob) {
    BenchRuntime out;
    if (kind == "generated" || kind == "full") {
        ModelFolderOptions options;
        options.tiny = kind == "generated";
        generateModelFolder(modelFolder, options);
        out.runtime = indexcore::makeModelRuntime(
            [tiny = options.tiny](const std::string& config) { return generatedBackbone(config, tiny); }, idleClass, std::move(onJob));
        out.modelPath = modelFolder.string();
    } else {
        out.runtime = std::make_shared<indexcore::testing::WordHashRuntime>();
        if (kind == "hash") out.modelPath = "/word-hash";  // not-localized
    }
    return out;
}

}  // namespace murnvale::bench

namespace {

// The runtime as the scan sees it, counting each kind of encoding and charging
// it the time since the one before completed: parsing, rendering, decoding and
// waiting for a tool belong to the chunk they produce. Queries are left out.
class ChunkClock final : public EmbeddingRuntime {
public:
    struct Kind {
        std::int64_t chunks = 0;
        double seconds = 0;
    };
    ChunkClock(std::shared_ptr<EmbeddingRuntime> inner, std::shared_ptr<RunTimeline> timeline)
        : inner_(std::move(inner)), timeline_(std::move(timeline)) {}

    void restart() {
        std::lock_guard lock(mutex_);
        kinds_.clear();
        last_ = Clock::now();
    }
    std::map<std::string, Kind> kinds() {
        std::lock_guard lock(mutex_);
        return kinds_;
    }

    Deferred<void> load(std::filesystem::path folder) override { return inner_->load(std::move(folder)); }
    Deferred<void> unload() override { return inner_->unload(); }
    Deferred<std::optional<std::string>> spaceID() override { return inner_->spaceID(); }
    Deferred<QueryVector> encodeQuery(std::string query) override { return inner_->encodeQuery(std::move(query)); }
    Deferred<std::vector<float>> encodeText(std::string text, std::optional<std::string> title) override {
        return timed("text", false, inner_->encodeText(std::move(text), std::move(title)));  // not-localized
    }
    Deferred<std::vector<float>> encodeTextAhead(std::string text, std::optional<std::string> title, EncodingHold hold) override {
        return timed("text", true, inner_->encodeTextAhead(std::move(text), std::move(title), std::move(hold)));  // not-localized
    }
    Deferred<std::vector<float>> encodeImage(DecodedImage image) override {
        return timed("image", false, inner_->encodeImage(std::move(image)));  // not-localized
    }
    Deferred<std::vector<float>> encodeAudio(std::vector<float> samples) override {
        return timed("audio", false, inner_->encodeAudio(std::move(samples)));  // not-localized
    }
    Deferred<std::vector<float>> encodeImageAhead(DecodedImage image, EncodingHold hold) override {
        return timed("image", true, inner_->encodeImageAhead(std::move(image), std::move(hold)));  // not-localized
    }
    Deferred<std::vector<float>> encodeAudioAhead(std::vector<float> samples, EncodingHold hold) override {
        return timed("audio", true, inner_->encodeAudioAhead(std::move(samples), std::move(hold)));  // not-localized
    }
    Deferred<std::vector<float>> encodeVideo(std::vector<DecodedImage> frames, std::vector<double> timestamps,
                                             std::optional<std::vector<float>> audio) override {
        return timed("video", false, inner_->encodeVideo(std::move(frames), std::move(timestamps), std::move(audio)));  // not-localized
    }
    Deferred<std::vector<float>> encodeVideoAhead(std::vector<DecodedImage> frames, std::vector<double> timestamps,
                                                  std::optional<std::vector<float>> audio, EncodingHold hold) override {
        return timed("video", true, inner_->encodeVideoAhead(std::move(frames), std::move(timestamps), std::move(audio), std::move(hold)));  // not-localized
    }

private:
    // Called as the scan hands the chunk in; what it hands in is read or decoded by then.
    Deferred<std::vector<float>> timed(const char* kind, bool ahead, Deferred<std::vector<float>> inner) {
        timeline_->note("queued", kind, ahead);  // not-localized
        Deferred<std::vector<float>> out;
        inner.onComplete([this, kind, inner, out] {
            std::vector<float> vector;
            std::exception_ptr error;
            try {
                vector = inner.take();
            } catch (const EncodingHeldBack&) {
                timeline_->note("held", kind);  // not-localized
                out.fail(std::current_exception());
                return;  // it never ran, and comes again
            } catch (...) {
                error = std::current_exception();
            }
            {
                std::lock_guard lock(mutex_);
                auto now = Clock::now();
                Kind& k = kinds_[kind];
                ++k.chunks;
                k.seconds += seconds(now - last_);
                last_ = now;
            }
            timeline_->note("answered", kind);  // not-localized
            if (error) out.fail(error);
            else out.resolve(std::move(vector));
        });
        return out;
    }

    std::shared_ptr<EmbeddingRuntime> inner_;
    std::shared_ptr<RunTimeline> timeline_;
    std::mutex mutex_;
    std::map<std::string, Kind> kinds_;
    Clock::time_point last_ = Clock::now();
};

struct Arguments {
    std::string root;
    std::optional<std::string> data;
    std::string runtime = "none";  // not-localized
    std::vector<std::string> queries;
    bool latency = false;
    bool cloud = false;
    bool normalClass = false;
    std::optional<std::string> timeline;
    bool searchDuring = true;
};

[[noreturn]] void usage(const std::string& problem) {
    std::cerr << "murnvale-index-bench: " << problem << "\n"
              << "usage: murnvale-index-bench --root DIR [--data DIR] [--runtime none|hash|generated|full]"
                 " [--normal-class] [--query TEXT]... [--latency] [--timeline FILE] [--no-search-during]\n"
                 "       murnvale-index-bench --cloud [--data DIR] --runtime hash|generated\n";
    std::exit(2);
}

Arguments parse(int argc, char** argv) {
    Arguments a;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) usage(arg + " needs a value");
            return argv[++i];
        };
        if (arg == "--root") a.root = value();
        else if (arg == "--data") a.data = value();
        else if (arg == "--runtime") a.runtime = value();
        else if (arg == "--query") a.queries.push_back(value());
        else if (arg == "--latency") a.latency = true;
        else if (arg == "--cloud") a.cloud = true;
        else if (arg == "--normal-class") a.normalClass = true;
        else if (arg == "--timeline") a.timeline = value();
        else if (arg == "--no-search-during") a.searchDuring = false;
        else usage("unknown argument " + arg);
    }
    if (a.cloud && a.runtime == "none") usage("--cloud needs a runtime");
    if (!a.cloud && a.root.empty()) usage("--root is required");
    if (a.runtime != "none" && a.runtime != "hash" && a.runtime != "generated" && a.runtime != "full")
        usage("unknown runtime " + a.runtime);
    return a;
}

class Bench {
public:
    explicit Bench(const Arguments& args) : args_(args) {}

    int run() {
        fs::path data = args_.data ? fs::path(*args_.data) : temporaryFolder("murnvale-index-bench-");
        Bytes key(32);
        if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) throw std::runtime_error("no random key");

        fs::path model = temporaryFolder("murnvale-index-bench-model-");
        modelFolder_ = model;
        auto timeline = timeline_;
        BenchRuntime runtime = makeBenchRuntime(args_.runtime, model, !args_.normalClass,
                                                [timeline](const char* kind, std::size_t requests, Clock::time_point began,
                                                           Clock::time_point ended) { timeline->job(kind, requests, began, ended); });

        auto clock = std::make_shared<ChunkClock>(runtime.runtime, timeline_);
        IndexCoordinator::Options o;
        o.directory = data;
        o.key = key;
        o.localSourceHome = std::getenv("HOME") ? std::getenv("HOME") : "/root";
        o.runtime = clock;
        driver_.emplace(std::move(o));
        std::optional<std::string> modelPath = runtime.modelPath;
        if (auto error = driver_->loadModel(runtime)) std::cerr << "loadModel: " << *error << "\n";
        if (modelPath) waitIdle(nullptr);

        // The first index, with a search 100 ms after each answer meanwhile.
        std::string rootPath = fs::absolute(args_.root).lexically_normal().string();
        while (rootPath.size() > 1 && rootPath.back() == '/') rootPath.pop_back();
        auto first = Clock::now();
        clock->restart();
        timeline_->start();
        auto status = send(requests::status()).status;
        bool known = status && std::any_of(status->roots.begin(), status->roots.end(),
                                           [&](const RootRecord& r) { return r.path == rootPath; });
        AgentRequest add = known ? requests::rescan() : requests::addRoot(RootRecord(uuid::random(), rootPath));
        auto added = send(add);
        if (added.error) {
            std::cerr << "addRoot: " << *added.error << "\n";
            return 1;
        }
        std::vector<double> searchLatency;
        const double cpuBefore = cpuSeconds();
        waitIdle(&searchLatency);
        double firstSeconds = seconds(Clock::now() - first);
        timeline_->stop();
        const double firstCpu = cpuSeconds() - cpuBefore;
        const auto kinds = clock->kinds();
        IndexStatus done = *send(requests::status()).status;

        // An unchanged rescan.
        auto again = Clock::now();
        send(requests::rescan());
        waitIdle(nullptr);
        double rescanSeconds = seconds(Clock::now() - again);

        auto [files, bytes] = countFiles(rootPath);
        json::Value out = json::Value::object();
        out["files"] = json::Value(static_cast<std::int64_t>(files));
        out["bytes"] = json::Value(static_cast<std::int64_t>(bytes));
        out["seconds"] = json::Value(firstSeconds);
        out["filesPerSecond"] = json::Value(firstSeconds > 0 ? static_cast<double>(files) / firstSeconds : 0.0);
        out["megabytesPerSecond"] =
            json::Value(firstSeconds > 0 ? static_cast<double>(bytes) / 1e6 / firstSeconds : 0.0);
        out["indexed"] = json::Value(done.indexed);
        out["failed"] = json::Value(done.failed);
        out["skipped"] = json::Value(done.skipped);
        out["runtime"] = json::Value(args_.runtime);
        out["rescanSeconds"] = json::Value(rescanSeconds);
        out["rescanFilesPerSecond"] =
            json::Value(rescanSeconds > 0 ? static_cast<double>(files) / rescanSeconds : 0.0);
        out["searchWhileIndexingMilliseconds"] = latencySummary(searchLatency);
        // The whole process (coordinator, parsers' threads, the model's pools) over the first index.
        out["cpuSeconds"] = json::Value(firstCpu);
        out["cpuCores"] = json::Value(firstSeconds > 0 ? firstCpu / firstSeconds : 0.0);
        out["residentPeakDuringMegabytes"] = json::Value(static_cast<double>(residentPeak_) / 1e6);
        out["slowestSearchDuring"] = json::Value(slowestDuring_);
        driver_->onExecutor([&] {
            out["vectorCacheRebuilds"] =
                json::Value(static_cast<std::int64_t>(driver_->coordinator().database().vectorCacheRebuilds()));
        });
        // Per kind of encoding (pages are images): chunks, the seconds charged to them, their rate.
        json::Value perKind = json::Value::object();
        for (const auto& [kind, k] : kinds) {
            json::Value v = json::Value::object();
            v["chunks"] = json::Value(k.chunks);
            v["seconds"] = json::Value(k.seconds);
            v["chunksPerSecond"] = json::Value(k.seconds > 0 ? static_cast<double>(k.chunks) / k.seconds : 0.0);
            perKind[kind] = std::move(v);
        }
        out["chunksByModality"] = std::move(perKind);
        if (args_.timeline) out["runtimeWorker"] = timeline_->write(*args_.timeline);
        if (done.lastError) out["lastError"] = json::Value(*done.lastError);

        json::Value queries = json::Value::object();
        for (const auto& q : args_.queries) {
            json::Value paths = json::Value::array();
            for (const auto& r : search(q)) paths.push_back(json::Value(r.path));
            queries[q] = json::Value(std::move(paths));
        }
        out["queries"] = json::Value(std::move(queries));

        if (args_.latency) {
            auto [byName, byContent] = saveToSearchable(rootPath, modelPath.has_value());
            auto value = [](std::optional<double> v) { return v ? json::Value(*v) : json::Value(nullptr); };
            std::optional<double> both = byName;
            if (modelPath) both = byName && byContent ? std::optional(std::max(*byName, *byContent)) : std::nullopt;
            out["saveToSearchableSeconds"] = value(both);
            out["saveToSearchableByNameSeconds"] = value(byName);
            if (modelPath) out["saveToSearchableByContentSeconds"] = value(byContent);
        }

        driver_.reset();
        if (!args_.data) fs::remove_all(data);
        if (modelFolder_) fs::remove_all(*modelFolder_);
        std::cout << json::dump(json::Value(std::move(out))) << std::endl;
        return 0;
    }

private:
    AgentResponse send(AgentRequest request) { return driver_->send(std::move(request)); }
    std::vector<SearchResult> search(const std::string& query) { return driver_->search(query); }

    // Polls the status until no scan runs; with `latency`, also times a search
    // 100 ms after each answer and notes what the scan was at during the slowest one.
    void waitIdle(std::vector<double>* latency) {
        auto nextSearch = Clock::now();
        std::string current;
        for (;;) {
            auto status = send(requests::status()).status;
            if (status) current = status->current;
            if (status && latency) timeline_->status(current);
            if (status && !status->running) {
                bool queued = false;
                driver_->onExecutor([&] {
                    const RootQueue& roots = driver_->coordinator().roots();
                    queued = !roots.requestedRoots().empty() || roots.scanRunning();
                });
                if (!queued) return;
            }
            if (latency) residentPeak_ = std::max(residentPeak_, processMemory("VmRSS"));  // not-localized
            if (latency && args_.searchDuring && Clock::now() >= nextSearch) {
                auto began = Clock::now();
                // A new text each time: with a model, each search encodes its query.
                search("bench " + std::to_string(latency->size()));  // not-localized
                latency->push_back(seconds(Clock::now() - began) * 1000);
                // The next one 100 ms after this answer, as a person reads before typing on:
                // catching up on a missed schedule would search back to back.
                nextSearch = Clock::now() + std::chrono::milliseconds(100);
                if (latency->back() > slowestSearch_) slowestSearch_ = latency->back(), slowestDuring_ = current;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    static std::pair<std::int64_t, std::int64_t> countFiles(const std::string& root) {
        WalkOptions options;
        options.skipHidden = true;
        options.skipPackageContents = true;
        auto walker = FileWalker::open(root, options, [](const std::string&, int) { return true; });
        std::int64_t files = 0, bytes = 0;
        if (!walker) return {0, 0};
        while (const WalkEntry* e = walker->next()) {
            if (!e->isRegularFile()) continue;
            ++files;
            bytes += e->status.st_size;
        }
        return {files, bytes};
    }

    // From closing a new file with a unique word until a search finds it by
    // name and, with a model, until its line is stored with its vector, from
    // when on a search by meaning ranks it (the search reads the same index).
    // A search by the line itself is not the test: a generated model's weights
    // are random, and among many chunks its ranking may never bring the file up.
    // None where 30 s pass first.
    std::pair<std::optional<double>, std::optional<double>> saveToSearchable(const std::string& root, bool byContent) {
        std::string word = "zq" + uuid::random().substr(0, 8);
        for (auto& ch : word) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        fs::path file = fs::path(root) / ("bench-" + word + ".txt");
        const std::string line = "a line with the word " + word + " in it";
        {
            std::ofstream out(file);
            if (!out) return {};  // a read-only root
            out << line << "\n";
        }
        auto closed = Clock::now();
        auto found = [&](const std::string& query) {
            for (const auto& r : search(query))
                if (r.path == file.string()) return true;
            return false;
        };
        std::optional<double> byName, inText;
        while (!(byName && (inText || !byContent)) && Clock::now() - closed < std::chrono::seconds(30)) {
            if (!byName && found("bench-" + word)) byName = seconds(Clock::now() - closed);
            if (byContent && !inText && embedded(file)) inText = seconds(Clock::now() - closed);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        std::error_code ec;
        fs::remove(file, ec);
        return {byName, inText};
    }

    bool embedded(const fs::path& file) {
        bool stored = false;
        driver_->onExecutor([&] {
            stored = storage::testing::IndexProbe(driver_->coordinator().database()).hasVector(file.string());
        });
        return stored;
    }

    static double cpuSeconds() {
        rusage usage{};
        ::getrusage(RUSAGE_SELF, &usage);
        auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
        return s(usage.ru_utime) + s(usage.ru_stime);
    }

    Arguments args_;
    std::int64_t residentPeak_ = 0;  // while the first index ran, sampled with the status
    double slowestSearch_ = 0;
    std::string slowestDuring_;  // the status line of the slowest search while indexing
    std::shared_ptr<RunTimeline> timeline_ = std::make_shared<RunTimeline>();
    std::optional<BenchDriver> driver_;
    std::optional<fs::path> modelFolder_;
};

}  // namespace

int main(int argc, char** argv) {
    try {
        Arguments args = parse(argc, argv);
        if (args.cloud) {
            json::Value out = runCloudBench(CloudBenchOptions{args.data, args.runtime});
            std::cout << json::dump(out) << std::endl;
            return 0;
        }
        return Bench(args).run();
    } catch (const std::exception& e) {
        std::cerr << "murnvale-index-bench: " << e.what() << "\n";
        return 1;
    }
}
