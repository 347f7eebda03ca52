// A coordinator whose scan hands chosen files of one root to the real
// parsing, publishing and embedding stages, on a real SQLCipher index and the
// word-hash runtime, with the battery and thermal readings under the test's
// control. Each scan takes the next queued pass; what every file's stage
// ended with is kept by file name.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <fstream>
#include <thread>

#include "CoordinatorFixture.h"
#include "murnvale/platformmac/FilePolicy.h"
#include "murnvale/sharedprotocol/Cancellation.h"
#include "murnvale/sharedprotocol/MurnvaleError.h"
#include "murnvale/storage/testing/IndexProbe.h"
#include "murnvale/storage/IndexedFiles.h"

namespace murnvale::indexcore::test {

// The stages keep their arguments in the coroutine's frame for as long as they run.
inline Task<void> processOwning(LocalIndexing& stage, LocalFileWork work) { co_await stage.processFile(work); }
inline Task<void> checkpointOwning(LocalIndexing& stage, LocalFileWork work, std::string key, ParsedChunk chunk,
                                   ChunkEncoder encode) {
    co_await stage.checkpoint(work, key, chunk, std::move(encode));
}

class LocalPipelineTest : public CoordinatorTest {
protected:
    using Work = LocalFileWork;

    static constexpr const char* kCancelled = "cancelled";
    static constexpr const char* kDone = "done";

    struct Pass {
        std::vector<std::string> files;  // names inside the root
        bool embeddingOnly = false;
    };

    void SetUp() override {
        CoordinatorTest::SetUp();
        docs = folder("docs");
    }

    void TearDown() override {
        runtime->open("encodeText");
        runtime->open("encodeImage");
        if (coordinator && coordinator->roots().scanRunning()) executor.runUntil([&] { return !coordinator->roots().scanRunning(); }, kPatience);
        CoordinatorTest::TearDown();
    }

    // The coordinator, with the model loaded unless asked otherwise, and the root "docs" added.
    IndexCoordinator& start(bool model = true) {
        auto o = options();
        o.scanner = [this](IndexCoordinator& c, RootRecord root, std::int64_t epoch, std::stop_token stop) {
            return scanBody(c, std::move(root), epoch, std::move(stop));
        };
        o.onBattery = [this] { return battery.load(); };
        o.thermalState = [this] { return thermal.load(); };
        coordinator = IndexCoordinator::create(executor, std::move(o));
        if (model) {
            AgentRequest load("loadModel");
            load.path = "/models/embeddinggemma";
            EXPECT_FALSE(send(std::move(load)).error);
        }
        EXPECT_FALSE(addRoot("docs", docs).error);
        executor.runUntil([&] { return !coordinator->roots().scanRunning(); }, kPatience);
        return *coordinator;
    }

    // Starts a scan that runs `pass`; returns at once.
    void startPass(Pass pass) {
        passes.push_back(std::move(pass));
        EXPECT_FALSE(CoordinatorTest::send("rescan").error);
    }
    // Runs `pass` to its end.
    void runPass(Pass pass) {
        startPass(std::move(pass));
        finishScan();
    }
    void finishScan() { ASSERT_TRUE(executor.runUntil([&] { return !coordinator->roots().scanRunning(); }, kPatience)); }

    std::string write(const std::string& name, std::string_view bytes) {
        std::string path = docs + "/" + name;
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        return path;
    }
    std::string path(const std::string& name) const { return docs + "/" + name; }
    std::string id(const std::string& name) const { return FilePolicy::identity(path(name)); }

    // Semantic chunks stored for the file's current generation, in the order they were stored.
    std::vector<std::pair<std::string, Locator>> semanticChunks(const std::string& name) {
        return storage::testing::IndexProbe(coordinator->database()).semanticChunks(id(name));
    }
    std::vector<std::string> semanticKeys(const std::string& name) {
        std::vector<std::string> keys;
        for (const auto& [key, locator] : semanticChunks(name)) keys.push_back(key);
        return keys;
    }
    // The published chunks (those without a space) of the file.
    std::int64_t publishedChunks(const std::string& name) {
        return storage::testing::IndexProbe(coordinator->database()).publishedChunkCount(id(name));
    }
    bool published(const std::string& name) { return coordinator->database().indexedFiles().storedVersion(id(name)).has_value(); }
    bool complete(const std::string& name) {
        return coordinator->database().indexedFiles().semanticComplete(id(name), std::string(testing::WordHashRuntime::kDefaultSpaceID));
    }

    // Lets exactly `n` calls of a closed runtime gate through (the runtime
    // counts them, so a call queued ahead cannot slip through with them) and
    // runs the coordinator until they have passed.
    void letThrough(const std::string& key, int n) {
        ASSERT_TRUE(waitAtGate(key)) << key;
        runtime->letThrough(key, n);
        ASSERT_TRUE(executor.runUntil([&] { return runtime->passesLeft(key) == 0; }, kPatience)) << key;
    }

    // Lines of 399 characters: the chunker makes one chunk of each.
    static std::string lines(int count, const std::string& word = "alpha") {
        std::string out;
        for (int i = 0; i < count; ++i) {
            std::string line = word + std::to_string(i);
            while (line.size() < 399) line += " " + word;
            line.resize(399, 'x');
            out += line + "\n";
        }
        return out;
    }

    std::string docs;
    std::deque<Pass> passes;
    std::map<std::string, std::string> outcomes;  // file name -> kDone, kCancelled or the error's message
    int filesStarted = 0;
    std::atomic<bool> battery{false};
    std::atomic<ThermalState> thermal{ThermalState::nominal};

private:
    Task<void> scanBody(IndexCoordinator& c, RootRecord root, std::int64_t epoch, std::stop_token stop) {
        if (passes.empty()) co_return;
        Pass pass = std::move(passes.front());
        passes.pop_front();
        auto asking = c.runtime().spaceID();
        std::optional<std::string> space = co_await asking;
        for (const auto& name : pass.files) {
            Work work;
            work.path = path(name);
            work.root = root;
            work.id = FilePolicy::identity(work.path);
            work.version = c.localFiles().indexVersion(work.path);
            work.epoch = epoch;
            work.scanID = "scan";
            work.space = space;
            work.embeddingOnly = pass.embeddingOnly;
            work.stop = stop;
            std::string outcome = kDone;
            ++filesStarted;
            try {
                auto task = processOwning(c.localIndexing(), work);
                co_await std::move(task);
            } catch (const OperationCancelled&) {
                outcome = kCancelled;
            } catch (const MurnvaleError& e) {
                outcome = e.message();
            } catch (const std::exception& e) {
                outcome = e.what();
            }
            outcomes[name] = outcome;
            if (outcome == kCancelled) co_return;
        }
    }
};

}  // namespace murnvale::indexcore::test
