// A coordinator whose roots go through the real scan, with the parsing
// pipeline replaced by a small stand-in that records the files it is handed,
// can hold one at a gate, fail it, and publishes a one-chunk row otherwise.
// Battery and thermal state are test switches.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "CoordinatorFixture.h"
#include "murnvale/platformmac/Paths.h"
#include "murnvale/storage/IndexedFiles.h"

namespace murnvale::indexcore::test {

class ScanTest : public CoordinatorTest {
protected:
    using Scanned = LocalFileWork;

    void TearDown() override {
        if (coordinator) {
            // Ends a scan that waits or is held: removing the roots moves the epoch.
            auto roots = coordinator->state().roots;
            for (const auto& r : roots) sendID("removeRoot", r.id);
            for (auto& [name, gate] : gates) gate.resolve();
            executor.runUntil([&] { return !coordinator->roots().scanRunning(); }, kPatience);
        }
        CoordinatorTest::TearDown();
    }

    IndexCoordinator::Options scanOptions() {
        auto o = options();
        o.scanner = nullptr;
        o.onBattery = [this] { return battery.load(); };
        o.thermalState = [this] { return thermal.load(); };
        return o;
    }

    IndexCoordinator& makeScanning(IndexCoordinator::Options o) {
        coordinator = IndexCoordinator::create(executor, std::move(o));
        seam->processScannedFile = [this](const LocalFileWork& f) { return process(f); };
        return *coordinator;
    }
    IndexCoordinator& makeScanning() { return makeScanning(scanOptions()); }

    Task<void> process(Scanned f) {
        seen.push_back(f);
        std::string name = paths::lastComponent(f.path);
        if (auto it = gates.find(name); it != gates.end()) co_await Deferred<void>(it->second);
        if (onProcess) onProcess(f);
        if (f.embeddingOnly) co_return;
        ParsedChunk chunk;
        chunk.text = name;
        coordinator->database().indexedFiles().publish(f.id, f.root.id, f.path, f.version, f.scanID, {chunk}, std::nullopt,
                                        std::nullopt);
    }

    // Holds the processing of the file with this name until released.
    void hold(const std::string& name) { gates.emplace(name, Deferred<void>()); }
    void release(const std::string& name) {
        gates.at(name).resolve();
        executor.runUntilIdle();
    }

    std::vector<std::string> seenNames() const {
        std::vector<std::string> names;
        for (const auto& f : seen) names.push_back(paths::lastComponent(f.path));
        return names;
    }

    bool runToIdle(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        return executor.runUntil([&] { return !coordinator->roots().scanRunning(); }, timeout);
    }

    static void write(const fs::path& file, const std::string& text = "x") {
        fs::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary) << text;
    }
    // An empty file, fast enough for many thousands.
    static void touchFile(const fs::path& file) {
        int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0) << file;
        ::close(fd);
    }

    std::atomic<bool> battery{false};
    std::atomic<ThermalState> thermal{ThermalState::nominal};
    std::vector<Scanned> seen;
    std::map<std::string, Deferred<void>> gates;
    std::function<void(const Scanned&)> onProcess;
};

}  // namespace murnvale::indexcore::test
