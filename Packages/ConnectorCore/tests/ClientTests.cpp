// The connection-service client over a scripted transport: addresses,
// bodies, every answer check and the throttle delay; then the service
// connector over the real client.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "ConnectorTestSupport.h"
#include "murnvale/connectorcore/SyncConnector.h"
#include "murnvale/connectorcore/WorkplaceClient.h"
#include "murnvale/sharedprotocol/Sha256.h"

using namespace murnvale;
using namespace connectortest;
using WK = WorkplaceClientError::Kind;

namespace {

// The fixed present of these tests. The fixture's client gets it as its clock and expiry times are
// counted from it, so the limits can be tested to the second whatever the real time is.
const Date kNow = *connectortime::parseInternetDate("2025-03-01T08:30:00Z");
const std::string kBase = "https://svc.test";

// Writes a time relative to the fixed clock as the service would send it: at(60) is 08:31:00Z on
// that day, and a negative number gives a time already past.
std::string at(double secondsFromNow) { return connectortime::formatInternetDate(kNow.addingSeconds(secondsFromNow)); }

// A client with its scripted transport and a matching credential. The transport must stay declared
// before the client, because members are initialised in order and the client is built from it.
struct Fixture {
    std::shared_ptr<ScriptedTransport> transport = std::make_shared<ScriptedTransport>();
    WorkplaceClient client{*Url::parse(kBase), transport, [] { return kNow; }};
    // Valid for an hour after the fixed clock. Its connection id must equal the one in source(),
    // or page requests are refused before they are sent.
    CloudCredential credential{"conn", "notion", "me", "access-secret", "refresh-secret", kNow.addingSeconds(3600)};

    // Queues one answer. Several calls in a row are answered in the order in which their answers
    // were queued, so queue one for each request expected.
    void answer(int status, std::string body, std::map<std::string, std::string> headers = {}) {
        transport->push(Scripted{status, std::move(body), std::move(headers), {}, {}});
    }
};

// Runs the call at once and reduces its result to the error kind; none means that no
// WorkplaceClientError was thrown.
template <class F>
std::optional<WK> kindOf(F&& f) {
    auto e = errorOf<WorkplaceClientError>(std::forward<F>(f));
    return e ? std::optional(e->kind()) : std::nullopt;
}

// The service's answer to an authorization request, valid by default apart from what a row
// changes. The browser address must share the service's scheme, host and port; even a written :443
// is refused. The lifetime may reach 1800 seconds but must be above 0, and the poll interval runs
// from 1 to 60 seconds.
std::string authorization(const std::string& browser, double expiresIn, double poll, const std::string& id = "a1") {
    return json::dump(json::Value{{"id", id}, {"browserURL", browser}, {"expiresAt", at(expiresIn)},
                                  {"pollInterval", poll}});
}

// The source that the page tests ask for. Its id, epoch and collection "a" are repeated in
// pageBody, so a change here has to be made there too.
CloudWorkSource source() {
    CloudWorkSource s("src", "notion", "N", *Url::parse(kBase), "conn", {WorkCollection("a", "A"), WorkCollection("b", "B")});
    s.syncEpoch = "gen";
    return s;
}

// A page answer that fits source(), with one item for each id. All items lie in collection "a" and
// have no chunks; tests that need something else parse this text and edit it.
std::string pageBody(const std::optional<std::string>& previous, const std::string& next, bool more,
                     const std::vector<std::string>& ids = {"i1"}) {
    json::Value items = json::Value::array();
    for (const auto& id : ids)
        items.push_back({{"id", id}, {"collectionID", "a"}, {"title", "T"}, {"kind", "page"}, {"version", "v"},
                         {"availability", "content"}, {"chunks", json::Value::array()},
                         {"modifiedAt", "2025-03-01T08:00:00Z"}});
    json::Value v{{"sourceID", "src"}, {"syncEpoch", "gen"}, {"nextCursor", next}, {"hasMore", more},
                  {"items", items}, {"deletedIDs", json::Value::array()}};
    // Left out completely when there is none, as on a first page. A first page that names a
    // previous cursor is refused, since the client never sent one.
    if (previous) v["previousCursor"] = *previous;
    return json::dump(v);
}

}  // namespace

