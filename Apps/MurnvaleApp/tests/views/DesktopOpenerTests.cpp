// The desktop opener on a real X server, where Qt hands files and folders to
// xdg-open: first with no opener on PATH and no session bus (nothing on the
// desktop can show a file), then with a stand-in xdg-open that records what
// it was handed and always reports success, as the real one does for a file
// that is gone. The store in front of it says which of the two went wrong,
// and the main window's alert shows it in Chinese, English and Arabic.
#include <QAbstractButton>
#include <QGuiApplication>
#include <QMessageBox>
#include <QScreen>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include <gtest/gtest.h>

#include "App/DesktopEdges.h"
#include "App/MainWindow.h"
#include "Stores/ResultActions.h"
#include "Stores/WorkspaceStore.h"
#include "Views/LocalizationEnvironment.h"
#include "support/StoreFixture.h"
#include "views/ScreenshotSupport.h"

namespace fs = std::filesystem;

namespace murnvale::app::testing {
namespace {

using namespace std::chrono_literals;

class DesktopOpener : public ::testing::Test {
protected:
    void SetUp() override {
        if (QGuiApplication::platformName() != "xcb") GTEST_SKIP() << "runs under xvfb-run (its own ctest entry)";
        fs::create_directories(bin());
        std::ofstream(notes()) << "The lamp was trimmed at dusk.\n";
        // Qt picks another launcher on a named desktop; none here.
        for (const char* name : {"XDG_CURRENT_DESKTOP", "DESKTOP_SESSION", "KDE_FULL_SESSION", "GNOME_DESKTOP_SESSION_ID"})
            ::unsetenv(name);
        if (const char* path = std::getenv("PATH")) path_ = path;
        ::setenv("PATH", bin().c_str(), 1);
        auto services = parts.services(agent.options());
        services.opener = opener;
        store = std::make_unique<AppStore>(std::move(services));
    }
    void TearDown() override {
        store.reset();
        if (path_) ::setenv("PATH", path_->c_str(), 1);
    }
    fs::path bin() const { return parts.folder.path() / "bin"; }
    fs::path notes() const { return parts.folder.path() / "notes.txt"; }
    fs::path gone() const { return parts.folder.path() / "moved-away.txt"; }
    fs::path handed() const { return parts.folder.path() / "handed.txt"; }
    std::string handedText() const {
        std::ifstream in(handed());
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    static SearchResult hitAt(const fs::path& file) {
        SearchResult hit;
        hit.id = file.filename().string();
        hit.path = file.string();
        hit.name = file.filename().string();
        return hit;
    }
    // Each action, from no error, leaves the error given.
    void expectErrors(const std::vector<std::pair<std::function<void()>, std::optional<std::string>>>& cases) {
        for (const auto& [act, error] : cases) {
            store->workspace().clearError();
            act();
            EXPECT_EQ(store->workspace().error(), error);
        }
    }
    void installStandIn() {
        const auto script = bin() / "xdg-open";
        std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << handed().string() << "'\nexit 0\n";
        fs::permissions(script, fs::perms(0755));
    }

    ScriptedAgent agent;
    StoreParts parts;
    std::shared_ptr<DesktopUrlOpener> opener = std::make_shared<DesktopUrlOpener>();
    std::unique_ptr<AppStore> store;
    std::optional<std::string> path_;
};

TEST_F(DesktopOpener, WithNothingOnTheDesktopThePersonIsToldSo) {
    EXPECT_FALSE(opener->open(QUrl::fromLocalFile(QString::fromStdString(notes().string()))));
    EXPECT_FALSE(opener->reveal(notes().string()));
    EXPECT_FALSE(opener->revealFolder(parts.folder.path().string()));
    const std::string noManager = "没有可用的文件管理器，无法显示此位置。";
    expectErrors({
        {[&] { store->resultActions().reveal(hitAt(notes())); }, noManager},
        {[&] { store->resultActions().open(hitAt(notes())); },
         "没有可以打开此文件的应用。请在系统设置中为这类文件选择默认应用。"},
        {[&] { store->resultActions().showFolderInFileManager(parts.folder.path().string()); }, noManager},
    });
}

TEST_F(DesktopOpener, AFileThatIsGoneIsNeverHandedOver) {
    installStandIn();
    EXPECT_FALSE(opener->open(QUrl::fromLocalFile(QString::fromStdString(gone().string()))));
    EXPECT_FALSE(opener->reveal(gone().string()));
    EXPECT_FALSE(opener->revealFolder(gone().string()));
    expectErrors({
        {[&] { store->resultActions().open(hitAt(gone())); }, "无法打开文件。文件可能已移动或删除，请重新扫描目录。"},
        {[&] { store->resultActions().reveal(hitAt(gone())); }, "找不到此文件。文件可能已移动或删除，请重新扫描目录。"},
        // A file that is there goes to the opener; without a file manager its folder is opened.
        {[&] { store->resultActions().open(hitAt(notes())); }, std::nullopt},
        {[&] { store->resultActions().reveal(hitAt(notes())); }, std::nullopt},
    });
    auto lines = [&] {
        const auto text = handedText();
        return std::count(text.begin(), text.end(), '\n');
    };
    ASSERT_TRUE(pumpUntil([&] { return lines() >= 2; }, 20s)) << handedText();
    const auto text = handedText();
    EXPECT_NE(text.find("notes.txt"), std::string::npos) << text;
    EXPECT_EQ(text.find("moved-away"), std::string::npos) << text;
}

TEST_F(DesktopOpener, TheAlertsInThreeLanguages) {
    ScreenshotRun run;
    LocalizationEnvironment environment;
    MainWindow window(*store, MenuHooks{[] {}, [] {}, [] {}, nullptr});
    window.resize(MainWindow::kDefaultSize);
    window.show();
    for (auto [language, code] : {std::pair{AppLanguage::simplifiedChinese, "zh"}, {AppLanguage::english, "en"},
                                  {AppLanguage::arabic, "ar"}}) {
        setLanguage(language);
        for (auto [act, what] : {std::pair<std::function<void()>, const char*>{
                                     [&] { store->resultActions().open(hitAt(gone())); }, "gone"},
                                 {[&] { store->resultActions().reveal(hitAt(notes())); }, "no-file-manager"}}) {
            act();
            ASSERT_TRUE(pumpUntil([&] { return window.errorAlert() && window.errorAlert()->isVisible(); }));
            pumpFor(300ms);
            expectEveryGlyph(*window.errorAlert(), what);
            shootScreen(run.folder, std::string("open-alert-") + what + "-" + code);
            auto* ok = window.errorAlert()->findChild<QAbstractButton*>("ok");
            ASSERT_NE(ok, nullptr);
            EXPECT_EQ(ok->text().toStdString(), L10n::string("好")) << code;
            ok->click();
            ASSERT_TRUE(pumpUntil([&] { return !store->workspace().error(); }));
        }
    }
    setLanguage(run.language);
}

}  // namespace
}  // namespace murnvale::app::testing
