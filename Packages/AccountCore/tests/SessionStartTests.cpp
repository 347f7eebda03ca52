// Start-up restore and confirmation, sign-out and access tokens, and what
// the session's log lines never carry.
#include "SessionFixture.h"

namespace murnvale::accounttest {
namespace {

TEST_F(SessionTest, StartOutcomes) {
    struct Case {
        const char* what;
        std::function<void(SessionTest&)> arrange;
        bool user;
        bool authenticated;
        const char* label;
        std::optional<std::string> message;
        bool stored;
    };
    auto userAnswer = [](std::function<AccountUser()> f) {
        return [f](SessionTest& t) {
            t.vault->store(t.account(3600));
            t.api.onUser = [f](const std::string&) { return f(); };
        };
    };
    auto failing = [](AccountError::Case c) { return [c]() -> AccountUser { throw AccountError(c); }; };
    const Case cases[] = {
        {"nothing stored", [](SessionTest&) {}, false, false, "未登录", std::nullopt, false},
        {"signed-out flag", [](SessionTest& t) { t.vault->store(t.account(3600)); t.vault->signedOut = true; },
         false, false, "未登录", std::nullopt, true},
        {"confirmed", userAnswer([] { return user("u1"); }), true, true, "已登录", std::nullopt, true},
        {"unreachable", userAnswer(failing(AccountError::network)), true, false, "等待联网确认登录",
         "暂时无法连接登录服务，请检查网络后重试。", true},
        {"rejected", userAnswer(failing(AccountError::unauthorized)), false, false, "未登录",
         "登录状态已失效，请重新登录 Valdrune。", false},
        {"another user", userAnswer([] { return user("u9"); }), false, false, "未登录",
         "登录状态已失效，请重新登录 Valdrune。", false},
        {"uncertain refresh",
         [](SessionTest& t) {
             t.vault->store(t.account(100));
             t.api.onRefresh = [](const std::string&) -> AuthTokens { throw AccountError(AccountError::uncertain); };
         },
         true, false, "需要重新登录", "登录请求的结果未能确认，请重新登录。", true},
        {"marked account", [](SessionTest& t) { t.vault->store(t.account(3600, "1", true)); }, true, false,
         "需要重新登录", "登录请求的结果未能确认，请重新登录。", true},
        {"device session over",
         [](SessionTest& t) {
             auto a = t.account(3600);
             a.tokens.sessionExpiresAt = kStart - 1;
             t.vault->store(a);
         },
         false, false, "未登录", "登录状态已失效，请重新登录 Valdrune。", false},
        {"unreadable", [](SessionTest& t) { t.vault->bytes = Bytes("garbage"); }, false, false, "未登录",
         "无法访问系统密钥环中的账户信息。请重试恢复登录状态，或确认密钥环正在运行并已解锁。", true},
        {"older format",
         [](SessionTest& t) {
             auto v = json::toValue(t.account(3600));
             v["tokens"]["session_mode"] = "legacy";
             t.vault->bytes = Bytes(v.dump());
         },
         false, false, "未登录", "账户登录方式已升级，请重新登录 Valdrune。", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fresh();
        c.arrange(*this);
        run(session->start());
        EXPECT_EQ(session->phase(), AccountSession::Phase::idle);
        EXPECT_EQ(session->user().has_value(), c.user);
        EXPECT_EQ(session->isAuthenticated(), c.authenticated);
        EXPECT_EQ(session->statusLabel(), c.label);
        EXPECT_EQ(session->message(), c.message);
        EXPECT_EQ(vault->bytes.has_value(), c.stored);
        EXPECT_EQ(session->monitorRunning(), c.authenticated);
    }
}

TEST_F(SessionTest, StartRestoresOnceAndWithoutARefreshWhenTheTokenLasts) {
    vault->store(account(3600));
    api.onUser = [](const std::string&) { return user("u1"); };
    auto first = begin(session->start());
    auto second = begin(session->start());
    ASSERT_TRUE(until([&] { return first.isReady() && second.isReady(); }));
    run(session->start());
    EXPECT_EQ(vault->calls(), std::vector<std::string>{"read"});
    EXPECT_EQ(api.users.size(), 1u);
    EXPECT_EQ(api.users[0].argument, "access-1");
    EXPECT_TRUE(api.refreshes.empty());
    EXPECT_EQ(session->sessionGeneration(), 1);
}

TEST_F(SessionTest, ConfirmationWaitsThirtySecondsAfterANetworkFailure) {
    vault->store(account(3600));
    api.onUser = [](const std::string&) -> AccountUser { throw AccountError(AccountError::network); };
    run(session->start());
    EXPECT_EQ(session->statusLabel(), "等待联网确认登录");
    now = now.addingSeconds(29);
    run(session->confirmLogin());
    EXPECT_EQ(api.users.size(), 1u);
    now = now.addingSeconds(1);
    api.onUser = [](const std::string&) { return user("u1"); };
    run(session->confirmLogin());
    EXPECT_EQ(api.users.size(), 2u);
    EXPECT_TRUE(session->isAuthenticated());
}

TEST_F(SessionTest, SignOutRevokesTheNewestTokenAndReportsWhatFailed) {
    // During a refresh: the refreshed token is the one revoked.
    signIn();
    auto refresh = begin(session->refreshIfNeeded(true));
    ASSERT_TRUE(until([&] { return api.refreshes.size() == 1; }));
    api.onLogout = [](const std::string&) {};
    auto out = begin(session->logout());
    EXPECT_EQ(session->phase(), AccountSession::Phase::cancelling);
    EXPECT_FALSE(session->isAuthenticated());
    api.refreshes[0].result.resolve(rotated("2"));
    ASSERT_TRUE(until([&] { return out.isReady(); }));
    ASSERT_EQ(api.logouts.size(), 1u);
    EXPECT_EQ(api.logouts[0].argument, "refresh-2");
    EXPECT_FALSE(vault->stored());
    EXPECT_TRUE(vault->signedOut);
    EXPECT_EQ(session->message(), std::nullopt);
    EXPECT_EQ(session->phase(), AccountSession::Phase::idle);

    struct Case {
        const char* what;
        bool clearFails;
        bool revokeFails;
        std::optional<std::string> message;
    };
    const Case cases[] = {
        {"offline", false, true, "已退出本机登录，但未能确认服务端会话撤销。"},
        {"keychain", true, false, "本机密钥环清理未完成，请重试清理。"},
        {"both", true, true, "本机密钥环清理未完成，请重试清理。 已退出本机登录，但未能确认服务端会话撤销。"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fresh();
        signIn();
        vault->failClear = c.clearFails;
        api.onLogout = [&](const std::string&) {
            if (c.revokeFails) throw AccountError(AccountError::network);
        };
        run(session->logout());
        EXPECT_EQ(session->message(), c.message);
        EXPECT_FALSE(session->user());
        EXPECT_TRUE(vault->signedOut);
        EXPECT_EQ(session->statusLabel(), "未登录");
    }
    // Signing out again retries the clear.
    vault->failClear = false;
    run(session->logout());
    EXPECT_FALSE(vault->bytes);
    EXPECT_EQ(session->message(), std::nullopt);
}

TEST_F(SessionTest, AccessTokens) {
    signIn(600);
    EXPECT_EQ(run(session->validAccessToken()), "access-1");
    EXPECT_TRUE(api.refreshes.empty());

    now = session->saved()->expiresAt.addingSeconds(-120);
    api.onRefresh = [&](const std::string&) { return rotated("2"); };
    EXPECT_EQ(run(session->validAccessToken()), "access-2");
    EXPECT_EQ(api.refreshes.size(), 1u);

    // A caller whose wait spans a sign-out gets no token of the next identity.
    api.onRefresh = nullptr;
    now = session->saved()->expiresAt.addingSeconds(-120);
    auto token = begin(session->validAccessToken());
    ASSERT_TRUE(until([&] { return api.refreshes.size() == 2; }));
    api.onLogout = [](const std::string&) {};
    auto out = begin(session->logout());
    EXPECT_EQ(errorOf(session->validAccessToken()), AccountError::unauthorized);
    api.refreshes[1].result.resolve(rotated("3"));
    ASSERT_TRUE(until([&] { return token.isReady() && out.isReady(); }));
    try {
        token.take();
        ADD_FAILURE() << "a token across a sign-out";
    } catch (const AccountError& e) {
        EXPECT_EQ(e.kind(), AccountError::unauthorized);
    }
}

TEST_F(SessionTest, LogsCarryNoSecrets) {
    AccountSettings::install(fakeSettings());
    LogCapture log({"AccountSession", "AccountAPI"});
    signIn();
    api.onRefresh = [](const std::string&) -> AuthTokens { throw AccountError(AccountError::network); };
    errorOf(session->refreshIfNeeded(true));
    api.onLogout = [](const std::string&) {};
    run(session->logout());
    api.onSession = [](const std::string&) {
        return DesktopSession{"d1", *Url::parse("https://login.valdrune.test/desktop?session_id=d1"), 600};
    };
    api.onExchange = [](const std::string&) -> AuthTokens { throw AccountError(AccountError::alreadyUsed); };
    session->login();
    ASSERT_TRUE(until([&] { return session->phase() == AccountSession::Phase::idle && !api.exchanges.empty(); }));
    EXPECT_NE(log.text().find("Login failed in phase waiting: alreadyUsed"), std::string::npos) << log.text();
    EXPECT_NE(log.text().find("Account refresh failed: category=network"), std::string::npos);
    std::vector<std::string> secrets{"access-1", "refresh-1", "u1@example.test"};
    secrets.insert(secrets.end(), api.verifiers.begin(), api.verifiers.end());
    for (const auto& s : secrets) EXPECT_EQ(log.text().find(s), std::string::npos) << s;
}

}  // namespace
}  // namespace murnvale::accounttest
