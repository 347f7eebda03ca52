// Pictures of the library's connected cloud sources for a person to look
// at, on a real X server (Xvfb) with the real fonts: ready sources, failed
// and unauthorised ones, a removal under way, Google Drive sources (file
// names only, file contents), a fold-out open with its collections, last
// sync and problem, and the cache sheet; the list and the sheet also in
// English. Each picture is saved as cloud-<view>-<state>.png in
// $MV_SCREENSHOT_DIR and checked for missing glyphs and for being nearly
// one colour.
#include <QApplication>
#include <QGuiApplication>
#include <QScrollArea>

#include <gtest/gtest.h>

#include "App/AppEntry.h"
#include "App/MainWindow.h"
#include "Stores/AgentSession.h"
#include "Stores/CloudWorkStore.h"
#include "Stores/WorkspaceStore.h"
#include "Views/CloudCacheDetails.h"
#include "Views/ConnectedCloudSourcesView.h"
#include "Views/ContentView.h"
#include "Views/LibraryView.h"
#include "Views/OrlivoSurface.h"
#include "Views/OrlivoTheme.h"
#include "views/ScreenshotSupport.h"
#include "support/CloudWorkParts.h"

namespace murnvale::app::testing {
namespace {

using namespace std::chrono_literals;

// Builds a source in the wanted state without an agent behind it. Only the id has to be unique
// within a list, since the connection id is derived from it: "a-notion" gives "conn-a-notion".
CloudWorkSource cloudSource(const std::string& id, const std::string& provider, const std::string& name,
                            WorkSourceState state, std::vector<WorkCollection> collections) {
    CloudWorkSource s(id, provider, name, *Url::parse("https://svc.example"), "conn-" + id, std::move(collections));
    s.state = state;
    // Synced a moment ago, so no due check starts a sync while the pictures are taken.
    s.lastSync = Date::now().addingSeconds(-120);
    return s;
}

TEST(CloudSourcesScreenshot, ListStatesAndTheCacheSheet) {
    if (QGuiApplication::platformName() != "xcb") GTEST_SKIP() << "runs under xvfb-run (its own ctest entry)";
    ScreenshotRun run;
    const auto& folder = run.folder;
    const auto before = run.language;

    ScriptedAgent agent;
    // The script calls back into the agent for the standard reply, so it holds it by reference.
    // Only the cache request is changed, with fixed figures that keep the sheet's picture the same
    // from run to run.
    agent.setScript([&agent](const AgentRequest& request) -> ScriptedReply {
        AgentResponse reply = agent.standardReply(request);
        if (request.action == "workCacheUsage")
            reply.workCache = WorkCacheUsage(48'600'000, VideoCacheUsage(131'000'000, 9'400'000, 3));
        return reply;
    });
    StoreParts parts;
    AppEntry entry(parts.services(agent.options()));
    auto& store = entry.store();
    auto& window = entry.mainWindow();
    setLanguage(AppLanguage::simplifiedChinese);
    entry.showMainWindow();
    // The page is opened and the sources are set only after the connection stands, so no picture
    // shows the window still connecting.
    ASSERT_TRUE(pumpUntil([&] { return store.agent().connected(); }, 30s));
    store.workspace().setPage(WorkspacePage::library);
    auto* library = window.content()->libraryPage();
    auto& cloud = store.cloudWork();
    // The steps have to stay in this order: the pump lets the view take in the new list, and only
    // then can the card be scrolled into sight and the whole window drawn.
    auto shootList = [&](const std::string& name) {
        pumpFor(100ms);
        // Only the page's own scroll area is moved; scroll areas nested deeper inside the page are
        // left as they are.
        for (auto* scroll : library->findChildren<QScrollArea*>(Qt::FindDirectChildrenOnly))
            scroll->ensureWidgetVisible(library->cloudCard(), 0, 0);
        shoot(window, MainWindow::kDefaultSize, folder, name);
    };

    auto notion = cloudSource("a-notion", "notion", "产品知识库", WorkSourceState::ready,
                              {WorkCollection("p1", "路线图"), WorkCollection("p2", "会议纪要")});
    auto github = cloudSource("b-github", "github", "orlivo/desktop", WorkSourceState::ready,
                              {WorkCollection("r1", "orlivo/desktop")});
    auto gmail = cloudSource("c-gmail", "gmail", "work@example.com", WorkSourceState::ready,
                             {WorkCollection("l1", "收件箱"), WorkCollection("l2", "项目往来")});
    // Set by hand because cloudSource() has no parameter for where the connector runs.
    gmail.execution = ConnectorExecution::device;
    cloud.list().setSources({notion, github, gmail});
    shootList("cloud-list-ready");

    // A copy, so the ready source keeps its values. The id stays "a-notion", which makes this the
    // same source in a new state rather than another one.
    auto failedNotion = notion;
    failedNotion.state = WorkSourceState::failed;
    failedNotion.lastError = "连接服务暂时不可用（HTTP 503）";
    auto lapsedGmail = gmail;
    lapsedGmail.state = WorkSourceState::needsAuthorization;
    lapsedGmail.lastError = "来源授权已失效，请重新授权";
    // The ready source stays between the two troubled ones, so one picture shows the three states
    // side by side.
    cloud.list().setSources({failedNotion, github, lapsedGmail});
    shootList("cloud-list-failed");

    // A removal is marked by id, apart from the source's own state, and the source stays in the
    // list while it lasts.
    cloud.list().setRemoving({failedNotion.id});
    shootList("cloud-list-removing");
    // failedNotion returns in the fold-out picture below and would still show as being removed if
    // its id stayed here.
    cloud.list().setRemoving({});

    // The two Drive sources differ in downloadAssets, which separates names only (false) from
    // contents (true), and in where the connector runs. The second also has a very long name, to
    // show how a row copes with one.
    auto driveFiles = cloudSource("d-drive", "google-drive", "设计团队共享盘", WorkSourceState::ready,
                                  {WorkCollection("f1", "品牌素材"), WorkCollection("f2", "季度预算")});
    driveFiles.execution = ConnectorExecution::device;
    driveFiles.downloadAssets = false;
    auto driveContents = cloudSource("e-drive", "google-drive",
                                     "市场部 2026 年度全部活动资料与合作方往来文件（含归档）", WorkSourceState::ready,
                                     {WorkCollection("f3", "活动")});
    driveContents.execution = ConnectorExecution::service;
    driveContents.downloadAssets = true;
    cloud.list().setSources({driveFiles, driveContents});
    shootList("cloud-list-drive");

    // Eight collections, m1 to m8, where the other sources have one or two, so the fold-out has a
    // real list to lay out.
    std::vector<WorkCollection> many;
    for (int i = 1; i <= 8; ++i) many.emplace_back("m" + std::to_string(i), "项目文件夹 " + std::to_string(i));
    auto openDrive = driveFiles;
    openDrive.collections = many;
    openDrive.lastError = "平台拒绝了此次访问，请检查已授予的权限、内容共享范围或组织策略";
    cloud.list().setSources({openDrive, failedNotion});
    // Opened by id once the list holds the source. It is not opened again after the language
    // change below, so the English picture also shows whether the fold-out stays open.
    library->cloudSources()->setExpanded(openDrive.id, true);
    shootList("cloud-list-fold-out-open");

    setLanguage(AppLanguage::english);
    shootList("cloud-list-fold-out-open-en");
    setLanguage(AppLanguage::simplifiedChinese);

    // The cache sheet of the Drive source.
    library->cloudSources()->block(openDrive.id)->menuAction(CloudMenuItem::cache)->trigger();
    // The menu action doesn't have to open the sheet before it returns, so the pointer may be null
    // for a while.
    ASSERT_TRUE(pumpUntil([&] { return library->cloudSources()->cacheSheet() != nullptr; }));
    auto* sheet = library->cloudSources()->cacheSheet();
    // The figures come from the agent after the sheet has opened; a picture taken earlier would
    // show it without them.
    ASSERT_TRUE(pumpUntil([&] { return sheet->usage().has_value(); }));
    auto shootSheet = [&](const std::string& name) {
        pumpFor(50ms);
        // The width is fixed, but the height is asked for at each picture, as the text can need a
        // different height in another language.
        shoot(*sheet, QSize(CloudCacheDetails::kWidth, sheet->sizeHint().height()), folder, name);
    };
    shootSheet("cloud-cache-sheet");
    setLanguage(AppLanguage::english);
    shootSheet("cloud-cache-sheet-en");
    // The palette is set for the whole application while the language is still English, so the
    // dark picture is in English too. Both are put back afterwards.
    QApplication::setPalette(darkPalette());
    shootSheet("cloud-cache-sheet-dark");
    QApplication::setPalette(run.light);
    setLanguage(before);
    // The sheet is closed and its events are handled while the window and the store still exist.
    sheet->reject();
    pumpFor(20ms);
}

}  // namespace
}  // namespace murnvale::app::testing
