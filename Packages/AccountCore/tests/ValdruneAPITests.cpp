// The account-service client against the loopback TLS fake: the sign-in road,
// one table of error answers and transport faults per call, and what the
// requests carry.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "AccountFixtures.h"
#include "FakeAccountService.h"
#include "murnvale/accountcore/ValdruneAPI.h"
#include "murnvale/sharedprotocol/Cancellation.h"

namespace murnvale {
namespace {

using accounttest::FakeAccountService;
using accounttest::LogCapture;
using testsupport::Reply;

enum class Call { session, exchange, refresh, user, logout };
const char* pathOf(Call c) {
    switch (c) {
        case Call::session: return "auth/desktop/session";
        case Call::exchange: return "auth/desktop/token";
        case Call::refresh: return "auth/desktop/refresh";
        case Call::user: return "auth/me";
        case Call::logout: return "auth/desktop/logout";
    }
    return "";
}
const char* nameOf(Call c) {
    static const char* names[] = {"session", "exchange", "refresh", "user", "logout"};
    return names[static_cast<int>(c)];
}

// The error of one call, or none when it succeeded.
std::optional<AccountError::Case> outcome(const ValdruneAPI& api, Call c) {
    try {
        switch (c) {
            case Call::session: api.createSessionNow("challenge"); break;
            case Call::exchange: api.exchangeNow("desk-x", "verifier"); break;
            case Call::refresh: api.refreshNow("refresh-x"); break;
            case Call::user: api.userNow("access-x"); break;
            case Call::logout: api.logoutNow("refresh-x"); break;
        }
    } catch (const AccountError& e) {
        return e.kind();
    }
    return std::nullopt;
}

Reply reply(int status, std::string body) {
    Reply r;
    r.status = status;
    r.body = std::move(body);
    return r;
}

// A JSON answer of exactly `size` bytes: a bare user padded by an extra key.
std::string userOfSize(std::size_t size) {
    std::string head = R"({"id":"u1","email":"","pad":")";
    std::string tail = R"("})";
    return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

class ValdruneAPITest : public ::testing::Test {
protected:
    ValdruneAPI api(std::chrono::seconds idle = std::chrono::seconds(15),
                    std::chrono::seconds total = std::chrono::seconds(20)) const {
        return ValdruneAPI(fake.options(idle, total), accounttest::fakeSettings());
    }
    FakeAccountService fake;
};

TEST_F(ValdruneAPITest, SignInRoadRefreshAndSignOut) {
    auto client = api();
    auto verifier = PKCE::verifier();
    auto session = client.createSessionNow(PKCE::challenge(verifier));
    EXPECT_EQ(session.expiresIn, 600);

    auto exchange = [&](const std::string& v) -> std::optional<AccountError::Case> {
        try {
            client.exchangeNow(session.sessionID, v);
        } catch (const AccountError& e) {
            return e.kind();
        }
        return std::nullopt;
    };
    EXPECT_EQ(exchange(verifier), AccountError::pending);
    fake.approve(session.sessionID);
    EXPECT_EQ(exchange(PKCE::verifier()), AccountError::invalidVerifier);
    auto tokens = client.exchangeNow(session.sessionID, verifier);
    EXPECT_EQ(tokens.sessionID, session.sessionID);
    EXPECT_EQ(exchange(verifier), AccountError::alreadyUsed);

    EXPECT_EQ(client.userNow(tokens.accessToken).id, "u1");
    auto next = client.refreshNow(tokens.refreshToken);
    EXPECT_NE(next.refreshToken, tokens.refreshToken);
    EXPECT_EQ(outcome(client, Call::refresh), AccountError::unauthorized);
    try {
        client.refreshNow(tokens.refreshToken);
        ADD_FAILURE() << "a spent refresh token was accepted";
    } catch (const AccountError& e) {
        EXPECT_EQ(e.kind(), AccountError::unauthorized);
    }
    client.logoutNow(next.refreshToken);
    EXPECT_TRUE(fake.revoked(next.refreshToken));

    fake.fault("auth/desktop/token", reply(400, R"({"error":"expired"})"));
    EXPECT_EQ(exchange(verifier), AccountError::expired);
}

