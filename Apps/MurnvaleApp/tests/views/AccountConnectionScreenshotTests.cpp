// Pictures of the account connection panel in its seven states (not
// configured, checking, check failed, unavailable, ready, authorising with
// the countdown, and ready again after a failed attempt), and the
// authorising panel in English, Arabic and dark, on a real X server (Xvfb).
// Each is saved as account-connection-<state>.png in $MV_SCREENSHOT_DIR and
// checked for missing glyphs and for being nearly one colour.
#include <QApplication>
#include <QGuiApplication>

#include <gtest/gtest.h>

#include "Views/AccountConnectionPanel.h"
#include "Views/LocalizationEnvironment.h"
#include "support/FakeBroker.h"
#include "Stores/NativeAuthorization.h"
#include "views/ScreenshotSupport.h"

namespace murnvale::app::testing {
namespace {

TEST(AccountConnectionScreenshot, PanelStates) {
    if (QGuiApplication::platformName() != "xcb") GTEST_SKIP() << "runs under xvfb-run (its own ctest entry)";
    ScreenshotRun run;
    const auto before = run.language;
    LocalizationEnvironment environment;
    setLanguage(AppLanguage::simplifiedChinese);

    BrokerAppFixture b;
    auto& cloud = b.cloud();
    cloud.native().connectNative(NativePlatform::googleDrive, std::nullopt);
    AccountConnectionPanel panel(b.store->cloudWork(), b.store->executor());
    auto shootPanel = [&](const std::string& state) {
        // A change the panel hears, so it lays out what the fields now say.
        cloud.nativeAuthorization().setNativeAuthorizationError(std::string("-"));
        cloud.nativeAuthorization().setNativeAuthorizationError(std::nullopt);
        shoot(panel, QSize(AccountConnectionPanel::kWidth, panel.sizeHint().height()), run.folder,
              "account-connection-" + state);
    };

    *b.infoURL = std::nullopt;
    panel.show();
    ASSERT_EQ(panel.state(), ConnectionPanelState::notConfigured);
    shootPanel("not-configured");
    // The setting an operator must supply, in the other languages.
    setLanguage(AppLanguage::english);
    shootPanel("not-configured-en");
    setLanguage(AppLanguage::arabic);
    shootPanel("not-configured-ar");
    setLanguage(AppLanguage::simplifiedChinese);

    *b.infoURL = std::string("https://broker.test/");
    b.broker->hold("v1/providers");
    panel.hide();
    panel.show();
    ASSERT_TRUE(pumpUntil([&] { return panel.state() == ConnectionPanelState::checking; }));
    shootPanel("checking");
    b.broker->setProviders("{}", 404);
    b.broker->release("v1/providers");
    ASSERT_TRUE(pumpUntil([&] { return panel.state() == ConnectionPanelState::checkFailed; }));
    shootPanel("check-failed");

    cloud.nativeAuthorization().setNativeServiceError(std::nullopt);
    cloud.nativeAuthorization().setNativeProviders(
        std::vector<WorkerProviderAvailability>{{NativePlatform::googleDrive, false}});
    ASSERT_EQ(panel.state(), ConnectionPanelState::unavailable);
    shootPanel("unavailable");
    cloud.nativeAuthorization().setNativeProviders(
        std::vector<WorkerProviderAvailability>{{NativePlatform::googleDrive, true}});
    ASSERT_EQ(panel.state(), ConnectionPanelState::ready);
    shootPanel("ready");

    const WorkerAuthorizationSession session{FakeBroker::sessionID(), NativePlatform::googleDrive,
                                             *Url::parse("https://broker.test/v1/authorizations/x/start"),
                                             b.parts.clock->now().addingSeconds(583), 2};
    cloud.pending().setBusyProvider(std::string("google-drive"));
    cloud.nativeAuthorization().setNativeBrokerSession(session);
    cloud.nativeAuthorization().setNativeAuthorizationWait(WorkerAuthorizationWait::browser);
    ASSERT_EQ(panel.state(), ConnectionPanelState::authorising);
    shootPanel("authorising");
    setLanguage(AppLanguage::english);
    shootPanel("authorising-en");
    setLanguage(AppLanguage::arabic);
    shootPanel("authorising-ar");
    setLanguage(AppLanguage::simplifiedChinese);
    QApplication::setPalette(darkPalette());
    shootPanel("authorising-dark");
    QApplication::setPalette(run.light);

    cloud.pending().setBusyProvider(std::nullopt);
    cloud.nativeAuthorization().setNativeBrokerSession(std::nullopt);
    cloud.nativeAuthorization().setNativeAuthorizationWait(std::nullopt);
    cloud.nativeAuthorization().setNativeAuthorizationError(L10n::string("登录已超时，请重新打开登录页面。"));
    ASSERT_EQ(panel.state(), ConnectionPanelState::ready);
    shoot(panel, QSize(AccountConnectionPanel::kWidth, panel.sizeHint().height()), run.folder,
          "account-connection-sign-in-failed");
    setLanguage(before);
}

}  // namespace
}  // namespace murnvale::app::testing
