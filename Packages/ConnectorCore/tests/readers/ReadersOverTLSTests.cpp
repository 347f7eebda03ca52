// Each reader once over the real transport (curl) against the loopback TLS
// fake, in the services' own JSON and paging: Notion cursors in the query
// and the POST body, GraphQL cursors, Graph next links, and downloads that
// go through the asset transport without the token.
#include "ServiceFake.h"
#include "murnvale/connectorcore/readers/MicrosoftDriveReader.h"
#include "murnvale/connectorcore/readers/TeamsReader.h"

using namespace murnvale;
using namespace connectortest;

namespace {

// Sends each service's listing, paging and downloads through a ServiceFake that is built from the
// host names it serves, the endpoints and a set of routes. Routes carry the host ("GET
// //host/path"), since API calls and file downloads go to different hosts. Each test fills its
// routes first, builds the fake, runs the client and then checks the items, that nothing
// unexpected was asked and which headers the requests carried. The id doubles as the name of the
// collections passed in.
std::vector<WorkCollection> collections(std::vector<std::string> ids) {
    std::vector<WorkCollection> out;
    for (auto& id : ids) out.emplace_back(id, id);
    return out;
}

}  // namespace

TEST(ReadersOverTLS, Notion) {
    const std::string api = "notion.api.fake";
    const std::string get = "GET //" + api;
    Routes routes;
    routes.on(get + "/v1/data_sources/ds", ok(R"({"object":"data_source","title":[{"plain_text":"DB"}]})"));
    // Both query pages share one target, so the answer depends on the body: without start_cursor
    // it is r1 with cursor k, with it r2 and the end.
    routes.otherwise([api](const Asked& a) -> std::optional<Scripted> {
        if (a.host != api || a.route() != "POST /v1/data_sources/ds/query") return std::nullopt;
        return ok(json::parse(a.body).contains("start_cursor")
                      ? std::string(R"({"object":"list","results":[{"id":"r2"}],"has_more":false,"next_cursor":null})")
                      : std::string(R"({"object":"list","results":[{"id":"r1"}],"has_more":true,"next_cursor":"k"})"));
    });
    for (const char* row : {"r1", "r2"})
        routes.on(get + "/v1/pages/" + row,
                  ok(std::string(R"({"object":"page","last_edited_time":"2024-01-01","properties":{"Name":{"type":"title","title":[{"plain_text":")") +
                     row + R"("}]}}})"));
    // Block paging differs from the query above: the cursor n2 goes into the URL, which makes the
    // second page a route of its own.
    routes.on(get + "/v1/blocks/r1/children?page_size=100",
              ok(R"({"results":[{"id":"b1","type":"paragraph","paragraph":{"rich_text":[{"plain_text":"one"}]}}],"has_more":true,"next_cursor":"n2"})"));
    routes.on(get + "/v1/blocks/r1/children?page_size=100&start_cursor=n2",
              ok(R"({"results":[{"id":"b2","type":"paragraph","paragraph":{"rich_text":[{"plain_text":"two"}]}}],"has_more":false})"));
    routes.on(get + "/v1/blocks/r2/children?page_size=100", ok(R"({"results":[],"has_more":false})"));
    ServiceFake s(NativePlatform::notion, {api}, fakeEndpoints(), routes);
    auto result = s.client().snapshot(collections({"data_source:ds"}), false, {}, {});
    ASSERT_EQ(idsOf(result.items), (std::vector<std::string>{"r1", "r2"}));
    // Title, then the property line, then the blocks of both pages in order.
    EXPECT_EQ(textOf(result.items[0]), "r1\nName: r1\none\ntwo");
    EXPECT_TRUE(s.unexpected().empty());
    auto seen = s.requests();
    // One data source, two query pages, two row pages and three block lists (two for r1, one for
    // r2) make eight.
    EXPECT_EQ(seen.size(), 8u);
    for (const auto& r : seen) EXPECT_EQ(r.header("notion-version"), std::optional<std::string>("2025-09-03"));
    result.cleanUp();
}

