// The content client over a scripted transport: paged lists and their
// markers and caps, items, the account name and the collection listings of
// the services listed here, and the snapshot dispatch with scripted readers.
#include <gtest/gtest.h>

#include "DirectTestSupport.h"
#include "murnvale/connectorcore/NativeContentClient.h"
#include "murnvale/sharedprotocol/WorkSnapshotFile.h"

using namespace murnvale;
using namespace connectortest;
namespace fs = std::filesystem;

namespace {

// Runs NativeContentClient against queued answers and compares what it returns, what it sends and
// what it leaves on disk. Client wires one up with a scripted transport, fake endpoints and a
// handover folder inside a scratch directory; tests call it through operator-> and then look at
// urls() or folders(). Answers are served in the order given, so a script also fixes the order in
// which requests must arrive. The snapshot tests inject reader lambdas that share local variables
// with the test body, and the last test replaces the scripted transport with the TLS fake.
struct Client {
    // Shared with the client under test, so a test can push more answers or read the request log
    // after the client is built.
    std::shared_ptr<ScriptedTransport> transport = std::make_shared<ScriptedTransport>();
    ScratchDir scratch;
    NativeContentOptions options;
    // Optional because the client can be built only once the constructor body has filled in the
    // options.
    std::optional<NativeContentClient> client;

    explicit Client(NativePlatform p, std::vector<Scripted> script = {}, NativeReaders readers = {}) {
        for (auto& s : script) transport->push(std::move(s));
        options.sleeper = std::make_shared<RecordingSleeper>();
        options.endpoints = fakeEndpoints();
        options.readers = std::move(readers);
        // Only named here, not created, which lets a test tell whether a refused snapshot got as
        // far as touching the disk.
        options.syncParent = scratch / "handover";
        client.emplace(credentialFor(p), transport, options);
    }
    NativeContentClient* operator->() { return &*client; }
    std::vector<std::string> urls() const {
        std::vector<std::string> out;
        for (const auto& r : transport->requests()) out.push_back(r.url.absoluteString());
        return out;
    }
    std::vector<fs::path> folders() const { return foldersIn(options.syncParent); }
};

// Builds a JSON array of n rows: rows(2, 5) gives ids r5 and r6, and rows(0) gives []. The callers
// leave from at 0, so two pages of 5,000 repeat the same ids; that they still count as 10,000
// shows that list() does not merge rows by id.
std::string rows(int n, int from = 0) {
    std::string s = "[";
    for (int i = 0; i < n; ++i) s += (i ? "," : "") + std::string(R"({"id":"r)") + std::to_string(from + i) + "\"}";
    return s + "]";
}

}  // namespace

