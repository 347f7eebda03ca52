// The browser sign-in: the deadline, the polling rules, late tokens, the
// return URL, and abandoning an attempt with the keychain put back.
#include "SessionFixture.h"

namespace murnvale::accounttest {
namespace {

// The id goes into both the record and the URL, because validation refuses a session whose two ids
// differ. It is inserted without escaping, so it must be plain text.
DesktopSession desktop(const std::string& id, std::int64_t expiresIn) {
    return {id, *Url::parse("https://login.valdrune.test/desktop?session_id=" + id), expiresIn};
}

class SignInTest : public SessionTest {
protected:
    SignInTest() { AccountSettings::install(fakeSettings()); }
    // Starts a sign-in whose desktop session is "d1" and waits until it polls.
    void startWaiting(std::int64_t expiresIn = 600) {
        // Captures by value, since the handler runs later on the executor and may outlive this
        // function's parameter.
        api.onSession = [=](const std::string&) { return desktop("d1", expiresIn); };
        session->login();
        // The opened browser shows that the desktop session was accepted. A fatal failure here
        // leaves just this helper, not the test that called it.
        ASSERT_TRUE(until([&] { return !browser->opened.empty(); }));
    }
};

TEST_F(SignInTest, DeadlineIsTheShorterOfTheServiceLifetimeAndTenMinutes) {
    // A lifetime of 3600 seconds is cut to 600, while one of 90 is kept.
    for (auto [lifetime, expected] : {std::pair<std::int64_t, double>{3600, 600}, {90, 90}}) {
        fresh();
        const Date started = now;
        // Sleeps now stay open, so polling can't move the clock while the deadline is compared
        // with the start time.
        sleeper.automatic = false;
        startWaiting(lifetime);
        ASSERT_TRUE(session->loginDeadline());
        EXPECT_EQ(session->loginDeadline()->secondsSince(started), expected);
        EXPECT_EQ(browser->opened, std::vector<std::string>{"https://login.valdrune.test/desktop?session_id=d1"});
        // Ends the open attempt before the next round replaces the session.
        run(session->logout());
    }
}

TEST_F(SignInTest, PollingToleratesFourNetworkFailuresInARow) {
    // network x4, pending, network x4, then tokens: the attempt succeeds.
    std::vector<AccountError::Case> script(4, AccountError::network);
    // The pending answer starts the count of failures anew. Without that, the fifth network
    // failure of the script would end the attempt, although it is the first of the second run.
    script.push_back(AccountError::pending);
    script.insert(script.end(), 4, AccountError::network);
    std::size_t at = 0;
    api.onExchange = [&](const std::string&) -> AuthTokens {
        if (at < script.size()) throw AccountError(script[at++]);
        return tokens("d1");
    };
    startWaiting();
    ASSERT_TRUE(until([&] { return session->phase() == AccountSession::Phase::idle; }));
    EXPECT_TRUE(session->isAuthenticated());
    // Nine scripted failures, 4 + 1 + 4, and then the answer with tokens make ten exchanges.
    EXPECT_EQ(api.exchanges.size(), script.size() + 1);
    EXPECT_EQ(vault->stored()->tokens.sessionID, "d1");
    EXPECT_EQ(session->message(), std::nullopt);
    EXPECT_TRUE(session->monitorRunning());
    // The sleeps of the polling are at most 2 seconds; the one of 60 belongs to the monitor, which
    // starts after the sign-in.
    for (const auto& s : sleeper.sleeps) EXPECT_TRUE(s.seconds <= 2.0 || s.seconds == 60) << s.seconds;

    // Five in a row end it.
    fresh();
    api.onExchange = [](const std::string&) -> AuthTokens { throw AccountError(AccountError::network); };
    startWaiting();
    ASSERT_TRUE(until([&] { return session->phase() == AccountSession::Phase::idle; }));
    EXPECT_EQ(api.exchanges.size(), 5u);
    EXPECT_EQ(session->message(), "暂时无法连接登录服务，请检查网络后重试。");
    EXPECT_FALSE(vault->stored());
    // An attempt without tokens must not touch the vault, not even to clear it.
    EXPECT_TRUE(vault->calls().empty());
}

TEST_F(SignInTest, PendingUntilTheDeadlineAndLateTokensExpire) {
    api.onExchange = [](const std::string&) -> AuthTokens { throw AccountError(AccountError::pending); };
    const Date started = now;
    startWaiting(90);
    ASSERT_TRUE(until([&] { return session->phase() == AccountSession::Phase::idle; }));
    EXPECT_EQ(session->message(), "登录会话已过期，请重新登录。");
    EXPECT_EQ(now.secondsSince(started), 90);
    // 90 seconds with a poll every 2 seconds give 45 exchanges.
    EXPECT_EQ(api.exchanges.size(), 45u);

    // Tokens that come back after the deadline are not stored.
    fresh();
    api.onExchange = [&](const std::string&) -> AuthTokens {
        // Moves the clock while the exchange is under way: 700 seconds are past the 600-second
        // deadline. The deadline must therefore be checked again after the answer, before anything
        // is stored.
        now = now.addingSeconds(700);
        return tokens("d1");
    };
    startWaiting();
    ASSERT_TRUE(until([&] { return session->phase() == AccountSession::Phase::idle; }));
    EXPECT_EQ(session->message(), "登录会话已过期，请重新登录。");
    EXPECT_FALSE(session->isAuthenticated());
    EXPECT_TRUE(vault->calls().empty());
}

TEST_F(SignInTest, ReturnURL) {
    // With the sleeps held open, polling can't finish the attempt, so the changes below come from
    // the URLs alone.
    sleeper.automatic = false;
    startWaiting();
    EXPECT_FALSE(session->handleDesktopCallback("valdrune-orlivo://auth/callback?session_id=other"));
    EXPECT_FALSE(session->showAccount());
    EXPECT_TRUE(session->handleDesktopCallback("valdrune-orlivo://auth/callback?session_id=d1"));
    EXPECT_TRUE(session->showAccount());
    EXPECT_EQ(session->message(), "已返回应用，正在确认账户…");
    // A matching return URL shows the account and a message but does not sign in; the tokens still
    // have to come from the exchange.
    EXPECT_EQ(session->phase(), AccountSession::Phase::waiting);

    // A browser completion with a foreign URL abandons the attempt.
    browser->completion(std::string("valdrune-orlivo://auth/callback?session_id=other"));
    // The phase changes at once, while the clean-up runs later on the executor, so idle has to be
    // waited for.
    EXPECT_EQ(session->phase(), AccountSession::Phase::cancelling);
    ASSERT_TRUE(until([&] { return session->phase() == AccountSession::Phase::idle; }));
    EXPECT_EQ(session->message(), "登录会话校验失败，请重新发起登录。");
    // The URL that matched before is now refused, because the attempt it belonged to is over.
    EXPECT_FALSE(session->handleDesktopCallback("valdrune-orlivo://auth/callback?session_id=d1"));
}

TEST_F(SignInTest, CancellingPutsTheKeychainBack) {
    // A re-authentication: the stored account is flagged, the cancel writes it back.
    vault->store(account(3600, "1", true));
    // The stored account carries the refresh mark, so the start asks for a new sign-in but keeps
    // the account.
    run(session->start());
    ASSERT_TRUE(session->needsReauthentication());
    // A copy, as the session's own record may change during the attempt.
    const SavedAccount before = *session->saved();
    sleeper.automatic = false;
    startWaiting();
    session->cancelLogin();
    EXPECT_EQ(session->phase(), AccountSession::Phase::cancelling);
    ASSERT_TRUE(until([&] { return session->phase() == AccountSession::Phase::idle; }));
    EXPECT_EQ(vault->stored(), before);
    EXPECT_EQ(session->saved(), before);
    EXPECT_EQ(session->user(), before.user);
    EXPECT_EQ(session->message(), std::nullopt);

    // A cancel after the attempt's save but before its commit leaves nothing stored.
    fresh();
    api.onExchange = [](const std::string&) { return tokens("d1"); };
    // Holds the vault's work at a gate, so that the cancel can be placed between the save and its
    // completion.
    vault->hold();
    api.onSession = [](const std::string&) { return desktop("d1", 600); };
    session->login();
    ASSERT_TRUE(until([&] { return session->phase() == AccountSession::Phase::verifying; }));
    // Makes sure the save has reached the gate. A cancel before that would test an attempt that
    // had not begun to save.
    ASSERT_TRUE(vault->waiting(1));
    // The cancel comes before the release, so the held save finishes for an attempt that is
    // already abandoned. The clean-up then has to remove what it wrote and leave the vault signed
    // out.
    session->cancelLogin();
    vault->release();
    ASSERT_TRUE(until([&] { return session->phase() == AccountSession::Phase::idle; }));
    EXPECT_FALSE(vault->stored());
    EXPECT_TRUE(vault->signedOut);
    EXPECT_FALSE(session->isAuthenticated());
    EXPECT_FALSE(session->saved());
}

// Tokens the keyring did not keep are ended at the service, and the person
// is told why the sign-in did not hold; an attempt abandoned after its save
// ends its tokens there too.
TEST_F(SignInTest, TokensThatAreNotKeptAreSignedOutAtTheService) {
    api.onExchange = [](const std::string&) { return tokens("d1", "new"); };
    api.onLogout = [](const std::string&) {};
    // The exchange succeeds and the write fails, so the service has a live session that the
    // application can't keep.
    vault->failWrite = true;
    startWaiting();
    ASSERT_TRUE(until([&] { return session->phase() == AccountSession::Phase::idle; }));
    EXPECT_FALSE(session->isAuthenticated());
    EXPECT_FALSE(session->user());
    EXPECT_FALSE(session->saved());
    EXPECT_EQ(session->message(), "登录已完成，但密钥环无法保存登录状态，因此已结束本次登录。请解锁密钥环后重新登录。");
    // The logout request may come after the phase is idle again, so it is waited for separately.
    ASSERT_TRUE(until([&] { return !api.logouts.empty(); })) << "the issued session is left live";
    // The argument is the refresh token of this attempt, which shows that the newly issued session
    // is the one being ended.
    EXPECT_EQ(api.logouts.front().argument, "refresh-new");
    EXPECT_FALSE(vault->stored());

    fresh();
    api.onExchange = [](const std::string&) { return tokens("d1", "late"); };
    api.onLogout = [](const std::string&) {};
    vault->hold();
    startWaiting();
    ASSERT_TRUE(until([&] { return session->phase() == AccountSession::Phase::verifying; }));
    ASSERT_TRUE(vault->waiting(1));
    session->cancelLogin();
    vault->release();
    // Waits for both conditions together, so the test does not depend on which comes first.
    ASSERT_TRUE(until([&] { return session->phase() == AccountSession::Phase::idle && !api.logouts.empty(); }));
    EXPECT_EQ(api.logouts.front().argument, "refresh-late");
    EXPECT_EQ(session->message(), std::nullopt) << "a cancel the person asked for says nothing";

    // A revocation the service does not confirm changes nothing the person sees.
    fresh();
    api.onExchange = [](const std::string&) { return tokens("d1", "new"); };
    api.onLogout = [](const std::string&) { throw AccountError(AccountError::network); };
    vault->failWrite = true;
    startWaiting();
    ASSERT_TRUE(until([&] { return session->phase() == AccountSession::Phase::idle && !api.logouts.empty(); }));
    // Gives the failed logout time to be handled; checking at once could miss a message that is
    // changed late.
    settle();
    EXPECT_EQ(session->message(), "登录已完成，但密钥环无法保存登录状态，因此已结束本次登录。请解锁密钥环后重新登录。");
}

TEST_F(SignInTest, RefusedStartsAndBrowserFailures) {
    signIn();
    // A started attempt would show in the generation or the phase, so comparing both proves that
    // the call was ignored.
    const auto generation = session->sessionGeneration();
    session->login();  // signed in without the mark: nothing happens
    EXPECT_EQ(session->sessionGeneration(), generation);
    EXPECT_EQ(session->phase(), AccountSession::Phase::idle);

    fresh();
    browser->refuse = true;
    api.onSession = [](const std::string&) { return desktop("d1", 600); };
    session->login();
    ASSERT_TRUE(until([&] { return session->phase() == AccountSession::Phase::idle; }));
    EXPECT_EQ(session->message(), "无法打开默认浏览器，请重试。");
    // A browser that won't open ends the attempt, and its desktop session must not stay active, or
    // a later return URL could still match it.
    EXPECT_FALSE(session->activeSession());

    fresh();
    api.onSession = [](const std::string&) {
        auto d = desktop("d1", 600);
        // The id agrees and the URL is well formed, so the host alone is the reason for the
        // refusal.
        d.loginURL = *Url::parse("https://evil.test/desktop?session_id=d1");
        return d;
    };
    session->login();
    ASSERT_TRUE(until([&] { return session->phase() == AccountSession::Phase::idle; }));
    EXPECT_EQ(session->message(), "登录服务返回了无效响应，请稍后重试。");
    // The URL is checked before the browser gets it; showing the error after opening the page
    // would be too late.
    EXPECT_TRUE(browser->opened.empty());
}

}  // namespace
}  // namespace murnvale::accounttest
