// The direct HTTP layer: URL building, the origin rule and GET retries with
// their recorded waits, over a scripted transport and over the TLS fake.
#include <gtest/gtest.h>

#include "ConnectorTestSupport.h"
#include "murnvale/connectorcore/NativeHTTP.h"

using namespace murnvale;
using namespace connectortest;
using NK = NativeConnectorError::Kind;

namespace {

// Both literals are dereferenced without a check, so they must parse. kItems shares scheme, host
// and default port with kOrigin, which lets send pass the origin rule unless a case supplies
// another URL.
const Url kOrigin = *Url::parse("https://api.fake");
const Url kItems = *Url::parse("https://api.fake/items");


// The last two fields stay empty here: a hook run while the request is served, and the URL the
// response claims to come from. The redirect case below fills in the latter by hand.
Scripted status(int s, std::map<std::string, std::string> headers = {}, std::string body = "{}") {
    return Scripted{s, std::move(body), std::move(headers), {}, {}};
}

// The hook throws in place of an answer, so the 0 status and empty body beside it are fillers.
Scripted network(TransportErrorCode code) {
    return Scripted{0, "", {}, [code] { throw TransportError(code, 0); }, {}};
}

// What one call to data did. At most one of error and network is set, and both stay empty on
// success. The waits are the seconds handed to the sleeper, none of them really slept.
struct Attempts {
    std::optional<NativeConnectorError> error;
    std::optional<TransportErrorCode> network;
    std::string body;
    std::vector<double> waits;
    std::size_t requests = 0;
};

// Builds a fresh transport and sleeper for each call, so counts and waits belong to that script
// alone. An exception of a third type is not caught here and fails the calling test.
Attempts send(std::vector<Scripted> script, const std::string& method = "GET", const Url& url = kItems) {
    auto transport = std::make_shared<ScriptedTransport>(std::move(script));
    auto sleeper = std::make_shared<RecordingSleeper>();
    NativeHTTP http(transport, sleeper);
    Attempts out;
    try {
        out.body = http.data(url, kOrigin, std::string("tok"), method);
    } catch (const NativeConnectorError& e) {
        out.error = e;
    } catch (const TransportError& e) {
        out.network = e.code();
    }
    // Read after the catches, so that a failed call reports its waits and requests as well.
    out.waits = sleeper->waits;
    out.requests = transport->requests().size();
    return out;
}

}  // namespace

