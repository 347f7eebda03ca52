// work_sources_bench: the collection picker's two costs, offscreen over the real store:
//   (a) OutlookCollectionOrder::sorted of 5,000 folders (standard names in
//       three languages and cases, user folders with numbers, nested ones),
//       median of 20; target under 20 ms, and the same order as sorting by
//       the one-comparison rule, which works out each key at every comparison;
//   (b) the picker's filter over 10,000 collections, one keystroke at a time
//       (typing, then deleting), each until the list has been drawn again,
//       median; target under 16 ms, and no widget made while typing.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include <QApplication>
#include <QChildEvent>
#include <QListView>

#include "BenchSupport.h"
#include "Stores/CloudWorkStore.h"
#include "Stores/OutlookCollectionOrder.h"
#include "Views/CollectionPicker.h"
#include "support/CloudWorkStoreProbe.h"
#include "support/StoreFixture.h"

using namespace murnvale;
using namespace murnvale::app;
using namespace murnvale::app::testing;
using namespace murnvale::app::bench;
using Steady = std::chrono::steady_clock;

namespace {


std::vector<WorkCollection> mailbox(int n) {
    const char* standard[] = {"Inbox",       "收件箱",   "Drafts", "已发送邮件", "Sent Items", "寄件匣",
                              "Archive",     "Deleted Items", "垃圾郵件", "Junk Email", "RSS Feeds", "Sync Issues",
                              "Conflicts",   "Local Failures", "  inbox\n", "對話記錄"};
    std::vector<WorkCollection> out;
    out.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
        const std::string id = "AAMk" + std::to_string((i * 7919) % n);
        if (i % 10 == 0) out.emplace_back(id, standard[(i / 10) % 16]);
        else if (i % 3 == 0) out.emplace_back(id, "Project " + std::to_string(i % 400), "AAMk" + std::to_string(i / 3));
        else if (i % 3 == 1) out.emplace_back(id, "客户 " + std::to_string(i % 250) + " 往来邮件");
        else out.emplace_back(id, (i % 2 ? "client " : "Client ") + std::to_string(i % 300));
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    bool met = true;

    // (a) The mail-program order.
    const auto folders = mailbox(5000);
    auto oneByOne = folders;
    std::stable_sort(oneByOne.begin(), oneByOne.end(), OutlookCollectionOrder::before);
    std::vector<double> sorts;
    bool same = true;
    for (int i = 0; i < 20; ++i) {
        auto started = Steady::now();
        auto sorted = OutlookCollectionOrder::sorted(folders);
        sorts.push_back(millisSince(started));
        same &= sorted == oneByOne;
    }
    met &= report("(a) sorted, 5,000 folders, median", median(sorts), 20, "ms");
    met &= report("(a) runs whose order differs from the one-comparison rule", same ? 0 : 1, 1, "runs");

    // (b) The filter, keystroke by keystroke.
    ScriptedAgent agent;
    StoreParts parts;
    AppStore store(parts.services(agent.options()));
    runTask(store, store.start(false));
    auto& cloud = store.cloudWork();
    CloudWorkStoreProbe probe(cloud);
    probe.setPendingCredential(CloudCredential{"conn", "slack", "Acme", "a", "r", Date::now().addingSeconds(3600)});
    std::vector<WorkCollection> collections;
    for (int i = 0; i < 10000; ++i)
        collections.emplace_back("c" + std::to_string(i),
                                 (i % 2 ? "Project Plans " : "Budget review ") + std::to_string(i),
                                 i % 5 == 0 ? std::optional<std::string>("c" + std::to_string(i / 5)) : std::nullopt);
    probe.setCollections(std::move(collections));
    CollectionPicker picker(store.cloudWork(), store.executor());
    picker.show();
    QCoreApplication::processEvents();
    WidgetCounter counter;
    application.installEventFilter(&counter);
    std::vector<double> keystrokes;
    const QString typed = QStringLiteral("project plans 12");
    auto keystroke = [&](const QString& query) {
        auto started = Steady::now();
        picker.setCollectionQuery(query);
        picker.list()->repaint();
        QCoreApplication::processEvents();
        keystrokes.push_back(millisSince(started));
    };
    for (int round = 0; round < 3; ++round) {
        for (int n = 1; n <= typed.size(); ++n) keystroke(typed.left(n));
        for (int n = typed.size() - 1; n >= 0; --n) keystroke(typed.left(n));
    }
    application.removeEventFilter(&counter);
    met &= report("(b) filter, 10,000 collections, median per keystroke", median(keystrokes), 16, "ms");
    met &= report("(b) slowest keystroke (for the record)", *std::max_element(keystrokes.begin(), keystrokes.end()),
                  1e9, "ms");
    met &= report("(b) widgets made while typing", counter.made, 1, "widgets");
    return met ? 0 : 1;
}
