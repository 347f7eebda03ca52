// Token refresh and the monitor: the 300-second window, one shared request,
// the refresh-pending mark in the keychain, the wait after a network
// failure, and the sign-out when the answer belongs to another session.
#include "SessionFixture.h"

namespace murnvale::accounttest {
namespace {

TEST_F(SessionTest, RefreshOnlyInsideTheWindow) {
    signIn();
    const Date expires = session->saved()->expiresAt;
    // The limit itself lies outside the window: with 301 or 300 seconds left nothing is sent, with
    // 299 the refresh runs.
    for (double left : {301.0, 300.0}) {
        // The session's clock reads this variable, so assigning it moves the time the session
        // sees.
        now = expires.addingSeconds(-left);
        run(session->refreshIfNeeded(false));
        EXPECT_TRUE(api.refreshes.empty()) << left;
    }
    now = expires.addingSeconds(-299);
    api.onRefresh = [&](const std::string&) { return rotated("2"); };
    run(session->refreshIfNeeded(false));
    ASSERT_EQ(api.refreshes.size(), 1u);
    EXPECT_EQ(api.refreshes[0].argument, "refresh-1");
    EXPECT_EQ(session->saved()->tokens.accessToken, "access-2");
    // Memory and keychain must agree after a refresh. The service was given refresh-1, and the
    // answer's tokens replace it in both places with the mark taken off.
    EXPECT_EQ(vault->stored(), session->saved());
    EXPECT_FALSE(vault->stored()->refreshPending);
    EXPECT_TRUE(session->isAuthenticated());
    EXPECT_FALSE(session->refreshing());
}

TEST_F(SessionTest, OneRequestForConcurrentCallersAndTheWaitAfterANetworkFailure) {
    signIn();
    LogCapture log({"AccountSession"});
    // Both calls are started before any answer exists, so the second has to join the request of
    // the first.
    auto first = begin(session->refreshIfNeeded(true));
    auto second = begin(session->refreshIfNeeded(true));
    ASSERT_TRUE(until([&] { return api.refreshes.size() == 1; }));
    EXPECT_TRUE(session->refreshing());
    // The mark has to be stored before the answer is known. If the application ends in between,
    // the next start finds it and asks for a new sign-in instead of trusting a token that may have
    // been used up.
    EXPECT_TRUE(vault->stored()->refreshPending) << "the mark is stored while the request is in flight";
    api.refreshes[0].result.fail(failure(AccountError::network));
    ASSERT_TRUE(until([&] { return first.isReady() && second.isReady(); }));
    // take() rethrows, so this shows that both callers receive the failure of the one request.
    for (auto* d : {&first, &second}) {
        try {
            d->take();
            ADD_FAILURE();
        } catch (const AccountError& e) {
            EXPECT_EQ(e.kind(), AccountError::network);
        }
    }
    EXPECT_EQ(api.refreshes.size(), 1u);
    EXPECT_EQ(log.count("Account refresh failed: category=network"), 1u) << log.text();
    // After a plain network failure the mark is taken off again and the account stays usable.
    ASSERT_TRUE(until([&] { return vault->stored() && !vault->stored()->refreshPending; }));
    EXPECT_EQ(session->message(), "暂时无法连接登录服务，请检查网络后重试。");

    // Ten seconds after the failure even a forced refresh gets the earlier error without a
    // request. Twenty more make 30, and then a request is sent again.
    now = now.addingSeconds(10);
    EXPECT_EQ(errorOf(session->refreshIfNeeded(true)), AccountError::network);
    EXPECT_EQ(api.refreshes.size(), 1u);
    now = now.addingSeconds(20);
    api.onRefresh = [&](const std::string&) { return rotated("2"); };
    run(session->refreshIfNeeded(true));
    EXPECT_EQ(api.refreshes.size(), 2u);
    EXPECT_EQ(session->message(), std::nullopt);
}

TEST_F(SessionTest, AnUncertainRefreshNeedsANewSignIn) {
    signIn();
    api.onRefresh = [](const std::string&) -> AuthTokens { throw AccountError(AccountError::uncertain); };
    EXPECT_EQ(errorOf(session->refreshIfNeeded(true)), AccountError::uncertain);
    // Here the mark stays, unlike after a network failure: the service may have replaced the token
    // already, so sending it again is ruled out.
    EXPECT_TRUE(vault->stored()->refreshPending);
    EXPECT_TRUE(session->needsReauthentication());
    EXPECT_FALSE(session->isAuthenticated());
    EXPECT_EQ(session->statusLabel(), "需要重新登录");
    EXPECT_FALSE(session->monitorRunning());
    EXPECT_EQ(errorOf(session->refreshIfNeeded(true)), AccountError::uncertain);
    // The second call failed from the recorded state; no further request was made.
    EXPECT_EQ(api.refreshes.size(), 1u);
}

TEST_F(SessionTest, AnswersOfAnotherSessionOrUserSignOut) {
    struct Case {
        const char* what;
        std::function<void(AuthTokens&)> change;
    };
    // An answer must keep the session, the user and the end of the device session. Even one second
    // more on that end counts as a different session.
    const Case cases[] = {
        {"another session", [](AuthTokens& t) { t.sessionID = "s2"; }},
        {"another user", [](AuthTokens& t) { t.user = user("u2"); }},
        {"a longer device session", [](AuthTokens& t) { t.sessionExpiresAt += 1; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case ends signed out, so the next one needs new parts and a new sign-in.
        fresh();
        signIn();
        api.onRefresh = [&](const std::string&) {
            auto t = rotated("2");
            c.change(t);
            return t;
        };
        EXPECT_EQ(errorOf(session->refreshIfNeeded(true)), AccountError::unauthorized);
        EXPECT_FALSE(session->saved());
        EXPECT_FALSE(session->user());
        EXPECT_FALSE(vault->stored());
        EXPECT_TRUE(vault->signedOut);
        EXPECT_EQ(session->message(), "登录状态已失效，请重新登录 Valdrune。");
    }
}

TEST_F(SessionTest, DeviceSessionOverSignsOutWithoutARequest) {
    signIn();
    // The clock is set to the exact end, which already counts as over. That is checked before the
    // refresh window, so no request goes out.
    now = Date::fromUnixSeconds(session->saved()->tokens.sessionExpiresAt);
    EXPECT_EQ(errorOf(session->refreshIfNeeded(false)), AccountError::unauthorized);
    EXPECT_TRUE(api.refreshes.empty());
    EXPECT_FALSE(vault->stored());
    EXPECT_EQ(session->statusLabel(), "未登录");
}

TEST_F(SessionTest, MonitorChecksEveryMinuteWithOneLoop) {
    signIn();
    ASSERT_EQ(sleeper.sleeps.size(), 1u);
    EXPECT_EQ(sleeper.sleeps[0].seconds, 60);
    // Starting the monitor again must stop the first loop, or two loops would check side by side.
    session->startMonitor();
    settle();
    ASSERT_EQ(sleeper.sleeps.size(), 2u);
    EXPECT_TRUE(sleeper.sleeps[0].stop.stop_requested()) << "the replaced loop goes on";
    EXPECT_FALSE(sleeper.sleeps[1].stop.stop_requested());

    // With 100 seconds left the account is inside the 300-second window, so the next wake-up must
    // refresh.
    now = session->saved()->expiresAt.addingSeconds(-100);
    api.onRefresh = [&](const std::string&) { return rotated("3"); };
    sleeper.sleeps[1].done.resolve();
    ASSERT_TRUE(until([&] { return sleeper.sleeps.size() == 3; }));
    EXPECT_EQ(api.refreshes.size(), 1u);
    // One wake-up led to one refresh and one new sleep; a second live loop would show up as more.
    EXPECT_EQ(sleeper.sleeps.size(), 3u);
}

}  // namespace
}  // namespace murnvale::accounttest