TEST(Client, BaseURLAndAddresses) {
    auto transport = std::make_shared<ScriptedTransport>();
    // The constructor itself refuses these addresses: no encryption, a query, a fragment, a user,
    // no host.
    for (const char* bad : {"http://svc.test", "https://svc.test/?q=1", "https://svc.test/#f", "https://u@svc.test",
                            "https:///path"})
        EXPECT_EQ(kindOf([&] { WorkplaceClient(*Url::parse(bad), transport); }), WK::invalidService) << bad;
    // A path in the service address is kept, and the API path is appended to it.
    WorkplaceClient prefixed(*Url::parse("https://svc.test/prefix"), transport);
    transport->push({200, R"({"protocolVersion":1,"providers":[]})", {}, {}, {}});
    EXPECT_TRUE(prefixed.capabilities().providers.empty());
    // The first recorded request is the capabilities call, so the refused clients above sent
    // nothing.
    auto sent = transport->requests().at(0);
    EXPECT_EQ(sent.url.absoluteString(), "https://svc.test/prefix/v1/workplace/capabilities");
    EXPECT_EQ(sent.method, "GET");
    EXPECT_EQ(sent.header("Accept"), "application/json");
    EXPECT_EQ(sent.header("Content-Type"), "application/json");
    // Capabilities are asked for without a credential, so no token may go out.
    EXPECT_FALSE(sent.header("Authorization"));
}

TEST(Client, AnswerChecks) {
    struct Case {
        std::string name;
        int status;
        std::string body;
        // Receives the fixture as an argument, so one lambda can serve many rows while each row
        // runs on a fixture of its own.
        std::function<void(Fixture&)> call;
        std::optional<WK> want;
    };
    auto caps = [](Fixture& f) { f.client.capabilities(); };
    auto authorize = [](Fixture& f) { f.client.authorize("notion", ProofKey()); };
    auto refresh = [](Fixture& f) { f.client.refresh(f.credential); };
    auto firstCollections = [](Fixture& f) { f.client.collections(f.credential, std::nullopt); };
    // Sends the cursor "c1". An answer whose next cursor is "c1" again would lead to an endless
    // loop and is refused here, while the same answer passes as a first page, where nothing was
    // sent to repeat.
    auto nextCollections = [](Fixture& f) { f.client.collections(f.credential, std::string("c1")); };
    auto page = [](Fixture& f) { f.client.page(source(), f.credential); };
    auto disconnect = [](Fixture& f) { f.client.disconnect(f.credential); };
    // Builds a list of n collections with distinct ids, to test the limit from both sides: 500
    // pass and 501 do not.
    auto collectionsOf = [](std::size_t n, const std::string& next) {
        json::Value list = json::Value::array();
        for (std::size_t i = 0; i < n; ++i) list.push_back({{"id", "c" + std::to_string(i)}, {"name", "n"}});
        return json::dump(json::Value{{"collections", list}, {"nextCursor", next}});
    };
    // A refresh answer. It must keep the old connection id, carry a refresh token that is not
    // empty and expire in the future; the rows break one of these at a time.
    auto credential = [](const std::string& conn, const std::string& refreshToken, double expiresIn) {
        return json::dump(json::Value{{"connectionID", conn}, {"providerID", "notion"}, {"accountName", "me"},
                                      {"accessToken", "new"}, {"refreshToken", refreshToken},
                                      {"expiresAt", at(expiresIn)}});
    };
    // Most limits have a row on each side, so moving one by a single step shows up here. A
    // redirect is reported as an http error like 404 and 500, while 401 and 403 both ask for a new
    // authorization. An answer with status 200 still fails if its content breaks a rule, for
    // example a provider listed twice or disconnected set to false.
    const std::vector<Case> cases{
        {"version 2", 200, R"({"protocolVersion":2,"providers":[]})", caps, WK::invalidResponse},
        {"provider twice", 200,
         R"({"protocolVersion":1,"providers":[{"providerID":"p","canAuthorize":true,"canListCollections":true,"canSync":true},{"providerID":"p","canAuthorize":true,"canListCollections":true,"canSync":true}]})",
         caps, WK::invalidResponse},
        {"empty body", 200, "", caps, WK::invalidResponse},
        {"302", 302, "", caps, WK::http},
        {"404", 404, "", caps, WK::http},
        {"500", 500, "", caps, WK::http},
        {"401", 401, "", caps, WK::authorizationRequired},
        {"403", 403, "", caps, WK::authorizationRequired},
        {"429", 429, "", caps, WK::throttled},
        {"authorization passes", 200, authorization("https://svc.test/grant", 1800, 1), authorize, std::nullopt},
        {"poll 60 passes", 200, authorization("https://svc.test/grant", 60, 60), authorize, std::nullopt},
        {"other host", 200, authorization("https://evil.test/grant", 600, 5), authorize, WK::invalidResponse},
        {"http browser", 200, authorization("http://svc.test/grant", 600, 5), authorize, WK::invalidResponse},
        {"port 8443", 200, authorization("https://svc.test:8443/grant", 600, 5), authorize, WK::invalidResponse},
        {"port 443 written", 200, authorization("https://svc.test:443/grant", 600, 5), authorize, WK::invalidResponse},
        {"user in browser", 200, authorization("https://u@svc.test/grant", 600, 5), authorize, WK::invalidResponse},
        {"1801 s", 200, authorization("https://svc.test/grant", 1801, 5), authorize, WK::invalidResponse},
        {"expired", 200, authorization("https://svc.test/grant", 0, 5), authorize, WK::invalidResponse},
        {"poll 0.5", 200, authorization("https://svc.test/grant", 600, 0.5), authorize, WK::invalidResponse},
        {"poll 61", 200, authorization("https://svc.test/grant", 600, 61), authorize, WK::invalidResponse},
        {"empty id", 200, authorization("https://svc.test/grant", 600, 5, ""), authorize, WK::invalidResponse},
        {"refresh passes", 200, credential("conn", "r2", 60), refresh, std::nullopt},
        {"refresh other connection", 200, credential("other", "r2", 60), refresh, WK::invalidResponse},
        {"refresh empty token", 200, credential("conn", "", 60), refresh, WK::invalidResponse},
        {"refresh expired", 200, credential("conn", "r2", -1), refresh, WK::invalidResponse},
        {"500 collections", 200, collectionsOf(500, "c2"), nextCollections, std::nullopt},
        {"501 collections", 200, collectionsOf(501, "c2"), nextCollections, WK::invalidResponse},
        {"cursor repeated", 200, collectionsOf(1, "c1"), nextCollections, WK::invalidResponse},
        {"first page any cursor", 200, collectionsOf(1, "c1"), firstCollections, std::nullopt},
        {"unnamed collection", 200, R"({"collections":[{"id":"x","name":""}]})", firstCollections, WK::invalidResponse},
        {"page passes", 200, pageBody(std::nullopt, "n", false), page, std::nullopt},
        {"previous cursor invented", 200, pageBody("c0", "n", false), page, WK::invalidResponse},
        {"fractional item date", 200,
         [] {
             // Starts from a page that passes and changes one date, so the half second is the one
             // possible cause of the refusal.
             auto v = json::parse(pageBody(std::nullopt, "n", false));
             v["items"][0]["modifiedAt"] = "2025-03-01T08:00:00.5Z";
             return json::dump(v);
         }(),
         page, WK::invalidResponse},
        {"disconnected", 200, R"({"disconnected":true})", disconnect, std::nullopt},
        {"not disconnected", 200, R"({"disconnected":false})", disconnect, WK::invalidResponse},
    };
    for (const auto& c : cases) {
        // A new fixture for each row keeps an unused answer or a recorded request from reaching
        // the next one.
        Fixture f;
        f.answer(c.status, c.body);
        EXPECT_EQ(kindOf([&] { c.call(f); }), c.want) << c.name;
    }
}

