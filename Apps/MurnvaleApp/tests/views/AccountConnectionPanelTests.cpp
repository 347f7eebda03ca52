// The account connection panel, offscreen: its rules as tables (state
// block, progress wording, countdown, title, sign-in button), then the
// widget over the application store pointed at the loopback broker: a whole
// sign-in as the user sees it, an expiry, and Escape in every state.
#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include "Views/AccountConnectionFace.h"
#include "Views/AccountConnectionPanel.h"
#include "murnvale/sharedprotocol/WorkCatalog.h"
#include "support/FakeBroker.h"
#include "Stores/NativeAuthorization.h"

namespace murnvale::app::testing {
namespace {

using S = ConnectionPanelState;
using Wait = WorkerAuthorizationWait;

// Rows set several conditions at once to fix their order. The first row has an authorisation, a
// running check and an error together, yet the missing broker address wins. An authorisation for
// another service does not count: with notion busy, the Dropbox panel falls through to checking or
// unavailable. The error of a failed attempt, the last input, leaves the state at ready.
TEST(AccountConnectionFace, TheFirstStateWhoseConditionHoldsIsShown) {
    struct Case {
        const char* what;
        ConnectionPanelInputs in;
        S state;
    } cases[] = {
        {"no broker address", {false, "dropbox", true, "x", true, std::nullopt}, S::notConfigured},
        {"this service authorising", {true, "dropbox", true, "x", true, std::nullopt}, S::authorising},
        {"another service authorising, checking", {true, "notion", true, std::nullopt, false, std::nullopt},
         S::checking},
        {"checking", {true, std::nullopt, true, "x", true, std::nullopt}, S::checking},
        {"check failed", {true, std::nullopt, false, "x", false, std::nullopt}, S::checkFailed},
        {"ready", {true, std::nullopt, false, std::nullopt, true, std::nullopt}, S::ready},
        {"ready after a failed attempt", {true, std::nullopt, false, std::nullopt, true, "e"}, S::ready},
        {"unavailable", {true, std::nullopt, false, std::nullopt, false, std::nullopt}, S::unavailable},
        {"another service authorising, unavailable", {true, "notion", false, std::nullopt, false, std::nullopt},
         S::unavailable},
    };
    for (const auto& c : cases) EXPECT_EQ(panelState(NativePlatform::dropbox, c.in), c.state) << c.what;
}

// No wait at all means the login page is still being opened; the other wordings each belong to one
// kind of wait.
TEST(AccountConnectionFace, ProgressWordingFollowsTheWait) {
    const std::pair<std::optional<Wait>, const char*> cases[] = {
        {std::nullopt, "正在打开登录页面…"},
        {Wait::browser, "请在浏览器完成授权，应用会自动继续。"},
        {Wait::reconnecting, "连接暂时中断，正在自动重试…"},
        {Wait::rateLimited, "请求较多，稍后会自动继续…"},
    };
    for (const auto& [wait, text] : cases) EXPECT_EQ(progressMessage(wait), text);
}

// Part seconds are dropped, not rounded, so 599.99 shows 9:59 and 0.4 shows 0:00. Time past the
// end stays at zero: -30 also shows 0:00.
TEST(AccountConnectionFace, TheCountdownShowsWholeMinutesAndTwoDigitSeconds) {
    const Date now = Date::fromUnixSeconds(1'800'000'000);
    const std::pair<double, const char*> cases[] = {
        {600, "本次登录剩余 10:00"}, {599.99, "本次登录剩余 9:59"}, {61, "本次登录剩余 1:01"},
        {59.9, "本次登录剩余 0:59"}, {0.4, "本次登录剩余 0:00"},   {0, "本次登录剩余 0:00"},
        {-30, "本次登录剩余 0:00"},
    };
    for (const auto& [seconds, text] : cases)
        EXPECT_EQ(countdownText(remainingSeconds(now, now.addingSeconds(seconds))), text) << seconds;
}

// The face is visible, enabled and text, in that order. Unlike the state block, the button is
// hidden while any service is being authorised, here notion. Only the error of an earlier attempt
// changes the text to the one for signing in again.
TEST(AccountConnectionFace, TitleAndSignInButton) {
    EXPECT_EQ(panelTitle(NativePlatform::teams), "连接 Microsoft Teams");
    EXPECT_EQ(panelTitle(NativePlatform::dropbox), "连接 " + WorkProvider::name("dropbox"));
    EXPECT_EQ(panelTitle(NativePlatform::googleDrive), "连接 " + WorkProvider::name("google-drive"));
    struct Case {
        const char* what;
        ConnectionPanelInputs in;
        SignInButtonFace face;
    } cases[] = {
        {"no broker address", {false, std::nullopt, false, std::nullopt, false, std::nullopt},
         {false, false, "在浏览器中登录"}},
        {"checking", {true, std::nullopt, true, std::nullopt, true, std::nullopt}, {true, false, "在浏览器中登录"}},
        {"check failed", {true, std::nullopt, false, "x", false, std::nullopt}, {true, false, "在浏览器中登录"}},
        {"unavailable", {true, std::nullopt, false, std::nullopt, false, std::nullopt},
         {true, false, "在浏览器中登录"}},
        {"ready", {true, std::nullopt, false, std::nullopt, true, std::nullopt}, {true, true, "在浏览器中登录"}},
        {"after a failed attempt", {true, std::nullopt, false, std::nullopt, true, "e"}, {true, true, "重新登录"}},
        {"an authorisation runs", {true, "notion", false, std::nullopt, true, std::nullopt},
         {false, true, "在浏览器中登录"}},
    };
    for (const auto& c : cases) EXPECT_EQ(signInButton(c.in), c.face) << c.what;
}

// The panel over the application store and the broker, shown for Dropbox.
struct PanelFixture : BrokerAppFixture {
    // Declared in the derived fixture, so the panel is destroyed before the store and executor it
    // was given.
    std::unique_ptr<AccountConnectionPanel> panel;
    // The platform is chosen in the store first, because the panel's constructor does not take it
    // and the panel reads it from there.
    void show(NativePlatform platform = NativePlatform::dropbox) {
        cloud().native().connectNative(platform, std::nullopt);
        panel = std::make_unique<AccountConnectionPanel>(store->cloudWork(), store->executor());
        panel->show();
    }
    // Gives an empty text when there is no state label, so a comparison fails instead of crashing.
    std::string stateText() const { return panel->stateLabel() ? panel->stateLabel()->text().toStdString() : ""; }
};

TEST(AccountConnectionPanel, ASignInAsTheUserSeesIt) {
    PanelFixture p;
    // The session lasts 600 seconds, which is where the 10:00 below comes from. The script answers
    // two polls with pending and the third with the credential.
    p.broker->setSession(600, 2);
    p.broker->script({FakeBroker::pending(), FakeBroker::pending(), FakeBroker::credential(p.parts.clock->now())});
    // Holding the reply keeps the panel in the checking state long enough to be examined; it moves
    // on only after the release below.
    p.broker->hold("v1/providers");
    p.show();
    EXPECT_EQ(p.panel->titleLabel()->text().toStdString(), "连接 " + WorkProvider::name("dropbox"));
    EXPECT_EQ(p.panel->scopeLabel()->text().toStdString(), native::scopeDescription(NativePlatform::dropbox));
    ASSERT_TRUE(pumpUntil([&] { return p.panel->state() == S::checking; }));
    EXPECT_EQ(p.stateText(), "正在检查连接服务…");
    EXPECT_TRUE(p.panel->signInButton()->isVisible());
    EXPECT_FALSE(p.panel->signInButton()->isEnabled());
    p.broker->release("v1/providers");
    ASSERT_TRUE(pumpUntil([&] { return p.panel->state() == S::ready; }));
    EXPECT_EQ(p.panel->signInButton()->text().toStdString(), "在浏览器中登录");
    ASSERT_TRUE(p.panel->signInButton()->isEnabled());

    // Held so that the time between the click and the broker's session can be seen: the panel is
    // authorising but has no countdown and no page to reopen.
    p.broker->hold("v1/authorizations");
    p.panel->signInButton()->click();
    // Checked without pumping events, so the click itself must switch the state.
    ASSERT_EQ(p.panel->state(), S::authorising);
    EXPECT_EQ(p.stateText(), "正在打开登录页面…");
    EXPECT_FALSE(p.panel->signInButton()->isVisible());
    EXPECT_FALSE(p.panel->countdownLabel()->isVisible()) << "no session yet";
    EXPECT_FALSE(p.panel->reopenButton()->isVisible());
    p.broker->release("v1/authorizations");
    // The countdown appears once the session has arrived. The test has not advanced the clock yet,
    // so it shows the full time.
    ASSERT_TRUE(pumpUntil([&] { return p.panel->countdownLabel()->isVisible(); }));
    EXPECT_EQ(p.stateText(), "请在浏览器完成授权，应用会自动继续。");
    EXPECT_EQ(p.panel->countdownLabel()->text().toStdString(), "本次登录剩余 10:00");
    EXPECT_TRUE(p.panel->reopenButton()->isVisible());
    EXPECT_EQ(p.browser->opened.size(), 1u);

    // The clock moves on while the poll waits: the countdown follows within a second.
    p.advanceAfterPolls(1, 2);
    // Two of the 600 seconds have passed, leaving 598, which is 9:58.
    ASSERT_TRUE(pumpUntil([&] { return p.panel->countdownLabel()->text().toStdString() == "本次登录剩余 9:58"; },
                          std::chrono::seconds(3)));
    // After the second pending answer the clock moves on again, and the next poll receives the
    // credential.
    p.advanceAfterPolls(2, 2);
    ASSERT_TRUE(pumpUntil([&] { return p.cloud().pending().showCollections(); }));
    EXPECT_TRUE(p.cloud().pending().pendingNativeCredential());
    EXPECT_TRUE(p.cloud().nativeAuthorization().recentBrokerSession());
    // The sign-in leads on to choosing collections while the provider may still be busy. Only when
    // that has cleared must the session and the attempt be gone, so the wait has to come before
    // the two checks.
    ASSERT_TRUE(pumpUntil([&] { return !p.cloud().pending().busyProvider(); }));
    EXPECT_FALSE(p.cloud().nativeAuthorization().nativeBrokerSession());
    EXPECT_FALSE(p.cloud().nativeAuthorization().nativeAuthorizationAttempt());
}

TEST(AccountConnectionPanel, AnExpiredSessionOffersToSignInAgain) {
    PanelFixture p;
    // A session of four seconds: the two advances of two seconds below use it up exactly, and no
    // credential is scripted.
    p.broker->setSession(4, 2);
    p.show();
    ASSERT_TRUE(pumpUntil([&] { return p.panel->state() == S::ready; }));
    p.panel->signInButton()->click();
    p.advanceAfterPolls(1, 2);
    p.advanceAfterPolls(2, 2);
    // Expiry has no state of its own; the panel returns to ready and shows the error beside it.
    // The click has already left ready, so this wait cannot be met by the earlier state.
    ASSERT_TRUE(pumpUntil([&] { return p.panel->state() == S::ready; }));
    EXPECT_TRUE(p.panel->errorLabel()->isVisible());
    EXPECT_EQ(p.panel->errorLabel()->text().toStdString(), "登录已超时，请重新打开登录页面。");
    EXPECT_TRUE(p.panel->errorLabel()->textInteractionFlags() & Qt::TextSelectableByMouse);
    EXPECT_EQ(p.panel->signInButton()->text().toStdString(), "重新登录");
    EXPECT_TRUE(p.panel->signInButton()->isEnabled());
    // The broker must also be told that the session is over, exactly once. The request may arrive
    // after the panel has changed, so the test waits for it.
    const std::string cancel = "v1/authorizations/" + FakeBroker::sessionID() + "/cancel";
    ASSERT_TRUE(pumpUntil([&] { return p.broker->count(cancel) == 1; }));
    // The next sign-in clears the text.
    p.panel->signInButton()->click();
    EXPECT_FALSE(p.panel->errorLabel()->isVisible());
}

TEST(AccountConnectionPanel, WithoutABrokerOnlyCancelIsOffered) {
    PanelFixture p;
    *p.infoURL = std::nullopt;
    // The address is cleared before the panel is built, so the panel never has a broker to ask.
    p.show(NativePlatform::teams);
    // The result is ignored on purpose: if the wait runs out, the comparison below reports the
    // state the panel was really in.
    pumpUntil([&] { return p.panel->state() == S::notConfigured; }, std::chrono::seconds(30));
    EXPECT_EQ(p.panel->state(), S::notConfigured);
    EXPECT_EQ(p.panel->titleLabel()->text().toStdString(), "连接 Microsoft Teams");
    EXPECT_EQ(p.stateText(), "账号连接暂未开放");
    // An operator learns what the build lacks.
    ASSERT_TRUE(p.panel->missingSettingLabel()->isVisible());
    EXPECT_EQ(p.panel->missingSettingLabel()->text().toStdString(),
              "此版本没有可用的设置“MVConnectorAuthURL”：Valdrune 直接连接所用授权服务的 https 基础地址"
              "（只含主机，不带路径、查询或用户）。");
    EXPECT_FALSE(p.panel->signInButton()->isVisible());
    EXPECT_TRUE(p.panel->cancelButton()->isVisible());
    EXPECT_EQ(p.panel->cancelButton()->text().toStdString(), "取消");
    EXPECT_EQ(p.broker->requestCount(), 0u) << "no check runs";
}

TEST(AccountConnectionPanel, CheckingAgainAfterAFailureOrAnUnlistedService) {
    PanelFixture p;
    // An error status counts as a failed check, not as a service that is unavailable, and the user
    // gets a different text for each.
    p.broker->setProviders("{}", 404);
    p.show();
    ASSERT_TRUE(pumpUntil([&] { return p.panel->state() == S::checkFailed; }));
    EXPECT_EQ(p.stateText(), "暂时无法检查连接服务，请检查网络后重试。");
    EXPECT_FALSE(p.panel->signInButton()->isEnabled());
    // Changing the broker's answer does nothing by itself; the panel learns of it only through the
    // click on the check button.
    p.broker->setProviders(R"({"protocolVersion":1,"providers":[{"providerID":"dropbox","available":false}]})");
    ASSERT_TRUE(p.panel->checkAgainButton());
    EXPECT_EQ(p.panel->checkAgainButton()->text().toStdString(), "重新检查");
    p.panel->checkAgainButton()->click();
    ASSERT_TRUE(pumpUntil([&] { return p.panel->state() == S::unavailable; }));
    EXPECT_EQ(p.stateText(), "此平台尚未启用账号连接。");
    EXPECT_FALSE(p.panel->signInButton()->isEnabled());
    p.broker->setProviders(R"({"protocolVersion":1,"providers":[{"providerID":"dropbox","available":true}]})");
    p.panel->checkAgainButton()->click();
    ASSERT_TRUE(pumpUntil([&] { return p.panel->state() == S::ready; }));
    EXPECT_TRUE(p.panel->signInButton()->isEnabled());
    // One request from opening the panel and one for each of the two clicks, so a failed check is
    // not repeated unasked.
    EXPECT_EQ(p.broker->count("v1/providers"), 3u);
}

TEST(AccountConnectionPanel, EscapeCancelsInEveryState) {
    PanelFixture p;
    p.show();
    ASSERT_TRUE(pumpUntil([&] { return p.panel->state() == S::ready; }));
    auto& cloud = p.cloud();
    // Put into the store directly for the authorising row, so that no browser or broker exchange
    // is needed.
    const WorkerAuthorizationSession session{FakeBroker::sessionID(), NativePlatform::dropbox,
                                             *Url::parse("https://broker.test/v1/authorizations/x/start"),
                                             p.parts.clock->now().addingSeconds(600), 2};
    // The rows must stay in this order. Each one adds to what the rows before it left in the
    // store, and nothing is undone between them. This works because every new condition outranks
    // the earlier ones: a failed check hides unavailable, a running check hides the failure, an
    // authorisation hides the check, and a missing address hides them all.
    struct Case {
        const char* what;
        std::function<void()> set;
        S state;
    } cases[] = {
        {"ready", [] {}, S::ready},
        {"unavailable",
         [&] { cloud.nativeAuthorization().setNativeProviders(std::vector<WorkerProviderAvailability>{}); },
         S::unavailable},
        {"check failed", [&] { cloud.nativeAuthorization().setNativeServiceError(std::string("x")); }, S::checkFailed},
        {"checking", [&] { cloud.nativeAuthorization().setCheckingNativeService(true); }, S::checking},
        {"authorising",
         [&] {
             cloud.pending().setBusyProvider(std::string("dropbox"));
             cloud.nativeAuthorization().setNativeBrokerSession(session);
         },
         S::authorising},
        {"not configured", [&] { *p.infoURL = std::nullopt; }, S::notConfigured},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.set();
        // Setting and clearing an error makes the store announce a change, so the panel works out
        // its state again. The last row needs this, since it only empties the address and does not
        // touch the store. No error remains afterwards.
        cloud.nativeAuthorization().setNativeAuthorizationError(std::string("refresh"));
        cloud.nativeAuthorization().setNativeAuthorizationError(std::nullopt);
        ASSERT_EQ(p.panel->state(), c.state);
        // Made anew for each row, so the count starts at zero.
        QSignalSpy cancelled(p.panel->cancelButton(), &QPushButton::clicked);
        // The first Escape goes to the panel itself, the second to a button inside it, since the
        // key must work wherever the focus is. The sign-in button is hidden while authorising and
        // without a broker, so the cancel button receives the key then.
        QTest::keyClick(p.panel.get(), Qt::Key_Escape);
        if (p.panel->signInButton()->isVisible()) {
            p.panel->signInButton()->setFocus();
            QTest::keyClick(p.panel->signInButton(), Qt::Key_Escape);
        } else {
            QTest::keyClick(p.panel->cancelButton(), Qt::Key_Escape);
        }
        // One click of the cancel button for each Escape: neither may be lost, and neither may
        // count twice.
        EXPECT_EQ(cancelled.count(), 2);
    }
    // The authorising row marked Dropbox as busy, and no real sign-in is running that would clear
    // it.
    cloud.pending().setBusyProvider(std::nullopt);
}

}  // namespace
}  // namespace murnvale::app::testing
