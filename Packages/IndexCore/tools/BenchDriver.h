// What both modes of murnvale-index-bench share: an in-process coordinator
// on its own serial executor, driven from the bench's thread through the
// request handler exactly as the application drives the agent, and the
// small helpers for figures (percentiles, peak memory, temporary folders).
#pragma once

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "murnvale/sharedprotocol/Deferred.h"
#include "murnvale/sharedprotocol/Executor.h"
#include "murnvale/indexcore/IndexCoordinator.h"
#include "murnvale/modelruntime/ModelFolderGenerator.h"
#include "murnvale/sharedprotocol/Json.h"

namespace murnvale::bench {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

inline double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

inline double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    std::size_t at = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(at, values.size() - 1)];
}

// {"count", "p50", "p99", "max"} of latencies in milliseconds.
inline json::Value latencySummary(const std::vector<double>& values) {
    json::Value out = json::Value::object();
    out["count"] = json::Value(static_cast<std::int64_t>(values.size()));
    out["p50"] = json::Value(percentile(values, 0.5));
    out["p95"] = json::Value(percentile(values, 0.95));
    out["p99"] = json::Value(percentile(values, 0.99));
    out["max"] = json::Value(values.empty() ? 0.0 : *std::max_element(values.begin(), values.end()));
    return out;
}

inline fs::path temporaryFolder(const char* prefix) {
    std::string pattern = (fs::temp_directory_path() / (std::string(prefix) + "XXXXXX")).string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");  // not-localized
    return pattern;
}

// A field of /proc/self/status in bytes ("VmRSS", "VmHWM"); 0 when unreadable.
inline std::int64_t processMemory(const std::string& field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(field + ":", 0) == 0) return std::stoll(line.substr(field.size() + 1)) * 1024;
    return 0;
}

// Lets VmHWM start again from the current resident size.
inline bool resetPeakMemory() {
    std::ofstream out("/proc/self/clear_refs");
    out << "5";
    return static_cast<bool>(out.flush());
}

// The value of a Deferred, waited for on the calling thread.
template <class T>
typename murnvale::Deferred<T>::Stored waitFor(murnvale::Deferred<T> deferred) {
    std::promise<void> done;
    deferred.onComplete([&] { done.set_value(); });
    done.get_future().wait();
    return deferred.take();
}

// The runtime a bench asks for: the word-hash test runtime ("hash"), or the
// real one on a model generated into `modelFolder`, small ("generated") or of
// the released shape ("full"); `idleClass` false keeps the real one's encodings
// at the normal scheduling class.
struct BenchRuntime {
    std::shared_ptr<indexcore::EmbeddingRuntime> runtime;
    std::optional<std::string> modelPath;  // what "loadModel" is sent with
};
// `onJob` sees each job of the real runtime's worker.
BenchRuntime makeBenchRuntime(const std::string& kind, const fs::path& modelFolder, bool idleClass = true,
                              indexcore::RuntimeJobObserver onJob = {});

class BenchDriver {
public:
    explicit BenchDriver(indexcore::IndexCoordinator::Options options) {
        onExecutor([&] { coordinator_ = indexcore::IndexCoordinator::create(executor_, std::move(options)); });
    }
    ~BenchDriver() { close(); }

    // Drops the coordinator on its executor; a run still going keeps it until it ends.
    void close() {
        if (coordinator_) onExecutor([&] { coordinator_.reset(); });
    }

    template <class F>
    void onExecutor(F body) {
        std::promise<void> done;
        executor_.post([&] {
            try {
                body();
                done.set_value();
            } catch (...) {
                done.set_exception(std::current_exception());
            }
        });
        done.get_future().get();
    }

    AgentResponse send(AgentRequest request) {
        std::promise<AgentResponse> reply;
        auto future = reply.get_future();
        coordinator_->submit(std::move(request), [&](AgentResponse r) { reply.set_value(std::move(r)); });
        return future.get();
    }

    std::vector<SearchResult> search(const std::string& query) {
        AgentRequest r("search");
        r.query = query;
        return send(r).results.value_or(std::vector<SearchResult>{});
    }

    // Sends "loadModel" when a model is asked for; the load's error, if any.
    std::optional<std::string> loadModel(const BenchRuntime& runtime) {
        if (!runtime.modelPath) return std::nullopt;
        AgentRequest load("loadModel");
        load.path = runtime.modelPath;
        return send(load).error;
    }

    indexcore::IndexCoordinator& coordinator() { return *coordinator_; }

private:
    murnvale::ThreadExecutor executor_;
    std::shared_ptr<indexcore::IndexCoordinator> coordinator_;
};

// --cloud: a generated cloud source through the embedding run (CloudBench.cpp).
struct CloudBenchOptions {
    std::optional<std::string> data;
    std::string runtime;
};
json::Value runCloudBench(const CloudBenchOptions& options);

}  // namespace murnvale::bench
