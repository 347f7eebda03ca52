// Brokered authorization over a scripted service: the base URL rule, the
// provider list, starting an attempt, its outcome, the credential checks,
// the browser's return URL, and the wait with its pauses.
#include <gtest/gtest.h>

#include "DirectTestSupport.h"
#include "murnvale/connectorcore/WorkerAuthorizationBroker.h"

using namespace murnvale;
using namespace connectortest;
using NK = NativeConnectorError::Kind;
using WK = WorkerAuthorizationError::Kind;
using Wait = WorkerAuthorizationWait;

namespace {

// Exactly 43 characters are required: the tests below refuse 42 and 44, and also refuse a '+' or
// '=' in the last place.
const std::string kID(43, 'A');
// Also 43 characters, with underscores to show that they are allowed. It differs from kID, so
// mixing up the two ids would fail a comparison.
const std::string kConn = "c" + std::string(42, '_');

// The sleeper is built on the clock the broker reads, so a pause uses up the session's time
// without any real waiting. The clock is declared first because the sleeper's initializer needs
// it.
struct Broker {
    FakeClock clock;
    std::shared_ptr<ClockSleeper> sleeper = std::make_shared<ClockSleeper>(clock);
    std::shared_ptr<ScriptedTransport> transport = std::make_shared<ScriptedTransport>();
    std::optional<WorkerAuthorizationBroker> broker;
    // The script is queued in the order the answers will be given. Building the broker checks the
    // base URL and may throw, which BaseURLRule relies on.
    explicit Broker(std::vector<Scripted> script = {}, const std::string& base = "https://auth.fake/") {
        for (auto& s : script) transport->push(std::move(s));
        broker.emplace(*Url::parse(base), transport, WorkerAuthorizationOptions{sleeper, clock.clock()});
    }
    // Lets a test write b->start() for the broker itself and b.transport or b.clock for the parts
    // around it.
    WorkerAuthorizationBroker* operator->() { return &*broker; }
    // Makes a session without a start request. The deadline counts from the fake clock, so zero
    // seconds gives one that has already expired.
    WorkerAuthorizationSession session(double pollInterval = 5, double seconds = 600) {
        return {kID, NativePlatform::dropbox, *Url::parse("https://auth.fake/v1/authorizations/" + kID + "/start"),
                clock.now().addingSeconds(seconds), pollInterval};
    }
};

// With no browser URL given, one is built from the same id. A case with a malformed id therefore
// has a matching URL, and the refusal must come from the id.
std::string startAnswer(const std::string& expiresAt, double poll = 5, const std::string& browser = "",
                        const std::string& id = kID) {
    return json::dump({{"id", id},
                       {"protocolVersion", 1},
                       {"providerID", "dropbox"},
                       {"browserURL", browser.empty() ? "https://auth.fake/v1/authorizations/" + id + "/start" : browser},
                       {"expiresAt", expiresAt},
                       {"pollInterval", poll}});
}

// Sizes are given as lengths so the limits can be hit exactly, and a refresh of nullopt leaves the
// key out. expires_at is absolute, taken from a new FakeClock; it fits the broker's clock because
// both start at the same moment.
json::Value token(std::size_t access = 10, std::optional<std::size_t> refresh = 8, double expiresIn = 3600,
                  Date now = FakeClock().now()) {
    json::Value t = {{"token_type", "bearer"}, {"access_token", std::string(access, 'a')},
                     {"expires_at", now.unixSeconds() + expiresIn}};
    if (refresh) t["refresh_token"] = std::string(*refresh, 'r');
    return t;
}

// The refresh ticket sits beside the token object, not inside it. Passing nullopt omits it, which
// is how a refresh token without a ticket is tested.
std::string authorized(json::Value t, std::optional<std::size_t> ticket = 16, const std::string& connection = kConn) {
    json::Value a = {{"state", "authorized"}, {"connectionID", connection}, {"providerID", "dropbox"}, {"token", t}};
    if (ticket) a["refreshTicket"] = std::string(*ticket, 't');
    return json::dump(a);
}

std::string iso(Date d, bool fraction = false) {
    std::string s = connectortime::formatInternetDate(d);
    // The text up to the seconds, YYYY-MM-DDTHH:MM:SS, is 19 characters long, so the fraction
    // lands just before the zone.
    if (fraction) s.insert(19, ".250");
    return s;
}

// Reduces a call to one short string so that the tables can hold expected results as text.
// Exceptions of other types, OperationCancelled among them, pass through.
template <class F>
std::string outcome(F&& f) {
    try {
        f();
        return "ok";
    } catch (const NativeConnectorError& e) {
        if (e.kind() == NK::http) return "http " + std::to_string(e.status());
        // The cast drops any fraction, so "throttled 2" would also match 2.9 seconds.
        if (e.kind() == NK::throttled) return "throttled " + std::to_string(static_cast<int>(e.seconds()));
        // Kinds without a text of their own share "other"; the 404 row of the wait test ends
        // there.
        return e.kind() == NK::invalidResponse ? "invalid" : e.kind() == NK::accessDenied ? "denied access" : "other";
    } catch (const WorkerAuthorizationError& e) {
        // The enumerator's number goes into the text. One row of the wait test spells out "worker
        // 0" for denied, so reordering the enum would break it.
        return "worker " + std::to_string(static_cast<int>(e.kind()));
    }
}

}  // namespace

