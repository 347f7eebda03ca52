// results_bench: the results list's own costs, offscreen, over a real store:
//   (a) a 100-hit answer applied and the first screen painted, once;
//   (b) then one row scrolled per frame for 200 frames, each frame painted
//       at once: target p95 frame at most 16.7 ms;
//   (c) file-icon lookups after the first screen: expected 0;
//   (d) display orderings while scrolling: expected 0.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include <QApplication>
#include <QListView>
#include <QScrollBar>

#include "Stores/SearchStore.h"
#include "Views/ResultRow.h"
#include "Views/ResultsWorkspace.h"
#include "support/AppStoreProbe.h"
#include "support/StoreFixture.h"

using namespace murnvale;
using namespace murnvale::app;
using namespace murnvale::app::testing;
using SteadyClock = std::chrono::steady_clock;

namespace {

double millisSince(SteadyClock::time_point start) {
    return std::chrono::duration<double, std::milli>(SteadyClock::now() - start).count();
}

double percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    auto at = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(at, values.size() - 1)];
}

bool report(const char* what, double value, double target, const char* unit) {
    bool met = value <= target;
    std::printf("%-52s %8.2f %s (target <= %.1f) %s\n", what, value, unit, target, met ? "ok" : "MISSED");
    return met;
}

// 100 hits over ten file types, with excerpts long enough to wrap.
std::vector<SearchResult> answer() {
    const char* types[] = {"pdf", "docx", "txt", "md", "jpg", "png", "mp4", "mov", "mp3", "xlsx"};
    std::vector<SearchResult> hits;
    for (int i = 0; i < 100; ++i) {
        auto hit = fileResult("h" + std::to_string(i), "Quarterly report " + std::to_string(i) + "." + types[i % 10]);
        hit.path = "/home/user/Projects/Folder " + std::to_string(i % 7) + "/" + hit.name;
        hit.excerpt = "The harbour lights were moved in spring; every keeper wrote the new positions into the "
                      "log, page by page, with the tide tables beside them.";
        hit.reason = i % 3 ? "文件名匹配" : "语义相似";
        hit.modality = i % 10 == 6 ? Modality::video : Modality::document;
        hits.push_back(hit);
    }
    return hits;
}

}  // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    LocalizationSettings::shared().setLanguage(AppLanguage::english);

    ScriptedAgent agent;
    StoreParts parts;
    AppStore store(parts.services(agent.options()));
    ResultsWorkspace workspace(store.searchStore(), store.resultActions(), {});
    workspace.resize(1000, 720);
    workspace.show();
    pumpFor(std::chrono::milliseconds(20));

    auto& list = *workspace.list();
    auto start = SteadyClock::now();
    AppStoreProbe(store).setRankedResults(answer());
    store.searchStore().setSelection("h0");
    workspace.repaint();
    const double applied = millisSince(start);
    const int lookups = ResultRow::iconLookups();
    const int orders = workspace.orderRuns();

    std::vector<double> frames;
    auto* bar = list.verticalScrollBar();
    int step = ResultRow::rowHeight();
    for (int frame = 0; frame < 200; ++frame) {
        // Down to the end, then back up.
        if (bar->value() + step > bar->maximum() || bar->value() + step < 0) step = -step;
        auto at = SteadyClock::now();
        bar->setValue(bar->value() + step);
        list.viewport()->repaint();
        frames.push_back(millisSince(at));
        QCoreApplication::processEvents();
    }

    bool met = true;
    std::printf("%-52s %8.2f ms\n", "100-hit answer applied and painted", applied);
    met &= report("frame, one row scrolled and painted (p95)", percentile(frames, 0.95), 16.7, "ms");
    met &= report("icon lookups after the first screen", ResultRow::iconLookups() - lookups, 0, "");
    met &= report("orderings while scrolling", workspace.orderRuns() - orders, 0, "");
    return met ? 0 : 1;
}
