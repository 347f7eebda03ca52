// Token refresh of every kind of direct credential, the Notion broker, the
// authorization-code flow (end to end with curl as the browser and the real
// loopback receiver), the authorized read, and single-flight refreshes.
#include <gtest/gtest.h>

#include <thread>

#include "DirectTestSupport.h"
#include "murnvale/connectorcore/NativeAuthorizedRead.h"
#include "murnvale/connectorcore/NativeOAuth.h"
#include "murnvale/connectorcore/WorkerAuthorizationBroker.h"
#include "murnvale/platformmac/OAuthLoopback.h"

using namespace murnvale;
using namespace connectortest;

namespace {

// A NativeOAuth on a fake clock and a scripted transport. The clock and transport are declared
// first, so they are destroyed after the client that uses them.
struct OAuth {
    FakeClock clock;
    std::shared_ptr<ScriptedTransport> transport = std::make_shared<ScriptedTransport>();
    // Optional because the options must be filled in before the client can be built, which happens
    // in the constructor body.
    std::optional<NativeOAuth> oauth;
    explicit OAuth(std::vector<Scripted> script = {}) {
        for (auto& s : script) transport->push(std::move(s));
        NativeOAuthOptions o;
        o.sleeper = std::make_shared<RecordingSleeper>();
        o.now = clock.clock();
        // Separate flights for each instance. The table cases below refresh with the same drive
        // credential, and a shared set could answer one case from an earlier one's result without
        // sending anything.
        o.flights = std::make_shared<RefreshFlights>();
        oauth.emplace(transport, o);
    }
    NativeOAuth* operator->() { return &*oauth; }
};

// Checks the form alone: 36 characters, dashes at four fixed places, digits or capital A to F
// elsewhere. Lowercase hex fails, and the version digits are not looked at.
bool isUpperUUID(const std::string& s) {
    if (s.size() != 36) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        // One comparison covers both mistakes, a missing dash and a dash in the wrong place.
        if (dash != (s[i] == '-')) return false;
        // The cast matters because isdigit is undefined for negative values, which a plain char
        // may hold.
        if (!dash && !(std::isdigit(static_cast<unsigned char>(s[i])) || (s[i] >= 'A' && s[i] <= 'F'))) return false;
    }
    return true;
}

}  // namespace

