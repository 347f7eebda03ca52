// Pictures of the library page, the status bar and the local sources
// manager for a person to look at, on a real X server (Xvfb) with the real
// fonts, in a fixture home with two browsers installed: empty, indexing,
// paused, a failure with its reason open, unreachable sources, three roots
// (one with an issue), a notice in the status bar, the sheet's three
// segments and the sheet while saving; the failure's reason, the three roots,
// the common folders and the sheet also in English, in Arabic (right to left)
// and dark. Each picture is saved as
// <page>-<state>.png in $MV_SCREENSHOT_DIR and checked for missing glyphs
// and for being nearly one colour.
#include <QApplication>
#include <QGuiApplication>
#include <QPushButton>
#include <QToolButton>

#include <gtest/gtest.h>

#include "App/AppEntry.h"
#include "App/MainWindow.h"
#include "Stores/AgentSession.h"
#include "Stores/EnhancedLocalSourcesStore.h"
#include "Stores/WorkspaceStore.h"
#include "Views/ContentView.h"
#include "Views/EnhancedLocalSourcesView.h"
#include "Views/LibraryIndexStatusView.h"
#include "Views/LibraryView.h"
#include "Views/OrlivoTheme.h"
#include "murnvale/sharedprotocol/Localization.h"
#include "support/AppStoreProbe.h"
#include "support/FixtureHome.h"
#include "views/ScreenshotSupport.h"

