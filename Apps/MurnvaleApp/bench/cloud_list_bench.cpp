// cloud_list_bench: the library's connected cloud sources list with 200
// sources, offscreen, over the real store (the list is replaced as a reload
// replaces it):
//   (a) a poll that brings the same 200 sources: no widget made (and the
//       time per update, median of 200);
//   (b) a full rebuild, 200 new sources in place of 200 others, laid out:
//       time per rebuild, median of 20; target under 16 ms (one frame).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include <QApplication>
#include <QChildEvent>
#include <QLayout>

#include "Stores/CloudSourceList.h"
#include "Stores/CloudWorkStore.h"
#include "Views/ConnectedCloudSourcesView.h"
#include "BenchSupport.h"
#include "support/StoreFixture.h"

using namespace murnvale;
using namespace murnvale::app;
using namespace murnvale::app::testing;
using namespace murnvale::app::bench;
using Steady = std::chrono::steady_clock;

namespace {


// A mix as a real list has: services, states, Drive sources, a few problems.
std::vector<CloudWorkSource> sources(const std::string& prefix) {
    static const char* providers[] = {"notion", "github", "gmail", "google-drive", "slack", "linear", "zoom"};
    std::vector<CloudWorkSource> out;
    for (int i = 0; i < 200; ++i) {
        const std::string id = prefix + std::to_string(1000 + i);
        std::vector<WorkCollection> collections;
        for (int c = 0; c < 1 + i % 8; ++c) collections.emplace_back(id + "-c" + std::to_string(c), "Folder " + std::to_string(c));
        CloudWorkSource s(id, providers[i % 7], "Source " + std::to_string(i), *Url::parse("https://svc.example"),
                          "conn-" + id, std::move(collections));
        if (i % 11 == 0) {
            s.state = WorkSourceState::failed;
            s.lastError = "连接服务暂时不可用（HTTP 503）";
        }
        if (i % 13 == 0) s.state = WorkSourceState::needsAuthorization;
        if (i % 3 == 0) s.execution = ConnectorExecution::device;
        s.lastSync = Date::fromUnixSeconds(1'765'000'000 + i);
        out.push_back(std::move(s));
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    ScriptedAgent agent;
    StoreParts parts;
    AppStore store(parts.services(agent.options()));
    runTask(store, store.start(false));
    auto& cloud = store.cloudWork();

    ConnectedCloudSourcesView view(store.cloudWork(), store.agent());
    view.resize(900, 800);
    view.show();
    const auto first = sources("a");
    cloud.list().setSources(first);
    QCoreApplication::processEvents();
    bool met = true;

    // (a) The same sources again.
    WidgetCounter counter;
    application.installEventFilter(&counter);
    const int blocks = view.blocksMade();
    std::vector<double> polls;
    for (int i = 0; i < 200; ++i) {
        auto same = first;
        auto started = Steady::now();
        cloud.list().setSources(std::move(same));
        polls.push_back(millisSince(started));
        QCoreApplication::processEvents();
    }
    application.removeEventFilter(&counter);
    std::printf("%-56s %8.3f ms\n", "(a) unchanged poll, 200 sources, median per update", median(polls));
    met &= report("(a) widgets made over those polls", counter.made + (view.blocksMade() - blocks), 1, "widgets");

    // (b) All sources replaced, laid out.
    const auto second = sources("b");
    std::vector<double> rebuilds, built;
    for (int i = 0; i < 20; ++i) {
        auto next = i % 2 == 0 ? second : first;
        auto started = Steady::now();
        cloud.list().setSources(std::move(next));
        built.push_back(millisSince(started));
        view.layout()->activate();
        rebuilds.push_back(millisSince(started));
        QCoreApplication::processEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    std::printf("%-56s %8.3f ms\n", "(b) of which making and drawing the blocks, median", median(built));
    met &= report("(b) full rebuild of 200 sources, median", median(rebuilds), 16, "ms");
    return met ? 0 : 1;
}
