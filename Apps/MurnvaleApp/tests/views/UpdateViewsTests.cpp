// The check command, the banner and the main window's registration over a
// store whose offers come through its user driver.
#include <gtest/gtest.h>

#include <QAction>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QProgressDialog>
#include <QPushButton>

#include "App/MainWindowAccess.h"
#include "Stores/AppUpdateStore.h"
#include "Views/StandardUpdateUserDriver.h"
#include "Views/UpdateViews.h"
#include "support/StoreFixture.h"
#include "support/UpdateStoreParts.h"

namespace murnvale::app::testing {
namespace {

using namespace std::chrono_literals;
using namespace updates;

// A configured store (it starts without touching the network) or an unconfigured one.
std::unique_ptr<AppUpdateStore> makeStore(UpdateStoreParts& parts, bool configured) {
    // Made without arguments, the store is the unconfigured one, and its check command stays off
    // even after start().
    if (!configured) return parts.make();
    // The key pair is made for this call, and only its public half is passed on.
    return parts.make(updates::testing::configuredInfo("0.1.0", "https://updates.test/feed.json",
                                                       updates::testing::SigningKey::make().publicBase64()));
}

// Hands the offer straight to the store's user driver, so a test needs no feed and no download.
// The banner shows displayVersion, "0.2", and not the version "0.2.0". The false says that the
// user did not start the check; the default reply ignores the choice.
void offer(AppUpdateStore& store, UpdateStage stage, std::function<void(UpdateChoice)> reply = [](UpdateChoice) {}) {
    UpdateItem item;
    item.version = "0.2.0";
    item.displayVersion = "0.2";
    store.userDriver().showUpdateFound(item, {stage, false}, std::move(reply));
}

// The button and the menu action are built before start(), so they have to follow the store's
// change instead of reading its state once.
TEST(UpdateViews, TheCheckCommandWaitsForAStartedUpdater) {
    for (bool configured : {false, true}) {
        SCOPED_TRACE(configured ? "configured" : "not configured");
        UpdateStoreParts parts;
        auto store = makeStore(parts, configured);
        CheckForUpdatesButton button(*store);
        QMenu menu;
        auto* action = addCheckForUpdatesAction(menu, *store);
        EXPECT_EQ(button.text().toStdString(), "检查更新…");
        EXPECT_FALSE(button.isEnabled()) << "before the start";
        EXPECT_FALSE(action->isEnabled());
        store->start();
        // Turning on can be waited for, with 30 s as the limit for a slow machine. Staying off has
        // no event to wait for, so that case gets a short fixed time.
        if (configured) pumpUntil([&] { return button.isEnabled() && action->isEnabled(); }, 30s);
        else pumpFor(30ms);  // nothing turns them on
        EXPECT_EQ(button.isEnabled(), configured);
        EXPECT_EQ(action->isEnabled(), configured);
    }
}

// Both stages take the same path: an empty slot, an offer, a press, and an empty slot again. The
// stage changes only the button's text.
TEST(UpdateViews, TheBannerOffersTheDownloadOrTheInstallByStage) {
    struct Case {
        UpdateStage stage;
        const char* title;
    } cases[] = {{UpdateStage::notDownloaded, "下载更新"}, {UpdateStage::downloaded, "安装更新"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        UpdateStoreParts parts;
        auto store = parts.make();
        QWidget host;
        auto* slot = makeUpdateBannerSlot(*store, &host);
        // Shown before the offer, because a child counts as visible only when its parents are
        // shown.
        host.show();
        EXPECT_FALSE(slot->findChild<UpdateAvailableBanner*>()) << "no offer, no banner";
        // Empty until the reply runs, so the comparison below fails for a missing answer as well
        // as for a wrong one.
        std::optional<UpdateChoice> answer;
        offer(*store, c.stage, [&](UpdateChoice choice) { answer = choice; });
        // Looked up with no events pumped in between: the banner has to be in the slot by the time
        // the offer call returns.
        auto* banner = slot->findChild<UpdateAvailableBanner*>();
        ASSERT_TRUE(banner);
        EXPECT_TRUE(banner->isVisible());
        EXPECT_EQ(banner->title()->text().toStdString(), "Orlivo 0.2 已可用");
        EXPECT_EQ(banner->button()->text().toStdString(), c.title);
        EXPECT_TRUE(banner->button()->isEnabled());
        banner->button()->click();
        // The answer is install even where the button reads as a download.
        EXPECT_EQ(answer, UpdateChoice::install);
        EXPECT_FALSE(store->availableUpdateVersion()) << "pressing the button clears the offer at once";
        // Again nothing is pumped, so a banner that only waited for a deferred delete inside the
        // slot would still be found here.
        EXPECT_FALSE(slot->findChild<UpdateAvailableBanner*>());
        EXPECT_FALSE(slot->isVisible());
    }
}

// A closed window has to come back through the holder's open function, while a minimised or
// covered one is brought forward without it. The counter tells the two ways apart.
TEST(UpdateViews, TheFocusActionRestoresOrOpensTheMainWindow) {
    struct Case {
        const char* what;
        bool open, minimised;
    } cases[] = {{"closed", false, false}, {"minimised", true, true}, {"behind others", true, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        UpdateStoreParts parts;
        auto store = parts.make();
        // One window serves the whole case: the open function returns this same object and counts
        // the call.
        QWidget window;
        int opened = 0;
        MainWindowAccess holder([&]() -> QWidget* {
            ++opened;
            return &window;
        });
        // Gives the holder its window without going through the open function, so the count stays
        // at 0.
        holder.registerWindow(window);
        MainWindowUpdateRegistration registration(*store, window, [&] { holder.bringForward(); });
        // Cleared after the registration is built, so the check below proves that showing the
        // window installs the action, whatever the constructor did.
        store->setFocusMainWindow(nullptr);
        window.show();
        ASSERT_TRUE(store->focusMainWindow()) << "installed when the window is shown";
        if (!c.open) window.close();
        if (c.minimised) window.showMinimized();
        // A check the user started finds an offer.
        store->userDriver().showUpdateFound(UpdateItem{}, {UpdateStage::notDownloaded, true}, [](UpdateChoice) {});
        // Only the closed case needs the open function, and exactly once.
        EXPECT_EQ(opened, c.open ? 0 : 1);
        EXPECT_TRUE(window.isVisible());
        // Qt counts a minimised window as visible, so the check above would pass without any
        // restoring.
        EXPECT_FALSE(window.isMinimized());
    }
}

// The standard driver's windows answer once, with the button pressed, and go
// without an answer when the session ends.
TEST(UpdateViews, TheStandardDialogsAnswerOnceOrNotAtAll) {
    using Kind = UpdateError::Kind;
    // Each row opens one dialog, and its callback writes into the answers. Without a `shown` text
    // the message box check is skipped too, so a row may open another kind of window, as the
    // download does.
    struct Case {
        const char* what;
        std::function<void(StandardUpdateUserDriver&, std::vector<std::string>&)> show;
        const char* press;  // a button's text; none: the session ends instead
        std::vector<std::string> answers;
        const char* shown = nullptr;
    } cases[] = {
        {"error, acknowledged",
         [](auto& d, auto& a) { d.showUpdaterError(UpdateError(Kind::archive, "x"), [&a] { a.push_back("ack"); }); },
         "好", {"ack"}, "更新文件不完整或未通过校验，已删除。"},
        {"no update",
         [](auto& d, auto& a) { d.showUpdateNotFound(UpdateError(Kind::noUpdate, "x"), [&a] { a.push_back("ack"); }); },
         "好", {"ack"}, "你使用的已是最新版本。"},
        {"information only, not now",
         [](auto& d, auto& a) {
             UpdateItem item;
             item.displayVersion = "0.4";
             item.informationOnly = true;
             // An unexpected choice is written as "?", so it fails the comparison instead of going
             // unnoticed.
             d.showUpdateFound(item, {}, [&a](UpdateChoice c) { a.push_back(c == UpdateChoice::dismiss ? "dismiss" : "?"); });
         },
         "以后再说", {"dismiss"}, "Orlivo 0.4 已可用"},
        {"ready to install",
         [](auto& d, auto& a) {
             d.showReadyToInstallAndRelaunch([&a](UpdateChoice c) { a.push_back(c == UpdateChoice::install ? "install" : "?"); });
         },
         "安装并重新启动", {"install"}},
        {"permission, declined",
         [](auto& d, auto& a) { d.showUpdatePermissionRequest([&a](bool on) { a.push_back(on ? "on" : "off"); }); },
         "不检查", {"off"}},
        {"download, cancelled",
         [](auto& d, auto& a) { d.showDownloadInitiated([&a] { a.push_back("cancel"); }); }, "取消", {"cancel"}},
        {"the session ends", [](auto& d, auto& a) { d.showUpdaterError(UpdateError(Kind::feed, "x"), [&a] { a.push_back("ack"); }); },
         nullptr, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        StandardUpdateUserDriver driver;
        std::vector<std::string> answers;
        c.show(driver, answers);
        // Asked for right after the call, so the driver has to create its window before it
        // returns.
        auto* window = driver.currentWindow();
        ASSERT_TRUE(window);
        if (c.shown) {
            auto* box = qobject_cast<QMessageBox*>(window);
            ASSERT_TRUE(box);
            // Joined, so a row need not say which of the two parts holds its sentence.
            auto texts = box->text() + "\n" + box->informativeText();
            EXPECT_TRUE(texts.contains(QString::fromStdString(c.shown))) << texts.toStdString();
        }
        if (c.press) {
            QAbstractButton* button = nullptr;
            // Found by the text the user reads, wherever the button sits in the dialog.
            for (auto* b : window->findChildren<QAbstractButton*>())
                if (b->text() == QString::fromStdString(c.press)) button = b;
            ASSERT_TRUE(button) << c.press;
            button->click();
            // Time for queued events, so that a late second answer would be recorded too.
            pumpFor(20ms);
        } else {
            driver.dismissUpdateInstallation();
            pumpFor(20ms);
        }
        // Ending the session once more must add nothing: after a press, a second answer would make
        // {"ack", "ack"} out of {"ack"}, and the session-end row has to stay empty.
        driver.dismissUpdateInstallation();
        EXPECT_EQ(answers, c.answers);
        EXPECT_FALSE(driver.currentWindow());
    }
}

}  // namespace
}  // namespace murnvale::app::testing