TEST(Client, BodiesAndTokens) {
    Fixture f;
    ProofKey proof;
    f.answer(200, authorization("https://svc.test/grant", 600, 5));
    auto a = f.client.authorize("notion", proof);
    f.answer(200, pageBody(std::nullopt, "n", true));
    auto p = f.client.page(source(), f.credential);
    EXPECT_EQ(p.items.at(0).modifiedAt, connectortime::parseInternetDate("2025-03-01T08:00:00Z"));
    auto sent = f.transport->requests();
    // Compared as text, so the order of the keys is fixed as well. The body carries the challenge
    // and its method but not the secret verifier behind it.
    EXPECT_EQ(*sent[0].body, R"({"providerID":"notion","codeChallenge":")" + proof.challenge() +
                                 R"(","codeChallengeMethod":"S256"})");
    EXPECT_EQ(sent[0].url.absoluteString(), "https://svc.test/v1/workplace/authorizations");
    EXPECT_FALSE(sent[0].header("Authorization"));
    // The source has no cursor yet, so the key is absent. The collection ids keep the order they
    // have in the source.
    EXPECT_EQ(*sent[1].body, R"({"sourceID":"src","connectionID":"conn","syncEpoch":"gen","collectionIDs":["a","b"]})");
    EXPECT_EQ(sent[1].header("Authorization"), "Bearer access-secret");

    // An expired authorization is refused unsent; another service's source too.
    CloudAuthorization lapsed = a;
    // Exactly the present moment, which already counts as expired.
    lapsed.expiresAt.date = kNow;
    EXPECT_EQ(kindOf([&] { f.client.authorizationResult(lapsed, proof); }), WK::authorizationRequired);
    auto elsewhere = source();
    elsewhere.serviceURL = *Url::parse("https://other.test");
    EXPECT_EQ(kindOf([&] { f.client.page(elsewhere, f.credential); }), WK::invalidResponse);
    auto foreign = f.credential;
    // The source belongs to "conn", so a credential for another connection must not be used for
    // it.
    foreign.connectionID = "other";
    EXPECT_EQ(kindOf([&] { f.client.page(source(), foreign); }), WK::invalidResponse);
    // Still the two requests from the start: all three refusals came before anything was sent.
    EXPECT_EQ(f.transport->requests().size(), 2u);
}

