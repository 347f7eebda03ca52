// A new user's first minutes, on a real X server (Xvfb), with the real
// windows, the real test agent and a real gnome-keyring in a temporary HOME:
// the disconnected window, a mixed folder added and a file found by typing
// its name, and an error alert. Then the About window in English and Arabic,
// light and dark. The PNGs are saved for a person to look at; the tests fail
// on a blank picture and on any text drawn with a missing glyph (a box
// instead of a character).
#include <QAbstractButton>
#include <QGuiApplication>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMessageBox>
#include <QScreen>
#include <QTest>

#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "App/AppEntry.h"
#include "App/DesktopEdges.h"
#include "App/MainWindow.h"
#include "Stores/AgentSession.h"
#include "Stores/ModelStore.h"
#include "Stores/ResultActions.h"
#include "Stores/SearchStore.h"
#include "Stores/WorkspaceStore.h"
#include "Views/AboutView.h"
#include "Views/OrlivoTheme.h"
#include "murnvale/platformmac/Environment.h"
#include "murnvale/platformmac/testing/SecretTestSupport.h"
#include "support/FakeUpdateStatus.h"
#include "support/RealAgent.h"
#include "support/StoreFixture.h"
#include "views/ScreenshotSupport.h"

namespace murnvale::app::testing {
namespace {

using namespace std::chrono_literals;

// Runs the app's real windows on an X display and saves PNGs of them, failing on blank pictures
// and missing glyphs. The first test builds one set of services in a temporary home, opens an
// AppEntry on a copy that cannot reach an agent, then a second one on the working set, and takes
// it through adding a folder, a search and a failed open. ChosenFolder answers the folder question
// with a prepared path, so no dialog waits for a person. saveScreen takes the whole screen for
// that test, while the About test grabs just its own widget. Both tests skip on platforms other
// than xcb.
struct ChosenFolder final : FolderPicker {
    std::string folder;
    std::optional<std::string> chooseFolder(const std::string&, const std::string&) override { return folder; }
    std::optional<std::string> chooseLocation(const FolderPanel&) override { return std::nullopt; }
};

// The whole screen, so that dialogs are in the picture; saved and checked for content.
void saveScreen(const std::filesystem::path& folder, const std::string& name) {
    // Waiting show and paint events run first, or the picture could hold the state before them.
    QCoreApplication::processEvents();
    auto picture = QGuiApplication::primaryScreen()->grabWindow(0).toImage();
    // An ASSERT here leaves only this helper; the calling test is marked failed but goes on with
    // its next line.
    ASSERT_FALSE(picture.isNull());
    std::set<QRgb> colours;
    // Every seventh pixel of every seventh row is enough to count colours, at about 1/49 of the
    // work. A screen with three flat colours or fewer counts as blank.
    for (int y = 0; y < picture.height(); y += 7)
        for (int x = 0; x < picture.width(); x += 7) colours.insert(picture.pixel(x, y));
    EXPECT_GT(colours.size(), 3u) << name << " is blank";
    auto path = folder / (name + ".png");
    EXPECT_TRUE(picture.save(QString::fromStdString(path.string())));
    std::printf("screenshot: %s\n", path.c_str());
}

TEST(Screenshot, NewUserAddsAFolderAndFindsAFileByName) {
    if (QGuiApplication::platformName() != "xcb") GTEST_SKIP() << "runs under xvfb-run (its own ctest entry)";
    TemporaryFolder home;
    // Declared after the temporary home and so destroyed before it, like the keyring and the
    // services below.
    const AgentFolders folders(home.path(),
                               {.data = ".local/share", .runtime = "run", .cache = ".cache", .config = ".config", .home = "."});
    murnvale::testing::SecretServiceSession keyring;
    ASSERT_FALSE(keyring.address().empty()) << keyring.error();
    const char* shots = std::getenv("MURNVALE_SCREENSHOT_DIR");
    // The else branch is a std::string, so the expression is one too and the chosen path is
    // copied. Without the variable the pictures go under the temporary home.
    std::filesystem::path folder = shots ? shots : (home.path() / "shots").string();
    std::filesystem::create_directories(folder);

    auto mixed = home.path() / "Documents" / "mixed";
    std::filesystem::create_directories(mixed);
    // Each stream is a temporary, closed at the end of its statement, so the file is complete
    // before the folder is added.
    std::ofstream(mixed / "lighthouse-keeper-notes.txt") << "The lamp was trimmed at dusk and the log written.\n";
    std::ofstream(mixed / "tide-table.csv") << "day,high,low\nmon,06:10,12:22\n";
    std::ofstream(mixed / "harbour.html") << "<html><body><h1>Harbour</h1><p>Boats at rest.</p></body></html>";
    QImage gull(64, 48, QImage::Format_RGB32);
    gull.fill(QColor(30, 120, 200));
    gull.save(QString::fromStdString((mixed / "gull.png").string()));

    auto services = AppServices::standard();
    useTestAgent(services.connector);
    services.dataFolder = agentDataFolder();
    services.opener = std::make_shared<DesktopUrlOpener>();
    auto picker = std::make_shared<ChosenFolder>();
    picker->folder = mixed.string();
    services.picker = picker;

    {
        // No agent to reach: the window's disconnected state.
        auto unreachable = services;
        // Only the copy is changed; the second entry below still gets a connector that can start
        // its agent.
        unreachable.connector.startAgentWhenAbsent = false;
        unreachable.connector.agentExecutable = "/nonexistent/MurnvaleAgent";
        AppEntry entry(unreachable);
        entry.showMainWindow();
        // Waiting for a recorded error shows that a connection was tried and failed, not just that
        // none exists yet.
        ASSERT_TRUE(pumpUntil([&] { return entry.store().agent().connectionError().has_value(); }, 30s));
        pumpFor(300ms);
        expectEveryGlyph(entry.mainWindow());
        saveScreen(folder, "1-disconnected");
    }

    AppEntry entry(services);
    auto& store = entry.store();
    auto& window = entry.mainWindow();
    entry.showMainWindow();
    ASSERT_TRUE(pumpUntil([&] { return store.agent().connected(); }, 60s))
        << store.agent().connectionError().value_or("");
    // The menu action asks the picker, which returns the mixed folder; the agent's status must
    // then list exactly one root.
    window.menuActions().addFolder->trigger();
    ASSERT_TRUE(pumpUntil([&] { return store.agent().status().roots.size() == 1; }, 60s));
    QTest::keyClicks(window.searchField(), "lighthouse");
    // The file may stand at any rank, but its name must match exactly. Indexing takes time, hence
    // the long wait below.
    auto found = [&] {
        for (const auto& r : store.searchStore().rankedResults())
            if (r.name == "lighthouse-keeper-notes.txt") return true;
        return false;
    };
    ASSERT_TRUE(pumpUntil(found, 120s)) << store.searchStore().searchError().value_or("no results");
    EXPECT_GE(window.resultList()->model()->rowCount(), 1);
    pumpFor(300ms);
    expectEveryGlyph(window);
    saveScreen(folder, "2-results");

    // Nothing ever creates this path, so opening the result has to fail and raise the alert.
    SearchResult gone;
    gone.id = "gone";
    gone.path = (mixed / "moved-away.txt").string();
    gone.name = "moved-away.txt";
    store.resultActions().open(gone);
    ASSERT_TRUE(pumpUntil([&] { return window.errorAlert()->isVisible(); }, 30s));
    pumpFor(300ms);
    EXPECT_EQ(missingGlyphs(window.errorAlert()->text(), window.errorAlert()->font()), 0);
    saveScreen(folder, "3-error-alert");
    // The button is found by its object name, so renaming that object breaks this line with a null
    // pointer.
    window.errorAlert()->findChild<QAbstractButton*>("ok")->click();
    EXPECT_TRUE(pumpUntil([&] { return !store.workspace().error(); }, 30s)) << "the alert's button clears the error";
}

TEST(Screenshot, AboutInEnglishAndArabicLightAndDark) {
    if (QGuiApplication::platformName() != "xcb") GTEST_SKIP() << "runs under xvfb-run (its own ctest entry)";
    TemporaryFolder scratch;
    const char* shots = std::getenv("MURNVALE_SCREENSHOT_DIR");
    std::filesystem::path folder = shots ? shots : (scratch.path() / "shots").string();
    std::filesystem::create_directories(folder);
    OrlivoTheme::registerFonts();
    auto& settings = LocalizationSettings::shared();
    // Language and palette belong to the whole process, so they are kept here and put back at the
    // end for the tests that follow.
    auto before = settings.language();
    auto light = QApplication::palette();
    auto dark = darkPalette();

    FakeUpdateStatus updates;
    updates.set("在线更新需要从已安装的 Orlivo 应用中使用。", false);
    json::Value info{{"CFBundleShortVersionString", "0.1.0"}, {"MVProductWebsiteURL", "https://orlivo.valdrune.example"}};
    for (auto [language, name] : {std::pair{AppLanguage::english, "en"}, {AppLanguage::arabic, "ar"}}) {
        settings.setLanguage(language);
        QGuiApplication::setLayoutDirection(language == AppLanguage::arabic ? Qt::RightToLeft : Qt::LeftToRight);
        // Two languages by two appearances give four files, from about-en-light.png to
        // about-ar-dark.png.
        for (auto [palette, appearance] : {std::pair{&light, "light"}, {&dark, "dark"}}) {
            QApplication::setPalette(*palette);
            // A new view for each combination is built after language, direction and palette are
            // set, so nothing carries over from the last one.
            AboutView about(updates, info, nullptr);
            about.show();
            pumpFor(std::chrono::milliseconds(300));
            expectEveryGlyph(about);
            auto picture = about.grab().toImage();
            // A point just inside the corner lies on the background, which must be the paper
            // colour as the theme gives it under the current palette.
            EXPECT_EQ(picture.pixel(2, 2), OrlivoTheme::paper().rgb()) << appearance;
            auto path = folder / (std::string("about-") + name + "-" + appearance + ".png");
            EXPECT_TRUE(picture.save(QString::fromStdString(path.string())));
            std::printf("screenshot: %s\n", path.c_str());
        }
    }
    QApplication::setPalette(light);
    QGuiApplication::setLayoutDirection(Qt::LeftToRight);
    settings.setLanguage(before);
}

}  // namespace
}  // namespace murnvale::app::testing
