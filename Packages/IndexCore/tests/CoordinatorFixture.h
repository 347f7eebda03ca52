// A coordinator in a throw-away folder, driven by hand: a ManualExecutor,
// the word-hash runtime, fake folder monitors that tests fire, an injected
// clock and access probe, and a fake scan that tests can hold open.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "murnvale/indexcore/IndexCoordinator.h"
#include "murnvale/indexcore/testing/WordHashRuntime.h"
#include "murnvale/platformmac/Paths.h"
#include "murnvale/storage/IndexDatabase.h"

namespace murnvale::indexcore {

// Reaches the coordinator's preview registries, which only the preview actions fill.
struct IndexCoordinatorTestAccess {
    static void addPendingPreview(IndexCoordinator& c, const std::string& id, const std::string& rootID) {
        c.pendingLocalPreviews_[id].rootID = rootID;
    }
    static bool previewCancelled(IndexCoordinator& c, const std::string& id) {
        return c.pendingLocalPreviews_.at(id).task.stop_requested();
    }

    // -- search --
    static auto search(IndexCoordinator& c, std::string query, std::optional<Modality> modality = std::nullopt,
                       std::optional<double> threshold = std::nullopt,
                       std::optional<std::string> sourceFilter = std::nullopt,
                       std::optional<std::vector<std::string>> sourceFilters = std::nullopt) {
        return c.search(std::move(query), modality, threshold, std::move(sourceFilter), std::move(sourceFilters));
    }
    static auto queryEmbedding(IndexCoordinator& c, std::string query, std::int64_t epoch) {
        return c.queryEmbedding(std::move(query), epoch);
    }
    static auto& queryEmbeddingCache(IndexCoordinator& c) { return c.queryEmbeddingCache(); }
    static void setPlaceholders(IndexCoordinator& c, std::function<bool(const std::string&)> f) {
        c.searchPlaceholder_ = std::move(f);
    }
    static void setReadable(IndexCoordinator& c, std::function<bool(const std::string&)> f) {
        c.searchReadable_ = std::move(f);
    }
    static void setSearchRevision(IndexCoordinator& c, std::uint64_t revision) { c.searchRevision_ = revision; }

    // -- cloud work actions --
    static void addWorkPreview(IndexCoordinator& c, const std::string& path, const std::string& sourceID) {
        c.workPreviews_[path] = sourceID;
    }

    // -- cloud embedding run --
    static void noteWorkMediaFailure(IndexCoordinator& c, const std::string& itemID, const std::string& version,
                                     const std::string& space) {
        c.noteWorkMediaFailure(itemID, version, space);
    }

    // -- previews and video cache --
    static std::vector<std::string> localPreviewPaths(IndexCoordinator& c) {
        std::vector<std::string> paths;
        for (const auto& [path, preview] : c.localPreviews_) paths.push_back(path);
        return paths;
    }
    static std::size_t pendingPreviewCount(IndexCoordinator& c) { return c.pendingLocalPreviews_.size(); }
    static void setLocalPreviewHook(IndexCoordinator& c, std::function<void(bool copied)> hook) {
        c.localPreviewHook_ = std::move(hook);
    }

    // -- root scan --
    // What the scan hands to the parsing pipeline for one file.
    struct ScannedFile {
        std::string path, rootID, id, version, scanID;
        std::optional<std::string> space;
        bool embeddingOnly = false;
        std::int64_t epoch = 0;
    };
    // Replaces processFile for the scan's files.
    static void processScannedFilesWith(IndexCoordinator& c, std::function<Task<void>(ScannedFile)> process) {
        c.scanProcessOverride_ = [process](const IndexCoordinator::LocalFileWork& w) -> Task<void> {
            return process(ScannedFile{w.path, w.root.id, w.id, w.version, w.scanID, w.space, w.embeddingOnly, w.epoch});
        };
    }
    // The walk reports an enumeration error at the entries this accepts (and is told of every entry).
    static void faultWalkAt(IndexCoordinator& c, std::function<bool(const std::string&)> fault) {
        c.scanWalkFault_ = std::move(fault);
    }
    static std::map<std::string, std::string> failedFiles(IndexCoordinator& c, const std::string& rootID) {
        auto it = c.failedFiles_.find(rootID);
        return it == c.failedFiles_.end() ? std::map<std::string, std::string>{} : it->second;
    }

