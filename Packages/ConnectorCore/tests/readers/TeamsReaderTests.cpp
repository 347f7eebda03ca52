// The Teams reader over a fake Graph: collection ids, messages and replies,
// titles, threads and versions, and the shared-file lookup with its host
// rule, token rule, size cap and reuse of cached files.
#include "ReaderTestSupport.h"
#include "murnvale/connectorcore/readers/TeamsReader.h"

using namespace murnvale;
using namespace connectortest;

namespace {

// Builds Graph message lists by hand and checks the items a Teams snapshot makes of them and the
// exact requests it sends. A collection id leads to one paged message list; channels add a reply
// list per message, and with downloads on, a shared link leads to a lookup and then perhaps a
// file. Tests without downloads need plain endpoints, while the shared-file test uses
// teamsEndpoints(). Bad ids and malformed messages must fail the whole read as an invalid
// response.
const std::string kGraph = "https://teams-chat.api.fake";

// The first two settings name the hosts whose links are looked up as shared files; contentHosts
// limits where the bytes are then fetched from. A test needs both parts for a download to go
// through.
ConnectorEndpoints teamsEndpoints() {
    ConnectorEndpoints e = fakeEndpoints();
    e.sharePointDomain = "sharepoint.fake";
    e.oneDriveWebHost = "onedrive.fake";
    e.contentHosts[NativePlatform::teams] = {".sharepoint.fake"};
    return e;
}

}  // namespace

TEST(TeamsReader, CollectionIds) {
    // A channel needs a team and a channel part, neither of them empty, and the prefix is
    // case-sensitive: "Chat:x" is refused. No request may go out for these ids.
    for (const std::string id : {"chat:", "channel:t", "channel:t:", "channel::c", "channel:", "group:x", "", "Chat:x"}) {
        ReaderFixture c(NativePlatform::teams);
        EXPECT_EQ(kindOf([&] { c.snapshot({id}); }), NK::invalidResponse) << id;
        EXPECT_TRUE(c.transport->asked().empty()) << id;
    }
    // The team ends at the second colon and the rest is the channel, so "channel:t:c:d" means team
    // t and channel "c:d". Hyphen, dot and underscore are encoded along with colon and @, and
    // letters outside ASCII are encoded per UTF-8 byte.
    const std::vector<std::pair<std::string, std::string>> reads{
        {"channel:t:c:d", "GET /v1.0/teams/t/channels/c%3Ad/messages?%24top=50"},
        {"channel:team-1:19:ab@thread.tacv2", "GET /v1.0/teams/team%2D1/channels/19%3Aab%40thread%2Etacv2/messages?%24top=50"},
        {"chat:19:x_y@thread.v2", "GET /v1.0/chats/19%3Ax%5Fy%40thread%2Ev2/messages?%24top=50"},
        {"chat:\xC3\xA9t\xC3\xA9", "GET /v1.0/chats/%C3%A9t%C3%A9/messages?%24top=50"},
    };
    for (const auto& [id, target] : reads) {
        ReaderFixture c(NativePlatform::teams);
        c.routes.on(target, ok(R"({"value":[]})"));
        EXPECT_TRUE(c.snapshot({id}).items.empty());
        EXPECT_EQ(c.transport->targets(), std::vector<std::string>{target}) << id;
    }
}