TEST(NativeOAuthRefresh, TokenEndpoints) {
    NativeCredential outlook = credentialFor(NativePlatform::outlook);
    // Both special characters must be escaped in the form body. A bare + would be read as a space
    // by a form decoder and so change the token.
    outlook.refreshToken = "a+b/c";
    OAuth o({ok(R"({"access_token":"new","token_type":"Bearer","expires_in":3600})")});
    auto fresh = o->refresh(outlook);
    auto sent = o.transport->requests().at(0);
    EXPECT_EQ(sent.url.absoluteString(), "https://login.microsoftonline.com/common/oauth2/v2.0/token");
    // Fields come in key order and spaces are written as %20, so the body can be compared as one
    // string.
    EXPECT_EQ(*sent.body, "client_id=client-id&grant_type=refresh_token&refresh_token=a%2Bb%2Fc&scope=offline_access%20User.Read%20Mail.Read");
    EXPECT_EQ(sent.header("Content-Type"), "application/x-www-form-urlencoded");
    // The client is identified by client_id in the body, not by a header.
    EXPECT_FALSE(sent.header("Authorization"));
    EXPECT_EQ(fresh.accessToken, "new");
    EXPECT_EQ(fresh.refreshToken, std::optional<std::string>("a+b/c"));  // kept when none comes
    // The token answer names neither the connection nor the account, so both must be carried over
    // from the old credential.
    EXPECT_EQ(fresh.connectionID, "conn-1");
    EXPECT_EQ(fresh.accountName, "Account");
    // Counted from the fake clock, which makes the comparison exact.
    EXPECT_EQ(fresh.expiresAt, o.clock.now().addingSeconds(3600));
    EXPECT_FALSE(fresh.brokerVersion);

    struct Case {
        std::string name;
        NativeCredential credential;
        std::vector<Scripted> script;
        // Empty means the refresh succeeds. A request count of 0 means the credential was refused
        // before anything was sent.
        std::optional<NK> error;
        std::size_t requests;
    };
    // Changes a fresh copy, so no case affects another. The auto parameter is needed because every
    // lambda has its own type.
    auto with = [](NativePlatform p, auto change) {
        NativeCredential c = credentialFor(p);
        change(c);
        return c;
    };
    const auto drive = credentialFor(NativePlatform::googleDrive);
    const auto token = [](std::string body) { return std::vector<Scripted>{ok(std::move(body))}; };
    // Some rows pin the order of checks: plain github fails for want of an endpoint, but with a
    // blank client ID it fails as configuration, so the ID is checked first. The 500 row scripts a
    // second, good answer that must stay unused. Token type ignores case. Both length limits are
    // inclusive: 16,384 for access tokens and 8,192 for refresh tokens. A lifetime must be a
    // number above zero.
    const std::vector<Case> cases{
        {"empty drive refresh token", with(NativePlatform::googleDrive, [](auto& c) { c.refreshToken = ""; }), {},
         NK::accessDenied, 0},
        {"broker version 2", with(NativePlatform::googleDrive, [](auto& c) { c.brokerVersion = 2; }), {},
         NK::invalidResponse, 0},
        {"broker 1 without URL", with(NativePlatform::dropbox, [](auto& c) { c.brokerVersion = 1; }), {},
         NK::invalidResponse, 0},
        {"broker 1 with a bad URL",
         with(NativePlatform::dropbox, [](auto& c) { c.brokerVersion = 1; c.configuration.brokerURL = Url::parse("http://x.fake"); }),
         {}, NK::configuration, 0},
        {"github has no endpoint", credentialFor(NativePlatform::github), {}, NK::invalidResponse, 0},
        {"blank client id", with(NativePlatform::github, [](auto& c) { c.configuration.clientID = " "; }), {},
         NK::configuration, 0},
        {"400", drive, {answer(400)}, NK::accessDenied, 1},
        {"401", drive, {answer(401)}, NK::accessDenied, 1},
        {"500 not retried", drive, {answer(500), ok("{}")}, NK::http, 1},
        {"expires_in 0", drive, token(R"({"access_token":"a","token_type":"bearer","expires_in":0})"), NK::invalidResponse, 1},
        {"expires_in -1", drive, token(R"({"access_token":"a","token_type":"bearer","expires_in":-1})"), NK::invalidResponse, 1},
        {"expires_in text", drive, token(R"({"access_token":"a","token_type":"bearer","expires_in":"60"})"), NK::invalidResponse, 1},
        {"token type mac", drive, token(R"({"access_token":"a","token_type":"mac","expires_in":60})"), NK::invalidResponse, 1},
        {"token type BEARER", drive, token(R"({"access_token":"a","token_type":"BEARER","expires_in":60})"), {}, 1},
        {"access token 16,384", drive,
         token(json::dump({{"access_token", std::string(16'384, 'a')}, {"token_type", "bearer"}, {"expires_in", 60}})), {}, 1},
        {"access token 16,385", drive,
         token(json::dump({{"access_token", std::string(16'385, 'a')}, {"token_type", "bearer"}, {"expires_in", 60}})),
         NK::invalidResponse, 1},
        {"refresh token 8,192", drive,
         token(json::dump({{"access_token", "a"}, {"token_type", "bearer"}, {"expires_in", 60}, {"refresh_token", std::string(8'192, 'r')}})),
         {}, 1},
        {"refresh token 8,193", drive,
         token(json::dump({{"access_token", "a"}, {"token_type", "bearer"}, {"expires_in", 60}, {"refresh_token", std::string(8'193, 'r')}})),
         NK::invalidResponse, 1},
    };
    for (const auto& c : cases) {
        OAuth run(c.script);
        // kindOf yields an empty optional when nothing is thrown, which matches the rows that
        // expect success.
        EXPECT_EQ(kindOf([&] { run->refresh(c.credential); }), c.error) << c.name;
        EXPECT_EQ(run.transport->requests().size(), c.requests) << c.name;
    }
}

TEST(NativeOAuthRefresh, NotionBroker) {
    NativeCredential notion = credentialFor(NativePlatform::notion);
    notion.configuration.brokerURL = Url::parse("https://notion-broker.fake/api");
    // The lifetime depends on what is missing. With neither expires_in nor refresh_token the token
    // never expires. With a refresh token, an absent or unreadable expires_in counts as one hour.
    // A direct Drive refresh instead rejects a text expires_in, as the table above shows.
    OAuth o({ok(R"({"access_token":"n1","token_type":"bearer"})"),
             ok(R"({"access_token":"n2","token_type":"bearer","refresh_token":"r2"})"),
             ok(R"({"access_token":"n3","token_type":"bearer","expires_in":"soon","refresh_token":"r3"})")});
    auto forever = o->refresh(notion);
    // The last path segment is added to the broker URL's own path, so /api is kept.
    EXPECT_EQ(o.transport->requests()[0].url.absoluteString(), "https://notion-broker.fake/api/refresh");
    // The broker gets JSON holding the refresh token alone, unlike the form body with client_id
    // sent to a token endpoint.
    EXPECT_EQ(json::parse(*o.transport->requests()[0].body), (json::Value{{"refresh_token", "refresh-token"}}));
    EXPECT_EQ(forever.expiresAt, kDistantFuture);
    EXPECT_EQ(forever.expiresAt.unixSeconds(), 64'092'211'200.0);  // 4001-01-01 00:00:00 UTC
    // A new token for each call, because all three share the same flights and a repeated token
    // could be answered from the earlier refresh instead of the next scripted reply.
    notion.refreshToken = "second";
    EXPECT_EQ(o->refresh(notion).expiresAt, o.clock.now().addingSeconds(3600));
    notion.refreshToken = "third";
    EXPECT_EQ(o->refresh(notion).expiresAt, o.clock.now().addingSeconds(3600));

    NativeOAuthOptions options;
    options.now = o.clock.clock();
    // Used up in order: two answers for start, then three for result. Adding or moving a broker
    // call below shifts every answer after it.
    auto scripted = std::make_shared<ScriptedTransport>(std::vector<Scripted>{
        ok(R"({"browserURL":"https://api.notion.com/v1/oauth/authorize?client_id=x","id":"s1"})"),
        ok(R"({"browserURL":"https://evil.fake/v1/oauth/authorize","id":"s1"})"),
        ok(R"({"state":"pending"})"), ok(R"({"state":"authorized"})"),
        ok(R"({"state":"authorized","token":{"access_token":"t","token_type":"bearer"}})")});
    NotionAuthorizationBroker broker(notion.configuration, scripted, options);
    ProofKey proof = ProofKey::withVerifier("v");
    auto session = broker.start(proof);
    EXPECT_EQ(session.id, "s1");
    // Starting a session discloses the challenge and not the verifier behind it.
    EXPECT_EQ(json::parse(*scripted->requests()[0].body), (json::Value{{"challenge", proof.challenge()}}));
    // The path looks right but the host is not Notion's, so the page must not be handed to a
    // browser.
    EXPECT_EQ(kindOf([&] { broker.start(proof); }), NK::invalidResponse);
    // Pending is not an error: the result is empty and the caller may ask again. Authorized
    // without a token, the next answer, does count as a failure.
    EXPECT_FALSE(broker.result(session, proof));
    EXPECT_EQ(kindOf([&] { broker.result(session, proof); }), NK::accessDenied);
    // No expiry and no refresh token, so the same rule applies as for a refresh.
    EXPECT_EQ(broker.result(session, proof)->expiresAt, kDistantFuture);
}

TEST(NativeOAuthCodeFlow, URLsAndRedirects) {
    OAuth o;
    const Url redirect = *Url::parse("http://127.0.0.1:53682/callback");
    // The second value is the tenant: it turns up as the first path segment of the Teams URL
    // further down.
    const NativeAppConfiguration config{"cid", "common", std::nullopt};
    ProofKey proof = ProofKey::withVerifier("verifier");
    auto google = o->authorizationURL(NativePlatform::googleDrive, config, redirect, "st", proof);
    EXPECT_TRUE(google.absoluteString().starts_with("https://accounts.google.com/o/oauth2/v2/auth?access_type=offline&"));
    auto items = *queryItems(google);
    std::map<std::string, std::string> q;
    // Every parameter must have a value, since the optional is dereferenced unchecked.
    for (auto& [k, v] : items) q[k] = *v;
    // Comparing the full map catches extra parameters as well as missing ones. The redirect and
    // scope appear decoded here.
    EXPECT_EQ(q, (std::map<std::string, std::string>{{"access_type", "offline"}, {"client_id", "cid"},
                                                     {"code_challenge", proof.challenge()},
                                                     {"code_challenge_method", "S256"}, {"prompt", "consent"},
                                                     {"redirect_uri", "http://127.0.0.1:53682/callback"},
                                                     {"response_type", "code"},
                                                     {"scope", "https://www.googleapis.com/auth/drive.readonly"},
                                                     {"state", "st"}}));
    auto zoom = o->authorizationURL(NativePlatform::zoom, config, redirect, "st", proof);
    EXPECT_EQ(zoom.path(), "/oauth/authorize");
    // Offline access and the consent prompt belong to the Google URL and must not leak into the
    // one for Zoom.
    EXPECT_EQ(zoom.absoluteString().find("prompt"), std::string::npos);
    EXPECT_EQ(zoom.absoluteString().find("access_type"), std::string::npos);
    auto teams = o->authorizationURL(NativePlatform::teams, config, redirect, "st", proof);
    EXPECT_EQ(teams.path(), "/common/oauth2/v2.0/authorize");
    EXPECT_NE(teams.absoluteString().find("prompt=select_account"), std::string::npos);
    // These platforms have no authorization URL of this kind, and the request is refused even
    // though the configuration and redirect are good.
    for (auto p : {NativePlatform::notion, NativePlatform::dropbox, NativePlatform::gmail})
        EXPECT_EQ(kindOf([&] { o->authorizationURL(p, config, redirect, "st", proof); }), NK::invalidResponse);
    for (const char* bad : {"http://localhost:1/callback", "https://127.0.0.1:1/callback", "http://127.0.0.1:1/callback/",
                            "http://127.0.0.1:1/callback?x=1"})
        EXPECT_EQ(kindOf([&] { o->authorizationURL(NativePlatform::zoom, config, *Url::parse(bad), "s", proof); }),
                  NK::invalidResponse)
            << bad;
    // A port is not required, so the rule concerns scheme, host and path.
    EXPECT_NO_THROW(o->authorizationURL(NativePlatform::zoom, config, *Url::parse("http://127.0.0.1/callback"), "s", proof));

    const std::string base = "http://127.0.0.1:53682/callback?";
    // State is checked before error: a wrong state with access_denied is invalid, not denied, so a
    // stray callback cannot pass for the user's refusal. With the right state, error wins over a
    // code that comes along with it. A repeated state or code, an empty code, a fragment or a
    // neighbouring port (53683 for 53682) is invalid.
    const std::vector<std::pair<std::string, std::string>> cases{
        {base + "state=st&code=abc", "abc"},
        {"http://127.0.0.1:53683/callback?state=st&code=abc", "invalid"},
        {base + "state=st&state=st&code=abc", "invalid"},
        {base + "state=st&code=a&code=b", "invalid"},
        {base + "state=other&code=abc", "invalid"},
        {base + "code=abc", "invalid"},
        {base + "state=st&error=access_denied&code=abc", "denied"},
        {base + "state=bad&error=access_denied", "invalid"},
        {base + "state=st&code=", "invalid"},
        {base + "state=st&code=abc#f", "invalid"},
    };
    for (const auto& [url, want] : cases) {
        std::string got;
        try {
            got = NativeOAuth::callbackCode(*Url::parse(url), redirect, "st");
        } catch (const NativeConnectorError& e) {
            // Every kind other than accessDenied becomes "invalid", so the table does not pin
            // which one was thrown.
            got = e.kind() == NK::accessDenied ? "denied" : "invalid";
        }
        EXPECT_EQ(got, want) << url;
    }
}

// The path runs from the authorization URL through the fake's redirect to the loopback receiver,
// and from there with the code to the token endpoint. The state and redirect must be the same at
// every step.
TEST(NativeOAuthCodeFlow, EndToEndWithTheLoopbackReceiver) {
    std::mutex m;
    std::string tokenBody;
    TLSFake fake({"accounts.fake", "tokens.fake"}, testsupport::routeByHost({
        {"accounts.fake", [](const testsupport::ServedRequest& r) {
             // The request target has just path and query, so a host is put in front to make it
             // parse.
             auto url = *Url::parse("https://accounts.fake" + r.target);
             std::map<std::string, std::string> q;
             auto items = queryItems(url);
             for (auto& [k, v] : *items) q[k] = v.value_or("");
             testsupport::Reply reply;
             reply.status = 302;
             // Sends the browser back to whatever redirect the client named, with its state
             // echoed, as an authorization server does.
             reply.headers = {{"Location", q["redirect_uri"] + "?code=the-code&state=" + q["state"]}};
             return reply;
         }},
        {"tokens.fake", [&](const testsupport::ServedRequest& r) {
             std::lock_guard lock(m);
             tokenBody = r.body;
             testsupport::Reply reply;
             reply.body = R"({"access_token":"at","token_type":"Bearer","expires_in":3599,"refresh_token":"rt"})";
             return reply;
         }},
    }));
    NativeOAuthOptions options;
    // Points Google's two origins at the fake's host names, so the ordinary googleDrive code runs
    // without reaching the real service.
    options.endpoints = ConnectorEndpoints::withOverrides(
        R"({"oauthOrigins":{"googleAuthorization":"https://accounts.fake","googleToken":"https://tokens.fake"}})");
    NativeOAuth oauth(fake.transport(), options);

    OAuthLoopback loopback("state-1");
    // The receiver has to be started first, because its address is part of the authorization URL.
    const Url redirect = *Url::parse(loopback.start().get());
    // Asked for before curl runs, so the future is already in place when the callback arrives.
    auto callback = loopback.waitForCallback();
    ProofKey proof;
    const NativeAppConfiguration config{"cid", "common", std::nullopt};
    Url page = oauth.authorizationURL(NativePlatform::googleDrive, config, redirect, "state-1", proof);
    const auto browser = murnvale::testing::runProcess(
        {"curl", "-s", "-o", "/dev/null", "-L", "--cacert", (fake.scratch() / "ca.pem").string(), "--connect-to",
         "accounts.fake:443:127.0.0.1:" + std::to_string(fake.server().port()), page.absoluteString()});
    ASSERT_EQ(browser.status, 0) << browser.err;
    // Bounded, so a lost callback fails the test instead of hanging it in get below.
    ASSERT_EQ(callback.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    std::string code = NativeOAuth::callbackCode(*Url::parse(callback.get()), redirect, "state-1");
    EXPECT_EQ(code, "the-code");

    auto credential = oauth.exchange(NativePlatform::googleDrive, config, code, redirect, proof);
    // The token answer has no ID or account name, so exchange makes up a connection ID and uses
    // the platform's name for the account.
    EXPECT_TRUE(isUpperUUID(credential.connectionID)) << credential.connectionID;
    EXPECT_EQ(credential.accountName, "Google Drive");
    EXPECT_EQ(credential.refreshToken, std::optional<std::string>("rt"));
    std::lock_guard lock(m);
    // The verifier goes out here for the first time, matching the challenge in the authorization
    // URL. The redirect is repeated exactly as it was sent there.
    EXPECT_EQ(tokenBody, formBody({{"client_id", "cid"}, {"code", "the-code"}, {"code_verifier", proof.verifier()},
                                   {"grant_type", "authorization_code"}, {"redirect_uri", redirect.absoluteString()}}));
}

TEST(NativeAuthorizedRead, RefreshesWhenNeeded) {
    using Log = std::vector<std::string>;
    struct Case {
        std::string name;
        // Seconds from the fake clock's present, negative for a token already expired.
        double expiresIn;
        std::vector<std::string> reads;  // what each read does: "ok", "denied", "missing"
        bool saveFails;
        Log log;
        std::string outcome;
    };
    // The margin is 60 seconds: with 59 left the token is refreshed before reading, with 60 it is
    // used as it is. A refused read leads to one refresh and one more read, but a refusal after a
    // refresh is final. Not found never refreshes. The new credential is saved before it is read
    // with, and a failed save stops the read.
    const std::vector<Case> cases{
        {"59 s left", 59, {"ok"}, false, {"refresh", "save new", "read new"}, "ok"},
        {"60 s left", 60, {"ok"}, false, {"read old"}, "ok"},
        {"past, refused again", -10, {"denied"}, false, {"refresh", "save new", "read new"}, "denied"},
        {"refused once", 600, {"denied", "ok"}, false, {"read old", "refresh", "save new", "read new"}, "ok"},
        {"not found", 600, {"missing"}, false, {"read old"}, "missing"},
        {"save fails", 600, {"denied"}, true, {"read old", "refresh", "save new"}, "save"},
    };
    for (const auto& c : cases) {
        Log log;
        // The hook logs the moment the token request is served, which places the refresh among the
        // saves and reads. One answer is scripted, enough for a single refresh.
        OAuth o({Scripted{200, R"({"access_token":"new","token_type":"bearer","expires_in":3600})", {},
                          [&] { log.push_back("refresh"); }, {}}});
        NativeAuthorizedRead reader(*o.oauth);
        std::size_t n = 0;
        std::string outcome = "ok";
        try {
            reader.perform<int>(
                credentialFor(NativePlatform::googleDrive, o.clock.now().addingSeconds(c.expiresIn)),
                [&](const NativeCredential& fresh) {
                    // Logged before the throw, so a failing save still appears in the expected
                    // order.
                    log.push_back("save " + std::string(fresh.accessToken == "new" ? "new" : "old"));
                    if (c.saveFails) throw std::runtime_error("vault");
                },
                [&](const NativeCredential& cred) {
                    log.push_back("read " + std::string(cred.accessToken == "new" ? "new" : "old"));
                    // Past the end of the list the last entry repeats, so {"denied"} refuses every
                    // read.
                    std::string what = c.reads.at(std::min(n++, c.reads.size() - 1));
                    if (what == "denied") throw NativeConnectorError(NK::accessDenied);
                    if (what == "missing") throw NativeConnectorError(NK::notFound);
                    return 1;
                });
        } catch (const NativeConnectorError& e) {
            outcome = e.kind() == NK::accessDenied ? "denied" : "missing";
        } catch (const std::runtime_error&) {
            // The save callback's own exception reaches the caller with its type intact.
            outcome = "save";
        }
        EXPECT_EQ(log, c.log) << c.name;
        EXPECT_EQ(outcome, c.outcome) << c.name;
    }
}

TEST(NativeAuthorizedRead, ConcurrentRefreshesShareOneRequest) {
    const std::string conn = "k" + std::string(42, 'x');
    std::atomic<int> refreshes{0};
    TLSFake fake({"auth.fake"}, [&](const testsupport::ServedRequest& r) {
        testsupport::Reply reply;
        // Requests to other paths are not counted in refreshes, but they would raise the server's
        // request count checked at the end.
        if (r.target != "/v1/refresh") {
            reply.status = 404;
            return reply;
        }
        ++refreshes;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));  // both callers arrive meanwhile
        // The broker states the expiry as an absolute time in Unix seconds, not as a lifetime. No
        // fake clock is set in this test, so both this and the expired credential go by the real
        // time.
        reply.body = json::dump({{"connectionID", conn}, {"providerID", "dropbox"}, {"refreshTicket", "ticket-2"},
                                 {"token", {{"token_type", "bearer"}, {"access_token", "rotated"},
                                            {"refresh_token", "refresh-2"},
                                            {"expires_at", Date::now().unixSeconds() + 3600}}}});
        return reply;
    });
    NativeOAuthOptions options;
    options.flights = std::make_shared<RefreshFlights>();
    // Both threads go through this one reader and its flights, which is what lets the second
    // caller join the refresh already under way.
    NativeAuthorizedRead reader{NativeOAuth(fake.transport(), options)};
    // Already expired, so each caller needs a refresh before its first read.
    NativeCredential expired = credentialFor(NativePlatform::dropbox, Date::now().addingSeconds(-5));
    expired.connectionID = conn;
    expired.brokerVersion = 1;
    expired.refreshTicket = "ticket-1";
    expired.configuration.brokerURL = Url::parse("https://auth.fake");

    std::mutex m;
    std::vector<std::string> used, saved;
    // Every run starts from the same spent credential, as a caller would that has not yet seen the
    // rotated one.
    auto run = [&] {
        reader.perform<int>(
            expired,
            [&](const NativeCredential& c) {
                // The two threads may call back at the same time, so both vectors are changed
                // under the lock.
                std::lock_guard lock(m);
                saved.push_back(c.refreshToken.value_or(""));
            },
            [&](const NativeCredential& c) {
                std::lock_guard lock(m);
                used.push_back(c.accessToken);
                return 0;
            });
    };
    std::thread a(run), b(run);
    // After both joins no thread touches the vectors, so they are read below without the lock.
    a.join();
    b.join();
    EXPECT_EQ(refreshes.load(), 1);
    EXPECT_EQ(used, (std::vector<std::string>{"rotated", "rotated"}));
    // Sharing covers the request but not the save: each caller is given the new credential and
    // saves it.
    EXPECT_EQ(saved, (std::vector<std::string>{"refresh-2", "refresh-2"}));
    // Later, the spent token again: the credential it bought, nothing sent.
    run();
    EXPECT_EQ(refreshes.load(), 1);
    EXPECT_EQ(fake.server().requestCount(), 1u);
}