    // -- local publishing and embedding --
    using PipelineFile = IndexCoordinator::LocalFileWork;
    using PipelineEncoder = IndexCoordinator::ChunkEncoder;
    // Each keeps its arguments alive for as long as the stage runs.
    static Task<void> processFile(IndexCoordinator& c, PipelineFile work) { co_await c.processFile(work); }
    static Task<void> checkpoint(IndexCoordinator& c, PipelineFile work, std::string key, ParsedChunk chunk,
                                 PipelineEncoder encode) {
        co_await c.checkpoint(work, key, chunk, std::move(encode));
    }
    static std::function<void(int page)>& pageRenderProbe() { return IndexCoordinator::pageRenderProbe(); }

    // -- local audio and video --
    using LocalFileWork = IndexCoordinator::LocalFileWork;
    using ChunkEncoder = IndexCoordinator::ChunkEncoder;
    using MediaEmbedding = IndexCoordinator::MediaEmbedding;
    static MediaEmbedding& mediaEmbedding(IndexCoordinator& c) { return c.mediaEmbedding(); }
    // The audio or video stage of one file as the scan runs it, begun now.
    static Task<void> embedMedia(IndexCoordinator& c, bool video, std::string path, std::string prepared, std::string id,
                                 std::string space, std::stop_token stop) {
        LocalFileWork work;
        work.path = path;
        work.id = id;
        work.version = c.indexVersion(path);
        work.epoch = c.epoch();
        work.space = space;
        work.stop = stop;
        if (auto root = c.selectedRoot(path)) work.root = *root;
        Task<void> stage = video ? c.embedVideoShots(work, prepared) : c.embedAudio(work, prepared);
        co_await std::move(stage);
    }

    // -- cloud pipeline --
    static std::shared_ptr<IndexCoordinator::WorkEmbeddingRun> workEmbeddingTask(IndexCoordinator& c) {
        return c.workEmbeddingTask_;
    }
    static std::optional<std::string> workEmbeddingID(IndexCoordinator& c) { return c.workEmbeddingID_; }
    static void forgetWorkEmbeddingRun(IndexCoordinator& c) {
        c.workEmbeddingTask_.reset();
        c.workEmbeddingID_.reset();
    }
    static void cancelWorkEmbeddingRun(IndexCoordinator& c) { c.workEmbeddingTask_->stop.request_stop(); }
    static Date workRetryAt(IndexCoordinator& c) { return c.workRetryAt_; }
    static std::map<std::string, std::string>& workPreviews(IndexCoordinator& c) { return c.workPreviews_; }
    // The hooks type is complete only where the pipeline's private header is included.
    template <class Hooks = IndexCoordinator::WorkMediaHooks>
    static Hooks& workMediaHooks(IndexCoordinator& c) {
        if (!c.workMediaHooks_) c.workMediaHooks_ = std::make_shared<Hooks>();
        return *c.workMediaHooks_;
    }
    static Task<void> indexWorkMedia(IndexCoordinator& c, std::string itemID, std::string space,
                                     std::string& version) {
        return c.indexWorkMedia(std::move(itemID), std::move(space), {}, version);
    }

};

namespace test {

namespace fs = std::filesystem;

inline Bytes key(std::uint8_t fill, std::size_t length = 32) {
    Bytes b;
    b.assign(length, fill);
    return b;
}

inline std::string errorOf(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& x) {
        return x.what();
    }
}

// Monitors that fire only when a test says so.
struct FakeMonitors {
    struct Monitor;
    std::map<std::string, std::function<void()>> byPath;
    int created = 0;

