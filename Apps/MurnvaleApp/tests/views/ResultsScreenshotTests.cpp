// Pictures of the results state for a person to look at, on a real X server
// (Xvfb) with the real fonts and real files: the main window with hits of
// every kind (light, dark, Arabic, sorted by name), the evidence pane of
// each kind of hit and while it loads, the open source filter, and the tray
// panel (also in Arabic, and with its failure alert). Texts are in the
// interface language of the environment, except the Arabic pictures. Saved
// into $MV_SCREENSHOT_DIR; the case fails on a blank picture or a text drawn
// with a missing glyph.
#include <QApplication>
#include <QGuiApplication>
#include <QLineEdit>
#include <QListView>
#include <QMessageBox>
#include <QPainter>
#include <QPdfWriter>
#include <QPushButton>
#include <QScreen>
#include <QTest>

#include <set>

#include <gtest/gtest.h>

#include "App/AppEntry.h"
#include "App/MainWindow.h"
#include "App/TrayPanel.h"
#include "Stores/AgentSession.h"
#include "Stores/CloudWorkStore.h"
#include "Stores/SearchStore.h"
#include "Views/EvidenceView.h"
#include "Views/MenuBarSearchView.h"
#include "Views/OrlivoTheme.h"
#include "Views/SearchSourceFilter.h"
#include "murnvale/fileparsers/testing/Ffmpeg.h"
#include "murnvale/sharedprotocol/AgentProtocol.h"
#include "support/AppStoreProbe.h"
#include "support/StoreFixture.h"
#include "support/CloudWorkParts.h"
#include "views/ScreenshotSupport.h"

namespace murnvale::app::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

void save(const QImage& picture, const fs::path& folder, const std::string& name) {
    std::set<QRgb> colours;
    for (int y = 0; y < picture.height(); y += 5)
        for (int x = 0; x < picture.width(); x += 5) colours.insert(picture.pixel(x, y));
    EXPECT_GT(colours.size(), 6u) << name << " is nearly blank";
    auto path = folder / (name + ".png");
    EXPECT_TRUE(picture.save(QString::fromStdString(path.string()))) << path;
    std::printf("screenshot: %s\n", path.c_str());
}

// Top-level windows as they lie on the screen, on a plain desktop with a margin.
QImage onDesktop(const std::vector<QWidget*>& windows, int margin) {
    QRect area;
    for (auto* w : windows) area = area.united(w->geometry());
    area.adjust(-margin, -margin, margin, margin);
    QImage picture(area.size(), QImage::Format_RGB32);
    picture.fill(QColor(0x8A, 0x93, 0x8C));
    QPainter painter(&picture);
    for (auto* w : windows) painter.drawPixmap(w->geometry().topLeft() - area.topLeft(), w->grab());
    return picture;
}

void shoot(QWidget& window, const fs::path& folder, const std::string& name) {
    window.resize(1220, 780);
    pumpFor(300ms);
    QCoreApplication::sendPostedEvents();  // the resize's layout is done before the checks, however late the machine
    expectEveryGlyph(window, name);
    auto picture = window.grab().toImage();
    ASSERT_EQ(picture.size(), QSize(1220, 780)) << name;
    save(picture, folder, name);
}

// The window as the X server shows it: the player draws its picture in a
// native window of its own, which a widget grab leaves out.
void shootScreen(QWidget& window, const fs::path& folder, const std::string& name) {
    window.resize(1220, 780);
    pumpFor(300ms);
    expectEveryGlyph(window, name);
    save(window.screen()->grabWindow(window.winId()).toImage(), folder, name);
}

