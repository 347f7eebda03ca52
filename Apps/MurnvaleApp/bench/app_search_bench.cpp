// app_search_bench: searching as a person types, through the real
// application store and the real test agent (word-hash runtime) on the
// large index of search_bench. 200 queries that grow a letter at a time;
// each is timed from the end of its debounce (the store's clock is moved
// past the 220 ms pause) to the answer applied to `rankedResults` on the
// GUI thread. The query embedding is a word hash, so what is measured is
// the request, the agent's search and the application of the answer.
// Target: p95 at most 80 ms.
//
// Then the GUI thread's CPU time for each of 20 idle status polls.
//
// No display and no keyring are needed: the store runs on a Qt core
// application with an in-memory secret store.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include "SearchBenchCorpus.h"
#include "Stores/AgentSession.h"
#include "Stores/AppStore.h"
#include "Stores/SearchStore.h"
#include "murnvale/platformmac/Environment.h"
#include "murnvale/platformmac/FilePolicy.h"
#include "murnvale/platformmac/SecureKey.h"
#include "murnvale/sharedprotocol/AgentRequests.h"
#include "murnvale/sharedprotocol/Json.h"
#include "support/StoreFixture.h"

namespace fs = std::filesystem;
using namespace murnvale;
using namespace murnvale::app;
using SteadyClock = std::chrono::steady_clock;

namespace {

constexpr double kTargetP95Millis = 80;
constexpr int kIdlePolls = 20;

double millisSince(SteadyClock::time_point start) {
    return std::chrono::duration<double, std::milli>(SteadyClock::now() - start).count();
}

double threadCpuMillis() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// What a person types: each phrase a letter at a time, 200 queries in all.
std::vector<std::string> typedQueries() {
    const char* phrases[] = {"quarterly report 0120", "screenshot 0051", "holiday video 0",   "podcast episode 00",
                             "meeting notes 01",      "invoice 0",       "voice memo 0",      "board report 00",
                             "diagram 0",             "contract draft 0", "customer email 0", "archive part 0",
                             "screen recording 00",   "weekly sync notes 0"};
    std::vector<std::string> out;
    for (const char* phrase : phrases) {
        const std::string p = phrase;
        for (std::size_t n = 1; n <= p.size() && out.size() < 200; ++n) out.push_back(p.substr(0, n));
    }
    return out;
}

// Blocks in the event loop (without spinning) until `signal` of the store fires or `timeout` passes.
template <class Store, class Signal>
bool waitForSignal(Store& store, Signal signal, const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    if (done()) return true;
    QEventLoop loop;
    QObject::connect(&store, signal, &loop, [&] {
        if (done()) loop.quit();
    });
    QTimer::singleShot(timeout, &loop, &QEventLoop::quit);
    loop.exec();
    return done();
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    const fs::path root = bench::makeBenchHome("appsearchbench");
    int status = 0;
    {
        testing::StoreParts parts;
        AgentConnectorOptions connector;
        connector.agentExecutable = std::string(MURNVALE_AGENT_BINARY_DIR) + "/MurnvaleAgentTest";
        connector.agentArguments = {"--trusted-client", fs::read_symlink("/proc/self/exe").string()};
        connector.location = AgentSocketLocation::standard();
        connector.startTimeout = std::chrono::seconds(60);
        auto services = parts.services(connector);
        services.dataFolder = XdgFolders::fromEnvironment().dataHome + "/Murnvale";
        const Bytes key = SecureKey::load(FilePolicy::hash(services.dataFolder), true, false, parts.secrets);

        auto built = SteadyClock::now();
        const bench::Corpus corpus = bench::build(services.dataFolder, root / "docs", key);
        std::printf("index built: %d files, %zu local chunks, %zu cloud chunks in %.1f s\n", bench::kFiles,
                    corpus.chunks.size(), corpus.cloud.size(), millisSince(built) / 1000);
        std::fflush(stdout);

        AppStore store(std::move(services));
        testing::runTask(store, store.start(false));
        if (!store.agent().connected()) {
            std::fprintf(stderr, "app_search_bench: not connected: %s\n",
                         store.agent().connectionError().value_or("").c_str());
            return 1;
        }
        // The agent must not rescan the generated files while it is timed.
        auto prepare = [](AppStore& s, fs::path model) -> Task<void> {
            auto pausing = s.agent().send(requests::pause());
            co_await std::move(pausing);
            auto loading = s.agent().send(requests::loadModel(model.string()));
            co_await std::move(loading);
            auto refreshing = s.agent().refresh();
            co_await std::move(refreshing);
        };
        testing::runTask(store, prepare(store, root / "model"));
        if (!store.agent().status().semanticReady) {
            std::fprintf(stderr, "app_search_bench: the test runtime did not load\n");
            return 1;
        }

        auto& clock = *parts.clock;
        const auto queries = typedQueries();
        std::vector<double> millis;
        int failures = 0;
        auto searchFor = [&](const std::string& query) -> std::optional<double> {
            store.searchStore().setQuery(query);
            store.searchStore().search(false, false);  // its debounce wait is on the manual clock now
            const auto start = SteadyClock::now();
            clock.advance(SearchStore::kSearchDebounce);
            bool applied = waitForSignal(
                store.searchStore(), &SearchStore::searchingChanged, [&] { return !store.searchStore().searching(); },
                std::chrono::seconds(30));
            if (!applied || store.searchStore().searchError()) return std::nullopt;
            return millisSince(start);
        };
        for (const auto& q : queries) searchFor(q);  // warm-up: pages and caches
        for (const auto& q : queries) {
            auto m = searchFor(q);
            if (!m) {
                ++failures;
                std::fprintf(stderr, "app_search_bench: \"%s\" failed: %s\n", q.c_str(),
                             store.searchStore().searchError().value_or("no answer").c_str());
                continue;
            }
            millis.push_back(*m);
        }
        std::printf("typed queries, debounce end to answer applied, %zu queries: %s\n", queries.size(),
                    bench::summary(millis).c_str());

        // Idle polls: the store's 1 s wait is the clock's; the GUI thread's CPU
        // time from the wake-up to the applied status.
        std::vector<double> pollMillis;
        for (int i = 0; i < kIdlePolls; ++i) {
            testing::pumpUntil([&] { return clock.pendingSleeps() > 0; });
            bool polled = false;
            auto connection = QObject::connect(&store.agent(), &AgentSession::statusChanged, [&] { polled = true; });
            const double cpu = threadCpuMillis();
            clock.advance(AgentSession::kStatusPollInterval);
            waitForSignal(
                store.agent(), &AgentSession::statusChanged, [&] { return polled; }, std::chrono::seconds(10));
            pollMillis.push_back(threadCpuMillis() - cpu);
            QObject::disconnect(connection);
        }
        std::printf("GUI thread CPU per idle poll, %d polls: %s\n", kIdlePolls, bench::summary(pollMillis).c_str());

        const double p95 = bench::percentile(millis, 0.95);
        std::printf("app_search_bench: p95 %.2f ms (target: at most %.0f ms)\n", p95, kTargetP95Millis);
        status = failures == 0 && p95 <= kTargetP95Millis ? 0 : 1;
    }
    std::error_code ignored;
    fs::remove_all(root, ignored);
    return status;
}