TEST(TeamsReader, ChannelMessagesRepliesAndAttachments) {
    ReaderFixture c(NativePlatform::teams);
    const std::string messages = "/v1.0/teams/T/channels/C/messages";
    const std::string longBody(300, 'w');
    // Covers the fallbacks: m1's empty subject makes its title come from the body, a1 has no name
    // and a2 an empty one. The deleted m2 yields no item, nor does its attachment.
    c.routes.on("GET " + messages + "?%24top=50",
                ok(R"({"value":[
        {"id":"m1","lastModifiedDateTime":"2024-03-01T10:00:00Z","subject":"",
         "body":{"contentType":"html","content":"<p>Hello</p><br>team &amp; all"},
         "from":{"user":{"displayName":"Ann"}},"webUrl":"https://teams.example/m1",
         "attachments":[{"id":"a1","contentType":"reference","contentUrl":"https://c.sharepoint.fake/x"},
                        {"id":"a2","name":"","contentType":"file"}]},
        {"id":"m2","deletedDateTime":"2024-03-02T00:00:00Z","attachments":[{"id":"gone"}]}],
      "@odata.nextLink":")" + kGraph + messages + R"(?%24skiptoken=2"})"));
    // The content type "HTML" in capitals and a web link over http test that both rules are
    // strict: the body stays raw and the link is dropped.
    c.routes.on("GET " + messages + "?%24skiptoken=2",
                ok(R"({"value":[{"id":"m3","lastModifiedDateTime":"2024-03-03","deletedDateTime":null,
        "subject":"Plans","body":{"contentType":"HTML","content":"<b>)" + longBody + R"(</b>"},"webUrl":"http://teams.example/m3"}]})"));
    // Without a subject, the 300-character body has to supply the title, and the empty displayName
    // must count as no author.
    c.routes.on("GET " + messages + "/m1/replies?%24top=50",
                ok(R"({"value":[{"id":"r1","replyToId":"m1","lastModifiedDateTime":"2024-03-04",
                                 "body":{"content":")" + longBody + R"("},"from":{"user":{"displayName":""}}}]})"));
    c.routes.on("GET " + messages + "/m2/replies?%24top=50", ok(R"({"value":[]})"));
    c.routes.on("GET " + messages + "/m3/replies?%24top=50", ok(R"({"value":[]})"));

    auto items = c.snapshot({"channel:T:C"}).items;
    const std::string col = "channel:T:C";
    const std::string hash = nativeHash(col);
    // Each message is followed by its attachments and then its replies before the next message. A
    // reply's id hangs off the collection, not off its parent message.
    EXPECT_EQ(idsOf(items), (std::vector<std::string>{col + "/m1", col + "/m1/attachment/a1", col + "/m1/attachment/a2",
                                                      col + "/r1", col + "/m3"}));
    const auto& m1 = items[0];
    EXPECT_EQ(m1.kind, WorkContentKind::message);
    EXPECT_EQ(textOf(m1), nativeText("<p>Hello</p><br>team &amp; all"));
    EXPECT_EQ(m1.title, textOf(m1));
    // With no file involved, the version is the modification time, a colon and the hash of the
    // collection id.
    EXPECT_EQ(m1.version, "2024-03-01T10:00:00Z:" + hash);
    EXPECT_EQ(m1.author, std::optional<std::string>("Ann"));
    // A top-level message is the start of its own thread; the attachments and the reply r1 below
    // carry the same thread id.
    EXPECT_EQ(m1.threadID, std::optional<std::string>("m1"));
    EXPECT_EQ(m1.originalURL, Url::parse("https://teams.example/m1"));

    const auto& a1 = items[1];
    EXPECT_EQ(a1.kind, WorkContentKind::file);
    // A missing name gives the fallback title, whereas a name that is present but empty is kept,
    // as a2 shows.
    EXPECT_EQ(a1.title, "Teams 附件");
    EXPECT_EQ(a1.version, m1.version);  // downloads off: no lookup
    EXPECT_EQ(a1.threadID, std::optional<std::string>("m1"));
    EXPECT_EQ(a1.availability, WorkContentAvailability::metadataOnly);
    EXPECT_EQ(a1.originalURL, Url::parse("https://c.sharepoint.fake/x"));
    EXPECT_FALSE(a1.author);
    EXPECT_EQ(items[2].title, "");

    const auto& r1 = items[3];
    // A title taken from the body stops at 120 characters.
    EXPECT_EQ(r1.title, std::string(120, 'w'));
    EXPECT_EQ(r1.threadID, std::optional<std::string>("m1"));
    EXPECT_FALSE(r1.author);
    const auto& m3 = items[4];
    EXPECT_EQ(m3.title, "Plans");
    EXPECT_EQ(textOf(m3), "<b>" + longBody + "</b>");  // only "html" is converted
    EXPECT_FALSE(m3.originalURL);
    // One reply list per top-level message, the deleted one too.
    EXPECT_EQ(c.transport->asked().size(), 5u);
}

TEST(TeamsReader, ChatsAndFailures) {
    ReaderFixture c(NativePlatform::teams);
    // A subject that is not a string is ignored, not an error, and with an empty body no text is
    // left for a title, so the fallback is used.
    c.routes.on("GET /v1.0/chats/x/messages?%24top=50",
                ok(R"({"value":[{"id":"e","lastModifiedDateTime":"t","subject":5,"body":{"content":""}},
                                {"id":"e","lastModifiedDateTime":"t2","subject":"again"}]})"));
    auto items = c.snapshot({"chat:x"}).items;
    ASSERT_EQ(items.size(), 1u);  // the second "e" is dropped
    EXPECT_EQ(items[0].title, "Teams 消息");
    EXPECT_EQ(items[0].availability, WorkContentAvailability::metadataOnly);
    EXPECT_EQ(c.transport->asked().size(), 1u);  // no replies in chats

    // In turn: a message without an id, one without a modification time, and an attachment without
    // an id. Each fails the whole read and leaves no sync folder.
    for (const std::string list : {R"([{"lastModifiedDateTime":"t"}])", R"([{"id":"m"}])",
                                   R"([{"id":"m","lastModifiedDateTime":"t","attachments":[{"name":"n"}]}])"}) {
        ReaderFixture bad(NativePlatform::teams);
        bad.routes.on("GET /v1.0/chats/x/messages?%24top=50", ok(R"({"value":)" + list + "}"));
        EXPECT_EQ(kindOf([&] { bad.snapshot({"chat:x"}); }), NK::invalidResponse) << list;
        EXPECT_TRUE(bad.folders().empty());
    }
    // A deleted channel message still needs its id for its replies.
    ReaderFixture deleted(NativePlatform::teams);
    deleted.routes.on("GET /v1.0/teams/t/channels/c/messages?%24top=50",
                      ok(R"({"value":[{"deletedDateTime":"2024-01-01"}]})"));
    EXPECT_EQ(kindOf([&] { deleted.snapshot({"channel:t:c"}); }), NK::invalidResponse);
}