TEST(NativeContentList, FollowsMarkersUnderItsCaps) {
    struct Case {
        std::string name;
        NativePlatform platform;
        // Served one per request; asking for more pages than are listed makes the transport throw
        // std::logic_error.
        std::vector<Scripted> pages;
        // When this is set, the row count is not compared, since list() gave no result.
        std::optional<NK> error;
        std::size_t rows;
        // Left empty where the requests are not the point of the case; the check is then skipped.
        std::vector<std::string> urls;
    };
    const std::string graph = "https://outlook-mail.api.fake";
    // A next link replaces the whole URL, while a token is added to the original query under the
    // platform's own name: pageToken, next_page_token or start_cursor. An empty nextPageToken ends
    // the list even though next_cursor holds "c", but a null one falls through to it. A token seen
    // before, a link to another host or a link outside /v1.0/ gives invalidResponse. For the row
    // cap, 5,000 + 5,000 passes and 5,000 + 5,001 gives limit.
    const std::vector<Case> cases{
        {"link wins over token", NativePlatform::outlook,
         {ok(R"({"value":[{}],"@odata.nextLink":")" + graph + R"(/v1.0/next?x=1","nextPageToken":"t"})"),
          ok(R"({"value":[{}]})")},
         {}, 2, {graph + "/v1.0/items?a=1", graph + "/v1.0/next?x=1"}},
        {"empty token ends", NativePlatform::googleDrive, {ok(R"({"files":[{}],"nextPageToken":"","next_cursor":"c"})")},
         {}, 1, {"https://google-drive.api.fake/v1.0/items?a=1"}},
        {"null token passed over", NativePlatform::googleDrive,
         {ok(R"({"files":[],"nextPageToken":null,"next_cursor":"c"})"), ok(R"({"files":[]})")}, {}, 0,
         {"https://google-drive.api.fake/v1.0/items?a=1", "https://google-drive.api.fake/v1.0/items?a=1&pageToken=c"}},
        {"zoom token", NativePlatform::zoom, {ok(R"({"meetings":[],"next_page_token":"z"})"), ok(R"({"meetings":[]})")},
         {}, 0, {"https://zoom.api.fake/v1.0/items?a=1", "https://zoom.api.fake/v1.0/items?a=1&next_page_token=z"}},
        {"notion GET cursor", NativePlatform::notion,
         {ok(R"({"results":[],"next_cursor":"n","has_more":true})"), ok(R"({"results":[],"has_more":false})")}, {}, 0,
         {"https://notion.api.fake/v1.0/items?a=1", "https://notion.api.fake/v1.0/items?a=1&start_cursor=n"}},
        {"has_more without marker", NativePlatform::notion, {ok(R"({"results":[],"next_cursor":null,"has_more":true})")},
         NK::invalidResponse, 0, {}},
        {"repeated token", NativePlatform::googleDrive,
         {ok(R"({"files":[],"nextPageToken":"a"})"), ok(R"({"files":[],"nextPageToken":"a"})")}, NK::invalidResponse, 0,
         {}},
        {"off-host link", NativePlatform::outlook, {ok(R"({"value":[],"@odata.nextLink":"https://evil.fake/v1.0/x"})")},
         NK::invalidResponse, 0, {graph + "/v1.0/items?a=1"}},
        {"link outside v1.0", NativePlatform::outlook, {ok(R"({"value":[],"@odata.nextLink":")" + graph + R"(/beta/x"})")},
         NK::invalidResponse, 0, {}},
        {"incomplete search", NativePlatform::googleDrive, {ok(R"({"files":[],"incompleteSearch":true})")}, NK::limit, 0,
         {}},
        {"request_status {}", NativePlatform::notion, {ok(R"({"results":[],"request_status":{}})")}, NK::limit, 0, {}},
        {"request_status text", NativePlatform::notion, {ok(R"({"results":[],"request_status":"x"})")}, {}, 0, {}},
        {"rows not objects", NativePlatform::googleDrive, {ok(R"({"files":[1]})")}, NK::invalidResponse, 0, {}},
        {"rows missing", NativePlatform::googleDrive, {ok(R"({"other":[]})")}, NK::invalidResponse, 0, {}},
        {"not an object", NativePlatform::googleDrive, {ok(R"([])")}, NK::invalidResponse, 0, {}},
        {"10,000 rows", NativePlatform::googleDrive,
         {ok(R"({"files":)" + rows(5000) + R"(,"nextPageToken":"p"})"), ok(R"({"files":)" + rows(5000) + "}")}, {},
         10000, {}},
        {"10,001 rows", NativePlatform::googleDrive,
         {ok(R"({"files":)" + rows(5000) + R"(,"nextPageToken":"p"})"), ok(R"({"files":)" + rows(5001) + "}")},
         NK::limit, 0, {}},
    };
    for (const auto& c : cases) {
        Client client(c.platform, c.pages);
        // The key must name the array that the platform's scripted pages use; otherwise a valid
        // page would fail in the same way as the "rows missing" case.
        std::string key = c.platform == NativePlatform::outlook  ? "value"
                          : c.platform == NativePlatform::zoom   ? "meetings"
                          : c.platform == NativePlatform::notion ? "results"
                                                                 : "files";
        std::vector<json::Value> got;
        auto error = kindOf([&] { got = client->list("v1.0/items", {{"a", "1"}}, key); });
        EXPECT_EQ(error, c.error) << c.name;
        if (!c.error) {
            EXPECT_EQ(got.size(), c.rows) << c.name;
        }
        if (!c.urls.empty()) {
            EXPECT_EQ(client.urls(), c.urls) << c.name;
        }
    }
}

TEST(NativeContentList, PageCapAndNotionBodies) {
    // Makes n pages with distinct markers, so the repeated-token rule cannot end the list first.
    // pages(3, false) carries p0 and p1 and then a page without a marker; with true, the third
    // carries p2 as well.
    auto pages = [](int n, bool lastHasMarker) {
        std::vector<Scripted> v;
        for (int i = 0; i < n; ++i)
            v.push_back(ok(i + 1 < n || lastHasMarker ? R"({"files":[],"nextPageToken":"p)" + std::to_string(i) + "\"}"
                                                      : R"({"files":[]})"));
        return v;
    };
    // Exactly 200 pages are allowed when the last one has no marker.
    Client last(NativePlatform::googleDrive, pages(200, false));
    EXPECT_NO_THROW(last->list("f", {}, "files"));
    Client marker(NativePlatform::googleDrive, pages(200, true));
    // Here page 200 still points onward. The list fails with limit instead of returning the rows
    // it has, so a caller cannot mistake a cut list for a full one.
    EXPECT_EQ(kindOf([&] { marker->list("f", {}, "files"); }), NK::limit);
    // The cap acts before request 201 is sent.
    EXPECT_EQ(marker.transport->requests().size(), 200u);

    Client notion(NativePlatform::notion,
                  {ok(R"({"results":[{}],"next_cursor":"c1","has_more":true})"), ok(R"({"results":[{}]})")});
    // Passing a body turns the list into a POST. The second answer has neither has_more nor
    // next_cursor, which ends the list with one row from each page.
    EXPECT_EQ(notion->list("v1/search", {}, "results", json::Value{{"page_size", 100}}).size(), 2u);
    auto sent = notion.transport->requests();
    ASSERT_EQ(sent.size(), 2u);
    // In a POST list the cursor travels in the body, so the URL stays the same from page to page.
    EXPECT_EQ(sent[0].url, sent[1].url);
    EXPECT_EQ(sent[1].method, "POST");
    // start_cursor is merged into the caller's body and page_size is kept; a body holding the
    // cursor alone would lose the caller's settings.
    EXPECT_EQ(json::parse(*sent[1].body), (json::Value{{"page_size", 100}, {"start_cursor", "c1"}}));
    EXPECT_EQ(sent[1].header("Notion-Version"), "2025-09-03");
    EXPECT_EQ(sent[1].header("Content-Type"), "application/json");
    EXPECT_EQ(sent[1].header("Authorization"), "Bearer access-token");
}

TEST(NativeContentItem, MakesItems) {
    Client c(NativePlatform::github);
    auto item = c->item("i", "root", std::string(3, 'x'), WorkContentKind::file, "v7", "body",
                        Url::parse("https://github.com/a"), std::string("me"), std::string("t"));
    // The hash of the second argument is appended to the given version, so the same content listed
    // under another collection gets a different version.
    EXPECT_EQ(item.version, "v7:" + nativeHash("root"));
    // Pins the hash itself: the check above calls nativeHash on its own side and would still pass
    // if the algorithm changed.
    EXPECT_EQ(item.version, "v7:4813494d137e1631bba301d5acab6e7bb7aa74ce1185d456565ef51d737677b2");
    EXPECT_EQ(item.originalURL, Url::parse("https://github.com/a"));
    EXPECT_EQ(item.availability, WorkContentAvailability::content);
    EXPECT_EQ(item.chunks.size(), 1u);
    EXPECT_FALSE(item.modifiedAt);
    EXPECT_FALSE(item.asset);
    // Plain http and any user or password part cost the item its link, but the item is still made.
    for (const char* url : {"http://github.com/a", "https://user@github.com/a", "https://u:p@github.com/a"})
        EXPECT_FALSE(c->item("i", "c", "t", WorkContentKind::file, "v", "", Url::parse(url)).originalURL) << url;
    // An empty body gives no chunks, and the item is then marked as metadata only.
    auto empty = c->item("i", "c", "t", WorkContentKind::file, "v", "");
    EXPECT_EQ(empty.availability, WorkContentAvailability::metadataOnly);
    EXPECT_TRUE(empty.chunks.empty());
    std::string title;
    // Each cluster is one letter plus two marks of two bytes, 5 bytes in all, so the title has
    // 2,001 clusters but 6,003 code points.
    for (int i = 0; i < 2001; ++i) title += "a\xCC\x81\xCC\xA3";  // clusters with two combining marks
    auto cut = c->item("i", "c", title, WorkContentKind::file, "v", "");
    // The limit of 2,000 counts clusters: 2000 * 5 = 10,000 bytes remain. Counting code points
    // would cut far earlier and could separate a letter from its marks.
    EXPECT_EQ(cut.title, title.substr(0, 2000 * 5));
}

TEST(NativeContentListing, AccountNames) {
    struct Case {
        NativePlatform platform;
        std::string answer;
        // No name means that accountName() must fail with invalidResponse.
        std::optional<std::string> name;
        std::string url;
    };
    // Fallbacks depend on null or missing, not on empty: a null Outlook mail moves on to
    // userPrincipalName, while "" is returned as the name. Gmail differs, as an empty address is
    // an error there. Notion tries the workspace name, then the name, then the fixed text
    // "Notion".
    const std::vector<Case> cases{
        {NativePlatform::outlook, R"({"mail":null,"userPrincipalName":"upn@x"})", "upn@x",
         "https://outlook-mail.api.fake/v1.0/me?%24select=displayName%2Cmail%2CuserPrincipalName"},
        {NativePlatform::outlook, R"({"mail":"","userPrincipalName":"upn@x"})", "", ""},
        {NativePlatform::teams, R"({"mail":"m@x"})", "m@x", ""},
        {NativePlatform::oneDrive, R"({"mail":null})", std::nullopt, ""},
        {NativePlatform::googleDrive, R"({"user":{"emailAddress":"g@x"}})", "g@x",
         "https://google-drive.api.fake/drive/v3/about?fields=user%28displayName%2CemailAddress%29"},
        {NativePlatform::googleDrive, R"({"user":"x"})", std::nullopt, ""},
        {NativePlatform::zoom, R"({"email":"z@x"})", "z@x", "https://zoom.api.fake/v2/users/me"},
        {NativePlatform::notion, R"({"bot":{"workspace_name":"WS"},"name":"N"})", "WS", ""},
        {NativePlatform::notion, R"({"bot":{},"name":"N"})", "N", ""},
        {NativePlatform::notion, R"({})", "Notion", ""},
        {NativePlatform::github, R"({"login":"octo"})", "octo", "https://github.api.fake/user"},
        {NativePlatform::gmail, R"({"emailAddress":""})", std::nullopt, ""},
        {NativePlatform::linear, R"({"data":{"viewer":{"name":"L"}}})", "L", "https://linear.api.fake/graphql"},
        {NativePlatform::dropbox, R"({})", std::nullopt, ""},  // no reader: invalidResponse, nothing sent
    };
    for (const auto& c : cases) {
        Client client(c.platform, {ok(c.answer)});
        std::string name;
        auto error = kindOf([&] { name = client->accountName(); });
        if (c.name) {
            EXPECT_FALSE(error) << c.answer;
            EXPECT_EQ(name, *c.name) << c.answer;
        } else {
            EXPECT_EQ(error, NK::invalidResponse) << c.answer;
        }
        // at(0) throws if nothing was sent, so a URL may be given only for cases that reach the
        // transport.
        if (!c.url.empty()) EXPECT_EQ(client.urls().at(0), c.url);
    }
}

TEST(NativeContentListing, OutlookFoldersBreadthFirst) {
    const std::string base = "https://outlook-mail.api.fake/v1.0/me/mailFolders";
    const std::string q = "?%24select=id%2CdisplayName%2CchildFolderCount&%24top=100";
    // Three answers for three requests: the top level, the children of A/1 and the children of A1.
    // B has a count of 0, C has its count as a string and A11 has none, so no request is made for
    // their children; one would run past the script.
    Client c(NativePlatform::outlook,
             {ok(R"({"value":[{"id":"A/1","displayName":"Inbox","childFolderCount":2},
                              {"id":"B","displayName":"Sent","childFolderCount":0},
                              {"id":"C","displayName":"Other","childFolderCount":"3"}]})"),
              ok(R"({"value":[{"id":"A1","displayName":"Sub","childFolderCount":1}]})"),
              ok(R"({"value":[{"id":"A11","displayName":"Deep"}]})")});
    auto got = c->collections(Date::now());
    // Breadth first puts A1 after C, although its parent A/1 came first. The third value is the
    // parent id, absent at the top level.
    std::vector<WorkCollection> want{{"A/1", "Inbox"}, {"B", "Sent"}, {"C", "Other"}, {"A1", "Sub", "A/1"},
                                     {"A11", "Deep", "A1"}};
    EXPECT_EQ(got, want);
    // The slash in A/1 is sent as %2F, which keeps the id a single path segment.
    EXPECT_EQ(c.urls(), (std::vector<std::string>{base + q, base + "/A%2F1/childFolders" + q,
                                                  base + "/A1/childFolders" + q}));

    // Folder A lists itself as its own child. Rejecting an id already seen keeps such a loop from
    // being walked again and again.
    Client repeated(NativePlatform::outlook,
                    {ok(R"({"value":[{"id":"A","displayName":"x","childFolderCount":1}]})"),
                     ok(R"({"value":[{"id":"A","displayName":"again"}]})")});
    EXPECT_EQ(kindOf([&] { repeated->collections(Date::now()); }), NK::invalidResponse);

    std::string many = "[";
    // Builds f0 to f1000, one folder over the limit, all on a single page so that paging plays no
    // part.
    for (int i = 0; i < 1001; ++i) many += (i ? "," : "") + std::string(R"({"id":"f)") + std::to_string(i) + R"(","displayName":"n"})";
    Client tooMany(NativePlatform::outlook, {ok(R"({"value":)" + many + "]}")});
    EXPECT_EQ(kindOf([&] { tooMany->collections(Date::now()); }), NK::limit);
}

