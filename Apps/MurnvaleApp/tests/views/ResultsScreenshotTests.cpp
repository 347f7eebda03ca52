// Pictures of the results state for a person to look at, on a real X server
// (Xvfb) with the real fonts: the main window with hits of every kind, light,
// dark, in Arabic and sorted by name. Runs only under xcb with
// $MV_SCREENSHOT_DIR (or $MURNVALE_SCREENSHOT_DIR) set.
#include <QApplication>
#include <QGuiApplication>
#include <QLineEdit>
#include <QListView>
#include <QTest>

#include <gtest/gtest.h>

#include "App/AppEntry.h"
#include "App/MainWindow.h"
#include "Views/OrlivoTheme.h"
#include "murnvale/sharedprotocol/SearchSession.h"
#include "support/StoreFixture.h"
#include "views/ScreenshotSupport.h"

namespace murnvale::app::testing {
namespace {

using namespace std::chrono_literals;

std::optional<std::filesystem::path> shotFolder() {
    for (const char* name : {"MV_SCREENSHOT_DIR", "MURNVALE_SCREENSHOT_DIR"})
        if (const char* named = std::getenv(name); named && *named) return std::filesystem::path(named);
    return std::nullopt;
}

void shoot(QWidget& window, const std::filesystem::path& folder, const std::string& name) {
    window.resize(1220, 780);
    pumpFor(250ms);
    expectEveryGlyph(window);
    auto path = folder / (name + ".png");
    EXPECT_TRUE(window.grab().toImage().save(QString::fromStdString(path.string()))) << path;
    std::printf("screenshot: %s\n", path.c_str());
}

std::vector<SearchResult> sampleHits() {
    std::vector<SearchResult> hits;
    auto add = [&](std::string id, std::string path, Modality modality, std::string excerpt, std::string reason) {
        auto hit = fileResult(id, std::filesystem::path(path).filename().string());
        hit.path = path;
        hit.modality = modality;
        hit.excerpt = excerpt;
        hit.reason = reason;
        hit.locator = Locator("第 3 页", 3);
        hits.push_back(hit);
    };
    add("a", "/home/user/Documents/Reports/2024 harbour lights survey and keeper notes, final revision.pdf",
        Modality::document,
        "The harbour lights were moved in spring; every keeper wrote the new positions into the log, page by "
        "page, with the tide tables beside them and a note on the fog signal.",
        "语义相似");
    add("b", "/home/user/Pictures/Trips/lighthouse at dusk.jpg", Modality::image, " \n ", "文件名匹配");
    add("c", "/home/user/Videos/keeper interview.mp4", Modality::video, "we moved the lamp in\nMarch", "内容匹配");
    add("d", "/home/user/Documents/季度预算.docx", Modality::document, "活动预算与灯塔维护费用", "内容匹配");
    auto cloud = fileResult("e", "Harbour plan");
    cloud.path = "notion://page/1";
    cloud.excerpt = "Plan for the new pier";
    cloud.reason = "内容匹配";
    cloud.source = WorkResultSource("s", "notion", true);
    cloud.locator.kind = WorkContentKind::page;
    hits.push_back(cloud);
    return hits;
}

TEST(ResultsScreenshot, ResultsState) {
    auto folder = shotFolder();
    if (QGuiApplication::platformName() != "xcb" || !folder) GTEST_SKIP() << "xvfb-run with MV_SCREENSHOT_DIR";
    std::filesystem::create_directories(*folder);
    OrlivoTheme::registerFonts();
    const auto before = LocalizationSettings::shared().language();
    const auto light = QApplication::palette();
    ScriptedAgent agent;
    const auto hits = sampleHits();
    agent.setScript([&agent, hits](const AgentRequest& request) -> ScriptedReply {
        auto reply = agent.standardReply(request);
        if (request.action == "search") reply.results = hits;
        return reply;
    });
    StoreParts parts;
    AppEntry entry(parts.services(agent.options()));
    auto& store = entry.store();
    auto& window = entry.mainWindow();
    LocalizationSettings::shared().setLanguage(AppLanguage::english);
    entry.showMainWindow();
    ASSERT_TRUE(pumpUntil([&] { return store.connected(); }, 30s));
    QTest::keyClicks(window.searchField(), "harbour");
    ASSERT_TRUE(pumpUntil([&] {
        parts.clock->advance(AppStore::kSearchDebounce);
        return store.rankedResults().size() == hits.size() && !store.searching();
    }));
    store.setSelection("c");
    window.resultList()->setFocus();
    shoot(window, *folder, "results-light");
    auto dark = QApplication::palette();
    for (auto [role, colour] : {std::pair{QPalette::Window, QColor(38, 40, 38)}, {QPalette::Base, QColor(28, 30, 28)},
                                {QPalette::WindowText, QColor(235, 235, 230)}, {QPalette::Text, QColor(235, 235, 230)},
                                {QPalette::Button, QColor(52, 56, 52)}, {QPalette::ButtonText, QColor(235, 235, 230)}})
        dark.setColor(role, colour);
    QApplication::setPalette(dark);
    shoot(window, *folder, "results-dark");
    QApplication::setPalette(light);
    LocalizationSettings::shared().setLanguage(AppLanguage::arabic);
    shoot(window, *folder, "results-ar");
    LocalizationSettings::shared().setLanguage(AppLanguage::simplifiedChinese);
    store.setResultOrder(SearchResultOrder::name);
    shoot(window, *folder, "results-sorted-name");
    LocalizationSettings::shared().setLanguage(before);
}

}  // namespace
}  // namespace murnvale::app::testing
