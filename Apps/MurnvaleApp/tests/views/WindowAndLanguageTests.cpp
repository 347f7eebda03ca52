// The main-window holder over the real entry (other windows' closes, a
// close and a reopen, a minimised window, a refused close), and the language
// environment: every open window takes the chosen language's direction and
// locale at once and re-reads its texts; "system" follows the preferred
// languages; a change on another thread is carried to the GUI thread; and the
// windows are laid out in the new language before the change returns.
#include <thread>

#include <QAction>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QLocale>
#include <QPushButton>

#include <gtest/gtest.h>

#include "App/AppEntry.h"
#include "App/MainWindow.h"
#include "App/MainWindowAccess.h"
#include "Stores/AgentSession.h"
#include "Views/AboutView.h"
#include "Views/LocalizationEnvironment.h"
#include "support/FakeUpdateStatus.h"
#include "support/StoreFixture.h"

namespace murnvale::app::testing {
namespace {

TEST(MainWindowAccess, HoldsTheMainWindowUntilItsOwnClose) {
    ScriptedAgent agent;
    StoreParts parts;
    AppEntry entry(parts.services(agent.options()));
    auto& access = entry.mainWindowAccess();
    int closes = 0;
    QObject::connect(&access, &MainWindowAccess::closed, [&] { ++closes; });
    EXPECT_EQ(access.window(), nullptr) << "nothing before the first show";

    entry.showMainWindow();
    QPointer<MainWindow> first = &entry.mainWindow();
    EXPECT_EQ(access.window(), first.data());
    EXPECT_TRUE(first->isVisible());

    for (QWidget* other : {static_cast<QWidget*>(&entry.aboutWindow()), &entry.settingsWindow()}) {
        other->show();
        other->close();
        EXPECT_EQ(access.window(), first.data()) << other->windowTitle().toStdString();
    }
    EXPECT_EQ(closes, 0) << "other windows' closes are not the main window's";

    first->showMinimized();
    ASSERT_TRUE(first->isMinimized());
    entry.showMainWindow();
    EXPECT_EQ(access.window(), first.data()) << "no second window";
    EXPECT_FALSE(first->isMinimized());
    EXPECT_TRUE(first->isVisible());

    first->close();
    EXPECT_EQ(access.window(), nullptr);
    EXPECT_EQ(closes, 1);
    entry.showMainWindow();
    ASSERT_NE(access.window(), nullptr);
    EXPECT_NE(access.window(), first.data()) << "a new main window";
    EXPECT_EQ(access.window(), &entry.mainWindow());
    EXPECT_TRUE(access.window()->isVisible());
    EXPECT_TRUE(pumpUntil([&] { return first.isNull(); })) << "the closed window goes";
    EXPECT_TRUE(pumpUntil([&] { return entry.store().agent().connected(); }));
    EXPECT_EQ(agent.connectionsAccepted(), 1u) << "the new window reuses the connection";
}

TEST(MainWindowAccess, ARefusedCloseKeepsTheWindow) {
    struct Stubborn final : QWidget {
        bool refuse = true;
        void closeEvent(QCloseEvent* event) override { refuse ? event->ignore() : event->accept(); }
    };
    int opened = 0;
    MainWindowAccess access([&]() -> QWidget* {
        ++opened;
        return new Stubborn;
    });
    int closes = 0;
    QObject::connect(&access, &MainWindowAccess::closed, [&] { ++closes; });
    access.bringForward();
    ASSERT_EQ(opened, 1);
    QPointer<QWidget> window = access.window();
    ASSERT_TRUE(window);
    EXPECT_FALSE(window->close());
    EXPECT_EQ(access.window(), window.data());
    EXPECT_EQ(closes, 0) << "a refused close is no close";
    access.bringForward();
    EXPECT_EQ(opened, 1);
    static_cast<Stubborn*>(window.data())->refuse = false;
    EXPECT_TRUE(window->close());
    EXPECT_EQ(access.window(), nullptr);
    EXPECT_EQ(closes, 1);
    delete window.data();
}

class LanguageEnvironment : public ::testing::Test {
protected:
    void TearDown() override {
        LocalizationSettings::shared().setLanguage(before_);
        // Back to what the other tests expect of the process.
        QGuiApplication::setLayoutDirection(Qt::LeftToRight);
        QLocale::setDefault(QLocale(QStringLiteral("zh_CN")));
    }