TEST(TeamsReader, SharedFilesWithDownloadsOn) {
    ReaderFixture c(NativePlatform::teams, teamsEndpoints());
    const std::string col = "chat:x";
    const std::string lmt = "2024-04-01T08:00:00Z";
    const std::string odd = "https://c.sharepoint.fake/f?~~~~?~";  // its Base64 holds + / and =
    auto attachment = [](std::string id, std::string type, std::string url) {
        return R"({"id":")" + id + R"(","name":")" + id + R"(.docx","contentType":")" + type + R"(","contentUrl":")" +
               url + R"("})";
    };
    // Each attachment tries one rule: a1 is an ordinary link, a2 uses http, a3 merely begins with
    // the SharePoint domain, a4 is not a reference, a5 is on the OneDrive host. Then come a6 one
    // byte too large, a7 unchanged and cached, a8 unchanged but not cached, a9 with a foreign
    // download host and a10 exactly at the limit.
    c.routes.on("GET /v1.0/chats/x/messages?%24top=50",
                ok(R"({"value":[{"id":"m","lastModifiedDateTime":")" + lmt + R"(","attachments":[)" +
                   attachment("a1", "reference", odd) + "," +
                   attachment("a2", "reference", "http://c.sharepoint.fake/plain") + "," +
                   attachment("a3", "reference", "https://sharepoint.fake.evil/x") + "," +
                   attachment("a4", "file", "https://c.sharepoint.fake/file") + "," +
                   attachment("a5", "reference", "https://onedrive.fake/x") + "," +
                   attachment("a6", "reference", "https://c.sharepoint.fake/big") + "," +
                   attachment("a7", "reference", "https://c.sharepoint.fake/cached") + "," +
                   attachment("a8", "reference", "https://c.sharepoint.fake/stale") + "," +
                   attachment("a9", "reference", "https://c.sharepoint.fake/foreign") + "," +
                   attachment("a10", "reference", "https://c.sharepoint.fake/edge") + "]}]}"));
    const std::string shares = "GET /v1.0/shares/";
    // The share id is written out here so that its encoding is checked apart from teamsShareID():
    // "u!", then Base64 with + as -, / as _ and the closing == removed. The standard ending
    // P35+fn4/fg== becomes P35-fn4_fg.
    c.routes.on(shares + "u!aHR0cHM6Ly9jLnNoYXJlcG9pbnQuZmFrZS9mP35-fn4_fg/driveItem",
                ok(R"({"eTag":"e1","size":5,"@microsoft.graph.downloadUrl":"https://dl.sharepoint.fake/f1?sig=s"})"));
    c.routes.on("GET //dl.sharepoint.fake/f1?sig=s", ok("hello"));
    // No eTag, no download URL and a size given as a string: the lookup still succeeds and the
    // item stays without a file.
    c.routes.on(shares + teamsShareID("https://onedrive.fake/x") + "/driveItem", ok(R"({"size":"1"})"));
    // 256 MiB is 268,435,456 bytes, so this size is one over. There is no route for /big, and a
    // fetch would fail the test.
    c.routes.on(shares + teamsShareID("https://c.sharepoint.fake/big") + "/driveItem",
                ok(R"({"eTag":"e6","size":268435457,"@microsoft.graph.downloadUrl":"https://dl.sharepoint.fake/big"})"));
    // The lookup is still needed for a cached file, because its eTag is what shows that the known
    // version e7 is current. No route exists for /f7.
    c.routes.on(shares + teamsShareID("https://c.sharepoint.fake/cached") + "/driveItem",
                ok(R"({"eTag":"e7","@microsoft.graph.downloadUrl":"https://dl.sharepoint.fake/f7"})"));
    c.routes.on(shares + teamsShareID("https://c.sharepoint.fake/stale") + "/driveItem",
                ok(R"({"eTag":"e8","@microsoft.graph.downloadUrl":"https://dl.sharepoint.fake/f8"})"));
    c.routes.on("GET //dl.sharepoint.fake/f8", ok("new bytes"));
    // At exactly 256 MiB by its listing a file is still fetched.
    c.routes.on(shares + teamsShareID("https://c.sharepoint.fake/edge") + "/driveItem",
                ok(R"({"eTag":"e10","size":268435456,"@microsoft.graph.downloadUrl":"https://dl.sharepoint.fake/f10"})"));
    c.routes.on("GET //dl.sharepoint.fake/f10", ok("edge"));
    c.routes.on(shares + teamsShareID("https://c.sharepoint.fake/foreign") + "/driveItem",
                ok(R"({"eTag":"e9","@microsoft.graph.downloadUrl":"https://files.elsewhere.fake/f9"})"));

    // a7 and a8 are known with their eTag versions; only a7's file is cached.
    auto known = [&](std::string id, std::string eTag) {
        // The title "old" differs from the name in the message, which makes it visible later
        // whether the known item was taken over or built anew.
        CloudWorkItem k(col + "/m/attachment/" + id, col, "old", WorkContentKind::file, lmt + ":" + eTag, std::nullopt,
                        std::nullopt, "m", std::nullopt, WorkContentAvailability::metadataOnly, {});
        k.asset = CloudWorkAsset(k.id, id + ".docx", 3, std::string(64, 'a'));
        return k;
    };
    const std::vector<CloudWorkItem> knownItems{known("a7", "e7"), known("a8", "e8")};
    // The last file's host is not one of Teams' content hosts: the sync fails.
    EXPECT_EQ(kindOf([&] { c.snapshot({col}, true, knownItems, {col + "/m/attachment/a7"}); }), NK::invalidResponse);
    EXPECT_TRUE(c.folders().empty());

    // Replaces the answer for a9 with one that has no download URL, so the second sync keeps its
    // metadata and gets as far as a10.
    c.routes.on(shares + teamsShareID("https://c.sharepoint.fake/foreign") + "/driveItem", ok(R"({"eTag":"e9"})"));
    auto result = c.snapshot({col}, true, knownItems, {col + "/m/attachment/a7"});
    const auto& items = result.items;
    auto at = [&](const std::string& id) { return findItem(items, col + "/m/attachment/" + id); };
    // One message and its ten attachments; links that are not fetched still become items.
    ASSERT_EQ(items.size(), 11u);
    // The version of an attachment that was not looked up, with the collection hash where the eTag
    // would stand. Comparing a2 to a4 with it shows that their links never led to a lookup.
    const std::string plain = lmt + ":" + nativeHash(col);
    EXPECT_EQ(at("a1")->version, lmt + ":e1");
    ASSERT_TRUE(at("a1")->asset);
    const auto& asset = *at("a1")->asset;
    EXPECT_EQ(std::tie(asset.id, asset.filename, asset.byteCount, asset.sha256),
              std::make_tuple(col + "/m/attachment/a1", std::string("a1.docx"), std::int64_t{5}, nativeHash("hello")));
    EXPECT_EQ(readFile(result.assets.at(col + "/m/attachment/a1")), "hello");
    // Downloaded files lie directly in the result's temporary directory.
    EXPECT_EQ(result.assets.at(col + "/m/attachment/a1").parent_path(), result.temporaryDirectory);
    for (const char* id : {"a2", "a3", "a4"}) {
        EXPECT_EQ(at(id)->version, plain) << id;
        EXPECT_FALSE(at(id)->asset) << id;
    }
    EXPECT_EQ(at("a5")->version, lmt + ":");  // no eTag
    EXPECT_FALSE(at("a5")->asset);
    EXPECT_EQ(at("a6")->version, lmt + ":e6");  // too large to fetch
    EXPECT_FALSE(at("a6")->asset);
    EXPECT_EQ(at("a7")->title, "old");  // taken over, not fetched
    EXPECT_EQ(at("a8")->asset->sha256, nativeHash("new bytes"));
    EXPECT_EQ(at("a9")->version, lmt + ":e9");
    EXPECT_EQ(at("a10")->asset->sha256, nativeHash("edge"));
    // Files exist for a1, a8 and a10. The item a7 is taken over, but its cached file is not handed
    // out again.
    EXPECT_EQ(result.assets.size(), 3u);

    std::size_t downloads = 0;
    for (const auto& r : c.transport->asked()) {
        const bool api = r.host == "teams-chat.api.fake";
        // The token goes to the API host and nowhere else, in the failed sync as well as in the
        // good one, since the transport has recorded both.
        EXPECT_EQ(r.header("Authorization").has_value(), api) << r.host << r.target();
        downloads += !api;
    }
    EXPECT_EQ(c.transport->count("GET /f7"), 0u);
    EXPECT_EQ(c.transport->count("GET /big"), 0u);
    EXPECT_EQ(downloads, 5u);  // f1 and f8 in each of the two syncs, then f10
    result.cleanUp();
}