// A three-page report drawn with real text.
void writeReport(const fs::path& file) {
    QPdfWriter writer(QString::fromStdString(file.string()));
    writer.setPageSize(QPageSize(QPageSize::A4));
    writer.setResolution(72);
    QPainter painter(&writer);
    const char* pages[][3] = {
        {"Harbour lights survey", "Keeper notes, spring 2024", "Summary of the lamp positions and the fog signal."},
        {"2. New positions", "Every keeper wrote the new positions into the log,",
         "page by page, with the tide tables beside them."},
        {"3. Fog signal", "The signal sounds every 30 seconds in fog.", "Maintenance is due in March."},
    };
    for (std::size_t i = 0; i < 3; ++i) {
        if (i > 0) writer.newPage();
        painter.setFont(QFont("DejaVu Sans", 22, QFont::Bold));
        painter.drawText(60, 90, pages[i][0]);
        painter.setFont(QFont("DejaVu Sans", 12));
        painter.drawText(60, 140, pages[i][1]);
        painter.drawText(60, 165, pages[i][2]);
        painter.setPen(QPen(QColor(0x2E, 0x6B, 0x4F), 3));
        for (int bar = 0; bar < 6; ++bar) painter.drawLine(60, 220 + 40 * bar, 60 + 60 * (bar + 2), 220 + 40 * bar);
        painter.setPen(Qt::black);
    }
}

// A lighthouse at dusk: sky, sea, tower and beam.
void writePhoto(const fs::path& file) {
    QImage photo(1600, 1000, QImage::Format_RGB32);
    QPainter painter(&photo);
    QLinearGradient sky(0, 0, 0, 640);
    sky.setColorAt(0, QColor(0x2B, 0x3A, 0x67));
    sky.setColorAt(1, QColor(0xF2, 0x9E, 0x6B));
    painter.fillRect(0, 0, 1600, 640, sky);
    painter.fillRect(0, 640, 1600, 360, QColor(0x1D, 0x3D, 0x4F));
    painter.setBrush(QColor(0xF4, 0xF1, 0xE8));
    painter.setPen(Qt::NoPen);
    painter.drawPolygon(QPolygon({QPoint(760, 640), QPoint(840, 640), QPoint(820, 300), QPoint(780, 300)}));
    painter.setBrush(QColor(0xC0, 0x39, 0x2B));
    painter.drawRect(770, 270, 60, 30);
    painter.setBrush(QColor(255, 240, 160, 120));
    painter.drawPolygon(QPolygon({QPoint(800, 285), QPoint(1600, 150), QPoint(1600, 420)}));
    painter.end();
    photo.save(QString::fromStdString(file.string()), "JPG", 90);
}

SearchResult localHit(std::string id, const fs::path& path, Modality modality, std::string excerpt,
                      std::string reason, Locator locator) {
    auto hit = fileResult(id, path.filename().string());
    hit.path = path.string();
    hit.modality = modality;
    hit.excerpt = std::move(excerpt);
    hit.reason = std::move(reason);
    hit.locator = std::move(locator);
    return hit;
}

// Hits of every kind over real files in `home`, in the agent's order.
std::vector<SearchResult> sampleHits(const fs::path& home) {
    std::vector<SearchResult> hits;
    auto pdf = localHit("a", home / "Documents/Reports/2024 harbour lights survey and keeper notes, final revision.pdf",
                        Modality::document,
                        "Every keeper wrote the new positions into the log, page by page, with the tide tables "
                        "beside them and a note on the fog signal.",
                        "内容语义匹配", Locator("页面 2", 2));
    pdf.semanticScore = 0.612;
    pdf.score = 0.0328;
    hits.push_back(pdf);
    hits.push_back(localHit("b", home / "Pictures/Trips/lighthouse at dusk.jpg", Modality::image, " \n ",
                            "内容语义匹配", Locator("图片画面")));
    hits.back().semanticScore = 0.547;
    hits.back().score = 0.0312;
    hits.push_back(localHit("c", home / "Videos/keeper interview.mp4", Modality::video, "we moved the lamp in\nMarch",
                            "标题匹配", Locator("镜头 3", std::nullopt, 12.5, 16.0)));
    hits.back().score = 0.0301;
    hits.push_back(localHit("d", home / "Music/fog signal recording.m4a", Modality::audio,
                            "the signal sounds every thirty seconds", "文件名匹配", Locator("音频片段", std::nullopt, 3, 7)));
    hits.back().score = 0.0288;

    auto metadata = fileResult("e", "季度规划.docx");
    metadata.path = "/cloud/feishu/plan.docx";
    metadata.excerpt = "";
    metadata.reason = "标题匹配";
    metadata.score = 0.0271;
    metadata.locator = Locator("仅元数据");
    metadata.locator.kind = WorkContentKind::file;
    metadata.source = WorkResultSource("s1", "feishu-wiki", true, "规划", Url::parse("https://feishu.example/docx/plan"),
                                       WorkContentAvailability::metadataOnly);
    hits.push_back(metadata);

    auto notes = fileResult("f", "灯塔维护清单");
    notes.path = (home / ".local/share/notes/NoteStore.sqlite").string();
    notes.excerpt = "检查灯罩、更换雾笛膜片、记录潮汐表。";
    notes.reason = "文件名匹配";
    notes.score = 0.0264;
    notes.locator = Locator("备忘录");
    notes.source = WorkResultSource("s2", "apple-notes", false);
    hits.push_back(notes);

    auto cloud = fileResult("g", "Harbour plan.pdf");
    cloud.path = "/cloud/notion/harbour-plan.pdf";
    cloud.fileID = "file-g";
    cloud.excerpt = "Plan for the new pier and the lamp house";
    cloud.reason = "标题匹配";
    cloud.score = 0.0250;
    cloud.locator = Locator("页面 1", 1);
    cloud.locator.kind = WorkContentKind::page;
    cloud.source = WorkResultSource("s3", "notion", true, std::nullopt, Url::parse("https://notion.example/p/1"));
    cloud.source->assetCached = true;
    hits.push_back(cloud);

    hits.push_back(localHit("h", home / "Documents/季度预算.docx", Modality::document, "活动预算与灯塔维护费用",
                            "文件名匹配", Locator("页面 1", 1)));
    hits.back().score = 0.0161;
    return hits;
}