// Chunk texts are moved out of the parsed tree into the records: each must
// land in its own item and chunk, and a text of the wrong type still fails.
TEST(Client, PageTextsLandInTheirChunks) {
    json::Value v = json::parse(pageBody(std::nullopt, "n", true, {"i1", "i2", "i3"}));
    auto chunk = [](const json::Value& text) { return json::Value{{"text", text}, {"locator", {{"label", "L"}}}}; };
    // The items get two, no and one chunk. The empty one in the middle would expose texts that are
    // handed out by a wrong count.
    v["items"][0]["chunks"] = {chunk("first"), chunk("second")};
    // At 42 bytes the text is too long for the inline buffer of the usual std::string
    // implementations, so moving it hands over heap memory; the last letter checks that non-ASCII
    // bytes survive.
    v["items"][2]["chunks"] = {chunk(std::string(40, 'x') + "é")};
    auto page = decodeWirePage(json::dump(v));
    ASSERT_EQ(page.items.size(), 3u);
    std::vector<std::vector<std::string>> texts;
    for (const auto& item : page.items) {
        texts.emplace_back();
        for (const auto& c : item.chunks) texts.back().push_back(c.text);
    }
    EXPECT_EQ(texts, (std::vector<std::vector<std::string>>{{"first", "second"}, {}, {std::string(40, 'x') + "é"}}));
    // A number in place of a text, in the item that had no chunks, while the other items stay
    // valid.
    v["items"][1]["chunks"] = {chunk(7)};
    EXPECT_THROW(decodeWirePage(json::dump(v)), json::Error);
}

TEST(Client, ThrottleDelay) {
    // A delay is held between 1 second and 86400, a day: "0" and a date in the past give 1, and
    // 999999 gives 86400. A date 600 seconds ahead gives 600. A value that cannot be read gives
    // the default of 60, as does a missing header; this includes " 120" with its leading space and
    // "inf".
    const std::vector<std::pair<std::optional<std::string>, double>> cases{
        {"120", 120},
        {connectortime::formatHTTPDate(kNow.addingSeconds(600)), 600},
        {connectortime::formatHTTPDate(kNow.addingSeconds(-600)), 1},
        {"0", 1},
        {"999999", 86400},
        {" 120", 60},
        {"soon", 60},
        {"inf", 60},
        {std::nullopt, 60},
    };
    for (const auto& [header, want] : cases) {
        Fixture f;
        std::map<std::string, std::string> headers;
        // Without a value the header is not sent at all, which differs from sending it empty.
        if (header) headers["Retry-After"] = *header;
        f.answer(429, "", headers);
        auto e = errorOf<WorkplaceClientError>([&] { f.client.capabilities(); });
        ASSERT_TRUE(e);
        EXPECT_EQ(e->kind(), WK::throttled);
        // Compared with a small tolerance because a delay taken from a date is a difference of
        // floating-point times.
        EXPECT_NEAR(e->seconds(), want, 0.001) << header.value_or("(none)");
    }
}

