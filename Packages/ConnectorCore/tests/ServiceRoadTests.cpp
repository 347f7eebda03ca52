// The service road end to end over the real transport and the TLS fake:
// pages through the executor, asset downloads, and no secret in any log
// line or error text even with trace logging on.
#include <gtest/gtest.h>

#include <spdlog/sinks/ostream_sink.h>

#include <sstream>

#include "ConnectorTestSupport.h"
#include "murnvale/connectorcore/NativeHTTP.h"
#include "murnvale/connectorcore/SyncConnector.h"
#include "murnvale/sharedprotocol/Logging.h"
#include "murnvale/sharedprotocol/Sha256.h"

using namespace murnvale;
using namespace connectortest;
using testsupport::Reply;
using testsupport::ServedRequest;

namespace {

const std::string kAccess = "access-7f3a9c";
const std::string kRefresh = "refresh-b81d42";

// Builds the change page numbered index, holding one item. With pages = 3, index 0 gives item0,
// nextCursor c1 and hasMore true, and index 2 gives item2, c3 and hasMore false. The source ID and
// epoch are copied from the request, so the page answers whichever source asked.
std::string pageFor(const json::Value& request, int index, int pages) {
    json::Value items = json::Value::array();
    items.push_back({{"id", "item" + std::to_string(index)}, {"collectionID", "a"}, {"title", "T"}, {"kind", "page"},
                     {"version", "v"}, {"availability", "content"}, {"chunks", json::Value::array()}});
    json::Value v{{"sourceID", request["sourceID"]}, {"syncEpoch", request["syncEpoch"]},
                  {"hasMore", index + 1 < pages}, {"items", items}, {"deletedIDs", json::Value::array()},
                  {"nextCursor", "c" + std::to_string(index + 1)}};
    // A request without a cursor gets a page without previousCursor, rather than a null one.
    if (request.contains("cursor")) v["previousCursor"] = request["cursor"];
    return json::dump(v);
}

// The connection service as the fake plays it: three change pages, an
// attachment, a refusing refresh and a throttled capability query.
Reply service(const ServedRequest& r) {
    Reply reply;
    if (r.target == "/v1/workplace/changes") {
        auto request = json::parse(r.body);
        // The cursor is the letter c and the next index, as pageFor wrote it: "c2" gives 2.
        // Without a cursor the walk starts at page 0.
        int index = request.contains("cursor") ? std::stoi(request["cursor"].get<std::string>().substr(1)) : 0;
        reply.body = pageFor(request, index, 3);
    } else if (r.target == "/v1/workplace/assets/content") {
        reply.body = "attachment";
        // The asset ID "cut" gets four of the ten body bytes; other IDs get the whole body.
        if (json::parse(r.body)["assetID"] == "cut") reply.sendOnly = 4;
    } else if (r.target == "/v1/workplace/credentials/refresh") {
        reply.status = 401;
        reply.body = R"({"error":"bad token )" + kRefresh + R"("})";
    } else if (r.target == "/v1/workplace/capabilities") {
        reply.status = 429;
        reply.headers = {{"Retry-After", "5"}};
        reply.body = "slow down " + kAccess;
    } else {
        // Any other target ends here, such as /v1/items in the secrecy test, and again the body
        // repeats a token.
        reply.status = 503;
        reply.body = "echo " + kAccess;
    }
    return reply;
}

// Collection "a" matches the collectionID that pageFor writes. No cursor is set, so a first read
// starts from the beginning.
CloudWorkSource source() {
    CloudWorkSource s("src", "notion", "N", *Url::parse("https://svc.fake"), "conn", {WorkCollection("a", "A")});
    return s;
}

}  // namespace

