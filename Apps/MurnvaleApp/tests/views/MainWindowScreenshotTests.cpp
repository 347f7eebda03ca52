// Pictures of the main window's pages and the settings window for a person
// to look at, on a real X server (Xvfb) with the real fonts: disconnected,
// connecting, the welcome's two forms (also dark and in Arabic), the
// add-source menu its work-source button opens (three languages), the
// choose-sources, error, progress and no-result states, the failed start
// when the index cannot be opened with its key, the open File menu and the
// settings' language list with the theme's highlight (three languages), and
// the settings in Chinese and Arabic. Each top-level is grabbed at its own size and saved
// into $MV_SCREENSHOT_DIR; the case fails on a blank picture or a text
// drawn with a missing glyph.
#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QGuiApplication>
#include <QImage>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QScreen>
#include <QTest>

#include <cstdlib>
#include <set>

#include <gtest/gtest.h>

#include "App/AppEntry.h"
#include "App/MainWindow.h"
#include "Stores/AgentSession.h"
#include "Stores/AppStore.h"
#include "Stores/SearchStore.h"
#include "Stores/WorkspaceStore.h"
#include "Views/AddSourceMenu.h"
#include "Views/ContentView.h"
#include "Views/LibraryView.h"
#include "Views/OrlivoTheme.h"
#include "Views/WelcomeView.h"
#include "support/AppStoreProbe.h"
#include "support/StoreFixture.h"
#include "views/ScreenshotSupport.h"