TEST(ReadersOverTLS, Linear) {
    const std::string api = "linear.api.fake";
    // GraphQL has one path for everything, so the answers are told apart by the start of the query
    // text and by the "after" variable.
    Route graphql = [api](const Asked& a) -> std::optional<Scripted> {
        if (a.host != api || a.path != "/graphql") return std::nullopt;
        auto body = json::parse(a.body);
        const std::string q = body["query"];
        const auto& v = body["variables"];
        if (q.starts_with("query OrlivoTeams"))
            return ok(R"({"data":{"teams":{"nodes":[{"id":"t1","name":"Core","key":"C"}],"pageInfo":{"hasNextPage":false,"endCursor":null}}}})");
        // The second page still carries the endCursor e2, so it is hasNextPage being false that
        // marks the end, not an absent cursor.
        if (q.starts_with("query OrlivoIssues"))
            return ok(v.contains("after")
                          ? std::string(R"({"data":{"team":{"issues":{"nodes":[{"id":"i2","identifier":"C-2","title":"Two"}],"pageInfo":{"hasNextPage":false,"endCursor":"e2"}}}}})")
                          : std::string(R"({"data":{"team":{"issues":{"nodes":[{"id":"i1","identifier":"C-1","title":"One","description":"d"}],"pageInfo":{"hasNextPage":true,"endCursor":"e1"}}}}})"));
        // Any other query gets this comment list, whichever issue it asks about, so both issues
        // have the same comment.
        return ok(R"({"data":{"issue":{"comments":{"nodes":[{"id":"k","body":"ok","user":{"name":"Bo"}}],"pageInfo":{"hasNextPage":false}}}}})");
    };
    ServiceFake s(NativePlatform::linear, {api}, fakeEndpoints(), graphql);
    const auto& client = s.client();
    // The collection id is the team's id with a "team:" prefix, and the name leaves out the key C.
    EXPECT_EQ(client.collections(Date::now()), (std::vector<WorkCollection>{{"team:t1", "Core"}}));
    auto result = client.snapshot(collections({"team:t1"}), true, {}, {});
    ASSERT_EQ(idsOf(result.items), (std::vector<std::string>{"i1", "i2"}));
    // The description comes first, then each comment as author and body. The title joins
    // identifier and title, as "C-2 Two" shows.
    EXPECT_EQ(textOf(result.items[0]), "d\nBo: ok");
    EXPECT_EQ(result.items[1].title, "C-2 Two");
    EXPECT_TRUE(s.unexpected().empty());
    for (const auto& r : s.requests()) {
        EXPECT_EQ(r.method, "POST");
        EXPECT_EQ(r.header("content-type"), std::optional<std::string>("application/json"));
    }
    result.cleanUp();
}

TEST(ReadersOverTLS, TeamsWithASharedFile) {
    const std::string api = "teams-chat.api.fake";
    const std::string files = "dl.sharepoint.fake";
    Routes routes;
    const std::string link = "https://contoso.sharepoint.fake/sites/x/Doc.docx";
    // The chat id "c:1" and the "$" of "$top" are both percent-encoded. The next link is a full
    // URL that is followed with its own query, so the second page needs a separate route.
    routes.on("GET //" + api + "/v1.0/chats/c%3A1/messages?%24top=50",
              ok(R"({"value":[{"id":"m1","lastModifiedDateTime":"t1","body":{"contentType":"html","content":"<p>hi</p>"}}],
             "@odata.nextLink":"https://teams-chat.api.fake/v1.0/chats/c%3A1/messages?%24skiptoken=x"})"));
    routes.on("GET //" + api + "/v1.0/chats/c%3A1/messages?%24skiptoken=x",
              ok(R"({"value":[{"id":"m2","lastModifiedDateTime":"t2","attachments":[{"id":"a","name":"Doc.docx","contentType":"reference","contentUrl":")" +
                 link + R"("}]}]})"));
    // The file link itself is not fetched. Its encoded form is looked up on the API host, which
    // returns the eTag and a download URL on another host.
    routes.on("GET //" + api + "/v1.0/shares/" + teamsShareID(link) + "/driveItem",
              ok(R"({"eTag":"\"{E}\",1","size":4,"@microsoft.graph.downloadUrl":"https://dl.sharepoint.fake/get?t=secret"})"));
    routes.on("GET //" + files + "/get?t=secret", ok("DOCX"));
    ConnectorEndpoints e = fakeEndpoints();
    // sharePointDomain decides which links are looked up, contentHosts which hosts a file may come
    // from; the entry with a leading dot covers dl.sharepoint.fake.
    e.sharePointDomain = "sharepoint.fake";
    e.contentHosts[NativePlatform::teams] = {".sharepoint.fake"};
    ServiceFake s(NativePlatform::teams, {api, files}, e, routes);
    auto result = s.client().snapshot(collections({"chat:c:1"}), true, {}, {});
    // Message ids carry the collection id in front, and an attachment follows its message with
    // "/attachment/" and its own id.
    ASSERT_EQ(idsOf(result.items), (std::vector<std::string>{"chat:c:1/m1", "chat:c:1/m2", "chat:c:1/m2/attachment/a"}));
    EXPECT_EQ(textOf(result.items[0]), nativeText("<p>hi</p>"));
    const auto& file = result.items[2];
    // The message's time, a colon, then the file's eTag with its quotes kept, so a changed file
    // gives a new version even when the message stays the same.
    EXPECT_EQ(file.version, "t2:\"{E}\",1");
    ASSERT_TRUE(file.asset);
    EXPECT_EQ(file.asset->sha256, nativeHash("DOCX"));
    EXPECT_EQ(readFile(result.assets.at(file.id)), "DOCX");
    EXPECT_TRUE(s.unexpected().empty());
    // The check runs both ways: API requests must carry the token and the download must not.
    for (const auto& r : s.requests())
        EXPECT_EQ(r.header("authorization").has_value(), testsupport::requestHost(r) == api) << r.target;
    result.cleanUp();
}

