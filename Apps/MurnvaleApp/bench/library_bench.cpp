// library_bench: the library page with 1,000 indexed roots, offscreen, over
// the real store (the status is applied as the poll would apply it):
//   (a) a new status with only the counts changed: the page's time per
//       update, median of 200; target under 1 ms, and no row made again;
//   (b) a new status with one root added: time per update, median of 50;
//       target under 10 ms.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include <QApplication>
#include <QChildEvent>

#include "App/PageParts.h"
#include "BenchSupport.h"
#include "Stores/AgentSession.h"
#include "Views/LibraryView.h"
#include "support/AppStoreProbe.h"
#include "support/StoreFixture.h"

using namespace murnvale;
using namespace murnvale::app;
using namespace murnvale::app::testing;
using namespace murnvale::app::bench;
using Steady = std::chrono::steady_clock;

namespace {


RootRecord root(int i) {
    // A mix of plain folders and enhanced sources, as a real library has.
    if (i % 10 == 0) return RootRecord("id-" + std::to_string(i), "/srv/photos/" + std::to_string(i) + ".photoslibrary",
                                       std::nullopt, std::nullopt, "apple-photos");
    return RootRecord("id-" + std::to_string(i), "/srv/projects/folder-" + std::to_string(i));
}

}  // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    ScriptedAgent agent;
    StoreParts parts;
    AppStore store(parts.services(agent.options()));
    runTask(store, store.start(false));
    AppStoreProbe probe(store);

    IndexStatus status = store.agent().status();
    for (int i = 0; i < 1000; ++i) status.roots.push_back(root(i));
    status.running = true;
    status.current = "report.pdf";
    // Replies carry the agent's status: it knows the same roots, so the work
    // sources block's first reload, answered during the run, changes nothing.
    agent.setStatus(status);
    LibraryView page(libraryParts(store));
    page.resize(1000, 800);
    page.show();
    probe.setStatus(status);
    pumpUntil([&] { return agent.count("workSources") > 0; });
    QCoreApplication::processEvents();
    bool met = true;

    // (a) Only the counts change.
    WidgetCounter counter;
    application.installEventFilter(&counter);
    std::vector<double> counts;
    for (int i = 0; i < 200; ++i) {
        status.indexed += 7;
        status.pending = 1000 - i;
        auto started = Steady::now();
        probe.setStatus(status);
        counts.push_back(millisSince(started));
        QCoreApplication::processEvents();
    }
    application.removeEventFilter(&counter);
    met &= report("(a) counts changed, 1,000 roots, median per update", median(counts), 1, "ms");
    met &= report("(a) widgets made over those updates", counter.made, 1, "widgets");

    // (b) One root added each time.
    std::vector<double> added;
    for (int i = 0; i < 50; ++i) {
        status.roots.push_back(root(1000 + i));
        auto started = Steady::now();
        probe.setStatus(status);
        added.push_back(millisSince(started));
        QCoreApplication::processEvents();
    }
    met &= report("(b) one root added, median per update", median(added), 10, "ms");
    return met ? 0 : 1;
}