namespace murnvale::app::testing {
namespace {

using namespace std::chrono_literals;

// Whether `area` of the picture is filled, in good part, with the theme's
// accent: a menu's or a list's highlight, not the stock blue.
bool highlightedWithAccent(const QImage& picture, QRect area) {
    const QColor accent = OrlivoTheme::accent();
    int near = 0, all = 0;
    area = area.intersected(picture.rect());
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x, ++all) {
            const QColor c = picture.pixelColor(x, y);
            if (std::abs(c.red() - accent.red()) + std::abs(c.green() - accent.green()) +
                    std::abs(c.blue() - accent.blue()) < 24)
                ++near;
        }
    return all > 0 && near * 3 > all;
}

TEST(MainWindowScreenshot, PagesAndSettings) {
    if (QGuiApplication::platformName() != "xcb") GTEST_SKIP() << "runs under xvfb-run (its own ctest entry)";
    ScreenshotRun run;
    const auto& folder = run.folder;
    const auto before = run.language;
    const auto light = run.light;

    ScriptedAgent agent;
    StoreParts parts;
    {
        // No agent answers: the failed start, then a start that waits for "initialize".
        TemporaryFolder empty;
        AgentConnectorOptions unreachable = agent.options();
        unreachable.startAgentWhenAbsent = false;
        unreachable.location = AgentSocketLocation::inFolder((empty.path() / "run").string());
        AppEntry entry(parts.services(unreachable));
        setLanguage(AppLanguage::simplifiedChinese);
        entry.showMainWindow();
        ASSERT_TRUE(pumpUntil([&] { return entry.store().agent().connectionError().has_value(); }, 30s));
        shoot(entry.mainWindow(), MainWindow::kDefaultSize, folder, "main-disconnected");
    }
    {
        // The agent cannot open the index with its key: the start fails with the agent's sentence.
        agent.setScript([&agent](const AgentRequest& request) -> ScriptedReply {
            auto reply = agent.standardReply(request);
            if (request.action == "initialize")
                reply.error = L10n::string("无法用当前密钥打开索引：密钥与已有索引不一致，或索引文件已损坏。"
                                           "已有索引不会被覆盖；如需重新开始，可在设置中清除搜索数据。");
            return reply;
        });
        AppEntry entry(parts.services(agent.options()));
        entry.showMainWindow();
        ASSERT_TRUE(pumpUntil([&] { return entry.store().agent().connectionError().has_value(); }, 30s));
        for (auto [language, name] : {std::pair{AppLanguage::simplifiedChinese, "main-index-key-failure"},
                                      {AppLanguage::english, "main-index-key-failure-en"},
                                      {AppLanguage::arabic, "main-index-key-failure-ar"}}) {
            setLanguage(language);
            shoot(entry.mainWindow(), MainWindow::kDefaultSize, folder, name);
        }
        setLanguage(AppLanguage::simplifiedChinese);
        agent.setScript({});
    }
    agent.setScript([](const AgentRequest& request) -> ScriptedReply {
        if (request.action == "initialize") return Hold{};
        return AgentResponse{};
    });
    AppEntry entry(parts.services(agent.options()));
    auto& store = entry.store();
    auto& window = entry.mainWindow();
    entry.showMainWindow();
    ASSERT_TRUE(pumpUntil([&] { return !agent.held("initialize").empty(); }, 30s));
    shoot(window, MainWindow::kDefaultSize, folder, "main-connecting");

    agent.setScript({});
    agent.reply(agent.held("initialize").front(), agent.standardReply(AgentRequest(AgentAction::initialize)));
    ASSERT_TRUE(pumpUntil([&] { return store.agent().connected(); }, 30s));
    shoot(window, MainWindow::kDefaultSize, folder, "search-welcome-first-folder");

    // "Add Work Data Source…" opens the library's add-source menu at its cloud
    // services; the whole screen, so that the menu is in the picture.
    for (auto [language, name] : {std::pair{AppLanguage::simplifiedChinese, "welcome-add-work-source"},
                                  {AppLanguage::english, "welcome-add-work-source-en"},
                                  {AppLanguage::arabic, "welcome-add-work-source-ar"}}) {
        setLanguage(language);
        auto* welcome = window.findChild<WelcomeView*>();
        ASSERT_TRUE(welcome && welcome->isVisible()) << name;
        welcome->workSourceButton()->click();
        auto* add = window.content()->libraryPage()->addSource();
        ASSERT_TRUE(pumpUntil([&] { return add->menu()->isVisible(); })) << name;
        pumpFor(400ms);
        expectEveryGlyph(*add->menu(), name);
        shootScreen(folder, name);
        add->menu()->hide();
        store.workspace().setPage(WorkspacePage::search);
        pumpFor(100ms);
    }
    setLanguage(AppLanguage::simplifiedChinese);

    // The first menu open with a command under the pointer, in each language.
    for (auto [language, name] : {std::pair{AppLanguage::simplifiedChinese, "menu-file"},
                                  {AppLanguage::english, "menu-file-en"}, {AppLanguage::arabic, "menu-file-ar"}}) {
        setLanguage(language);
        // A language change builds the bar anew.
        auto* bar = window.menuBar();
        QAction* first = bar->actions().value(0);
        ASSERT_TRUE(first && first->menu()) << name;
        QMenu* menu = first->menu();
        bar->setActiveAction(first);
        ASSERT_TRUE(pumpUntil([&] { return menu->isVisible(); })) << name;
        QAction* pointed = nullptr;
        for (auto* action : menu->actions())
            if (!action->isSeparator() && action->isEnabled() && !pointed) pointed = action;
        ASSERT_TRUE(pointed) << name;
        menu->setActiveAction(pointed);
        pumpFor(300ms);
        expectEveryGlyph(*menu, name);
        EXPECT_TRUE(highlightedWithAccent(menu->grab().toImage(), menu->actionGeometry(pointed).adjusted(6, 3, -6, -3)))
            << name;
        shootScreen(folder, name);
        menu->hide();
        bar->setActiveAction(nullptr);
        pumpFor(100ms);
    }
    setLanguage(AppLanguage::simplifiedChinese);

    AppStoreProbe probe(store);
    IndexStatus indexed = store.agent().status();
    indexed.roots = {RootRecord("docs", "/home/user/Documents", {})};
    indexed.semanticReady = true;
    indexed.indexed = 1'284;
    agent.setStatus(indexed);
    probe.setStatus(indexed);
    shoot(window, MainWindow::kDefaultSize, folder, "search-welcome-samples");
    QApplication::setPalette(darkPalette());
    shoot(window, MainWindow::kDefaultSize, folder, "search-welcome-samples-dark");
    QApplication::setPalette(light);
    setLanguage(AppLanguage::arabic);
    shoot(window, MainWindow::kDefaultSize, folder, "search-welcome-samples-ar");
    setLanguage(AppLanguage::simplifiedChinese);

    store.searchStore().setSourceFilters(std::set<std::string>{});
    store.searchStore().setQuery("活动预算");
    shoot(window, MainWindow::kDefaultSize, folder, "search-choose-sources");
    store.searchStore().setSourceFilters(std::nullopt);

    // Each search is held, so the progress shows; then answered with an error, then with nothing.
    agent.setScript([](const AgentRequest& request) -> ScriptedReply {
        if (request.action == "search") return Hold{};
        return AgentResponse{};
    });
    store.searchStore().search(false, false);
    parts.clock->advance(SearchStore::kSearchDebounce);
    ASSERT_TRUE(pumpUntil([&] { return agent.held("search").size() == 1; }));
    shoot(window, MainWindow::kDefaultSize, folder, "search-progress");
    AgentResponse failed;
    failed.error = "搜索请求失败，请重试。";
    agent.reply(agent.held("search").front(), failed);
    ASSERT_TRUE(pumpUntil([&] { return store.searchStore().searchError().has_value(); }));
    shoot(window, MainWindow::kDefaultSize, folder, "search-error");
    store.searchStore().search(false, false);
    parts.clock->advance(SearchStore::kSearchDebounce);
    ASSERT_TRUE(pumpUntil([&] { return agent.held("search").size() == 1; }));
    agent.reply(agent.held("search").front(), agent.standardReply(AgentRequest(AgentAction::search)));
    ASSERT_TRUE(pumpUntil([&] { return !store.searchStore().searching() && !store.searchStore().searchError(); }));
    shoot(window, MainWindow::kDefaultSize, folder, "search-no-results");
    agent.setScript({});

    auto& settings = entry.settingsWindow();
    settings.show();
    shoot(settings, AppEntry::kSettingsSize, folder, "settings");
    setLanguage(AppLanguage::arabic);
    shoot(settings, AppEntry::kSettingsSize, folder, "settings-ar");

    // The language picker's list open over the settings, its current row highlighted.
    for (auto [language, name] : {std::pair{AppLanguage::simplifiedChinese, "settings-language-list"},
                                  {AppLanguage::english, "settings-language-list-en"},
                                  {AppLanguage::arabic, "settings-language-list-ar"}}) {
        setLanguage(language);
        auto* picker = settings.findChild<QComboBox*>("languagePicker");
        ASSERT_TRUE(picker) << name;
        picker->showPopup();
        auto* list = picker->view();
        ASSERT_TRUE(pumpUntil([&] { return list->isVisible(); })) << name;
        pumpFor(300ms);
        const QRect current = list->visualRect(list->currentIndex());
        ASSERT_TRUE(current.isValid()) << name;
        EXPECT_TRUE(highlightedWithAccent(list->viewport()->grab().toImage(), current.adjusted(6, 3, -6, -3))) << name;
        for (int row = 0; row < picker->count(); ++row)
            EXPECT_EQ(missingGlyphs(picker->itemText(row), list->font()), 0) << name << ": " << row;
        shootScreen(folder, name);
        picker->hidePopup();
        pumpFor(100ms);
    }
    setLanguage(before);
}

}  // namespace
}  // namespace murnvale::app::testing