TEST(ResultsScreenshot, ResultsEvidenceFilterAndPanel) {
    if (QGuiApplication::platformName() != "xcb") GTEST_SKIP() << "runs under xvfb-run (its own ctest entry)";
    TemporaryFolder scratch;
    const auto folder = shotFolder(scratch);
    fs::create_directories(folder);
    OrlivoTheme::registerFonts();
    const auto base = LocalizationSettings::shared().language();
    const auto light = QApplication::palette();

    const fs::path home = scratch.path() / "home";
    for (const char* sub : {"Documents/Reports", "Pictures/Trips", "Videos", "Music"})
        fs::create_directories(home / sub);
    const auto hits = sampleHits(home);
    writeReport(hits[0].path);
    writePhoto(hits[1].path);
    ASSERT_TRUE(murnvale::testing::runFfmpeg({"-f", "lavfi", "-i", "testsrc=duration=20:size=640x360:rate=25",
                                              "-c:v", "libx264", "-pix_fmt", "yuv420p", "-an"},
                                             hits[2].path));
    ASSERT_TRUE(murnvale::testing::runFfmpeg({"-f", "lavfi", "-i", "sine=frequency=440:duration=9", "-c:a", "aac"},
                                             hits[3].path));

    ScriptedAgent agent;
    // The cloud hit's copy never comes: its pane stays loading. So does a pause, until it times out.
    answerSearches(agent, hits, {"workPreview", "pause"});
    StoreParts parts;
    AppEntry entry(parts.services(agent.options()));
    auto& store = entry.store();
    auto& window = entry.mainWindow();
    entry.showMainWindow();
    ASSERT_TRUE(pumpUntil([&] { return store.agent().connected(); }, 30s));
    AppStoreProbe probe(store);
    IndexStatus indexed = store.agent().status();
    indexed.roots = {RootRecord("docs", (home / "Documents").string(), {})};
    indexed.semanticReady = true;
    indexed.indexed = 1'284;
    agent.setStatus(indexed);
    probe.setStatus(indexed);
    // A reply still in flight from the start carries the status before this one and
    // would ask for a fresh search once the clock stands still. The agent answers in
    // order, so a round trip lets every such reply land first, however loaded the machine.
    runTask(store, [](AppStore& s) -> Task<void> {
        co_await s.agent().workRequest(AgentRequest(AgentAction::status));
    }(store));

    QTest::keyClicks(window.searchField(), "harbour");
    ASSERT_TRUE(pumpUntil([&] {
        parts.clock->advance(SearchStore::kSearchDebounce);
        return store.searchStore().rankedResults().size() == hits.size() && !store.searchStore().searching();
    }));
    // The pane of `id`, once its loading run stopped (or, for the cloud hit, asked for its copy).
    auto select = [&](const std::optional<std::string>& id) {
        store.searchStore().setSelection(id);
        if (!id) return;
        ASSERT_TRUE(pumpUntil(
            [&] {
                auto* pane = window.findChild<EvidenceView*>();
                if (!pane || pane->result().id != *id) return false;
                return *id == "g" ? !agent.held("workPreview").empty() : pane->loading().finished();
            },
            30s))
            << *id;
        // As a person who picked it sees it; QtPdf draws its pages on a thread of its own.
        window.resultList()->scrollTo(window.resultList()->currentIndex());
        pumpFor(400ms);
    };

    select("a");
    window.resultList()->setFocus();
    shoot(window, folder, "results-light");
    QApplication::setPalette(darkPalette());
    shoot(window, folder, "results-dark");
    QApplication::setPalette(light);
    setLanguage(AppLanguage::arabic);
    shoot(window, folder, "results-ar");
    setLanguage(base);
    store.searchStore().setResultOrder(SearchResultOrder::name);
    shoot(window, folder, "results-sorted-name");
    store.searchStore().setResultOrder(SearchResultOrder::relevance);

    select(std::nullopt);
    shoot(window, folder, "evidence-none");
    for (auto [id, name] : {std::pair{"a", "evidence-pdf"}, {"b", "evidence-image"}, {"c", "evidence-video"},
                            {"d", "evidence-audio"}, {"e", "evidence-cloud-metadata"}, {"f", "evidence-notes"},
                            {"g", "evidence-loading"}}) {
        select(id);
        if (std::string(id) == "c") shootScreen(window, folder, name);
        else shoot(window, folder, name);
    }
    // The audio pane (no sound device here: it says so) in the other languages.
    select("d");
    for (auto [language, name] :
         {std::pair{AppLanguage::english, "evidence-audio-en"}, {AppLanguage::arabic, "evidence-audio-ar"}}) {
        setLanguage(language);
        shoot(window, folder, name);
    }
    setLanguage(base);

    // The source filter open under its button, with two work sources connected.
    store.cloudWork().list().setSources(
        {CloudWorkSource("w1", "feishu-wiki", "Harbour team", *Url::parse("https://feishu.example"), "c1", {}),
         CloudWorkSource("w2", "notion", "Keepers", *Url::parse("https://notion.example"), "c2", {})});
    auto* filter = window.findChild<SearchSourceFilter*>();
    ASSERT_TRUE(filter);
    QTest::mouseClick(filter, Qt::LeftButton);
    ASSERT_TRUE(pumpUntil([&] { return filter->popup()->isVisible(); }));
    pumpFor(200ms);
    expectEveryGlyph(*filter->popup(), "source-filter-popover");
    save(onDesktop({&window, filter->popup()}, 0), folder, "source-filter-popover");
    filter->setShowing(false);

    TrayPanel tray(store.agent(), store.searchStore(), store.workspace(), [&entry] { entry.showMainWindow(); }, [] {});
    auto shootPanel = [&](const std::string& name, std::vector<QWidget*> windows) {
        pumpFor(300ms);
        for (auto* w : windows) expectEveryGlyph(*w, name);
        save(onDesktop(windows, 24), folder, name);
    };
    tray.showPanel();
    shootPanel("menubar-panel", {tray.panel()});
    setLanguage(AppLanguage::arabic);
    tray.panel()->adjustSize();
    shootPanel("menubar-panel-ar", {tray.panel()});
    setLanguage(base);
    tray.panel()->adjustSize();
    tray.view()->pauseButton()->click();
    ASSERT_TRUE(agent.waitFor("pause"));
    parts.clock->advance(agent::replyTimeout("pause"));
    ASSERT_TRUE(pumpUntil([&] { return tray.view()->alert() != nullptr && tray.view()->alert()->isVisible(); }));
    shootPanel("menubar-alert", {tray.panel(), tray.view()->alert()});
    tray.view()->alert()->reject();
    LocalizationSettings::shared().setLanguage(base);
}

}  // namespace
}  // namespace murnvale::app::testing