TEST(ReadersOverTLS, OneDriveListingAndDownload) {
    const std::string api = "onedrive.api.fake";
    const std::string files = "dl.sharepoint.fake";
    Routes routes;
    // The drive's id "d!1" appears as d%211 in the paths below. This answer and the two pages of
    // root children serve the collection list.
    routes.on("GET //" + api + "/v1.0/me/drive", ok(R"({"id":"d!1","name":"OneDrive"})"));
    routes.on("GET //" + api + "/v1.0/drives/d%211/root/children?%24top=200",
              ok(R"({"value":[{"id":"A","name":"Docs","folder":{}}],"@odata.nextLink":"https://onedrive.api.fake/v1.0/drives/d%211/root/children?%24skiptoken=2"})"));
    routes.on("GET //" + api + "/v1.0/drives/d%211/root/children?%24skiptoken=2",
              ok(R"({"value":[{"id":"B","name":"Music","folder":{}}]})"));
    // The snapshot resolves "root" to the real item id R first and then lists its children by that
    // id.
    routes.on("GET //" + api + "/v1.0/drives/d%211/root", ok(R"({"id":"R","folder":{"childCount":1}})"));
    routes.on("GET //" + api + "/v1.0/drives/d%211/items/R/children?%24top=200",
              ok(R"({"value":[{"id":"f","name":"notes.txt","eTag":"\"e\"","size":5,"file":{"mimeType":"text/plain"}}]})"));
    // The file's item is read on its own for the download URL, which the folder listing does not
    // have. Its eTag matches the listing and its parent is R.
    routes.on("GET //" + api + "/v1.0/drives/d%211/items/f",
              ok(R"({"id":"f","eTag":"\"e\"","parentReference":{"id":"R"},"@microsoft.graph.downloadUrl":"https://dl.sharepoint.fake/f?sig=1"})"));
    routes.on("GET //" + files + "/f?sig=1", ok("notes"));
    ConnectorEndpoints e = fakeEndpoints();
    e.contentHosts[NativePlatform::oneDrive] = {".sharepoint.fake"};
    ServiceFake s(NativePlatform::oneDrive, {api, files}, e, routes);
    const auto& client = s.client();
    // Uses the reader's own type to build the id, so the test does not depend on how drive and
    // item are written into it.
    const std::string root = MicrosoftDriveReference{"d!1", "root"}.collectionID();
    // Folders from both listing pages appear with the drive's name in front and the root
    // collection as their parent.
    EXPECT_EQ(client.collections(Date::now()),
              (std::vector<WorkCollection>{{root, "OneDrive"},
                                           {MicrosoftDriveReference{"d!1", "A"}.collectionID(), "OneDrive / Docs", root},
                                           {MicrosoftDriveReference{"d!1", "B"}.collectionID(), "OneDrive / Music", root}}));
    auto result = client.snapshot(collections({root}), true, {}, {});
    // Only the file becomes an item; the root folder itself does not.
    ASSERT_EQ(result.items.size(), 1u);
    ASSERT_TRUE(result.items[0].asset);
    // The listed size and the length of "notes" are both 5.
    EXPECT_EQ(result.items[0].asset->byteCount, 5);
    // Assets are keyed by item id, here the drive id, a slash and the file id.
    EXPECT_EQ(readFile(result.assets.at("d!1/f")), "notes");
    EXPECT_TRUE(s.unexpected().empty());
    for (const auto& r : s.requests())
        EXPECT_EQ(r.header("authorization").has_value(), testsupport::requestHost(r) == api) << r.target;
    result.cleanUp();
}