TEST(NativeContentListing, DriveZoomTeamsNotion) {
    // The My Drive entry is put in front of the folders found. A folder takes its parent from the
    // parents array and has none when that array is empty.
    Client drive(NativePlatform::googleDrive,
                 {ok(R"({"files":[{"id":"d1","name":"Docs","parents":["root0"]},{"id":"d2","name":"Loose","parents":[]}]})")});
    EXPECT_EQ(drive->collections(Date::now()),
              (std::vector<WorkCollection>{{"root", "My Drive (including subfolders)"}, {"d1", "Docs", "root0"},
                                           {"d2", "Loose"}}));
    // Even a drive without folders offers the root entry, so the user still has something to
    // choose.
    Client empty(NativePlatform::googleDrive, {ok(R"({"files":[]})")});
    EXPECT_EQ(empty->collections(Date::now()).size(), 1u);

    Client zoom(NativePlatform::zoom);
    // Starting from day 31 is the hard case: stepping back by month must give February, which has
    // no such day, and not skip or repeat a month.
    auto months = zoom->collections(FakeClock().now());  // 31 March 2025, UTC
    ASSERT_EQ(months.size(), 24u);
    EXPECT_EQ(months[0], WorkCollection("2025-03", "2025-03 cloud recordings"));
    EXPECT_EQ(months[1].id, "2025-02");
    EXPECT_EQ(months[2].id, "2025-01");
    EXPECT_EQ(months[3].id, "2024-12");
    // Twenty-four months include the current one, so the last lies 23 months back: from 2025-03 to
    // 2023-04.
    EXPECT_EQ(months[23].id, "2023-04");
    // The months are worked out from the date passed in; nothing is asked of the service.
    EXPECT_TRUE(zoom.transport->requests().empty());
    // One second later it would be April in UTC, so this fails if the month is taken in a time
    // zone ahead of UTC.
    EXPECT_EQ(zoomMonths(Date::fromUnixSeconds(1'743'465'599)).front(), "2025-03");  // 23:59:59 UTC

    const std::string longID = "19:abcdefghijklmnopqrstuvwxyz@thread.v2";
    // Answers the chats, then the teams, then the channels of team t/1. A chat with a missing or
    // empty topic is named after the first 24 characters of its id, so the long id is cut after
    // "u" and c2 stays whole.
    Client teams(NativePlatform::teams,
                 {ok(R"({"value":[{"id":")" + longID + R"("},{"id":"c2","topic":""},{"id":"c3","topic":"Plans"}]})"),
                  ok(R"({"value":[{"id":"t/1","displayName":"Team"}]})"),
                  ok(R"({"value":[{"id":"ch","displayName":"General"}]})")});
    EXPECT_EQ(teams->collections(Date::now()),
              (std::vector<WorkCollection>{{"chat:" + longID, "Chat · " + longID.substr(0, 24)},
                                           {"chat:c2", "Chat · c2"},
                                           {"chat:c3", "Plans"},
                                           {"channel:t/1:ch", "Team / General"}}));
    EXPECT_EQ(teams.urls().back(), "https://teams-chat.api.fake/v1.0/teams/t%2F1/channels");
    EXPECT_EQ(teams.urls().front(), "https://teams-chat.api.fake/v1.0/me/chats?%24top=50");

    // The third answer refuses the channel list. The whole call fails, so a caller does not take a
    // list without channels for a complete one.
    Client refused(NativePlatform::teams, {ok(R"({"value":[]})"), ok(R"({"value":[{"id":"t","displayName":"T"}]})"),
                                           answer(403)});
    EXPECT_EQ(kindOf([&] { refused->collections(Date::now()); }), NK::permissionDenied);

    // Archived and trashed rows are dropped. A title comes from the row's title array or from the
    // property whose type is "title", whatever that property is called; with neither, a fixed
    // placeholder is used.
    Client notion(NativePlatform::notion,
                  {ok(R"({"results":[{"object":"page","id":"p1","title":[{"plain_text":"Hello"}]},
                                     {"object":"page","id":"p2","archived":true},
                                     {"object":"data_source","id":"d1","in_trash":true},
                                     {"object":"data_source","id":"d2","properties":{"Name":{"type":"title","title":[{"plain_text":"DB"}]}}},
                                     {"object":"page","id":"p3"}]})")});
    EXPECT_EQ(notion->collections(Date::now()),
              (std::vector<WorkCollection>{{"page:p1", "Hello"}, {"data_source:d2", "DB"}, {"page:p3", "无标题页面"}}));
    EXPECT_EQ(json::parse(*notion.transport->requests()[0].body), (json::Value{{"page_size", 100}}));
    // A row of a kind other than page or data_source is an error here and is not skipped.
    Client database(NativePlatform::notion, {ok(R"({"results":[{"object":"database","id":"x"}]})")});
    EXPECT_EQ(kindOf([&] { database->collections(Date::now()); }), NK::invalidResponse);
}

TEST(NativeContentSnapshot, DispatchesInOrderAndCleansUp) {
    std::vector<std::string> read;
    std::vector<bool> flags;
    // Zero switches the failure off, because the count compared with it is at least 1 once a
    // collection has been recorded.
    int failAt = 0;
    std::stop_source stopper;
    bool stopAfterFirst = false;
    NativeReader reader;
    // Captures the locals by reference, so the same reader serves each block below and its
    // behaviour changes through failAt and stopAfterFirst.
    reader.read = [&](const NativeContentClient& c, const WorkCollection& col, NativeSnapshotBuilder& b, bool download,
                      std::stop_token) {
        read.push_back(col.id);
        flags.push_back(download);
        // Written before any throw or stop, so the failing and cancelled runs have a real file for
        // the snapshot to clean up.
        std::ofstream(b.folder() / ("file-" + col.id)) << "x";
        b.add(c.item("item-" + col.id, col.id, col.name, WorkContentKind::file, "v", "text"));
        if (static_cast<int>(read.size()) == failAt) throw NativeConnectorError::http(500);
        // The reader returns normally after asking for the stop; it is up to snapshot() to notice
        // it before the next collection.
        if (stopAfterFirst) stopper.request_stop();
    };
    auto cols = [](std::vector<std::string> ids) {
        std::vector<WorkCollection> v;
        for (auto& id : ids) v.emplace_back(id, id);
        return v;
    };
    {
        Client c(NativePlatform::dropbox, {}, {{NativePlatform::dropbox, reader}});
        // The last two ids both begin with an accented e, once as a single code point and once as
        // e plus a combining mark.
        auto result = c->snapshot(cols({"b", "a", "\xC3\xA9", "e\xCC\x81x"}), true, {}, {});
        // In plain byte order the combining form would come first, since 0x65 is less than 0xC3.
        // The expected order treats both accented letters as equal, so the shorter id leads.
        EXPECT_EQ(read, (std::vector<std::string>{"a", "b", "\xC3\xA9", "e\xCC\x81x"}));
        EXPECT_EQ(flags, std::vector<bool>(4, true));
        EXPECT_EQ(result.items.size(), 4u);
        EXPECT_TRUE(fs::exists(result.temporaryDirectory / "file-a"));
        // The result's directory is the only one under the handover folder, so no second working
        // folder is left behind.
        EXPECT_EQ(c.folders(), std::vector<fs::path>{result.temporaryDirectory});
        result.cleanUp();
        // The second call checks that cleaning up twice does no harm.
        result.cleanUp();
        EXPECT_TRUE(c.folders().empty());
    }
    {
        read.clear();
        flags.clear();
        Client c(NativePlatform::github, {}, {{NativePlatform::github, reader}});
        c->snapshot(cols({"x"}), true, {}, {}).cleanUp();
        EXPECT_EQ(flags, std::vector<bool>{false});  // readers without the flag never download
    }
    // Covers an empty choice, a repeated id and one collection more than the 100 allowed.
    for (const auto& bad : {cols({}), cols({"a", "a"}), cols(std::vector<std::string>(101, ""))}) {
        Client c(NativePlatform::dropbox, {}, {{NativePlatform::dropbox, reader}});
        std::vector<WorkCollection> many = bad;
        // The 101 entries start out with equal empty ids; numbering them 0 to 100 leaves the count
        // as the only reason for refusal.
        if (many.size() == 101)
            for (std::size_t i = 0; i < many.size(); ++i) many[i].id = std::to_string(i);
        EXPECT_EQ(kindOf([&] { c->snapshot(many, false, {}, {}); }), NK::limit);
        // Refusal comes before anything is created, not even the parent folder.
        EXPECT_FALSE(fs::exists(c.options.syncParent));
    }
    {
        read.clear();
        // The third reader call throws after its file is written. The error must come out
        // unchanged, and the folder with the two finished collections must go as well.
        failAt = 3;
        Client c(NativePlatform::dropbox, {}, {{NativePlatform::dropbox, reader}});
        EXPECT_EQ(errorOf<NativeConnectorError>([&] { c->snapshot(cols({"1", "2", "3"}), false, {}, {}); }),
                  NativeConnectorError::http(500));
        EXPECT_EQ(read.size(), 3u);
        EXPECT_TRUE(c.folders().empty());
        failAt = 0;
    }
    {
        read.clear();
        stopAfterFirst = true;
        Client c(NativePlatform::dropbox, {}, {{NativePlatform::dropbox, reader}});
        EXPECT_THROW(c->snapshot(cols({"1", "2"}), false, {}, {}, stopper.get_token()), OperationCancelled);
        // Without a check between collections the reader would also have been called for "2".
        EXPECT_EQ(read.size(), 1u);
        EXPECT_TRUE(c.folders().empty());
    }
    // No reader is registered for this platform and no answer is scripted, so both calls must fail
    // before sending a request.
    Client missing(NativePlatform::dropbox);
    EXPECT_EQ(kindOf([&] { missing->snapshot(cols({"a"}), false, {}, {}); }), NK::invalidResponse);
    EXPECT_EQ(kindOf([&] { missing->collections(Date::now()); }), NK::invalidResponse);
}

TEST(NativeContentSnapshot, OutlookStreamsIntoASnapshotFile) {
    std::vector<bool> flags;
    bool fail = false;
    NativeReader reader;
    reader.read = [&](const NativeContentClient& c, const WorkCollection& col, NativeSnapshotBuilder& b, bool download,
                      std::stop_token) {
        flags.push_back(download);
        for (int i = 0; i < 3; ++i)
            b.add(c.item(col.id + "-" + std::to_string(i), col.id, "Mail", WorkContentKind::email, "v", "body"));
        // Adds the id ending in -0 a second time under another title; the file must still list
        // that id once.
        b.add(c.item(col.id + "-0", col.id, "again", WorkContentKind::email, "v", "body"));
        // Fails only after items were added, so the cleanup check covers a snapshot that was
        // already under way.
        if (fail) throw NativeConnectorError(NK::permissionDenied);
    };
    // The defaults make a source that the Outlook client accepts, which lets each refused case
    // below differ in one respect.
    auto source = [](std::vector<std::string> ids, std::string provider = "outlook-mail", std::string conn = "conn-1") {
        std::vector<WorkCollection> cols;
        for (auto& id : ids) cols.emplace_back(id, id);
        CloudWorkSource s("S1", provider, "Mail", *Url::parse("https://service.fake"), conn, cols);
        s.execution = ConnectorExecution::device;
        return s;
    };
    {
        Client c(NativePlatform::outlook, {}, {{NativePlatform::outlook, reader}});
        auto s = source({"b", "a"});
        s.downloadAssets = true;
        auto made = c->outlookSnapshotFile(s, {}, {});
        EXPECT_EQ(made.file, made.temporaryDirectory / "snapshot.ndjson");
        // Here the flag comes from the source's downloadAssets and reaches the reader once per
        // collection.
        EXPECT_EQ(flags, (std::vector<bool>{true, true}));
        WorkSnapshotReader file(made.file);
        std::vector<std::string> ids;
        while (auto item = file.next()) ids.push_back(item->id);
        // Collections are read in sorted order although the source lists b before a, and items
        // keep the order in which the reader added them.
        EXPECT_EQ(ids, (std::vector<std::string>{"a-0", "a-1", "a-2", "b-0", "b-1", "b-2"}));
        EXPECT_EQ(file.header().sourceID, "S1");
    }
    std::vector<std::string> many(101);
    for (std::size_t i = 0; i < many.size(); ++i) many[i] = std::to_string(i);
    // Wrong client platform, wrong provider, wrong connection, no collections, 101 collections and
    // a repeated one. The last three give invalidResponse here, whereas snapshot() reports limit
    // for them.
    for (const auto& [platform, s] : std::vector<std::pair<NativePlatform, CloudWorkSource>>{
             {NativePlatform::teams, source({"a"})},
             {NativePlatform::outlook, source({"a"}, "teams-chat")},
             {NativePlatform::outlook, source({"a"}, "outlook-mail", "other")},
             {NativePlatform::outlook, source({})},
             {NativePlatform::outlook, source(many)},
             {NativePlatform::outlook, source({"a", "a"})}}) {
        Client c(platform, {}, {{platform, reader}});
        EXPECT_EQ(kindOf([&] { c->outlookSnapshotFile(s, {}, {}); }), NK::invalidResponse) << s.providerID;
        // None of the refusals may leave a snapshot folder behind.
        EXPECT_TRUE(c.folders().empty());
    }
    fail = true;
    Client failing(NativePlatform::outlook, {}, {{NativePlatform::outlook, reader}});
    EXPECT_EQ(kindOf([&] { failing->outlookSnapshotFile(source({"a"}), {}, {}); }), NK::permissionDenied);
    EXPECT_TRUE(failing.folders().empty());
}

TEST(NativeContentClient, OverTheTLSFake) {
    // Graph pages over the real transport: the next link is followed as
    // given, each request carries the token and the fixed header.
    std::mutex m;
    // Declared before the fake, together with the mutex, because the handler refers to both until
    // the server is destroyed.
    std::vector<testsupport::ServedRequest> seen;
    TLSFake fake({"outlook-mail.api.fake"}, [&](const testsupport::ServedRequest& r) {
        std::lock_guard lock(m);
        seen.push_back(r);
        testsupport::Reply reply;
        // Must be tested before the prefix below, which also matches this target; otherwise the
        // second page would be the first one again, linking to itself.
        if (r.target == "/v1.0/me/mailFolders?%24skip=1")
            reply.body = R"({"value":[{"id":"B","displayName":"Sent"}]})";
        else if (r.target.starts_with("/v1.0/me/mailFolders?"))
            reply.body = R"({"value":[{"id":"A","displayName":"Inbox"}],)"
                         R"("@odata.nextLink":"https://outlook-mail.api.fake/v1.0/me/mailFolders?%24skip=1"})";
        else if (r.target.starts_with("/v1.0/me?"))
            reply.body = R"({"mail":"me@example.com"})";
        else
            reply.status = 404;
        return reply;
    });
    NativeContentOptions options;
    options.endpoints = fakeEndpoints();
    options.sleeper = std::make_shared<RecordingSleeper>();
    NativeContentClient client(credentialFor(NativePlatform::outlook), fake.transport(), options);
    EXPECT_EQ(client.accountName(), "me@example.com");
    // Neither folder has a childFolderCount, so no child request follows and the total stays at
    // three.
    EXPECT_EQ(client.collections(Date::now()),
              (std::vector<WorkCollection>{{"A", "Inbox"}, {"B", "Sent"}}));
    // Takes the handler's lock because the server is still running while the log is read.
    std::lock_guard lock(m);
    ASSERT_EQ(seen.size(), 3u);
    for (const auto& r : seen) {
        EXPECT_EQ(r.header("authorization"), std::optional<std::string>("Bearer access-token"));
        EXPECT_EQ(r.header("prefer"), std::optional<std::string>(R"(outlook.body-content-type="text", IdType="ImmutableId")"));
    }
    // Index 0 is the account request and 1 the first folder page. The %24 shows that the link was
    // sent on as written, without being decoded or encoded again.
    EXPECT_EQ(seen[2].target, "/v1.0/me/mailFolders?%24skip=1");
}