namespace murnvale::app::testing {
namespace {

using namespace std::chrono_literals;

TEST(LibraryScreenshot, PageStatesAndTheManager) {
    if (QGuiApplication::platformName() != "xcb") GTEST_SKIP() << "runs under xvfb-run (its own ctest entry)";
    ScreenshotRun run;
    const auto& folder = run.folder;
    const auto before = run.language;
    const auto light = run.light;

    FixtureHome home;
    home.userDirs({{"DESKTOP", "Desktop"}, {"DOCUMENTS", "Documents"}, {"PICTURES", "Pictures"}});
    home.install("org.mozilla.firefox");
    home.install("com.google.Chrome");
    ScriptedAgent agent;
    agent.setScript([&agent](const AgentRequest& request) -> ScriptedReply {
        if (request.action == "setEnhancedSources") return Hold{};
        return agent.standardReply(request);
    });
    StoreParts parts;
    auto services = parts.services(agent.options());
    services.platform = home.environment();
    AppEntry entry(std::move(services));
    auto& store = entry.store();
    auto& window = entry.mainWindow();
    setLanguage(AppLanguage::simplifiedChinese);
    entry.showMainWindow();
    ASSERT_TRUE(pumpUntil([&] { return store.agent().connected(); }, 30s));
    store.workspace().setPage(WorkspacePage::library);
    AppStoreProbe probe(store);
    auto report = [&](const std::function<void(IndexStatus&)>& change) {
        IndexStatus status = store.agent().status();
        change(status);
        agent.setStatus(status);
        probe.setStatus(status);
    };
    auto shootPage = [&](const std::string& name) { shoot(window, MainWindow::kDefaultSize, folder, name); };
    shootPage("library-empty");

    const RootRecord notes("notes", home.folder("Projects/Notes"));
    const RootRecord firefox("fx", home.path(".mozilla/firefox"), std::nullopt, std::nullopt, "firefox");
    const RootRecord desktop("desk", home.path("Desktop"), std::nullopt, std::nullopt, "desktop");
    report([&](IndexStatus& s) {
        s.roots = {notes};
        s.indexed = 1284;
        s.pending = 37;
        s.running = true;
        s.current = home.path("Projects/Notes/2024 年度预算说明.pdf");
    });
    shootPage("library-indexing");
    report([](IndexStatus& s) {
        s.running = false;
        s.paused = true;
    });
    shootPage("library-paused");
    report([](IndexStatus& s) {
        s.paused = false;
        s.pending = 0;
        s.failed = 3;
        // As the agent stores it: the reason names its file, in the source text.
        s.lastError = L10n::string("部分文件未完成：%1$@：%2$@", {"团队周报.json", "导出文件超过当前 4 MB 上限，请拆分后导入"},
                                   AppLanguage::simplifiedChinese);
    });
    window.content()->libraryPage()->indexStatus()->failureDisclosure()->setChecked(true);
    shootPage("library-failed-reason-open");
    setLanguage(AppLanguage::english);
    shootPage("library-failed-reason-open-en");
    setLanguage(AppLanguage::arabic);
    shootPage("library-failed-reason-open-ar");
    setLanguage(AppLanguage::simplifiedChinese);
    report([&](IndexStatus& s) {
        s.failed = 0;
        s.lastError.reset();
        s.roots = {notes, firefox, desktop};
        s.enhancedSourceIssues = std::map<std::string, std::string>{{"firefox", "无法读取浏览器资料，请检查访问权限"}};
    });
    shootPage("library-unreachable-sources");
    shootPage("library-three-roots");
    store.workspace().showNotice("已保存 2 个来源，后续变化会自动更新。");
    shootPage("library-status-bar-notice");
    QApplication::setPalette(darkPalette());
    shootPage("library-three-roots-dark");
    QApplication::setPalette(light);
    setLanguage(AppLanguage::english);
    shootPage("library-three-roots-en");
    setLanguage(AppLanguage::arabic);
    shootPage("library-three-roots-ar");
    setLanguage(AppLanguage::simplifiedChinese);

    // The manager sheet, one picture per segment, then while saving.
    auto& sources = store.enhancedLocalSources();
    sources.beginManaging(store.agent().status().roots);
    ASSERT_TRUE(pumpUntil([&] { return window.content()->libraryPage()->managerSheet() != nullptr; }));
    auto* sheet = window.content()->libraryPage()->managerSheet();
    // The sheet at the height its content asks for now (an error line adds to it).
    auto shootSheet = [&](const std::string& name) {
        shoot(*sheet, QSize(EnhancedLocalSourcesView::kWidth, sheet->sizeHint().height()), folder, name);
    };
    const std::pair<LocalSourceCategory, const char*> segments[] = {
        {LocalSourceCategory::applications, "sources-applications"},
        {LocalSourceCategory::folders, "sources-folders"},
        {LocalSourceCategory::advanced, "sources-advanced"}};
    for (auto [category, name] : segments) {
        sheet->setCategory(category);
        shootSheet(name);
    }
    // The common folders by their Linux names.
    sheet->setCategory(LocalSourceCategory::folders);
    for (auto [language, suffix] : {std::pair{AppLanguage::english, "-en"}, std::pair{AppLanguage::arabic, "-ar"}}) {
        setLanguage(language);
        shootSheet(std::string("sources-folders") + suffix);
    }
    setLanguage(AppLanguage::simplifiedChinese);
    sheet->setCategory(LocalSourceCategory::applications);
    sources.setSelected(true, "chrome");
    setLanguage(AppLanguage::english);
    shootSheet("sources-applications-en");
    setLanguage(AppLanguage::arabic);
    shootSheet("sources-applications-ar");
    setLanguage(AppLanguage::simplifiedChinese);
    QApplication::setPalette(darkPalette());
    shootSheet("sources-applications-dark");
    QApplication::setPalette(light);
    sheet->saveButton()->click();
    ASSERT_TRUE(pumpUntil([&] { return agent.held("setEnhancedSources").size() == 1; }));
    shootSheet("sources-saving");
    agent.reply(agent.held("setEnhancedSources").front(), AgentResponse(agent.statusNow()));
    ASSERT_TRUE(pumpUntil([&] { return !sources.saving(); }));
    shootSheet("sources-save-failed");
    setLanguage(before);
}

}  // namespace
}  // namespace murnvale::app::testing