TEST_F(ValdruneAPITest, ErrorAnswersByStatusCodeAndCall) {
    const std::vector<Call> all{Call::session, Call::exchange, Call::refresh, Call::user, Call::logout};
    struct Case {
        const char* what;
        Reply reply;
        std::vector<Call> calls;
        AccountError::Case expected;
    };
    Reply redirect = reply(302, "");
    redirect.headers = {{"Location", "https://api.valdrune.test/elsewhere"}};
    Reply bigError = reply(500, std::string(ValdruneAPI::kMaxAnswerBytes + 1, ' '));
    std::string foreign = json::encode(accounttest::tokens("another-session"));
    const std::vector<Case> cases = {
        {"pending", reply(400, R"({"error":"pending"})"), {Call::exchange}, AccountError::pending},
        {"pending with 401", reply(401, R"({"error":"pending"})"), all, AccountError::unauthorized},
        {"429", reply(429, R"({"error":"expired"})"), all, AccountError::rateLimited},
        {"code under detail", reply(400, R"({"detail":{"error":"session_changed"}})"), all,
         AccountError::sessionChanged},
        {"top-level code wins", reply(400, R"({"error":"already_used","detail":{"error":"expired"}})"), all,
         AccountError::alreadyUsed},
        {"numeric code is none", reply(400, R"({"error":7,"detail":{"error":7}})"), all,
         AccountError::invalidResponse},
        {"code letter case", reply(400, R"({"error":"Pending"})"), all, AccountError::invalidResponse},
        {"managed required", reply(403, R"({"error":"managed_session_required"})"), all,
         AccountError::migrationRequired},
        {"non-JSON 404", reply(404, "<html>"), all, AccountError::invalidResponse},
        {"non-JSON 502", reply(502, "expired"), {Call::session, Call::user, Call::logout}, AccountError::network},
        {"502 single-use", reply(502, R"({"error":"expired"})"), {Call::exchange, Call::refresh},
         AccountError::uncertain},
        {"redirect", redirect, all, AccountError::invalidResponse},
        {"error answer over 1 MiB", bigError, all, AccountError::invalidResponse},
        {"2xx over 1 MiB", reply(200, userOfSize(ValdruneAPI::kMaxAnswerBytes + 1)), {Call::user},
         AccountError::invalidResponse},
        {"tokens of another session", reply(200, foreign), {Call::exchange}, AccountError::invalidSession},
        {"user null", reply(200, R"({"user":null})"), {Call::user}, AccountError::invalidResponse},
        {"success false", reply(200, R"({"success":false})"), {Call::logout}, AccountError::invalidResponse},
        {"not a DesktopSession", reply(200, R"({"session_id":"s"})"), {Call::session}, AccountError::invalidResponse},
    };
    auto client = api();
    for (const auto& c : cases) {
        for (Call call : c.calls) {
            fake.fault(pathOf(call), c.reply);
            LogCapture log({"AccountAPI"});
            EXPECT_EQ(outcome(client, call), c.expected) << c.what << " / " << nameOf(call);
            if (c.expected == AccountError::pending) {
                EXPECT_EQ(log.text(), "") << c.what;
            }
        }
    }
    for (const auto& r : fake.requests()) EXPECT_EQ(r.target.find("elsewhere"), std::string::npos);
}

TEST_F(ValdruneAPITest, AnswersOfExactlyOneMebibyteAndBareUsers) {
    auto client = api();
    fake.fault("auth/me", reply(200, userOfSize(ValdruneAPI::kMaxAnswerBytes)));
    EXPECT_EQ(client.userNow("x").id, "u1");
    fake.fault("auth/me", reply(200, R"({"user":{"id":"u2","email":"e"}})"));
    EXPECT_EQ(client.userNow("x").id, "u2");
}

TEST_F(ValdruneAPITest, TransportFaults) {
    LogCapture log({"AccountAPI"});
    auto quick = api(std::chrono::seconds(1), std::chrono::seconds(2));
    Reply stall = reply(200, "{}");
    stall.stall = std::chrono::milliseconds(3500);
    fake.fault("auth/desktop/token", stall);
    EXPECT_EQ(outcome(quick, Call::exchange), AccountError::uncertain);
    fake.fault("auth/me", stall);
    EXPECT_EQ(outcome(quick, Call::user), AccountError::network);

    Reply dropped = reply(200, "");
    dropped.declaredLength = 64;
    dropped.sendOnly = 0;
    fake.fault("auth/desktop/refresh", dropped);
    EXPECT_EQ(outcome(quick, Call::refresh), AccountError::uncertain);
    EXPECT_NE(log.text().find("Account transport failed: path=auth/desktop/refresh code="), std::string::npos)
        << log.text();

    // Another CA: the peer is not verified, and a single-use call cannot know whether it arrived.
    auto other = testsupport::TestCertificates::make(std::vector<std::string>{accounttest::kAPIHost});
    auto wrongCA = std::filesystem::path(fake.caFile()).replace_filename("other-ca.pem");
    std::ofstream(wrongCA) << other.caPem;
    auto options = fake.options();
    options.caFile = wrongCA;
    ValdruneAPI untrusted(options, accounttest::fakeSettings());
    EXPECT_EQ(outcome(untrusted, Call::exchange), AccountError::uncertain);
    EXPECT_EQ(outcome(untrusted, Call::user), AccountError::network);

    // Nobody listens: never reached, so network even for single-use calls.
    int port = fake.port();
    fake.stop();
    auto closed = fake.options();
    closed.connectTo = {std::string(accounttest::kAPIHost) + ":443:127.0.0.1:" + std::to_string(port)};
    ValdruneAPI unreachable(closed, accounttest::fakeSettings());
    for (Call c : {Call::session, Call::exchange, Call::refresh, Call::user, Call::logout})
        EXPECT_EQ(outcome(unreachable, c), AccountError::network) << nameOf(c);
}