TEST(Client, AssetDownloads) {
    ScratchDir scratch;
    // All rows write to this one path, and nothing clears it between them.
    const auto target = scratch / "asset.bin";
    const std::string bytes = "attachment bytes";
    struct Case {
        std::string name;
        std::string served;
        std::int64_t byteCount;
        std::string sha256;
        std::optional<WK> want;
    };
    // The digest may come in either case, so the first row gives it in capitals.
    std::string upper = Sha256::hexDigestOf(bytes);
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // The declared size is 16 bytes. With 15 served the answer is invalid, and with 17 it is too
    // large, a different kind. A correct length with a wrong digest is refused too, and an empty
    // file is a valid download.
    const std::vector<Case> cases{
        {"upper-case digest", bytes, static_cast<std::int64_t>(bytes.size()), upper, std::nullopt},
        {"empty", "", 0, Sha256::hexDigestOf(""), std::nullopt},
        {"one byte short", bytes.substr(1), static_cast<std::int64_t>(bytes.size()), Sha256::hexDigestOf(bytes),
         WK::invalidResponse},
        {"one byte long", bytes + "x", static_cast<std::int64_t>(bytes.size()), Sha256::hexDigestOf(bytes),
         WK::tooLarge},
        {"other digest", bytes, static_cast<std::int64_t>(bytes.size()), Sha256::hexDigestOf("x"), WK::invalidResponse},
    };
    for (const auto& c : cases) {
        Fixture f;
        f.answer(200, c.served);
        CloudWorkAsset asset("item", "a.bin", c.byteCount, c.sha256);
        EXPECT_EQ(kindOf([&] { f.client.downloadAsset(asset, f.credential, target); }), c.want) << c.name;
        // A refused download must leave no file. The rows that pass come first, so this also
        // requires a failure to clear away the file that an earlier download left at the same
        // path.
        EXPECT_EQ(std::filesystem::exists(target), !c.want) << c.name;
        if (!c.want) EXPECT_EQ(readFile(target), c.served);
        auto sent = f.transport->requests().at(0);
        EXPECT_EQ(sent.url.absoluteString(), "https://svc.test/v1/workplace/assets/content");
        EXPECT_EQ(*sent.body, R"({"connectionID":"conn","assetID":"item"})");
        // The answer is the file's bytes and not JSON, so the Accept header of the other calls is
        // not sent.
        EXPECT_FALSE(sent.header("Accept"));
    }
    Fixture f;
    // One byte over 256 MiB (268,435,456). The declared size is enough for the refusal, so no
    // request goes out and no answer needs to be queued.
    CloudWorkAsset huge("item", "a.bin", 268'435'457, Sha256::hexDigestOf(""));
    EXPECT_EQ(kindOf([&] { f.client.downloadAsset(huge, f.credential, target); }), WK::tooLarge);
    EXPECT_TRUE(f.transport->requests().empty());
}

TEST(ServiceConnector, PagesThroughTheClient) {
    Fixture f;
    // The three answers form a chain: each names the next cursor of the one before as its previous
    // cursor. Breaking the chain would make the client refuse the page.
    f.answer(200, pageBody(std::nullopt, "c1", true, {"i1"}));
    f.answer(200, pageBody("c1", "c2", true, {"i2"}));
    f.answer(200, pageBody("c2", "c3", false, {"i3"}));
    auto src = source();
    std::vector<std::string> seen;
    std::optional<std::string> cursor;
    for (int i = 0; i < 3; ++i) {
        // The source and the request below must carry the same cursor; both are none in the first
        // round.
        src.cursor = cursor;
        // A new connector and executor for each page, so the cursor is the one thing that carries
        // progress from round to round.
        ConnectorExecutor executor(std::make_unique<ServiceSyncConnector>(src, f.credential, f.client));
        auto batch = executor.changes({connectorScope(src), cursor});
        // Takes the page out of the batch by moving, so the batch must not be used afterwards.
        auto page = std::move(batch).workPage();
        seen.push_back(page.items.at(0).id);
        cursor = page.nextCursor;
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"i1", "i2", "i3"}));
    auto sent = f.transport->requests();
    ASSERT_EQ(sent.size(), 3u);
    // The third request has to send the cursor that the second answer handed out.
    EXPECT_EQ(json::parse(*sent[2].body)["cursor"], "c2");

    auto foreign = f.credential;
    // The connection id still matches; the provider alone differs from the source's, and that is
    // enough for an identity mismatch.
    foreign.providerID = "linear";
    ConnectorExecutor executor(std::make_unique<ServiceSyncConnector>(src, foreign, f.client));
    auto e = errorOf<ConnectorContractError>([&] { executor.changes({connectorScope(src), cursor}); });
    ASSERT_TRUE(e);
    EXPECT_EQ(e->kind(), ConnectorContractError::Kind::identityMismatch);
    auto otherScope = connectorScope(src);
    otherScope.sourceID = "other";
    e = errorOf<ConnectorContractError>([&] { executor.changes({otherScope, cursor}); });
    ASSERT_TRUE(e);
    EXPECT_EQ(e->kind(), ConnectorContractError::Kind::identityMismatch);
    // No further request was sent: the mismatches are found before the client is asked for a page.
    EXPECT_EQ(f.transport->requests().size(), 3u);
}
