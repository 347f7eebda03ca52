// Pictures for a person to look at, on a real X server (Xvfb) with the real
// fonts, in English, Chinese and Arabic: the search page while only names are
// matched (the welcome with its preparation card, the one-line notice over
// compact rows of a name search, also at the smallest window), the dialog of
// files and folders, the settings window with its sections and the content
// search card, the library with a folder and a summary of a dropped folder,
// and the tray panel while some files are not finished. Saved into
// $MV_SCREENSHOT_DIR; the case fails on a blank picture, a text drawn with a
// missing glyph, or a notice taller than one line.
#include <QApplication>
#include <QGuiApplication>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>

#include <gtest/gtest.h>

#include "App/AppEntry.h"
#include "App/MainWindow.h"
#include "App/TrayPanel.h"
#include "Stores/AgentSession.h"
#include "Stores/ContentDiscoveryStore.h"
#include "Stores/SearchStore.h"
#include "Stores/WorkspaceStore.h"
#include "Views/ContentInputs.h"
#include "Views/MenuBarSearchView.h"
#include "Views/SearchHeader.h"
#include "support/AppStoreProbe.h"
#include "support/StoreFixture.h"
#include "views/ScreenshotSupport.h"

namespace murnvale::app::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

SearchResult nameHit(std::string id, const fs::path& path, Modality modality, Locator locator) {
    auto hit = fileResult(std::move(id), path.filename().string());
    hit.path = path.string();
    hit.modality = modality;
    hit.excerpt = "";
    hit.reason = "文件名匹配";
    hit.locator = std::move(locator);
    return hit;
}

TEST(LayoutScreenshot, NamesOnlySearchSettingsLibraryAndPanel) {
    if (QGuiApplication::platformName() != "xcb") GTEST_SKIP() << "runs under xvfb-run (its own ctest entry)";
    ScreenshotRun run;
    const auto& folder = run.folder;
    const fs::path home = run.scratch.path() / "home";
    std::vector<SearchResult> hits;
    for (int i = 0; i < 9; ++i) {
        const bool image = i % 2 == 0;
        const fs::path file = home / (image ? "Pictures/Trips" : "Documents/Reports") /
                              ("harbour " + std::to_string(i + 1) + (image ? ".jpg" : ".pdf"));
        fs::create_directories(file.parent_path());
        hits.push_back(nameHit("h" + std::to_string(i), file, image ? Modality::image : Modality::document,
                               Locator(image ? "图片画面" : "页面 1", image ? std::nullopt : std::optional<std::int64_t>(1))));
    }

    ScriptedAgent agent;
    answerSearches(agent, hits);
    StoreParts parts;
    AppEntry entry(parts.services(agent.options()));
    auto& store = entry.store();
    auto& window = entry.mainWindow();
    entry.showMainWindow();
    ASSERT_TRUE(pumpUntil([&] { return store.agent().connected(); }, 30s));
    IndexStatus status = store.agent().status();
    status.roots = {RootRecord("docs", (home / "Documents").string(), {})};
    status.semanticReady = false;
    status.indexed = 39;
    status.failed = 2;
    agent.setStatus(status);
    AppStoreProbe(store).setStatus(status);
    store.contentDiscovery().setMessage(ContentDiscoveryStore::summaryText(1, 0));

    store.searchStore().setQuery("harbour");
    ASSERT_TRUE(pumpUntil([&] {
        parts.clock->advance(SearchStore::kSearchDebounce);
        return store.searchStore().rankedResults().size() == hits.size() && !store.searchStore().searching();
    }));
    auto* header = window.findChild<SearchHeader*>();
    ASSERT_TRUE(header);
    auto& settings = entry.settingsWindow();
    TrayPanel tray(store.agent(), store.searchStore(), store.workspace(), [&entry] { entry.showMainWindow(); }, [] {});

    for (auto [language, suffix] : {std::pair{AppLanguage::english, "en"}, {AppLanguage::simplifiedChinese, "zh"},
                                    {AppLanguage::arabic, "ar"}}) {
        setLanguage(language);
        const std::string tag = suffix;
        store.workspace().setPage(WorkspacePage::search);
        store.searchStore().setQuery({});
        shoot(window, MainWindow::kDefaultSize, folder, "layout-welcome-preparation-" + tag);
        store.searchStore().setQuery("harbour");
        ASSERT_TRUE(pumpUntil([&] {
            parts.clock->advance(SearchStore::kSearchDebounce);
            return store.searchStore().rankedResults().size() == hits.size() && !store.searchStore().searching();
        }));
        shoot(window, MainWindow::kDefaultSize, folder, "layout-search-names-" + tag);
        ASSERT_TRUE(header->fileNameCard()->isVisible());
        EXPECT_LE(header->fileNameCard()->height(), 40) << "one compact line, " << tag;
        shoot(window, MainWindow::kMinimumSize, folder, "layout-search-names-minimum-" + tag);
        store.workspace().setPage(WorkspacePage::library);
        shoot(window, MainWindow::kDefaultSize, folder, "layout-library-" + tag);
        settings.show();
        shoot(settings, AppEntry::kSettingsSize, folder, "layout-settings-" + tag);
        if (auto* scroll = settings.findChild<QScrollArea*>()) {
            scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum());
            shoot(settings, AppEntry::kSettingsSize, folder, "layout-settings-end-" + tag);
            scroll->verticalScrollBar()->setValue(0);
        }
        settings.hide();
        {
            InputDialog dialog(QString::fromStdString(L10n::string("加入搜索")),
                               QString::fromStdString(L10n::string(
                                   "文件夹会在原位置持续监听；单独文件会复制到“文稿/Orlivo Imports”，原文件保留。")));
            dialog.show();
            shoot(dialog, QSize(760, 520), folder, "layout-folder-dialog-" + tag);
        }
        tray.showPanel();
        tray.panel()->adjustSize();
        pumpFor(300ms);
        expectEveryGlyph(*tray.panel(), "layout-panel-" + tag);
        auto picture = tray.panel()->grab().toImage();
        EXPECT_TRUE(picture.save(QString::fromStdString((folder / ("layout-panel-" + tag + ".png")).string())));
        std::printf("screenshot: %s\n", (folder / ("layout-panel-" + tag + ".png")).c_str());
        tray.panel()->hide();
    }
    header->fileNameDismiss()->click();
    EXPECT_FALSE(header->fileNameCard()->isVisible()) << "dismissed for the session";
    setLanguage(run.language);
}

}  // namespace
}  // namespace murnvale::app::testing