TEST_F(ValdruneAPITest, WhatRequestsCarryAndLog) {
    LogCapture log({"AccountAPI"});
    auto client = api();
    auto verifier = PKCE::verifier();
    auto session = client.createSessionNow(PKCE::challenge(verifier));
    fake.approve(session.sessionID);
    auto tokens = client.exchangeNow(session.sessionID, verifier);
    client.userNow(tokens.accessToken);
    client.refreshNow(tokens.refreshToken);
    client.logoutNow("whatever");
    for (const auto& r : fake.requests()) {
        bool me = r.target == "/auth/me";
        EXPECT_EQ(r.header("authorization").has_value(), me) << r.target;
        EXPECT_EQ(r.header("content-type").value_or(""), me ? "" : "application/json") << r.target;
        EXPECT_EQ(r.method, me ? "GET" : "POST");
        EXPECT_FALSE(r.header("cookie")) << "a cookie went back to " << r.target;
        EXPECT_FALSE(r.header("accept")) << r.target;
        EXPECT_FALSE(r.header("expect")) << r.target;
        if (me) {
            EXPECT_TRUE(r.body.empty());
        }
    }
    auto first = json::parse(fake.requests().front().body);
    EXPECT_EQ(first, (json::Value{{"code_challenge", PKCE::challenge(verifier)},
                                  {"code_challenge_method", "S256"},
                                  {"session_mode", "managed"},
                                  {"app_id", "orlivo"}}));

    fake.fault("auth/desktop/session", reply(200, R"({"session_id":"s","expires_in":5})"));
    EXPECT_EQ(outcome(client, Call::session), AccountError::invalidResponse);
    EXPECT_NE(log.text().find("Account response missing field: login_url"), std::string::npos) << log.text();
    fake.fault("auth/me", reply(401, "{}"));
    outcome(client, Call::user);
    EXPECT_NE(log.text().find("Account request failed: path=auth/me status=401 category=unauthorized"),
              std::string::npos)
        << log.text();
    for (const auto& secret : {verifier, tokens.accessToken, tokens.refreshToken})
        EXPECT_EQ(log.text().find(secret), std::string::npos);
}

TEST_F(ValdruneAPITest, DefaultLimitsAndRefusedAddresses) {
    ValdruneAPIOptions defaults;
    EXPECT_EQ(defaults.idleTimeout, std::chrono::seconds(15));
    EXPECT_EQ(defaults.totalTimeout, std::chrono::seconds(20));
    EXPECT_EQ(defaults.requestTimeout, std::chrono::seconds(60));

    const std::pair<std::string, std::vector<std::string>> refused[] = {
        {"http://api.valdrune.test", {"login.valdrune.test", "www.valdrune.test"}},
        {"https://me:pw@api.valdrune.test", {"login.valdrune.test", "www.valdrune.test"}},
        {"https://api.valdrune.test?x=1", {"login.valdrune.test", "www.valdrune.test"}},
        {"https://api.valdrune.test#top", {"login.valdrune.test", "www.valdrune.test"}},
        {"https:///nohost", {"login.valdrune.test", "www.valdrune.test"}},
        {"", {"login.valdrune.test", "www.valdrune.test"}},
        {"https://api.valdrune.test", {"login.valdrune.test:8443", "www.valdrune.test"}},
        {"https://api.valdrune.test", {"https://login.valdrune.test", "www.valdrune.test"}},
        {"https://api.valdrune.test", {"login.valdrune.test"}},
    };
    for (const auto& [base, hosts] : refused) {
        LogCapture log({"AccountAPI"});
        ValdruneAPI client(fake.options(), AccountSettings::checked(base, hosts));
        for (Call c : {Call::session, Call::exchange, Call::user})
            EXPECT_EQ(outcome(client, c), AccountError::network) << base;
        EXPECT_EQ(log.count("Account service address refused"), 1u) << base;
    }
    EXPECT_EQ(fake.requestCount(), 0u);
    EXPECT_FALSE(AccountSettings::checked("https://api.valdrune.test/v1", {"a.test", "b.test"}).refused());
}

TEST_F(ValdruneAPITest, AsyncCallsAndCancellation) {
    auto client = api();
    auto done = client.createSession("c", {});
    while (!done.isReady()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_FALSE(done.take().sessionID.empty());

    Reply stall = reply(200, "{}");
    stall.stall = std::chrono::milliseconds(5000);
    fake.fault("auth/me", stall);
    std::stop_source stop;
    auto pending = client.user("x", stop.get_token());
    // Stopped while the service stalls its answer, not before the request reached it.
    const auto asked = [&] {
        for (const auto& r : fake.requests())
            if (r.target.find("auth/me") != std::string::npos) return true;
        return false;
    };
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         !asked() && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    stop.request_stop();
    while (!pending.isReady()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_THROW(pending.take(), OperationCancelled);
}

}  // namespace
}  // namespace murnvale
