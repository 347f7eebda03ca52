// A coordinator in a throw-away folder, driven by hand: a ManualExecutor,
// the word-hash runtime, fake folder monitors that tests fire, an injected
// clock and access probe, a testing seam the test may fill, and a fake scan
// that tests can hold open.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "CloudWorkIndexing.h"
#include "IndexContext.h"
#include "IndexSearch.h"
#include "LocalFiles.h"
#include "LocalIndexing.h"
#include "Previews.h"
#include "RootQueue.h"
#include "TestingSeam.h"
#include "murnvale/indexcore/IndexCoordinator.h"
#include "murnvale/indexcore/testing/WordHashRuntime.h"
#include "murnvale/platformmac/Paths.h"
#include "murnvale/sharedprotocol/testing/Patience.h"
#include "murnvale/storage/IndexDatabase.h"

namespace murnvale::indexcore {

namespace test {

namespace fs = std::filesystem;
using murnvale::testing::kPatience;
using murnvale::testing::waitUntil;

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
        ASSERT_NE(::mkdtemp(pattern), nullptr) << std::strerror(errno);
        root = pattern;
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
        if (coordinator && coordinator->cloudIndexing().running()) {
            coordinator->cloudIndexing().stop();
            executor.runUntil([&] { return !coordinator->cloudIndexing().running(); }, kPatience);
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
        o.seam = seam;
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
        EXPECT_TRUE(executor.runUntil([&] { return reply.isReady(); }, kPatience));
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
        bool reached = executor.runUntil([&] { return runtime->isWaiting(key); }, kPatience);
        executor.runUntilIdle();
        return reached;
    }

    // Pauses indexing, opens the gate of `key` and runs the coordinator until
    // nothing waits there or is queued: what was queued ahead has met its hold.
    bool openWhilePaused(const std::string& key) {
        send("pause");
        runtime->open(key);
        return executor.runUntil([&] { return runtime->queued() == 0 && !runtime->isWaiting(key); }, kPatience);
    }

    std::vector<std::string> queue() const {
        std::vector<std::string> ids;
        for (const auto& r : coordinator->roots().requestedRoots()) ids.push_back(r.id);
        return ids;
    }

    fs::path root, data, home;
    ManualExecutor executor;
    std::shared_ptr<testing::WordHashRuntime> runtime;
    std::shared_ptr<TestingSeam> seam = std::make_shared<TestingSeam>();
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
