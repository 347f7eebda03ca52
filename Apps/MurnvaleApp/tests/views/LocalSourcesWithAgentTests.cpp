// The local sources end to end with the real test agent and a real
// gnome-keyring, in a private HOME whose desktop and documents folders (XDG
// user dirs) hold a few small files: the application starts the agent,
// ticks the two folders, saves, and the library page lists both roots by
// their catalogue names while the count reaches the files'; then pause,
// resume, rescan and index-first each come back with a status.
#include <fstream>
#include <set>

#include <QAction>
#include <QLabel>

#include <gtest/gtest.h>

#include "App/PageParts.h"
#include "Stores/AgentSession.h"
#include "Stores/EnhancedLocalSourcesStore.h"
#include "Stores/WorkspaceStore.h"
#include "Views/LibraryIndexStatusView.h"
#include "Views/LibrarySourceRow.h"
#include "Views/LibraryView.h"
#include "murnvale/platformmac/testing/SecretTestSupport.h"
#include "support/FixtureHome.h"
#include "support/RealAgent.h"
#include "support/StoreFixture.h"

namespace murnvale::app::testing {
namespace {

using namespace std::chrono_literals;

TEST(LocalSourcesWithAgent, TickSaveWatchAndControlTheIndex) {
    FixtureHome home;
    const AgentFolders folders(home.home(), {.data = ".local/share", .runtime = ".run", .cache = ".cache", .config = ".config"});
    home.userDirs({{"DESKTOP", "Schreibtisch"}, {"DOCUMENTS", "Papiere"}});
    home.file("Schreibtisch/harbour-notes.txt", "Boats rest in the harbour at night.\n");
    home.file("Schreibtisch/tide.csv", "day,high\nmon,06:10\n");
    home.file("Papiere/lighthouse.md", "# Lighthouse\nThe lamp was trimmed at dusk.\n");
    constexpr std::int64_t kFiles = 3;
    murnvale::testing::SecretServiceSession keyring;
    ASSERT_FALSE(keyring.address().empty()) << keyring.error();

    StoreParts parts;
    auto services = parts.services(testAgentConnector());
    services.secrets = &SecretStore::standard();
    services.dataFolder = agentDataFolder();
    services.platform = home.environment();
    AppStore store(std::move(services));
    runTask(store, store.start(false));
    ASSERT_TRUE(store.agent().connected()) << store.agent().connectionError().value_or("");
    LibraryView page(libraryParts(store));
    page.show();

    auto& sources = store.enhancedLocalSources();
    sources.beginManaging(store.agent().status().roots);
    sources.setSelected(true, "desktop");
    sources.setSelected(true, "documents");
    runTask(store, sources.save(store.agent(), store.searchStore()));
    ASSERT_EQ(sources.error(), std::nullopt);
    EXPECT_EQ(sources.message(), "已保存 2 个来源，后续变化会自动更新。");

    auto titles = [&] {
        std::set<std::string> out;
        for (auto* row : page.rows()) out.insert(row->title()->text().remove(QChar(0x2068)).remove(QChar(0x2069)).toStdString());
        return out;
    };
    EXPECT_EQ(titles(), (std::set<std::string>{"桌面", "文档"})) << "by their catalogue names as a Linux desktop calls them, in the agent's order";
    // The poll brings the agent's progress until every file is in.
    ASSERT_TRUE(pumpUntil([&] {
        parts.clock->advance(AgentSession::kStatusPollInterval);
        return store.agent().status().indexed >= kFiles && !store.agent().status().running;
    }, 120s)) << store.agent().status().indexed;
    EXPECT_EQ(store.agent().status().indexed, kFiles);
    EXPECT_EQ(page.indexStatus()->indexedCount()->text().toStdString(), "3 个文件");

    auto& block = *page.indexStatus();
    ASSERT_EQ(block.pauseAction()->text().toStdString(), "暂停本地更新");
    block.pauseAction()->trigger();
    ASSERT_TRUE(pumpUntil([&] { return store.agent().status().paused; }, 30s));
    EXPECT_EQ(block.pauseAction()->text().toStdString(), "继续本地更新");
    block.pauseAction()->trigger();
    ASSERT_TRUE(pumpUntil([&] { return !store.agent().status().paused; }, 30s));
    EXPECT_FALSE(store.workspace().error());

    // "rescan" and "prioritize" answer with a status: the store takes it and shows no error.
    for (QAction* action : {block.rescanAction(), page.rows()[1]->prioritizeAction()}) {
        SCOPED_TRACE(action->text().toStdString());
        int statuses = 0;
        auto counting = QObject::connect(&store.agent(), &AgentSession::statusChanged, [&] { ++statuses; });
        action->trigger();
        EXPECT_TRUE(pumpUntil([&] { return statuses > 0; }, 30s));
        QObject::disconnect(counting);
        EXPECT_FALSE(store.workspace().error());
    }
    ASSERT_TRUE(pumpUntil([&] {
        parts.clock->advance(AgentSession::kStatusPollInterval);
        return !store.agent().status().running;
    }, 120s));
    EXPECT_EQ(store.agent().status().indexed, kFiles) << "a rescan finds the same files";
}

}  // namespace
}  // namespace murnvale::app::testing