    AppLanguage before_ = LocalizationSettings::shared().language();
};

TEST_F(LanguageEnvironment, EveryOpenWindowTakesTheDirectionAtOnceAndRereadsItsTexts) {
    auto& settings = LocalizationSettings::shared();
    settings.setLanguage(AppLanguage::simplifiedChinese);
    LocalizationEnvironment environment;
    ScriptedAgent agent;
    StoreParts parts;
    AppStore store(parts.services(agent.options()));
    MainWindow mainWindow(store, MenuHooks{[] {}, [] {}, [] {}});
    FakeUpdateStatus updates;
    AboutView about(updates, json::Value::object(), nullptr);
    QWidget plain;
    std::vector<QWidget*> windows{&mainWindow, &about, &plain};
    for (auto* window : windows) window->show();

    struct Case {
        AppLanguage language;
        Qt::LayoutDirection direction;
        QLocale::Language locale;
        QLocale::Script script;
    } cases[] = {
        {AppLanguage::arabic, Qt::RightToLeft, QLocale::Arabic, QLocale::AnyScript},
        {AppLanguage::english, Qt::LeftToRight, QLocale::English, QLocale::AnyScript},
        {AppLanguage::arabic, Qt::RightToLeft, QLocale::Arabic, QLocale::AnyScript},
        {AppLanguage::simplifiedChinese, Qt::LeftToRight, QLocale::Chinese, QLocale::SimplifiedHanScript},
        {AppLanguage::traditionalChineseHongKong, Qt::LeftToRight, QLocale::Chinese, QLocale::TraditionalHanScript},
        {AppLanguage::french, Qt::LeftToRight, QLocale::French, QLocale::AnyScript},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(language::rawValue(c.language)));
        settings.setLanguage(c.language);
        for (auto* window : windows) EXPECT_EQ(window->layoutDirection(), c.direction);
        EXPECT_EQ(about.checkButton()->layoutDirection(), c.direction) << "down to the controls";
        EXPECT_EQ(QLocale().language(), c.locale);
        if (c.script != QLocale::AnyScript) EXPECT_EQ(QLocale().script(), c.script);

        auto wanted = [&](const char* key) { return QString::fromStdString(L10n::string(key, {}, c.language)); };
        EXPECT_TRUE(pumpUntil([&] {
            return about.checkButton()->text() == wanted("检查更新…") &&
                   mainWindow.menuActions().findFiles->text() == wanted("搜索文件");
        })) << about.checkButton()->text().toStdString() << " / " << mainWindow.menuActions().findFiles->text().toStdString();
        EXPECT_EQ(about.windowTitle(), wanted("关于 Orlivo"));
        // Qt's own folder dialog speaks the language too, not English.
        const QString lookIn = QCoreApplication::translate("QFileDialog", "Look in:");
        if (c.language == AppLanguage::english) EXPECT_EQ(lookIn, "Look in:");
        else EXPECT_NE(lookIn, "Look in:") << "no " << qtTranslationName(c.language).toStdString() << ".qm loaded";
    }
}

TEST_F(LanguageEnvironment, EveryWindowIsLaidOutInTheNewLanguageBeforeTheChangeReturns) {
    // The settings page scrolls and wraps its notes: each step of its layout
    // posts the next, and a page left half laid out shows a stale first frame
    // and charges the rest to whatever the person does next.
    ScriptedAgent agent;
    StoreParts parts;
    AppEntry entry(parts.services(agent.options()));
    auto& settings = entry.settingsWindow();
    settings.show();
    ASSERT_TRUE(pumpUntil([&] { return settings.isVisible(); }));
    auto geometry = [&] {
        std::vector<std::pair<std::string, std::string>> out;
        for (auto* widget : settings.findChildren<QWidget*>()) {
            if (!widget->isVisibleTo(&settings)) continue;
            const QRect at = widget->geometry();
            out.emplace_back(widget->metaObject()->className() + (" " + widget->objectName().toStdString()),
                             QStringLiteral("%1,%2 %3x%4").arg(at.x()).arg(at.y()).arg(at.width()).arg(at.height()).toStdString());
        }
        return out;
    };
    for (auto language : {AppLanguage::arabic, AppLanguage::english, AppLanguage::french, AppLanguage::arabic}) {
        SCOPED_TRACE(std::string(language::rawValue(language)));
        LocalizationSettings::shared().setLanguage(language);
        EXPECT_EQ(settings.windowTitle().toStdString(), L10n::string("设置", {}, language));
        const auto laidOut = geometry();
        for (int turn = 0; turn < 8; ++turn) QCoreApplication::processEvents();
        const auto settled = geometry();
        ASSERT_EQ(laidOut.size(), settled.size());
        for (std::size_t i = 0; i < settled.size(); ++i)
            EXPECT_EQ(laidOut[i].second, settled[i].second) << settled[i].first;
    }
}

TEST_F(LanguageEnvironment, SystemFollowsThePreferredLanguagesAndOtherThreadsArePosted) {
    TemporaryFolder folder;
    FileDefaults defaults(folder.path() / "settings.json");
    std::string savedLanguage = qEnvironmentVariable("LANGUAGE").toStdString();
    ::setenv("LANGUAGE", "ar", 1);
    LocalizationSettings settings(defaults);
    LocalizationEnvironment environment(settings);
    ::setenv("LANGUAGE", savedLanguage.c_str(), 1);
    ASSERT_EQ(settings.language(), AppLanguage::system);
    QWidget window;
    window.show();
    EXPECT_EQ(window.layoutDirection(), Qt::RightToLeft);
    EXPECT_EQ(QLocale().language(), QLocale::Arabic);

    std::thread([&] { settings.setLanguage(AppLanguage::english); }).join();
    EXPECT_EQ(window.layoutDirection(), Qt::RightToLeft) << "carried over by the GUI thread's event loop";
    EXPECT_TRUE(pumpUntil([&] { return window.layoutDirection() == Qt::LeftToRight; }));
    EXPECT_EQ(QLocale().language(), QLocale::English);
}

}  // namespace
}  // namespace murnvale::app::testing