TEST(ServiceRoad, PagesOverTheRealTransport) {
    TLSFake fake({"svc.fake"}, service);
    WorkplaceClient client(*Url::parse("https://svc.fake"), fake.transport());
    CloudCredential credential{"conn", "notion", "me", kAccess, kRefresh, Date::now().addingSeconds(3600)};
    auto src = source();
    std::vector<std::string> ids;
    bool more = true;
    while (more) {
        // The executor and connector are new in each round, so the position is carried by
        // src.cursor alone. The requests go out with no cursor, then c1, then c2, and the third
        // page ends the loop.
        ConnectorExecutor executor(std::make_unique<ServiceSyncConnector>(src, credential, client));
        auto page = executor.changes({connectorScope(src), src.cursor}).workPage();
        ids.push_back(page.items.at(0).id);
        more = page.hasMore;
        src.cursor = page.nextCursor;
    }
    EXPECT_EQ(ids, (std::vector<std::string>{"item0", "item1", "item2"}));
    auto requests = fake.server().requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].header("authorization"), "Bearer " + kAccess);
    EXPECT_FALSE(json::parse(requests[0].body).contains("cursor"));

    auto foreign = credential;
    // The source is bound to "conn". A credential of another connection must be refused before
    // anything is sent, which the unchanged count of three requests shows.
    foreign.connectionID = "other";
    ConnectorExecutor executor(std::make_unique<ServiceSyncConnector>(src, foreign, client));
    EXPECT_THROW(executor.changes({connectorScope(src), src.cursor}), ConnectorContractError);
    EXPECT_EQ(fake.server().requestCount(), 3u);

    const auto target = fake.scratch() / "asset";
    // "attachment" is ten bytes long, so both the declared size and the hash match.
    client.downloadAsset(CloudWorkAsset("item0", "a.txt", 10, Sha256::hexDigestOf("attachment")), credential, target);
    EXPECT_EQ(readFile(target), "attachment");
    // The hash is right and the size is one short, so the size alone must refuse the download. The
    // target still holds the file of the download before, and the failure must leave nothing at
    // that path.
    EXPECT_THROW(client.downloadAsset(CloudWorkAsset("item0", "a.txt", 9, Sha256::hexDigestOf("attachment")),
                                      credential, target),
                 WorkplaceClientError);
    EXPECT_FALSE(std::filesystem::exists(target));
    // The connection drops after four bytes: the partial file goes too.
    EXPECT_THROW(client.downloadAsset(CloudWorkAsset("cut", "a.txt", 10, Sha256::hexDigestOf("attachment")),
                                      credential, target),
                 TransportError);
    EXPECT_FALSE(std::filesystem::exists(target));
}

TEST(ServiceRoad, NoSecretInLogsOrErrors) {
    std::ostringstream captured;
    // The sink keeps a reference to captured, so it must be taken off the logger before this test
    // returns.
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(captured);
    auto log = logging::category("Connector");
    log->sinks().push_back(sink);
    auto level = log->level();
    log->set_level(spdlog::level::trace);

    // One handler plays both hosts, since it looks at the target and not at the host.
    TLSFake fake({"svc.fake", "api.fake"}, service);
    auto transport = fake.transport();
    WorkplaceClient client(*Url::parse("https://svc.fake"), transport);
    CloudCredential credential{"conn", "notion", "me", kAccess, kRefresh, Date::now().addingSeconds(3600)};
    std::vector<std::string> texts;
    // Runs a call and keeps the text of its exception. A call that succeeds adds nothing.
    auto note = [&](auto&& f) {
        try {
            f();
        } catch (const std::exception& e) {
            texts.push_back(e.what());
        }
    };
    note([&] { client.page(source(), credential); });
    note([&] { client.capabilities(); });
    note([&] { client.refresh(credential); });
    // Size 3 and hash "00" do not fit the ten bytes served, so this download fails on its content.
    note([&] { client.downloadAsset(CloudWorkAsset("x", "a", 3, "00"), credential, fake.scratch() / "f"); });
    note([&] { client.disconnect(credential); });
    NativeHTTP http(transport, std::make_shared<RecordingSleeper>());
    const Url api = *Url::parse("https://api.fake");
    // The token is put into the query as well, so a log line with the full URL would show it.
    note([&] { http.data(nativeURL(api, "v1/items", {{"access_token", kAccess}}), api, kAccess); });

    // Removes the last sink, which is the one pushed above as long as nobody adds another in
    // between.
    log->sinks().pop_back();
    log->set_level(level);
    const std::string logged = captured.str();
    EXPECT_NE(logged.find("svc.fake /v1/workplace/changes 200"), std::string::npos) << logged;
    // The status follows the path directly, so a query logged between them would break this match.
    EXPECT_NE(logged.find("api.fake /v1/items 503"), std::string::npos) << logged;
    // At least four of the six calls must have thrown; otherwise the search for secrets below
    // would pass over too few texts to mean anything.
    EXPECT_GE(texts.size(), 4u);
    for (const auto& secret : {kAccess, kRefresh}) {
        EXPECT_EQ(logged.find(secret), std::string::npos) << logged;
        for (const auto& t : texts) EXPECT_EQ(t.find(secret), std::string::npos) << t;
    }
    EXPECT_EQ(logged.find("Bearer"), std::string::npos);
    EXPECT_EQ(logged.find("access_token"), std::string::npos);
}