    MonitorFactory factory() {
        return [this](const std::string& path, std::function<void()> changed) -> std::unique_ptr<FolderMonitor> {
            ++created;
            byPath[path] = std::move(changed);
            struct M final : FolderMonitor {
                FakeMonitors* owner;
                std::string path;
                M(FakeMonitors* o, std::string p) : owner(o), path(std::move(p)) {}
                ~M() override { owner->byPath.erase(path); }
            };
            return std::make_unique<M>(this, path);
        };
    }
    void fire(const std::string& path) { byPath.at(path)(); }
};

class CoordinatorTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/murnvale-coordinator-XXXXXX";
        root = ::mkdtemp(pattern);
        data = root / "data";
        home = root / "home";
        fs::create_directories(home);
        runtime = std::make_shared<testing::WordHashRuntime>();
    }

    void TearDown() override {
        holdScans = false;
        for (auto key : {"load", "unload", "spaceID"}) runtime->open(key);  // not-localized
        executor.runUntilIdle();
        // A cloud run keeps the coordinator alive and may wait on a worker
        // thread: end it while the executor still exists to take its resumption.
        if (coordinator && IndexCoordinatorTestAccess::workEmbeddingTask(*coordinator)) {
            IndexCoordinatorTestAccess::cancelWorkEmbeddingRun(*coordinator);
            executor.runUntil([&] { return !IndexCoordinatorTestAccess::workEmbeddingTask(*coordinator); },
                              std::chrono::seconds(30));
        }
        while (!scanGates.empty()) {
            auto gate = scanGates.back().second;
            scanGates.pop_back();
            gate.resolve();
            executor.runUntilIdle();
        }
        coordinator.reset();
        executor.runUntilIdle();
        std::error_code ec;
        fs::remove_all(root, ec);
    }

    IndexCoordinator::Options options() {
        IndexCoordinator::Options o;
        o.directory = data;
        o.key = key(7);
        o.localSourceHome = home;
        o.runtime = runtime;
        o.clock = [this] { return now; };
        o.monitorFactory = monitors.factory();
        o.readableDirectory = [this](const std::string& folder) { return !unreadable.count(folder); };
        o.scanner = [this](IndexCoordinator&, RootRecord root, std::int64_t epoch, std::stop_token) -> Task<void> {
            return fakeScan(std::move(root), epoch);
        };
        return o;
    }

    Task<void> fakeScan(RootRecord root, std::int64_t epoch) {
        scanned.push_back(root.id);
        if (!holdScans) co_return;
        Deferred<void> gate;
        scanGates.emplace_back(root.id, gate);
        co_await gate;
    }

    // Lets the held scan of a root end.
    void finishScan(const std::string& id) {
        auto it = std::find_if(scanGates.rbegin(), scanGates.rend(), [&](const auto& g) { return g.first == id; });
        ASSERT_NE(it, scanGates.rend()) << id;
        auto gate = it->second;
        scanGates.erase(std::next(it).base());
        gate.resolve();
        executor.runUntilIdle();
    }

    IndexCoordinator& make() {
        coordinator = IndexCoordinator::create(executor, options());
        return *coordinator;
    }

    Deferred<AgentResponse> begin(AgentRequest request) {
        auto reply = start(executor, coordinator->handle(std::move(request)));
        executor.runUntilIdle();
        return reply;
    }

    AgentResponse finish(const Deferred<AgentResponse>& reply) {
        EXPECT_TRUE(executor.runUntil([&] { return reply.isReady(); }));
        return reply.take();
    }

    AgentResponse send(AgentRequest request) { return finish(begin(std::move(request))); }
    AgentResponse send(const std::string& action) { return send(AgentRequest(action)); }

    AgentResponse sendID(const std::string& action, const std::string& id) {
        AgentRequest r(action);
        r.id = id;
        return send(std::move(r));
    }

    std::string folder(const std::string& relative) {
        auto p = (root / "roots" / relative).string();
        fs::create_directories(p);
        return p;
    }

    AgentResponse addRoot(const std::string& id, const std::string& path, std::optional<Bytes> bookmark = {}) {
        AgentRequest r("addRoot");
        r.root = RootRecord(id, path, std::move(bookmark));
        return send(std::move(r));
    }

    // Runs the coordinator until a runtime call of `key` waits at its gate.
    bool waitAtGate(const std::string& key) {
        bool reached = executor.runUntil([&] { return runtime->isWaiting(key); });
        executor.runUntilIdle();
        return reached;
    }

    std::vector<std::string> queue() const {
        std::vector<std::string> ids;
        for (const auto& r : coordinator->requestedRoots()) ids.push_back(r.id);
        return ids;
    }

    fs::path root, data, home;
    ManualExecutor executor;
    std::shared_ptr<testing::WordHashRuntime> runtime;
    FakeMonitors monitors;
    Date now = Date::fromUnixSeconds(1'800'000'000);
    std::set<std::string> unreadable;
    bool holdScans = false;
    std::vector<std::string> scanned;
    std::vector<std::pair<std::string, Deferred<void>>> scanGates;  // held scans, oldest first
    std::shared_ptr<IndexCoordinator> coordinator;
};

}  // namespace test
}  // namespace murnvale::indexcore