TEST(WorkerAuthorizationBroker, BaseURLRule) {
    // Only a bare https origin is accepted, with or without the final slash. A port is fine; a
    // path, query, fragment or user info is not.
    const std::vector<std::pair<std::string, bool>> cases{
        {"https://auth.fake", true}, {"https://auth.fake/", true}, {"https://auth.fake:8443/", true},
        {"https://auth.fake/v1", false}, {"http://auth.fake/", false}, {"https://u@auth.fake/", false},
        {"https://auth.fake/?q", false}, {"https://auth.fake/#f", false},
    };
    for (const auto& [url, ok] : cases) {
        // The constructor does the checking, so building the broker is the whole test and no
        // request is needed.
        auto e = errorOf<NativeConnectorError>([&] { Broker b({}, url); });
        EXPECT_EQ(!e, ok) << url;
        if (e) {
            EXPECT_EQ(e->errorDescription(),
                      "The account connection service is not configured correctly. Please contact the software provider");
        }
    }
}

TEST(WorkerAuthorizationBroker, Providers) {
    // Makes n entries named p0, p1 and so on, none of them a platform the client knows; `extra` is
    // pasted in raw after them.
    auto list = [](int n, std::string extra = "") {
        std::string s = R"({"protocolVersion":1,"providers":[)";
        for (int i = 0; i < n; ++i) s += (i ? "," : "") + std::string(R"({"providerID":"p)") + std::to_string(i) + R"(","available":true})";
        return s + extra + "]}";
    };
    // The unknown provider in the middle is skipped without failing the list, and the known ones
    // keep their order.
    Broker known({ok(R"({"protocolVersion":1,"providers":[{"providerID":"dropbox","available":true},
                                                         {"providerID":"unknown","available":false},
                                                         {"providerID":"gmail","available":false}]})")});
    EXPECT_EQ(known->providers(), (std::vector<WorkerProviderAvailability>{{NativePlatform::dropbox, true},
                                                                           {NativePlatform::gmail, false}}));
    EXPECT_EQ(known.transport->requests()[0].url.absoluteString(), "https://auth.fake/v1/providers");
    EXPECT_FALSE(known.transport->requests()[0].header("Authorization"));
    // The limit and the duplicate rule apply before unknown names are dropped: 101 entries fail,
    // as does a second p0, though no p entry would be returned. A missing "available", an empty id
    // or a protocol version other than 1 refuses the whole list.
    const std::vector<std::pair<std::string, std::string>> cases{
        {list(100), "ok"},
        {list(101), "invalid"},
        {list(1, R"(,{"providerID":"p0","available":true})"), "invalid"},
        {R"({"protocolVersion":2,"providers":[]})", "invalid"},
        {R"({"protocolVersion":1,"providers":[{"providerID":"dropbox"}]})", "invalid"},
        {R"({"protocolVersion":1,"providers":[{"providerID":"","available":true}]})", "invalid"},
    };
    for (const auto& [body, want] : cases) {
        Broker b({ok(body)});
        EXPECT_EQ(outcome([&] { b->providers(); }), want) << body;
    }
}

TEST(WorkerAuthorizationBroker, StartChecksTheAnswer) {
    // Separate from the clock inside each Broker; the exact limits below hold because the two
    // start at the same time and neither moves.
    const FakeClock clock;
    const Date now = clock.now();
    const std::string good = "https://auth.fake/v1/authorizations/" + kID + "/start";
    // Both ends of each range are tested: an expiry up to 660 seconds ahead passes and 661 fails,
    // while a poll interval may run from 1 to 30 seconds. The browser URL must be this attempt's
    // own start address on the broker's origin, with no query, though host case does not matter.
    const std::vector<std::pair<std::string, std::string>> cases{
        {startAnswer(iso(now.addingSeconds(660))), "ok"},
        {startAnswer(iso(now.addingSeconds(300), true)), "ok"},
        {startAnswer(iso(now.addingSeconds(661))), "invalid"},
        {startAnswer(iso(now.addingSeconds(-1))), "invalid"},
        {startAnswer(iso(now.addingSeconds(60)), 1), "ok"},
        {startAnswer(iso(now.addingSeconds(60)), 30), "ok"},
        {startAnswer(iso(now.addingSeconds(60)), 0.5), "invalid"},
        {startAnswer(iso(now.addingSeconds(60)), 31), "invalid"},
        {startAnswer(iso(now.addingSeconds(60)), 5, "https://AUTH.fake/v1/authorizations/" + kID + "/start"), "ok"},
        {startAnswer(iso(now.addingSeconds(60)), 5, "https://other.fake/v1/authorizations/" + kID + "/start"), "invalid"},
        {startAnswer(iso(now.addingSeconds(60)), 5, "http://auth.fake/v1/authorizations/" + kID + "/start"), "invalid"},
        {startAnswer(iso(now.addingSeconds(60)), 5, good + "?x=1"), "invalid"},
        {startAnswer(iso(now.addingSeconds(60)), 5, "", std::string(42, 'A')), "invalid"},
        {startAnswer(iso(now.addingSeconds(60)), 5, "", std::string(44, 'A')), "invalid"},
        {startAnswer(iso(now.addingSeconds(60)), 5, "", std::string(42, 'A') + "+"), "invalid"},
        {startAnswer(iso(now.addingSeconds(60)), 5, "", std::string(42, 'A') + "="), "invalid"},
    };
    for (const auto& [body, want] : cases) {
        Broker b({ok(body)});
        EXPECT_EQ(outcome([&] { b->start(NativePlatform::dropbox, ProofKey::withVerifier("v")); }), want) << body;
    }
    Broker b({ok(startAnswer(iso(now.addingSeconds(60))))});
    auto session = b->start(NativePlatform::dropbox, ProofKey::withVerifier("verifier"));
    EXPECT_EQ(session.id, kID);
    EXPECT_EQ(session.pollInterval, 5);
    auto sent = b.transport->requests().at(0);
    EXPECT_EQ(sent.url.absoluteString(), "https://auth.fake/v1/authorizations");
    // Comparing the whole parsed body ignores key order and proves that only the challenge is
    // sent. The verifier itself first goes out with the result request.
    EXPECT_EQ(json::parse(*sent.body),
              (json::Value{{"providerID", "dropbox"}, {"codeChallenge", ProofKey::withVerifier("verifier").challenge()}}));
    EXPECT_EQ(sent.header("Content-Type"), "application/json");

    // Here a 503 becomes the broker's own unavailable error. The result and refresh calls report
    // the same status as a plain http error.
    Broker unavailable({answer(503)});
    EXPECT_EQ(outcome([&] { unavailable->start(NativePlatform::dropbox, ProofKey()); }),
              "worker " + std::to_string(static_cast<int>(WK::unavailable)));
    Broker gone({answer(410)});
    EXPECT_EQ(outcome([&] { gone->start(NativePlatform::dropbox, ProofKey()); }),
              "worker " + std::to_string(static_cast<int>(WK::expired)));
}

TEST(WorkerAuthorizationBroker, ResultsAndCredentials) {
    // Builds the same text as outcome(), so the rows can name the enumerator.
    auto worker = [](WK k) { return "worker " + std::to_string(static_cast<int>(k)); };
    // A denial with no reason is plain denied; any reason but the one known value, even an empty
    // string or a number, counts as a failed exchange. Sizes pass at the limit and fail one above
    // it: 16,384 for the access token, 8,192 for the refresh token, 2,048 for the ticket. A
    // refresh token needs a ticket, but leaving out both is fine. The token type must be
    // lower-case "bearer".
    const std::vector<std::pair<std::string, std::string>> cases{
        {R"({"state":"pending"})", "ok"},
        {R"({"state":"cancelled"})", worker(WK::cancelled)},
        {R"({"state":"denied"})", worker(WK::denied)},
        {R"({"state":"denied","reason":"provider_client_rejected"})", worker(WK::providerConfiguration)},
        {R"({"state":"denied","reason":"other"})", worker(WK::exchangeFailed)},
        {R"({"state":"denied","reason":""})", worker(WK::exchangeFailed)},
        {R"({"state":"denied","reason":7})", worker(WK::exchangeFailed)},
        {R"({"state":"odd"})", "invalid"},
        {R"({})", "invalid"},
        {authorized(token()), "ok"},
        {authorized(token(16'384)), "ok"},
        {authorized(token(16'385)), "invalid"},
        {authorized(token(10, 8'192)), "ok"},
        {authorized(token(10, 8'193)), "invalid"},
        {authorized(token(10, 8), 2'048), "ok"},
        {authorized(token(10, 8), 2'049), "invalid"},
        {authorized(token(10, 8), std::nullopt), "invalid"},
        {authorized(token(10, std::nullopt), std::nullopt), "ok"},
        {authorized(token(10, 8, 31'622'400)), "ok"},
        {authorized(token(10, 8, 31'622'401)), "invalid"},
        {authorized(token(10, 8, -5)), "invalid"},
        {authorized([] { auto t = token(); t["token_type"] = "Bearer"; return t; }()), "invalid"},
        {authorized([] { auto t = token(); t.erase("expires_at"); return t; }()), "invalid"},  // not notion
        {authorized(token(), 16, std::string(42, 'c')), "invalid"},
    };
    for (const auto& [body, want] : cases) {
        Broker b({ok(body)});
        // A pending answer is "ok" here because result() then returns an empty optional instead of
        // throwing.
        EXPECT_EQ(outcome([&] { b->result(b.session(), ProofKey::withVerifier("v")); }), want) << body;
    }
    Broker b({ok(authorized(token()))});
    // The dereference needs a finished authorization, since a pending one would give no value.
    auto credential = *b->result(b.session(), ProofKey::withVerifier("verifier"));
    EXPECT_EQ(json::parse(*b.transport->requests()[0].body), (json::Value{{"codeVerifier", "verifier"}}));
    EXPECT_EQ(b.transport->requests()[0].url.absoluteString(), "https://auth.fake/v1/authorizations/" + kID + "/result");
    EXPECT_EQ(credential.connectionID, kConn);
    EXPECT_EQ(credential.brokerVersion, std::optional<std::int64_t>(1));
    // The answer holds no account name, so the provider's display name stands in for it.
    EXPECT_EQ(credential.accountName, "Dropbox");
    // The broker's base URL is stored in the credential along with the rest of its configuration.
    EXPECT_EQ(credential.configuration, (NativeAppConfiguration{"", "common", Url::parse("https://auth.fake/")}));
    EXPECT_EQ(credential.expiresAt, b.clock.now().addingSeconds(3600));

    Broker busy({answer(503)});
    EXPECT_EQ(outcome([&] { busy->result(busy.session(), ProofKey()); }), "http 503");

    Broker expired;
    // A deadline equal to the current time already counts as expired, and the empty request list
    // shows that this is decided before anything is sent.
    auto old = expired.session(5, 0);
    EXPECT_EQ(outcome([&] { expired->result(old, ProofKey()); }), worker(WK::expired));
    EXPECT_TRUE(expired.transport->requests().empty());
}

TEST(WorkerAuthorizationBroker, RefreshAndNotionExpiry) {
    NativeCredential c = credentialFor(NativePlatform::dropbox);
    // These fields turn the direct credential from the test support into a brokered one; the
    // refresh body below needs the ticket as well as the refresh token.
    c.connectionID = kConn;
    c.brokerVersion = 1;
    c.refreshTicket = "ticket";
    // This answer brings no new refresh token. The refreshed credential then has none, as the old
    // one is not carried over, while the account name is.
    Broker b({ok(json::dump({{"connectionID", kConn}, {"providerID", "dropbox"}, {"token", token(10, std::nullopt)}}))});
    auto fresh = b->refresh(c);
    EXPECT_EQ(json::parse(*b.transport->requests()[0].body),
              (json::Value{{"providerID", "dropbox"}, {"refreshToken", "refresh-token"}, {"refreshTicket", "ticket"}}));
    EXPECT_EQ(fresh.accountName, "Account");
    EXPECT_FALSE(fresh.refreshToken);
    // Refused locally: the count on the next line stays at one.
    EXPECT_EQ(outcome([&] { b->refresh(fresh); }), "denied access");  // nothing left to refresh with
    EXPECT_EQ(b.transport->requests().size(), 1u);

    // A 409 asks the caller to try again in two seconds, and a 410 means the authorization is
    // gone. The last answer has a well-formed connection id that differs from the credential's, so
    // it must not replace it.
    const std::vector<std::pair<Scripted, std::string>> statuses{
        {answer(409), "throttled 2"}, {answer(410), "worker " + std::to_string(static_cast<int>(WK::expired))},
        {answer(503), "http 503"}, {ok(authorized(token(), 16, "d" + std::string(42, '_'))), "invalid"}};
    for (const auto& [reply, want] : statuses) {
        Broker r({reply});
        EXPECT_EQ(outcome([&] { r->refresh(c); }), want);
    }

    // Takes the token by value because it removes expires_at, the field whose absence is refused
    // for Dropbox above.
    auto notion = [](json::Value t) {
        t.erase("expires_at");
        return json::dump({{"state", "authorized"}, {"connectionID", kConn}, {"providerID", "notion"}, {"token", t},
                           {"refreshTicket", "tk"}});
    };
    // The answers are used in order. With a refresh token a missing expiry is taken as one hour
    // from now; without one the credential never falls due, since there would be nothing to renew
    // it with.
    Broker n({ok(notion(token(10, 8))), ok(notion(token(10, std::nullopt)))});
    auto session = n.session();
    // The helper makes Dropbox sessions, so the platform is changed to agree with the providerID
    // in the answers.
    session.platform = NativePlatform::notion;
    EXPECT_EQ(n->result(session, ProofKey())->expiresAt, n.clock.now().addingSeconds(3600));
    EXPECT_EQ(n->result(session, ProofKey())->expiresAt, kDistantFuture);
}

TEST(WorkerAuthorizationBroker, CallbackSessionID) {
    const std::string base = "murnvale://oauth/callback?session=";
    // The whole address must match, letter case included, unlike the browser URL, whose host may
    // vary in case. A port, user, fragment, trailing slash or second query item gives nullopt
    // rather than an exception.
    const std::vector<std::pair<std::string, bool>> cases{
        {base + kID, true},
        {base + kID + "&x=1", false},
        {base + kID + "#f", false},
        {"murnvale://oauth:8080/callback?session=" + kID, false},
        {"murnvale://oauth/callback/?session=" + kID, false},
        {"murnvale://OAUTH/callback?session=" + kID, false},
        {"Murnvale://oauth/callback?session=" + kID, false},
        {base + std::string(42, 'A'), false},
        {"murnvale://oauth/callback?Session=" + kID, false},
        {"murnvale://oauth/callback?session", false},
        {"murnvale://u@oauth/callback?session=" + kID, false},
    };
    for (const auto& [url, ok] : cases)
        EXPECT_EQ(WorkerAuthorizationBroker::callbackSessionID(*Url::parse(url)),
                  ok ? std::optional(kID) : std::nullopt)
            << url;
}

TEST(WorkerAuthorizationWaiting, PausesAndEnds) {
    auto pending = [] { return ok(R"({"state":"pending"})"); };
    // Reports and pauses run in parallel: each pause is announced once with its cause. An outcome
    // that ends the wait adds neither.
    struct Case {
        std::string name;
        std::vector<Scripted> script;
        double poll, seconds;
        std::vector<Wait> reports;
        std::vector<double> pauses;
        std::string outcome;
        std::size_t requests;
    };
    // The server asks for far more than the 5-second poll interval, so the pause shows which of
    // the two was used.
    Scripted throttled = answer(429);
    throttled.headers = {{"Retry-After", "120"}};
    const std::string expired = "worker " + std::to_string(static_cast<int>(WK::expired));
    // Repeated 503s wait 2, 4, 8 and 16 seconds, then 30 where doubling would give 32. A pending
    // answer resets this, so the next 503 waits 2 again. No pause runs past the deadline: 120
    // seconds becomes 100 when 100 are left, and the session then expires without a second
    // request. A 400 or 404 is not retried.
    const std::vector<Case> cases{
        {"three pending", {pending(), pending(), pending(), ok(authorized(token(10, 8, 7200)))}, 5, 600,
         {Wait::browser, Wait::browser, Wait::browser}, {5, 5, 5}, "ok", 4},
        {"503 five times", {answer(503), answer(503), answer(503), answer(503), answer(503), pending(), answer(503),
                            ok(authorized(token(10, 8, 7200)))},
         5, 600, {Wait::reconnecting, Wait::reconnecting, Wait::reconnecting, Wait::reconnecting, Wait::reconnecting,
                  Wait::browser, Wait::reconnecting},
         {2, 4, 8, 16, 30, 5, 2}, "ok", 8},
        {"throttled", {throttled, ok(authorized(token(10, 8, 7200)))}, 5, 600, {Wait::rateLimited}, {120}, "ok", 2},
        {"throttled near the deadline", {throttled}, 5, 100, {Wait::rateLimited}, {100}, expired, 1},
        {"10 s left", {pending()}, 30, 10, {Wait::browser}, {10}, expired, 1},
        {"already expired", {}, 5, 0, {}, {}, expired, 0},
        {"400 ends it", {answer(400)}, 5, 600, {}, {}, "http 400", 1},
        {"404 ends it", {answer(404)}, 5, 600, {}, {}, "other", 1},
        {"not an object", {ok("[]")}, 5, 600, {}, {}, "invalid", 1},
        {"denied", {ok(R"({"state":"denied"})")}, 5, 600, {}, {}, "worker 0", 1},
    };
    for (const auto& c : cases) {
        Broker b(c.script);
        std::vector<Wait> reports;
        // The deadline is fixed here, before the first pause moves the clock.
        auto session = b.session(c.poll, c.seconds);
        EXPECT_EQ(outcome([&] { b->waitForResult(session, ProofKey(), [&](Wait w) { reports.push_back(w); }); }),
                  c.outcome)
            << c.name;
        EXPECT_EQ(reports, c.reports) << c.name;
        // The values are whole seconds, which doubles hold exactly, so direct comparison is sound.
        EXPECT_EQ(b.sleeper->waits(), c.pauses) << c.name;
        EXPECT_EQ(b.transport->requests().size(), c.requests) << c.name;
    }
}

TEST(WorkerAuthorizationWaiting, Cancellation) {
    // Cancelled as the credential arrives: the credential is dropped.
    std::stop_source stop;
    Broker b({ok(authorized(token(10, 8, 7200)))});
    auto session = b.session();
    // Passes the request on and asks for the stop only once the answer is in hand. The request
    // itself therefore succeeds, and the cancellation can be noticed only after the credential has
    // arrived.
    struct StopOnAnswer final : WorkplaceTransport {
        std::shared_ptr<ScriptedTransport> inner;
        std::stop_source* stop;
        Result data(const WorkplaceRequest& r, std::stop_token t) override {
            auto result = inner->data(r, t);
            stop->request_stop();
            return result;
        }
    };
    auto transport = std::make_shared<StopOnAnswer>();
    transport->inner = b.transport;
    transport->stop = &stop;
    // A second broker around the wrapping transport, sharing the sleeper and clock of `b` so that
    // its deadline agrees with the session.
    WorkerAuthorizationBroker wrapped(*Url::parse("https://auth.fake"), transport,
                                      WorkerAuthorizationOptions{b.sleeper, b.clock.clock()});
    // The wait must check the token once more after a successful answer; otherwise it would return
    // the credential.
    EXPECT_THROW(wrapped.waitForResult(session, ProofKey(), [](Wait) {}, stop.get_token()), OperationCancelled);

    // Cancelled during a pause.
    std::stop_source pause;
    Broker p({ok(R"({"state":"pending"})")});
    // The stop comes from inside the first pause, after one pending answer. The wait must end
    // there, as the single request counted below confirms.
    p.sleeper->onSleep = [&] { pause.request_stop(); };
    EXPECT_THROW(p->waitForResult(p.session(), ProofKey(), [](Wait) {}, pause.get_token()), OperationCancelled);
    EXPECT_EQ(p.transport->requests().size(), 1u);
}
