// Authorising a directly read service: the real broker client over TLS to a
// loopback fake of the maker's broker, a recording browser and a manual
// clock for the broker's waits and the session's expiry.
#include <gtest/gtest.h>

#include "support/FakeBroker.h"
#include "Stores/NativeAuthorization.h"
#include "Stores/NativeCollections.h"

namespace murnvale::app::testing {
namespace {

using Wait = WorkerAuthorizationWait;

constexpr const char* kExpired = "登录已超时，请重新打开登录页面。";
constexpr const char* kEnded = "此授权会话已结束，请重新连接账号";
constexpr const char* kCheckFailed = "暂时无法检查连接服务，请检查网络后重试。";

const std::string kResult = "v1/authorizations/" + FakeBroker::sessionID() + "/result";
const std::string kCancel = "v1/authorizations/" + FakeBroker::sessionID() + "/cancel";

QUrl callback(const std::string& session) {
    return QUrl(QString::fromStdString("murnvale://oauth/callback?session=" + session));
}

// Starts an attempt for the open panel and waits until its first poll sleeps.
void startPolling(BrokerFixture& b) {
    b.cloud().nativeAuthorization().authorizeNative(NativePlatform::dropbox);
    ASSERT_TRUE(pumpUntil([&] { return b.f->clock->pendingSleeps() > 0; }))
        << b.cloud().nativeAuthorization().nativeAuthorizationError().value_or("(no error)");
}

TEST(NativeAuthorization, OnlyAnHTTPSBrokerAddressWithoutExtrasIsUsed) {
    struct Case {
        std::optional<std::string> value;
        bool used;
    } cases[] = {
        {"https://broker.test/", true},
        {"https://broker.test", true},
        {std::nullopt, false},
        {"", false},
        {"http://broker.test/", false},
        {"https://broker.test/v1", false},
        {"https://broker.test/?x=1", false},
        {"https://broker.test/#top", false},
        {"https://user@broker.test/", false},
        {"https://user:secret@broker.test/", false},
        {" https://broker.test/", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.value_or("(absent)"));
        BrokerFixture b;
        *b.infoURL = c.value;
        EXPECT_EQ(b.cloud().nativeAuthorization().authorizationServiceURL().has_value(), c.used);
        b.open();
        EXPECT_EQ(b.cloud().nativeAuthorization().nativePlatformAvailable(), c.used);
        b.cloud().nativeAuthorization().authorizeNative(NativePlatform::dropbox);
        pumpFor(std::chrono::milliseconds(20));
        if (!c.used) {
            EXPECT_EQ(b.broker->requestCount(), 0u) << "no request without a usable address";
            EXPECT_FALSE(b.cloud().nativeAuthorization().nativeProviders());
            EXPECT_FALSE(b.cloud().nativeAuthorization().checkingNativeService());
            EXPECT_FALSE(b.cloud().nativeAuthorization().nativeServiceError());
            EXPECT_FALSE(b.cloud().pending().busyProvider());
            EXPECT_FALSE(b.cloud().list().error());
        }
    }
    // Read at each use: a changed file counts at once.
    BrokerFixture b;
    EXPECT_TRUE(b.cloud().nativeAuthorization().authorizationServiceURL());
    *b.infoURL = "http://broker.test/";
    EXPECT_FALSE(b.cloud().nativeAuthorization().authorizationServiceURL());

    // Refused between the check and the press: no attempt, only the store's text.
    BrokerFixture late;
    late.open();
    ASSERT_TRUE(late.cloud().nativeAuthorization().nativePlatformAvailable());
    *late.infoURL = "https://broker.test/v1";
    late.cloud().nativeAuthorization().authorizeNative(NativePlatform::dropbox);
    EXPECT_EQ(late.cloud().list().error(), "账号连接尚未开放，请稍后再试");
    EXPECT_FALSE(late.cloud().pending().busyProvider());
    EXPECT_FALSE(late.cloud().nativeAuthorization().nativeAuthorizationAttempt());
    pumpFor(std::chrono::milliseconds(20));
    EXPECT_EQ(late.broker->count("v1/authorizations"), 0u);
}

TEST(NativeAuthorization, TheServiceCheckKeepsTheBrokersAnswerForThePanelsService) {
    struct Case {
        const char* what;
        std::string body;
        int status;
        bool available;
        std::optional<std::string> error;
    } cases[] = {
        {"listed available", R"({"protocolVersion":1,"providers":[{"providerID":"dropbox","available":true}]})", 200,
         true, std::nullopt},
        {"listed unavailable", R"({"protocolVersion":1,"providers":[{"providerID":"dropbox","available":false}]})",
         200, false, std::nullopt},
        {"not listed", R"({"protocolVersion":1,"providers":[{"providerID":"zoom","available":true}]})", 200, false,
         std::nullopt},
        {"empty list", R"({"protocolVersion":1,"providers":[]})", 200, false, std::nullopt},
        {"wrong version", R"({"protocolVersion":2,"providers":[]})", 200, false, kCheckFailed},
        {"refused", "{}", 404, false, kCheckFailed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        BrokerFixture b;
        b.broker->setProviders(c.body, c.status);
        b.cloud().nativeAuthorization().setNativeAuthorizationError(std::string("old"));
        b.open();
        EXPECT_EQ(b.cloud().nativeAuthorization().nativePlatformAvailable(), c.available);
        EXPECT_EQ(b.cloud().nativeAuthorization().nativeProviders().has_value(), !c.error);
        EXPECT_EQ(b.cloud().nativeAuthorization().nativeServiceError(), c.error);
        EXPECT_FALSE(b.cloud().nativeAuthorization().checkingNativeService());
        EXPECT_FALSE(b.cloud().nativeAuthorization().nativeAuthorizationError())
            << "opening a panel clears the last attempt's text";
        EXPECT_EQ(b.cloud().nativeAuthorization().nativeConfigurationPlatform(), NativePlatform::dropbox);
        EXPECT_FALSE(b.cloud().pending().replacingSourceID());
    }
}

TEST(NativeAuthorization, AStaleCheckWritesNothing) {
    BrokerFixture b;
    b.cloud().native().connectNative(NativePlatform::dropbox, std::string("source-1"));
    EXPECT_EQ(b.cloud().pending().replacingSourceID(), "source-1");
    b.broker->hold("v1/providers");
    spawn(b.f->s.store->executor(), b.cloud().nativeAuthorization().checkNativeService());
    ASSERT_TRUE(pumpUntil([&] { return b.broker->count("v1/providers") == 1; }));
    EXPECT_TRUE(b.cloud().nativeAuthorization().checkingNativeService());
    // A second check takes over; the first one's answer lands after it started.
    spawn(b.f->s.store->executor(), b.cloud().nativeAuthorization().checkNativeService());
    ASSERT_TRUE(pumpUntil([&] { return b.broker->count("v1/providers") == 2; }));
    b.broker->setProviders(R"({"protocolVersion":1,"providers":[{"providerID":"dropbox","available":false}]})");
    b.broker->release("v1/providers");
    ASSERT_TRUE(pumpUntil([&] { return !b.cloud().nativeAuthorization().checkingNativeService(); }));
    EXPECT_FALSE(b.cloud().nativeAuthorization().nativeServiceError());
    ASSERT_TRUE(b.cloud().nativeAuthorization().nativeProviders());
    EXPECT_EQ(b.cloud().nativeAuthorization().nativeProviders()->size(), 1u) << "one answer kept, the other dropped";

    // A check cancelled by its caller writes nothing, and no error.
    b.broker->hold("v1/providers");
    TaskHandle handle;
    spawn(b.f->s.store->executor(), b.cloud().nativeAuthorization().checkNativeService(handle));
    ASSERT_TRUE(pumpUntil([&] { return b.broker->count("v1/providers") == 3; }));
    handle.cancel();
    b.broker->setProviders("{}", 500);
    b.broker->release("v1/providers");
    ASSERT_TRUE(pumpUntil([&] { return !b.cloud().nativeAuthorization().checkingNativeService(); }));
    pumpFor(std::chrono::milliseconds(50));
    EXPECT_FALSE(b.cloud().nativeAuthorization().nativeServiceError());
    EXPECT_FALSE(b.cloud().nativeAuthorization().nativeProviders());
}

TEST(NativeAuthorization, ASignInPollsUntilTheCredentialAndHandsItToThePicker) {
    BrokerFixture b;
    b.broker->setSession(600, 2);
    b.broker->script({FakeBroker::pending(), FakeBroker::pending(), FakeBroker::credential(b.f->now())});
    b.open();
    b.cloud().list().setError(std::string("old"));
    b.cloud().nativeAuthorization().authorizeNative(NativePlatform::zoom);
    EXPECT_FALSE(b.cloud().pending().busyProvider()) << "not the open panel's service";
    b.cloud().nativeAuthorization().authorizeNative(NativePlatform::dropbox);
    b.cloud().nativeAuthorization().authorizeNative(NativePlatform::dropbox);
    EXPECT_EQ(b.cloud().pending().busyProvider(), "dropbox");
    EXPECT_FALSE(b.cloud().list().error());
    EXPECT_TRUE(b.cloud().nativeAuthorization().nativeAuthorizationAttempt());
    ASSERT_TRUE(pumpUntil([&] { return b.cloud().nativeAuthorization().nativeBrokerSession().has_value(); }));
    const auto session = *b.cloud().nativeAuthorization().nativeBrokerSession();
    EXPECT_EQ(session.id, FakeBroker::sessionID());
    EXPECT_EQ(session.expiresAt.secondsSince(b.f->now()), 600);
    EXPECT_EQ(b.cloud().nativeAuthorization().pendingBrokerSessionID(), session.id);
    ASSERT_EQ(b.f->browser->opened.size(), 1u);
    EXPECT_EQ(b.f->browser->opened[0].toString().toStdString(),
              "https://broker.test/v1/authorizations/" + session.id + "/start");
    EXPECT_EQ(b.cloud().nativeAuthorization().nativeAuthorizationWait(), Wait::browser);
    b.advanceAsleep(2);
    b.advanceAsleep(2);
    ASSERT_TRUE(pumpUntil([&] { return b.cloud().pending().showCollections(); }));
    EXPECT_EQ(b.broker->count("v1/authorizations"), 1u) << "the second press started nothing";
    EXPECT_EQ(b.broker->count(kResult), 3u);
    EXPECT_TRUE(b.verifierMatchesChallenge(kResult));
    EXPECT_EQ(b.broker->count(kCancel), 0u);

    ASSERT_TRUE(b.cloud().pending().pendingNativeCredential());
    EXPECT_EQ(b.cloud().pending().pendingNativeCredential()->platform, NativePlatform::dropbox);
    EXPECT_EQ(b.cloud().pending().pendingNativeCredential()->accessToken, "access-1");
    ASSERT_TRUE(pumpUntil([&] { return !b.cloud().pending().busyProvider(); }));
    EXPECT_FALSE(b.cloud().nativeAuthorization().pendingBrokerSessionID());
    EXPECT_FALSE(b.cloud().nativeAuthorization().nativeBrokerSession());
    EXPECT_FALSE(b.cloud().nativeAuthorization().nativeAuthorizationWait());
    EXPECT_FALSE(b.cloud().nativeAuthorization().nativeAuthorizationAttempt());
    EXPECT_FALSE(b.cloud().pending().authorizationTask());
    ASSERT_TRUE(b.cloud().nativeAuthorization().recentBrokerSession());
    EXPECT_EQ(b.cloud().nativeAuthorization().recentBrokerSession()->id, session.id);
    EXPECT_TRUE(b.cloud().pending().collections().empty());
    EXPECT_TRUE(b.cloud().pending().selection().empty());
    EXPECT_FALSE(b.cloud().pending().downloadAssets());
    EXPECT_FALSE(b.cloud().pending().pendingCredential());
    EXPECT_TRUE(b.cloud().nativeCollections().nativeCollectionsTask()) << "the collection load was started";
    EXPECT_FALSE(b.cloud().nativeAuthorization().nativeAuthorizationError());

    // Just after the poll: the return still names a live session.
    EXPECT_TRUE(b.cloud().nativeAuthorization().handleAuthorizationCallback(callback(session.id)));
    EXPECT_FALSE(b.cloud().list().error());
}

TEST(NativeAuthorization, TransientPollFailuresOnlyChangeTheWait) {
    BrokerFixture b;
    b.broker->script({FakeBroker::status(503), FakeBroker::status(429, {{"Retry-After", "30"}}),
                      FakeBroker::pending()});
    b.open();
    startPolling(b);
    ASSERT_TRUE(
        pumpUntil([&] { return b.cloud().nativeAuthorization().nativeAuthorizationWait() == Wait::reconnecting; }));
    b.advanceAsleep(2);
    ASSERT_TRUE(
        pumpUntil([&] { return b.cloud().nativeAuthorization().nativeAuthorizationWait() == Wait::rateLimited; }));
    b.advanceAsleep(30);
    ASSERT_TRUE(pumpUntil([&] { return b.cloud().nativeAuthorization().nativeAuthorizationWait() == Wait::browser; }));
    EXPECT_EQ(b.broker->count(kResult), 3u);
    EXPECT_FALSE(b.cloud().nativeAuthorization().nativeAuthorizationError());
    EXPECT_FALSE(b.cloud().list().error());
    EXPECT_EQ(b.cloud().pending().busyProvider(), "dropbox");
}

TEST(NativeAuthorization, ACancelledPollEndsWithoutTextAndDropsTheSessionOnce) {
    BrokerFixture b;
    b.open();
    startPolling(b);
    const std::string session = *b.cloud().nativeAuthorization().pendingBrokerSessionID();
    b.cloud().nativeAuthorization().cancelAuthorization();
    EXPECT_FALSE(b.cloud().pending().busyProvider());
    EXPECT_FALSE(b.cloud().nativeAuthorization().nativeAuthorizationAttempt());
    EXPECT_FALSE(b.cloud().nativeAuthorization().nativeBrokerSession());
    EXPECT_FALSE(b.cloud().nativeAuthorization().recentBrokerSession());
    ASSERT_TRUE(pumpUntil([&] { return b.broker->count(kCancel) == 1; }));
    EXPECT_TRUE(b.verifierMatchesChallenge(kCancel));
    pumpFor(std::chrono::milliseconds(100));
    EXPECT_EQ(b.broker->count(kCancel), 1u);
    EXPECT_FALSE(b.cloud().nativeAuthorization().nativeAuthorizationError());
    EXPECT_FALSE(b.cloud().list().error());
    EXPECT_FALSE(b.cloud().pending().showCollections());
    // The cancellation forgot the session: a late return says so.
    EXPECT_TRUE(b.cloud().nativeAuthorization().handleAuthorizationCallback(callback(session)));
    EXPECT_EQ(b.cloud().list().error(), kEnded);
}

TEST(NativeAuthorization, FailedAttemptsLeaveTheirTextAndCancelTheSession) {
    struct Case {
        const char* what;
        std::vector<testsupport::Reply> polls;
        bool opens;
        double session;
        std::string text;
        bool cancelled;
    } cases[] = {
        {"expired in the browser", {}, true, 10, kExpired, true},
        {"cancelled at the broker", {testsupport::Reply{200, {}, R"({"state":"cancelled"})"}}, true, 600,
         "本次连接已取消，可以重新登录。", true},
        {"denied", {testsupport::Reply{200, {}, R"({"state":"denied"})"}}, true, 600,
         "未完成平台授权。可以重新登录；如仍无法连接，请检查平台权限或联系组织管理员。", true},
        {"browser refused", {}, false, 600, "无法打开系统浏览器", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        BrokerFixture b;
        b.broker->setSession(c.session, 2);
        b.broker->script(c.polls);
        b.f->browser->accepts = c.opens;
        b.open();
        b.cloud().nativeAuthorization().authorizeNative(NativePlatform::dropbox);
        // Each poll's wait passes as soon as the poll sleeps, until the attempt ends.
        ASSERT_TRUE(pumpUntil(
            [&] {
                if (b.f->clock->pendingSleeps() > 0) b.f->clock->advance(std::chrono::seconds(2));
                return !b.cloud().pending().busyProvider();
            },
            std::chrono::seconds(30)));
        EXPECT_EQ(b.cloud().nativeAuthorization().nativeAuthorizationError(), c.text);
        EXPECT_FALSE(b.cloud().nativeAuthorization().nativeAuthorizationAttempt());
        EXPECT_FALSE(b.cloud().nativeAuthorization().nativeBrokerSession());
        EXPECT_FALSE(b.cloud().nativeAuthorization().pendingBrokerSessionID());
        EXPECT_TRUE(b.cloud().nativeAuthorization().recentBrokerSession()) << "kept until a reset";
        EXPECT_TRUE(b.cloud().nativeAuthorization().nativePlatformAvailable()) << "back to ready";
        ASSERT_TRUE(pumpUntil([&] { return b.broker->count(kCancel) == 1; }));
        EXPECT_TRUE(b.verifierMatchesChallenge(kCancel));
        EXPECT_FALSE(b.cloud().pending().showCollections());
    }
}

TEST(NativeAuthorization, ReopeningOpensTheSamePageWhileTheSessionLasts) {
    BrokerFixture b;
    b.broker->setSession(5, 2);
    b.open();
    startPolling(b);
    b.cloud().nativeAuthorization().reopenNativeAuthorization();
    ASSERT_EQ(b.f->browser->opened.size(), 2u);
    EXPECT_EQ(b.f->browser->opened[1], b.f->browser->opened[0]);
    b.f->browser->accepts = false;
    b.cloud().nativeAuthorization().reopenNativeAuthorization();
    EXPECT_EQ(b.cloud().nativeAuthorization().nativeAuthorizationError(), "无法打开系统浏览器，请检查默认浏览器设置。");
    EXPECT_EQ(b.cloud().pending().busyProvider(), "dropbox") << "the attempt goes on";
    b.f->browser->accepts = true;
    b.cloud().nativeAuthorization().setNativeAuthorizationError(std::nullopt);
    // At the expiry the page stays closed; the poll then ends the attempt.
    b.f->wallOffset = 5;
    b.cloud().nativeAuthorization().reopenNativeAuthorization();
    EXPECT_EQ(b.f->browser->opened.size(), 3u);
    EXPECT_FALSE(b.cloud().nativeAuthorization().nativeAuthorizationError());
}

TEST(NativeAuthorization, BrowserReturnsNameASessionOnly) {
    const std::string id = FakeBroker::sessionID();
    const std::string other = std::string(42, 'b') + "c";
    BrokerFixture b;
    b.broker->setSession(600, 2);
    b.open();
    startPolling(b);
    struct Case {
        std::string url;
        bool taken;
    } cases[] = {
        {"murnvale://oauth/callback?session=" + id, true},
        {"murnvale://oauth/callback?session=" + other, false},
        {"murnvale://oauth/callback?session=" + id.substr(1), false},
        {"murnvale://oauth/callback?session=" + id + "x", false},
        {"murnvale://oauth/callback?session=" + id.substr(1) + "+", false},
        {"murnvale://oauth/callback?session=" + id.substr(1) + "/", false},
        {"murnvale://oauth/callback?session=" + id + "&x=1", false},
        {"murnvale://oauth:8080/callback?session=" + id, false},
        {"murnvale://user@oauth/callback?session=" + id, false},
        {"murnvale://oauth/callback?session=" + id + "#f", false},
        {"other://oauth/callback?session=" + id, false},
        {"murnvale://auth/callback?session=" + id, false},
        {"murnvale://oauth/return?session=" + id, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(b.cloud().nativeAuthorization().handleAuthorizationCallback(QUrl(QString::fromStdString(c.url))),
                  c.taken);
        EXPECT_FALSE(b.cloud().list().error()) << "a return changes nothing while its session is pending";
        EXPECT_EQ(b.cloud().pending().busyProvider(), "dropbox");
        EXPECT_EQ(b.cloud().nativeAuthorization().pendingBrokerSessionID(), id);
    }
    b.cloud().nativeAuthorization().cancelAuthorization();
    ASSERT_TRUE(pumpUntil([&] { return b.broker->count(kCancel) == 1; }));

    // No pending session: a recent unexpired one is live, otherwise the return only says it ended.
    const WorkerAuthorizationSession recent{other, NativePlatform::dropbox,
                                            *Url::parse("https://broker.test/v1/authorizations/" + other + "/start"),
                                            b.f->now().addingSeconds(60), 2};
    b.cloud().nativeAuthorization().setRecentBrokerSession(recent);
    EXPECT_TRUE(b.cloud().nativeAuthorization().handleAuthorizationCallback(callback(other)));
    EXPECT_FALSE(b.cloud().list().error());
    EXPECT_TRUE(b.cloud().nativeAuthorization().handleAuthorizationCallback(callback(id)));
    EXPECT_EQ(b.cloud().list().error(), kEnded);
    b.cloud().list().setError(std::nullopt);
    b.f->wallOffset = 60;
    EXPECT_TRUE(b.cloud().nativeAuthorization().handleAuthorizationCallback(callback(other)));
    EXPECT_EQ(b.cloud().list().error(), kEnded);
}

TEST(NativeAuthorization, APanelOpensOnlyWhenNothingRuns) {
    BrokerFixture b;
    b.open();
    b.cloud().pending().setBusyProvider(std::string("notion"));
    b.cloud().native().connectNative(NativePlatform::gmail, std::nullopt);
    EXPECT_EQ(b.cloud().nativeAuthorization().nativeConfigurationPlatform(), NativePlatform::dropbox);
    EXPECT_TRUE(b.cloud().nativeAuthorization().nativeProviders());
    b.cloud().pending().setBusyProvider(std::nullopt);
    b.cloud().native().connectNative(NativePlatform::gmail, std::string("src-2"));
    EXPECT_EQ(b.cloud().nativeAuthorization().nativeConfigurationPlatform(), NativePlatform::gmail);
    EXPECT_EQ(b.cloud().pending().replacingSourceID(), "src-2");
    EXPECT_FALSE(b.cloud().nativeAuthorization().nativeProviders());
    EXPECT_FALSE(b.cloud().nativeAuthorization().nativeServiceError());
    // Without a panel the check does nothing.
    b.cloud().nativeAuthorization().setNativeConfigurationPlatform(std::nullopt);
    const auto asked = b.broker->count("v1/providers");
    b.f->run(b.cloud().nativeAuthorization().checkNativeService());
    EXPECT_EQ(b.broker->count("v1/providers"), asked);
    EXPECT_FALSE(b.cloud().nativeAuthorization().checkingNativeService());
}

}  // namespace
}  // namespace murnvale::app::testing
