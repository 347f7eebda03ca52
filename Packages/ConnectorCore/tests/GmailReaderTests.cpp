// The Gmail reader against the loopback TLS fake: labels, the paged id
// listing, bodies chosen from the leaves, attachments with and without
// downloads, messages shared by two labels, and the refused answers.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "ServiceFake.h"
#include "murnvale/connectorcore/NativeText.h"
#include "murnvale/connectorcore/readers/GmailReader.h"
#include "murnvale/sharedprotocol/Base64.h"
#include "murnvale/sharedprotocol/Sha256.h"

using namespace murnvale;
using namespace connectortest;
namespace fs = std::filesystem;

namespace {

// Each served target starts with this path, so the fake answers only if the reader builds the same
// string, down to the order of the query parameters.
const std::string kMessages = "/gmail/v1/users/me/messages";

// The declared size is the true byte count, which the decoder insists on; tests that need another
// size overwrite it afterwards. Without a filename the key is left out altogether, since a
// filename is what turns a text leaf into an attachment.
json::Value leaf(const std::string& mime, std::string_view bytes, std::optional<std::string> filename = {},
                 std::string partId = "1") {
    json::Value v{{"partId", partId}, {"mimeType", mime},
                  {"body", {{"size", bytes.size()}, {"data", url64(bytes)}}}};
    if (filename) v["filename"] = *filename;
    return v;
}

// The names are in unusual case on purpose: the reader must find them without regard to case. An
// absent value leaves out the whole header.
json::Value headers(std::optional<std::string> subject, std::optional<std::string> from) {
    json::Value h = json::Value::array();
    if (subject) h.push_back({{"name", "subject"}, {"value", *subject}});
    if (from) h.push_back({{"name", "FROM"}, {"value", *from}});
    return h;
}

// The history id becomes the first word of each item's version, and the thread id is derived from
// the message id so that tests can predict it.
std::string message(const std::string& id, json::Value payload, const std::string& history = "h1") {
    return json::dump(json::Value{{"id", id}, {"threadId", "t-" + id}, {"historyId", history}, {"payload", payload}});
}

// The token goes in unencoded, so tests should use tokens of plain letters and digits. An empty
// one stands for the first page.
std::string listTarget(const std::string& label, const std::string& token = "") {
    return "GET " + kMessages + "?includeSpamTrash=true&labelIds=" + label + "&maxResults=100" +
           (token.empty() ? "" : "&pageToken=" + token);
}

// Without a next token the key is missing, which is how the last page is told from the others.
std::string idList(const std::vector<std::string>& ids, const std::string& next = "") {
    json::Value m = json::Value::array();
    for (const auto& id : ids) m.push_back({{"id", id}, {"threadId", "t"}});
    json::Value v{{"messages", m}};
    if (!next.empty()) v["nextPageToken"] = next;
    return json::dump(v);
}

struct Mailbox {
    ServiceFake fake{NativePlatform::gmail};
    void add(const std::string& label, const std::vector<std::string>& ids) { fake.serveJson(listTarget(label), idList(ids)); }
    // The id is pasted into the path as given, so callers pass it already encoded: "m%2D1" for the
    // message "m-1".
    void put(const std::string& id, const std::string& body) { fake.serveJson("GET " + kMessages + "/" + id + "?format=full", body); }
    // Runs one whole read with a new builder, so nothing carries over between reads except what
    // the caller passes as known and cached. The label serves as both id and name of the
    // collection.
    std::vector<CloudWorkItem> read(const std::string& label, bool download = false,
                                    const std::vector<CloudWorkItem>& known = {}, std::set<std::string> cached = {}) {
        auto builder = fake.builder(known, std::move(cached));
        gmail(fake.client(), WorkCollection(label, label), *builder, download);
        // The result is taken from the builder as an rvalue, so the builder is spent after this
        // line.
        auto result = std::move(*builder).result();
        // Replaces the files of the read before. If the reader throws, this line is not reached
        // and the old map stays.
        assets = result.assets;
        return result.items;
    }
    std::map<std::string, fs::path> assets;
};

}  // namespace

