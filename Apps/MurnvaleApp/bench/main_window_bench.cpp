// main_window_bench: the main window's own costs, offscreen, over the real
// store and a scripted agent on a real socket (so the agent costs nothing):
//   (a) a connected main window built, shown and painted for the first time,
//       median of 15; target at most 150 ms;
//   (b) English -> Arabic -> English with the main and settings windows open,
//       each switch until both have re-read and painted; target at most 100 ms;
//   (c) 30 typed keys, the GUI thread's CPU time each key costs (the
//       debounce is excluded: the store's clock is manual); target p95 at
//       most 2 ms;
//   (d) widgets made during an unchanged status poll, over 20 polls; expected 0.
// `main_window_bench profile keys|switch SECONDS` repeats only the typing of
// (c) (the field emptied between rounds) or the switches of (b), for
// `perf record`.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string_view>
#include <vector>

#include <QApplication>
#include <QChildEvent>
#include <QLineEdit>
#include <QTest>

#include "App/AppEntry.h"
#include "App/MainWindow.h"
#include "Stores/AgentSession.h"
#include "Stores/SearchStore.h"
#include "support/StoreFixture.h"

using namespace murnvale;
using namespace murnvale::app;
using namespace murnvale::app::testing;
using SteadyClock = std::chrono::steady_clock;

namespace {

double millisSince(SteadyClock::time_point start) {
    return std::chrono::duration<double, std::milli>(SteadyClock::now() - start).count();
}

double threadCpuMillis() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

double percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    auto at = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(at, values.size() - 1)];
}

struct WidgetCounter final : QObject {
    int made = 0;
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::ChildAdded && static_cast<QChildEvent*>(event)->child()->isWidgetType()) ++made;
        return false;
    }
};

// The profiling loops: the figures' work, again and again until `seconds` pass.
int profile(AppEntry& entry, std::string_view phase, double seconds) {
    auto& store = entry.store();
    auto& window = entry.mainWindow();
    entry.showMainWindow();
    if (phase == "switch") entry.settingsWindow().show();
    QCoreApplication::processEvents();
    const auto until = SteadyClock::now() + std::chrono::duration<double>(seconds);
    const double cpu = threadCpuMillis();
    int rounds = 0;
    for (; SteadyClock::now() < until; ++rounds) {
        if (phase == "switch") {
            for (auto next : {AppLanguage::arabic, AppLanguage::english}) {
                LocalizationSettings::shared().setLanguage(next);
                QCoreApplication::processEvents();
                window.grab();
                entry.settingsWindow().grab();
            }
        } else {
            for (char key : std::string_view("quarterly report for the boar")) {
                QTest::keyClick(window.searchField(), key);
                QCoreApplication::processEvents();
            }
            store.searchStore().setQuery({});
            QCoreApplication::processEvents();
        }
    }
    std::printf("%d rounds, GUI-thread CPU %.2f ms a round\n", rounds, (threadCpuMillis() - cpu) / std::max(rounds, 1));
    return 0;
}

bool report(const char* what, double value, double target, const char* unit) {
    bool met = value <= target;
    std::printf("%-52s %8.2f %s (target <= %.0f) %s\n", what, value, unit, target, met ? "ok" : "MISSED");
    return met;
}

}  // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    auto& language = LocalizationSettings::shared();
    const auto before = language.language();
    language.setLanguage(AppLanguage::english);

    ScriptedAgent agent;
    IndexStatus status;
    status.roots = {RootRecord("docs", "/home/user/Documents", {})};
    status.semanticReady = true;
    agent.setStatus(status);
    StoreParts parts;
    AppEntry entry(parts.services(agent.options()));
    auto& store = entry.store();
    runTask(store, store.start(false));
    if (argc == 4 && std::string_view(argv[1]) == "profile" &&
        (std::string_view(argv[2]) == "keys" || std::string_view(argv[2]) == "switch"))
        return profile(entry, argv[2], std::atof(argv[3]));
    bool met = true;

    // (a) First paint of a connected window.
    std::vector<double> firstPaints;
    for (int i = 0; i < 15; ++i) {
        auto started = SteadyClock::now();
        MainWindow window(store, MenuHooks{[] {}, [] {}, [] {}, nullptr});
        window.show();
        window.grab();
        firstPaints.push_back(millisSince(started));
        window.close();
        QCoreApplication::processEvents();
    }
    met &= report("(a) first paint of a connected main window, median", percentile(firstPaints, 0.5), 150, "ms");

    // (b) Language switches with the main and settings windows open.
    auto& window = entry.mainWindow();
    entry.showMainWindow();
    entry.settingsWindow().show();
    QCoreApplication::processEvents();
    std::vector<double> switches;
    for (int round = 0; round < 5; ++round)
        for (auto next : {AppLanguage::arabic, AppLanguage::english}) {
            auto started = SteadyClock::now();
            language.setLanguage(next);
            QCoreApplication::processEvents();
            window.grab();
            entry.settingsWindow().grab();
            switches.push_back(millisSince(started));
        }
    if (std::getenv("MV_BENCH_VERBOSE"))
        for (double one : switches) std::printf("    switch %.2f ms\n", one);
    met &= report("(b) language switch, both windows, worst", *std::max_element(switches.begin(), switches.end()), 100,
                  "ms");

    // (c) Typed keys.
    auto* field = window.searchField();
    field->setFocus();
    std::vector<double> keys;
    const std::string typed = "quarterly report for the boar";
    for (int i = 0; i < 30; ++i) {
        char key = typed[static_cast<std::size_t>(i) % typed.size()];
        double cpu = threadCpuMillis();
        QTest::keyClick(field, key);
        QCoreApplication::processEvents();
        keys.push_back(threadCpuMillis() - cpu);
    }
    if (std::getenv("MV_BENCH_VERBOSE"))
        for (double key : keys) std::printf("    key %.2f ms\n", key);
    met &= report("(c) GUI-thread time per typed key, p95", percentile(keys, 0.95), 2, "ms");

    // (d) Unchanged polls.
    parts.clock->advance(SearchStore::kSearchDebounce);
    pumpUntil([&] { return !store.searchStore().searching(); });
    WidgetCounter counter;
    application.installEventFilter(&counter);
    for (int i = 0; i < 20; ++i) {
        auto asked = agent.count("status");
        pumpUntil([&] {
            parts.clock->advance(AgentSession::kStatusPollInterval);
            return agent.count("status") > asked;
        });
        pumpFor(std::chrono::milliseconds(5));
    }
    application.removeEventFilter(&counter);
    met &= report("(d) widgets made per unchanged poll", counter.made / 20.0, 0, "widgets");

    language.setLanguage(before);
    return met ? 0 : 1;
}
