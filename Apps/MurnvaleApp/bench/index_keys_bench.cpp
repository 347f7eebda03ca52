// index_keys_bench: a person types in the main window while the agent runs a
// first index with the model. The real agent's sources (the test agent with
// the production model runtime) load a generated model of the released shape,
// and the main window, offscreen, types queries a key at a time into its
// search field while a fixed copy of some of /usr/share/doc is indexed, and
// again once the index is done:
//   - each key, from the key event to the end of its repaint (wall time, and
//     the GUI thread's CPU time);
//   - each query's answer, from the end of its debounce (the store's clock is
//     manual and moved past the pause) to the answer applied on the GUI thread.
// It prints p50/p95/p99 of each, during the index and after it. Exits 77 when the
// model cannot be generated or the documents are missing.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <QApplication>
#include <QLineEdit>
#include <QTest>

#include "App/AppEntry.h"
#include "BenchSupport.h"
#include "App/MainWindow.h"
#include "SearchBenchCorpus.h"
#include "Stores/AgentSession.h"
#include "Stores/AppStore.h"
#include "Stores/SearchStore.h"
#include "murnvale/modelruntime/ModelFolderGenerator.h"
#include "murnvale/platformmac/Environment.h"
#include "murnvale/sharedprotocol/AgentRequests.h"
#include "support/StoreFixture.h"

namespace fs = std::filesystem;
using namespace murnvale;
using namespace murnvale::app;
using namespace murnvale::app::testing;
using namespace murnvale::app::bench;
using SteadyClock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kDocuments = 8;
constexpr int kIndexQueriesAtMost = 400;
constexpr int kRoundsAfter = 3;

void print(const char* what, const std::vector<double>& millis) {
    std::printf("%-48s n=%-4zu p50 %8.2f  p95 %8.2f  p99 %8.2f ms\n", what, millis.size(), percentile(millis, 0.5),
                percentile(millis, 0.95), percentile(millis, 0.99));
}

// The same files on every run: the first text and Markdown notes under
// /usr/share/doc in path order, of a size one to a few chunks make.
std::size_t copyDocuments(const fs::path& to) {
    std::vector<fs::path> found;
    std::error_code error;
    for (fs::recursive_directory_iterator it("/usr/share/doc", error), end; !error && it != end; it.increment(error)) {
        if (!it->is_regular_file(error) || it->is_symlink(error)) continue;
        const auto extension = it->path().extension();
        if (extension != ".txt" && extension != ".md") continue;
        const auto size = it->file_size(error);
        if (size >= 1024 && size <= 6 * 1024) found.push_back(it->path());
    }
    std::sort(found.begin(), found.end());
    found.resize(std::min(found.size(), kDocuments));
    for (const auto& file : found) {
        const fs::path copy = to / fs::relative(file, "/usr/share/doc");
        fs::create_directories(copy.parent_path());
        fs::copy_file(file, copy, fs::copy_options::overwrite_existing);
    }
    return found.size();
}

struct Figures {
    std::vector<double> keyWall, keyCpu, answers;

    void add(const Figures& other) {
        for (auto [from, to] : {std::pair{&other.keyWall, &keyWall}, std::pair{&other.keyCpu, &keyCpu},
                                std::pair{&other.answers, &answers}})
            to->insert(to->end(), from->begin(), from->end());
    }
};

class Typist {
public:
    Typist(AppEntry& entry, ManualClock& clock) : entry_(entry), clock_(clock) {}

    // Types one query into the emptied field, then lets its debounce end and
    // waits for the answer. False when the answer did not come. Each query is
    // a new text (a number follows it), so the agent encodes every one.
    bool type(const std::string& phrase, Figures& into) {
        const std::string query = phrase + " " + std::to_string(++typed_);
        auto& store = entry_.store();
        auto* field = entry_.mainWindow().searchField();
        store.searchStore().setQuery({});
        QCoreApplication::processEvents();
        for (char key : query) {
            const double cpu = threadCpuMillis();
            const auto started = SteadyClock::now();
            QTest::keyClick(field, key);
            QCoreApplication::processEvents();
            into.keyWall.push_back(millisSince(started));
            into.keyCpu.push_back(threadCpuMillis() - cpu);
        }
        const auto started = SteadyClock::now();
        clock_.advance(SearchStore::kSearchDebounce);
        if (!pumpUntil([&] { return !store.searchStore().searching(); }, std::chrono::minutes(2))) return false;
        if (store.searchStore().searchError()) return false;
        into.answers.push_back(millisSince(started));
        return true;
    }

private:
    AppEntry& entry_;
    ManualClock& clock_;
    int typed_ = 0;
};

bool indexRunning(AppStore& store) {
    runTask(store, store.agent().refresh());
    const auto& status = store.agent().status();
    return status.running || status.pending > 0;
}

// Asks the agent every 100 ms, not on every turn of the event loop.
bool waitForIndex(AppStore& store, bool running, std::chrono::minutes timeout) {
    const auto until = SteadyClock::now() + timeout;
    while (indexRunning(store) != running) {
        if (SteadyClock::now() > until) return false;
        pumpFor(std::chrono::milliseconds(100));
    }
    return true;
}