TEST(NativeURL, BuildsPathsAndSortedQueries) {
    struct Case {
        std::string base, path;
        std::map<std::string, std::string> query;
        std::string want;
    };
    // An empty query map keeps the base's own query (keep=1), while a non-empty one replaces it
    // (drop=1 vanishes). Keys sort by byte, so B comes before a~ and a~ before b. Escaping works
    // on UTF-8 bytes, which turns é into %C3%A9, and leaves the characters - . _ ~ as they are.
    const std::vector<Case> cases{
        {"https://a.test", "a/b", {}, "https://a.test/a/b"},
        {"https://a.test/api/", "items", {}, "https://a.test/api/items"},
        {"https://a.test/api/", "a/b", {}, "https://a.test/api/a/b"},
        {"https://a.test", "", {}, "https://a.test/"},
        {"https://a.test/x?keep=1", "y", {}, "https://a.test/x/y?keep=1"},
        {"https://a.test:8443/x?drop=1", "y", {{"q", "x"}, {"fields", "id"}}, "https://a.test:8443/x/y?fields=id&q=x"},
        {"https://a.test", "s", {{"q", "a b&c=d/é"}}, "https://a.test/s?q=a%20b%26c%3Dd%2F%C3%A9"},
        {"https://a.test", "s", {{"b", "1"}, {"B", "2"}, {"a~", "-._"}}, "https://a.test/s?B=2&a~=-._&b=1"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(nativeURL(*Url::parse(c.base), c.path, c.query).absoluteString(), c.want) << c.base << " " << c.path;
}

// Host case and an explicit :443 make no difference on either side. Another scheme, host or port
// is refused, and so are user info and a fragment, even where the origin itself matches.
TEST(NativeURL, SameOriginRule) {
    const std::vector<std::tuple<std::string, std::string, bool>> cases{
        {"https://api.fake/x", "https://api.fake", true},
        {"https://API.fake/x", "https://api.fake", true},
        {"https://api.fake:443/x", "https://api.fake", true},
        {"https://api.fake/x", "https://api.fake:443", true},
        {"https://api.fake:8443/x", "https://api.fake", false},
        {"http://api.fake/x", "https://api.fake", false},
        {"https://other.fake/x", "https://api.fake", false},
        {"https://u@api.fake/x", "https://api.fake", false},
        {"https://api.fake/x#f", "https://api.fake", false},
    };
    for (const auto& [url, origin, want] : cases)
        EXPECT_EQ(NativeHTTP::safeURL(*Url::parse(url), *Url::parse(origin)), want) << url << " for " << origin;
}

TEST(NativeHTTP, RetriesAndWaits) {
    struct Case {
        std::string name;
        std::vector<Scripted> script;
        std::string method;
        // Seconds in the order they were asked for. A wait comes between two requests, so in every
        // row this list is one shorter than the request count.
        std::vector<double> waits;
        std::size_t requests;
        // Leaving both this and network empty means the call must succeed.
        std::optional<NK> error;
        std::optional<TransportErrorCode> network;
    };
    auto repeat = [](Scripted s, int n, std::optional<Scripted> last = std::nullopt) {
        std::vector<Scripted> v(static_cast<std::size_t>(n), s);
        if (last) v.push_back(*last);
        return v;
    };
    // The header value goes in verbatim, so malformed text reaches the parser under test.
    auto retryAfter = [](std::string v) { return status(429, {{"Retry-After", std::move(v)}}); };
    // GETs retry 502, 503 and passing network failures after 1, 2, 4 and 8 seconds, and give up at
    // the fifth request. A 429 waits for Retry-After held between 30 and 3600: 5 becomes 30, 45
    // stays, 7200 becomes 3600. A missing header, a date, " 45" or "45s" falls back to 60. "inf"
    // and "nan" do not fall back: they end at the upper and lower bound. POST, 501, 401 and TLS
    // failures get one request.
    const std::vector<Case> cases{
        {"503 x4 then 200", repeat(status(503), 4, status(200)), "GET", {1, 2, 4, 8}, 5, {}, {}},
        {"503 x5", repeat(status(503), 5), "GET", {1, 2, 4, 8}, 5, NK::http, {}},
        {"POST 503", {status(503)}, "POST", {}, 1, NK::http, {}},
        {"501 not retried", {status(501)}, "GET", {}, 1, NK::http, {}},
        {"502 retried", {status(502), status(200)}, "GET", {1}, 2, {}, {}},
        {"Retry-After 5", {retryAfter("5"), status(200)}, "GET", {30}, 2, {}, {}},
        {"Retry-After 7200", {retryAfter("7200"), status(200)}, "GET", {3600}, 2, {}, {}},
        {"Retry-After date", {retryAfter("Sun, 06 Nov 1994 08:49:37 GMT"), status(200)}, "GET", {60}, 2, {}, {}},
        {"no Retry-After", {status(429), status(200)}, "GET", {60}, 2, {}, {}},
        {"Retry-After 45", {retryAfter("45"), status(200)}, "GET", {45}, 2, {}, {}},
        {"Retry-After \" 45\"", {retryAfter(" 45"), status(200)}, "GET", {60}, 2, {}, {}},
        {"Retry-After 45s", {retryAfter("45s"), status(200)}, "GET", {60}, 2, {}, {}},
        {"Retry-After inf", {retryAfter("inf"), status(200)}, "GET", {3600}, 2, {}, {}},
        {"Retry-After nan", {retryAfter("nan"), status(200)}, "GET", {30}, 2, {}, {}},
        {"timed out", {network(TransportErrorCode::timedOut), status(200)}, "GET", {1}, 2, {}, {}},
        {"dns lookup", {network(TransportErrorCode::dnsLookupFailed), status(200)}, "GET", {1}, 2, {}, {}},
        {"not connected", {network(TransportErrorCode::notConnectedToInternet), status(200)}, "GET", {1}, 2, {}, {}},
        {"TLS not retried", {network(TransportErrorCode::secureConnectionFailed)}, "GET", {}, 1, {},
         TransportErrorCode::secureConnectionFailed},
        {"POST network", {network(TransportErrorCode::timedOut)}, "POST", {}, 1, {}, TransportErrorCode::timedOut},
        {"401 not retried", {status(401)}, "GET", {}, 1, NK::accessDenied, {}},
        {"body over 16 MiB", {status(200, {}, std::string(16 * 1024 * 1024 + 1, 'x'))}, "GET", {}, 1, NK::limit, {}},
        {"redirected off origin", {Scripted{200, "{}", {}, {}, "https://evil.fake/items"}}, "GET", {}, 1,
         NK::invalidResponse, {}},
    };
    for (const auto& c : cases) {
        Attempts r = send(c.script, c.method);
        // Exact comparison of doubles is fine here, as whole numbers of this size have no
        // rounding.
        EXPECT_EQ(r.waits, c.waits) << c.name;
        EXPECT_EQ(r.requests, c.requests) << c.name;
        // Reduced to an optional kind, so an unexpected success and an unexpected error both show
        // up as a mismatch.
        EXPECT_EQ(r.error ? std::optional(r.error->kind()) : std::nullopt, c.error) << c.name;
        EXPECT_EQ(r.network, c.network) << c.name;
    }
    // The limit is inclusive: 16,777,216 bytes pass, and the table's body with one byte more ends
    // in NK::limit.
    Attempts exact = send({status(200, {}, std::string(16 * 1024 * 1024, 'x'))});
    EXPECT_EQ(exact.body.size(), 16u * 1024 * 1024);
    // Port 8443 does not match the origin's default 443. The refusal comes before sending, so the
    // scripted 200 is left unused and the request count is zero.
    Attempts refused = send({status(200)}, "GET", *Url::parse("https://api.fake:8443/items"));
    EXPECT_EQ(refused.error->kind(), NK::invalidResponse);
    EXPECT_EQ(refused.requests, 0u);
}

TEST(NativeHTTP, HeadersAndCancellation) {
    // The 503 is there for the cancelled GET: if that call did go out, it would have an answer and
    // the request count would rise to 2.
    auto transport = std::make_shared<ScriptedTransport>(std::vector<Scripted>{status(200), status(503)});
    auto sleeper = std::make_shared<RecordingSleeper>();
    NativeHTTP http(transport, sleeper);
    http.data(kItems, kOrigin, std::string("tok"), "POST", std::string("{}"), {{"Content-Type", "application/json"}});
    auto sent = transport->requests().at(0);
    EXPECT_EQ(sent.header("authorization"), "Bearer tok");
    EXPECT_EQ(sent.header("content-type"), "application/json");
    // No timeout was passed in, so this pins the default.
    EXPECT_EQ(sent.timeout, std::chrono::seconds(60));

    std::stop_source stop;
    // Stopped before the call begins, so data must look at the token ahead of its first send, not
    // just between retries.
    stop.request_stop();
    EXPECT_THROW(http.data(kItems, kOrigin, std::nullopt, "GET", std::nullopt, {}, stop.get_token()), OperationCancelled);
    EXPECT_EQ(transport->requests().size(), 1u);
}

TEST(NativeHTTP, OverTheTLSFake) {
    // Atomic because the handler runs while the test thread is blocked in data, hence on another
    // thread.
    std::atomic<int> stalls{0};
    TLSFake fake({"api.fake"}, [&](const testsupport::ServedRequest& r) {
        testsupport::Reply reply;
        if (r.target == "/moved") {
            reply.status = 302;
            reply.headers = {{"Location", "https://elsewhere.fake/x"}};
        } else if (r.target == "/stall-once" && stalls++ == 0) {
            reply.body = "{}";
            // Far longer than the one second given to the transport below, so the first attempt
            // times out. The second request finds stalls at 1 and drops through to the normal
            // reply.
            reply.stall = std::chrono::seconds(10);
        } else if (r.target == "/huge") {
            reply.body = std::string(16 * 1024 * 1024 + 1, 'h');
        } else {
            reply.body = R"({"ok":true})";
        }
        return reply;
    });
    auto sleeper = std::make_shared<RecordingSleeper>();
    NativeHTTP http(fake.transport(std::chrono::seconds(1)), sleeper);
    // The 302 is not followed: it surfaces as an http error with its status, is not retried, and
    // the fake sees a single request.
    auto e = errorOf<NativeConnectorError>([&] { http.data(*Url::parse("https://api.fake/moved"), kOrigin, std::nullopt); });
    ASSERT_TRUE(e);
    EXPECT_EQ(e->kind(), NK::http);
    EXPECT_EQ(e->status(), 302);
    EXPECT_EQ(fake.server().requestCount(), 1u);

    EXPECT_EQ(http.data(*Url::parse("https://api.fake/stall-once"), kOrigin, std::nullopt), R"({"ok":true})");
    // The sleeper serves the whole test, so this also shows that the redirect before it caused no
    // wait.
    EXPECT_EQ(sleeper->waits, std::vector<double>{1});

    // Here the excess is reported as a WorkplaceClientError, whereas the scripted oversized body
    // gave a NativeConnectorError of kind limit. Code calling data has to expect both types.
    auto tooLarge = errorOf<WorkplaceClientError>([&] { http.data(*Url::parse("https://api.fake/huge"), kOrigin, std::nullopt); });
    ASSERT_TRUE(tooLarge);
    EXPECT_EQ(tooLarge->kind(), WorkplaceClientError::Kind::tooLarge);
}

TEST(NativeHTTP, RetriesOverTheTLSFake) {
    // Each path answers with its own list of statuses, one per request, the last one repeated.
    const std::map<std::string, std::vector<std::pair<int, std::string>>> script{
        {"/flaky", {{503, ""}, {503, ""}, {503, ""}, {503, ""}, {200, ""}}},
        {"/down", {{503, ""}}},
        {"/post", {{503, ""}}},
        {"/throttled", {{429, "5"}, {200, ""}}},
        {"/long-wait", {{429, "7200"}, {200, ""}}},
    };
    // Guards served, which the handler changes and the test body reads.
    std::mutex m;
    std::map<std::string, std::size_t> served;
    TLSFake fake({"api.fake"}, [&](const testsupport::ServedRequest& r) {
        std::lock_guard lock(m);
        const auto& answers = script.at(r.target);
        // The counter goes up on every request while the index stops at the last answer. For /down
        // the index is 0 five times, yet served ends at 5, which is the count checked below.
        auto [status, retryAfter] = answers[std::min(served[r.target]++, answers.size() - 1)];
        testsupport::Reply reply;
        reply.status = status;
        reply.body = R"({"ok":true})";
        if (!retryAfter.empty()) reply.headers = {{"Retry-After", retryAfter}};
        return reply;
    });
    struct Case {
        std::string path, method;
        std::vector<double> waits;
        std::size_t requests;
        bool succeeds;
    };
    const std::vector<Case> cases{
        {"/flaky", "GET", {1, 2, 4, 8}, 5, true},
        {"/down", "GET", {1, 2, 4, 8}, 5, false},
        {"/post", "POST", {}, 1, false},
        {"/throttled", "GET", {30}, 2, true},
        {"/long-wait", "GET", {3600}, 2, true},
    };
    // One transport serves all cases, but each gets a new sleeper so its waits start empty.
    // Request counts are kept by path, so the paths in the table must stay distinct.
    auto transport = fake.transport();
    for (const auto& c : cases) {
        auto sleeper = std::make_shared<RecordingSleeper>();
        NativeHTTP http(transport, sleeper);
        auto e = errorOf<NativeConnectorError>(
            [&] { http.data(*Url::parse("https://api.fake" + c.path), kOrigin, std::string("t"), c.method); });
        EXPECT_EQ(!e, c.succeeds) << c.path;
        // Compares the whole error, so the status that ended the retries must have come through
        // too.
        if (e) EXPECT_EQ(*e, NativeConnectorError::http(503)) << c.path;
        EXPECT_EQ(sleeper->waits, c.waits) << c.path;
        std::lock_guard lock(m);
        EXPECT_EQ(served[c.path], c.requests) << c.path;
    }
}