TEST(GmailReader, Labels) {
    struct Case {
        std::string body;
        std::optional<NK> error;
        std::size_t count;
    };
    // A single bad label, with an empty name, no id or not an object, refuses the whole answer. An
    // empty list is fine, but a missing one is not. The type may be absent, as "Label_1" shows.
    const std::vector<Case> cases{
        {R"({"labels":[{"id":"INBOX","name":"INBOX","type":"system"},{"id":"Label_1","name":"Work"}]})", {}, 2},
        {R"({"labels":[]})", {}, 0},
        {R"({"labels":[{"id":"INBOX","name":"INBOX"},{"id":"Label_1","name":""}]})", NK::invalidResponse, 0},
        {R"({"labels":[{"name":"x"}]})", NK::invalidResponse, 0},
        {R"({"labels":[1]})", NK::invalidResponse, 0},
        {R"({})", NK::invalidResponse, 0},
    };
    for (const auto& c : cases) {
        ServiceFake fake(NativePlatform::gmail);
        fake.serveJson("GET /gmail/v1/users/me/labels", c.body);
        std::vector<WorkCollection> got;
        EXPECT_EQ(kindOf([&] { got = fake.client().collections(Date::now()); }), c.error) << c.body;
        // After an error got is still empty, which is why the refused rows expect 0.
        EXPECT_EQ(got.size(), c.count) << c.body;
        if (c.count == 2) {
            EXPECT_EQ(got[1], WorkCollection("Label_1", "Work"));
        }
    }
}