void describe(const char* when, AppStore& store) {
    const auto& status = store.agent().status();
    std::printf("%s: %zu roots, %lld indexed, %lld pending, %lld failed, %lld skipped%s%s\n", when, status.roots.size(),
                static_cast<long long>(status.indexed), static_cast<long long>(status.pending),
                static_cast<long long>(status.failed), static_cast<long long>(status.skipped),
                status.lastError ? ", last error: " : "", status.lastError.value_or("").c_str());
}

}  // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    const fs::path root = murnvale::bench::makeBenchHome("indexkeys");
    auto skip = [&](const char* why) {
        std::printf("index_keys_bench: skipped: %s\n", why);
        fs::remove_all(root);
        return 77;
    };
    if (copyDocuments(root / "docs") < kDocuments) return skip("fewer plain-text files under /usr/share/doc than the bench copies");
    try {
        auto generated = SteadyClock::now();
        ModelFolderOptions released;  // the released shape, with the student and its head
        released.seed = 1;
        generateModelFolder(root / "model", released);
        std::printf("model of the released shape generated in %.1f s\n", millisSince(generated) / 1000);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "index_keys_bench: %s\n", e.what());
        return skip("the model could not be generated");
    }
    int status = 0;
    {
        StoreParts parts;
        AgentConnectorOptions connector;
        connector.agentExecutable = std::string(MURNVALE_AGENT_BINARY_DIR) + "/MurnvaleAgentTest";
        connector.agentArguments = {"--trusted-client", fs::read_symlink("/proc/self/exe").string(), "--runtime",
                                    "model"};
        connector.startTimeout = std::chrono::seconds(60);
        auto services = parts.services(connector);
        services.dataFolder = XdgFolders::fromEnvironment().dataHome + "/Murnvale";
        AppEntry entry(std::move(services));
        auto& store = entry.store();
        runTask(store, store.start(false));
        if (!store.agent().connected()) {
            std::fprintf(stderr, "index_keys_bench: not connected: %s\n",
                         store.agent().connectionError().value_or("").c_str());
            return 1;
        }
        auto loaded = SteadyClock::now();
        auto load = [](AppStore& s, std::string model) -> Task<void> {
            auto loading = s.agent().send(requests::loadModel(std::move(model)));
            co_await std::move(loading);
            auto refreshing = s.agent().refresh();
            co_await std::move(refreshing);
        };
        runTask(store, load(store, (root / "model").string()));
        if (!store.agent().status().semanticReady) {
            std::fprintf(stderr, "index_keys_bench: the model did not load\n");
            return 1;
        }
        std::printf("model loaded in %.1f s\n", millisSince(loaded) / 1000);
        entry.showMainWindow();
        pumpUntil([&] { return entry.mainWindow().isVisible(); });
        entry.mainWindow().searchField()->setFocus();

        const std::vector<std::string> queries = {"copyright notice", "license terms", "readme for the package",
                                                  "install the library", "public domain", "gnu general license",
                                                  "debian maintainers", "source code"};
        Typist typist(entry, *parts.clock);
        Figures idle, indexing, warm;
        int failures = 0;
        for (const auto& q : queries) typist.type(q, warm);  // pages, glyphs, the model's first runs

        const auto indexStarted = SteadyClock::now();
        auto add = [](AppStore& s, std::string folder) -> Task<void> {
            auto adding = s.agent().send(requests::addRoot(RootRecord("docs", std::move(folder))));
            co_await std::move(adding);
        };
        runTask(store, add(store, (root / "docs").string()));
        if (!waitForIndex(store, true, std::chrono::minutes(1))) describe("the index did not start", store);
        int typed = 0;
        while (typed < kIndexQueriesAtMost && indexRunning(store)) {
            Figures one;
            bool answered = typist.type(queries[static_cast<std::size_t>(typed) % queries.size()], one);
            ++typed;
            if (!answered) ++failures;
            // Only what happened while the index ran on both sides of the query.
            if (!indexRunning(store)) break;
            indexing.add(one);
        }
        const bool finished = waitForIndex(store, false, std::chrono::minutes(30));
        const double indexSeconds = millisSince(indexStarted) / 1000;
        describe("after the index", store);
        for (int round = 0; round < kRoundsAfter; ++round)
            for (const auto& q : queries) failures += typist.type(q, idle) ? 0 : 1;

        std::printf("first index of %zu files with the model: %s in %.1f s, %d queries typed during it\n", kDocuments,
                    finished ? "done" : "NOT DONE", indexSeconds, typed);
        print("key to repaint, wall, during the index", indexing.keyWall);
        print("key to repaint, wall, after it", idle.keyWall);
        print("key, GUI-thread CPU, during the index", indexing.keyCpu);
        print("key, GUI-thread CPU, after it", idle.keyCpu);
        print("search answer after debounce, during the index", indexing.answers);
        print("search answer after debounce, after it", idle.answers);
        if (failures) std::printf("index_keys_bench: %d queries failed\n", failures);
        status = failures == 0 && finished ? 0 : 1;
    }
    std::error_code ignored;
    fs::remove_all(root, ignored);
    return status;
}