TEST(GmailReader, MessageIDListing) {
    {
        Mailbox box;
        box.fake.serveJson(listTarget("L"), idList({}, "p1"));
        // The second page names its own token as the next one. Without a check for repeated tokens
        // the listing would circle here until the page limit.
        box.fake.serveJson(listTarget("L", "p1"), idList({}, "p1"));
        EXPECT_EQ(kindOf([&] { box.read("L"); }), NK::invalidResponse);
    }
    {
        // Every page points to another: the 200th page still does.
        Mailbox box;
        box.fake.handle([](const testsupport::ServedRequest& r) -> std::optional<testsupport::Reply> {
            // The first request has no token and counts as page 0. The text searched for is 11
            // characters long, so the number starts at that offset: "pageToken=p7" gives 7 and the
            // reply points to p8. All tokens differ, so the check for repeats stays out of play.
            auto at = r.target.find("pageToken=p");
            int n = at == std::string::npos ? 0 : std::stoi(r.target.substr(at + 11));
            return jsonReply(idList({}, "p" + std::to_string(n + 1)));
        });
        EXPECT_EQ(kindOf([&] { box.read("L"); }), NK::limit);
        // The limit strikes after the 200th page is read and before a 201st is requested.
        EXPECT_EQ(box.fake.count(), 200u);
    }
    {
        Mailbox box;
        std::vector<std::string> ids;
        // All on one page, so the limit on ids is met and not the one on pages.
        for (int i = 0; i < 10'001; ++i) ids.push_back("m" + std::to_string(i));
        box.add("L", ids);
        EXPECT_EQ(kindOf([&] { box.read("L"); }), NK::limit);
        // Only the listing was requested: the ids are counted before any message is fetched.
        EXPECT_EQ(box.fake.count(), 1u);
    }
    {
        Mailbox box;
        box.fake.serveJson(listTarget("L"), R"({"messages":[{"id":""}]})");
        EXPECT_EQ(kindOf([&] { box.read("L"); }), NK::invalidResponse);
        // Serving the same target again replaces the answer. A listing with no messages key at all
        // means an empty label, unlike a missing list of labels, which is refused.
        box.fake.serveJson(listTarget("L"), R"({"resultSizeEstimate":0})");
        EXPECT_TRUE(box.read("L").empty());
    }
}

TEST(GmailReader, Bodies) {
    using json::Value;
    // Puts the headers on the container and not on the leaves, so title and author must come from
    // the top of the payload.
    auto multipart = [](std::string type, std::vector<Value> parts) {
        Value v{{"mimeType", type}, {"headers", headers("=?UTF-8?B?5L2g5aW9?=", "Ann <ann@x.fake>")}};
        v["parts"] = Value::array();
        for (auto& p : parts) v["parts"].push_back(p);
        return v;
    };
    struct Case {
        std::string name;
        Value payload;
        std::string text;
    };
    // Plain text wins over HTML, which is used only when no plain body exists and then goes
    // through nativeText. Several plain leaves are joined by a line break. A leaf with a filename
    // is an attachment even if it is plain text. The Latin 1 row declares no charset: the byte E9
    // is not valid UTF-8 there, yet it must be read as "é".
    const std::vector<Case> cases{
        {"alternative: plain only",
         multipart("multipart/alternative", {leaf("text/plain", "plain"), leaf("text/html", "<b>html</b>")}), "plain"},
        {"html only", multipart("multipart/alternative", {leaf("TEXT/HTML", "<p>one</p><p>two &amp; three</p>")}),
         nativeText("<p>one</p><p>two &amp; three</p>")},
        {"two plain leaves", multipart("multipart/mixed", {leaf("text/plain", "a"), leaf("text/plain", "b")}), "a\nb"},
        {"plain leaf with a filename is no body",
         multipart("multipart/mixed", {leaf("text/plain", "note", std::string("note.txt")), leaf("text/plain", "body")}),
         "body"},
        {"no text part", multipart("multipart/mixed", {leaf("image/png", "png", std::string("a.png"))}), ""},
        {"Latin 1 body", multipart("multipart/mixed", {leaf("text/plain", "caf\xE9")}), "café"},
        {"payload is its own leaf", leaf("text/plain", "single"), "single"},
    };
    for (const auto& c : cases) {
        Mailbox box;
        box.add("INBOX", {"m-1"});
        box.put("m%2D1", message("m-1", c.payload));
        auto items = box.read("INBOX");
        // Not a check for exactly one item, since leaves with a filename can add file items after
        // the mail.
        ASSERT_FALSE(items.empty()) << c.name;
        const auto& mail = items[0];
        EXPECT_EQ(textOf(mail), c.text) << c.name;
        // A mail without any text is still listed, but marked as metadata only.
        EXPECT_EQ(mail.availability,
                  c.text.empty() ? WorkContentAvailability::metadataOnly : WorkContentAvailability::content)
            << c.name;
        EXPECT_EQ(mail.id, "m-1");
        EXPECT_EQ(mail.kind, WorkContentKind::email);
        EXPECT_EQ(mail.threadID, std::optional<std::string>("t-m-1"));
        // The label is part of the version, so the same message read under another label does not
        // count as unchanged.
        EXPECT_EQ(mail.version, "h1:" + nativeHash("INBOX"));
        EXPECT_EQ(mail.originalURL->absoluteString(), "https://mail.fake/mail/u/0/#all/m-1");
        // This payload has no headers. The title then falls back to a fixed word, while the author
        // is present but empty.
        if (c.name == "payload is its own leaf") {
            EXPECT_EQ(mail.title, "Gmail");
            EXPECT_EQ(mail.author, std::optional<std::string>(""));
        } else {
            EXPECT_EQ(mail.title, "你好") << c.name;
            EXPECT_EQ(mail.author, std::optional<std::string>("Ann <ann@x.fake>"));
        }
    }
}

TEST(GmailReader, PartsTranscodedFromTheirCharsetAreRead) {
    // As the service answers: the ISO-8859-1 part arrives as UTF-8 with the Latin-1 byte count as its size.
    using json::Value;
    // 39 characters, five of them outside ASCII, so 39 bytes in Latin 1 and 44 in UTF-8. The row
    // with 38 matches neither count.
    const std::string latin = "Bonjour \u00E0 tous, \u00E7a va tr\u00E8s bien. Gr\u00FC\u00DFe!";
    auto declared = [](const std::string& mime, std::string_view utf8, std::int64_t size, const std::string& type) {
        Value v = leaf(mime, utf8);
        // Overwrites the UTF-8 count that leaf() put there with the one from the declared charset.
        v["body"]["size"] = size;
        v["headers"] = Value::array({Value{{"name", "Content-Type"}, {"value", type}},
                                     Value{{"name", "Content-Transfer-Encoding"}, {"value", "quoted-printable"}}});
        return v;
    };
    struct Case {
        std::string name;
        std::int64_t latinSize;
        bool read;
    };
    const std::vector<Case> cases{
        {"size in the declared charset", 39, true},
        {"size one byte off", 38, false},
    };
    for (const auto& c : cases) {
        Value payload{{"mimeType", "multipart/mixed"}, {"headers", headers("Two parts", "Ann <ann@x.fake>")}};
        // The first part needs no such allowance and must keep working beside the second.
        payload["parts"] = Value::array({leaf("text/plain", "\u4F60\u597D, UTF-8 first"),
                                         declared("text/plain", latin, c.latinSize, "text/plain; charset=\"iso-8859-1\"")});
        Mailbox box;
        box.add("INBOX", {"m-1"});
        box.put("m%2D1", message("m-1", payload));
        if (!c.read) {
            // One part with a wrong size fails the whole read; the good first part is not returned
            // alone.
            EXPECT_EQ(kindOf([&] { box.read("INBOX"); }), NK::invalidResponse) << c.name;
            continue;
        }
        auto items = box.read("INBOX");
        ASSERT_EQ(items.size(), 1u) << c.name;
        EXPECT_EQ(textOf(items[0]), "\u4F60\u597D, UTF-8 first\n" + latin) << c.name;
    }
}

TEST(GmailReader, Attachments) {
    using json::Value;
    // Exactly 8 MiB, the largest attachment that is downloaded. Part 3 declares one byte more and
    // must stay without a file.
    const std::string big(8'388'608, 'x');
    Value payload{{"mimeType", "multipart/mixed"}, {"headers", headers("s", "f")}};
    // Each part tests one rule: 1 an encoded filename, 2 and 3 the two sides of the size limit, 4
    // a body without a size, 5 no body at all. Parts 3 and 4 have no answer on the fake, so an
    // attempt to download them would show up as a failure.
    payload["parts"] = Value::array({
        leaf("text/plain", "body", std::nullopt, "0"),
        Value{{"partId", "1"}, {"mimeType", "application/pdf"}, {"filename", "=?UTF-8?Q?r=C3=A9sum=C3=A9.pdf?="},
              {"body", {{"size", 3}, {"attachmentId", "att-1"}}}},
        Value{{"partId", "2"}, {"mimeType", "application/zip"}, {"filename", "exact.bin"},
              {"body", {{"size", big.size()}, {"attachmentId", "att-2"}}}},
        Value{{"partId", "3"}, {"mimeType", "application/zip"}, {"filename", "more.bin"},
              {"body", {{"size", big.size() + 1}, {"attachmentId", "att-3"}}}},
        Value{{"partId", "4"}, {"mimeType", "text/plain"}, {"filename", "nosize.txt"},
              {"body", {{"attachmentId", "att-4"}}}},
        Value{{"partId", "5"}, {"mimeType", "text/plain"}, {"filename", "nobody.txt"}},
    });
    Mailbox box;
    box.add("INBOX", {"m1"});
    box.put("m1", message("m1", payload, "77"));
    box.fake.serveJson("GET " + kMessages + "/m1/attachments/att%2D1", R"({"size":3,"data":"YWJj"})");
    // This answer carries no size of its own, which the reader must accept.
    box.fake.serveJson("GET " + kMessages + "/m1/attachments/att%2D2", json::dump(Value{{"data", url64(big)}}));

    // Off: a file item per attachment with a body, none downloaded.
    auto off = box.read("INBOX");
    std::vector<std::string> ids;
    for (const auto& i : off) ids.push_back(i.id);
    // An attachment's id is built from the message id and the partId. Part 5 is missing because it
    // has no body.
    EXPECT_EQ(ids, (std::vector<std::string>{"m1", "m1/part/1", "m1/part/2", "m1/part/3", "m1/part/4"}));
    EXPECT_EQ(textOf(off[0]), "body");
    for (std::size_t k = 1; k < off.size(); ++k) {
        EXPECT_EQ(off[k].version, "77:false:" + nativeHash("INBOX")) << off[k].id;
        EXPECT_FALSE(off[k].asset) << off[k].id;
        EXPECT_EQ(off[k].kind, WorkContentKind::file);
        EXPECT_EQ(off[k].availability, WorkContentAvailability::metadataOnly);
        EXPECT_FALSE(off[k].author);
        EXPECT_EQ(off[k].threadID, std::optional<std::string>("t-m1"));
    }
    EXPECT_EQ(off[1].title, "résumé.pdf");
    // The listing and the message itself; with downloads off no attachment is requested.
    EXPECT_EQ(box.fake.count(), 2u);

    // On, with the items of the sync before known and cached: the middle word
    // changed from false to true, so nothing is reused and both are downloaded.
    std::set<std::string> cached;
    for (const auto& i : off) cached.insert(i.id);
    auto on = box.read("INBOX", true, off, cached);
    EXPECT_EQ(on[1].version, "77:true:" + nativeHash("INBOX"));
    ASSERT_TRUE(on[1].asset);
    EXPECT_EQ(on[1].asset->filename, "résumé.pdf");
    EXPECT_EQ(on[1].asset->sha256, Sha256::hexDigestOf("abc"));
    ASSERT_TRUE(on[2].asset);
    EXPECT_EQ(on[2].asset->byteCount, 8'388'608);
    EXPECT_FALSE(on[3].asset);
    // The middle word tells whether this very part is to be downloaded, not whether downloads are
    // on: part 3 is too large, so it keeps "false".
    EXPECT_EQ(on[3].version, "77:false:" + nativeHash("INBOX"));
    EXPECT_FALSE(on[4].asset);
    ASSERT_EQ(box.assets.size(), 2u);
    for (const auto& [id, file] : box.assets) {
        struct stat st {};
        // lstat does not follow links, so the next check proves that the path itself is a regular
        // file and not a link to one.
        ASSERT_EQ(::lstat(file.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0600u) << id;
        // Compares the bytes on disk with the digest in the item, so a file stored under the wrong
        // id would be noticed.
        EXPECT_EQ(Sha256::hexDigestOf(readFile(file)), findItem(on, id)->asset->sha256);
    }

    // Again with the downloads cached: reused, no attachment request.
    cached.clear();
    for (const auto& i : on)
        if (i.asset) cached.insert(i.id);
    const std::size_t before = box.fake.count();
    auto again = box.read("INBOX", true, on, cached);
    EXPECT_EQ(box.fake.count(), before + 2);  // the listing and the message
    EXPECT_EQ(again[1].asset->sha256, on[1].asset->sha256);
    // The map lists only files downloaded in this read. A reused item keeps its asset details, but
    // its file is not listed again.
    EXPECT_TRUE(box.assets.empty());
}

TEST(GmailReader, RefusedMessages) {
    using json::Value;
    const Value body = leaf("text/plain", "x");
    // Each answer breaks one rule. The id must be the one asked for, and the history id must be
    // there and not empty, because versions are built on it. An attachment needs a partId because
    // its item id is built from it.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"another id", message("other", body)},
        {"no historyId", json::dump(Value{{"id", "m1"}, {"payload", body}})},
        {"empty historyId", message("m1", body, "")},
        {"no payload", json::dump(Value{{"id", "m1"}, {"historyId", "1"}})},
        {"attachment without partId",
         message("m1", Value{{"parts", Value::array({Value{{"filename", "a"}, {"body", {{"size", 0}}}}})}})},
        {"body part too large", message("m1", Value{{"mimeType", "text/plain"}, {"body", {{"size", 2'097'153}}}})},
    };
    for (const auto& [name, answer] : cases) {
        Mailbox box;
        box.add("INBOX", {"m1"});
        box.put("m1", answer);
        EXPECT_EQ(kindOf([&] { box.read("INBOX"); }),
                  name == "body part too large" ? NK::limit : NK::invalidResponse)
            << name;
    }
}

TEST(GmailReader, SnapshotOverTwoLabels) {
    Mailbox box;
    box.add("A", {"m1", "m2"});
    box.add("B", {"m2", "m3"});
    for (const char* id : {"m1", "m2", "m3"}) box.put(id, message(id, leaf("text/plain", id)));
    // B comes first here on purpose: m2 is in both labels and must still land in A, so the order
    // of choice does not decide the owner.
    const std::vector<WorkCollection> chosen{WorkCollection("B", "B"), WorkCollection("A", "A")};
    auto result = box.fake.client().snapshot(chosen, true, {}, {});
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& i : result.items) got.emplace_back(i.id, i.collectionID);
    EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{{"m1", "A"}, {"m2", "A"}, {"m3", "B"}}));
    std::size_t m2 = 0;
    // Log entries start with the path, without the method. The question mark ends the id, so
    // longer ids that begin with m2 would not be counted.
    for (const auto& entry : box.fake.log()) m2 += entry.starts_with(kMessages + "/m2?") ? 1 : 0;
    // The shared message is fetched once for both labels, not once for each.
    EXPECT_EQ(m2, 1u);
    auto snapshot = result.validatedSnapshot(deviceSource("gmail", chosen));
    EXPECT_EQ(snapshot.items.size(), 3u);
    // Comes last, after the snapshot has been validated from the same result.
    result.cleanUp();
}
