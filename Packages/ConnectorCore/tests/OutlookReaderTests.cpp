// The Outlook reader over a fake Graph mailbox: a whole mailbox streamed
// into a snapshot file and read back, the message fields and body rules,
// attachments by type, size and cache, paging faults, and what is left on
// disk after a failure or a stop.
#include <gtest/gtest.h>

#include "ServiceFake.h"
#include "murnvale/sharedprotocol/WorkSnapshotFile.h"

using namespace murnvale;
using namespace connectortest;
namespace fs = std::filesystem;

namespace {

// Tests fill a FakeMailbox with JSON rows, hand its route() to a client, run outlookSnapshotFile
// on a source from mailSource, and read the file back with readBack to compare items by position.
// The route answers from the mailbox's maps and returns nothing for a request of the wrong shape,
// which RoutedTransport turns into a test failure, so the form of the requests is checked without
// assertions of its own. The route points at the mailbox instead of copying it, so the mailbox
// must outlive the client, and later changes to it show in the answers. A successful sync leaves
// its directory behind, and the test has to remove it.
const std::string kOrigin = "https://outlook-mail.api.fake";
// Compared as one whole string, so the order of the two preferences and the spacing between them
// count too.
const std::string kPrefer = R"(outlook.body-content-type="text", IdType="ImmutableId")";
// Compared with the decoded query, so commas sent as %2C still match. The order of the names
// matters.
const std::string kFields = "id,subject,body,from,conversationId,lastModifiedDateTime,webLink,hasAttachments";

// Subject, body, thread and link are derived from the id, so a test can work out the expected text
// from the id alone. The date is the same for all messages, which leaves the folder as the part of
// the version that differs.
json::Value message(const std::string& id, bool attachments = false) {
    return {{"id", id},
            {"subject", "Subject " + id},
            {"body", {{"contentType", "text"}, {"content", "Body of " + id}}},
            {"from", {{"emailAddress", {{"address", "sender@example.com"}}}}},
            {"conversationId", "conv-" + id},
            {"lastModifiedDateTime", "2025-03-01T10:00:00Z"},
            {"webLink", "https://outlook.example/" + id},
            {"hasAttachments", attachments}};
}

// With file false only the type marker changes. A size of nullopt leaves the key out altogether,
// which is not the same as a size of zero.
json::Value attachmentRow(const std::string& id, const std::string& name, bool file = true,
                          std::optional<std::int64_t> size = 10) {
    json::Value row{{"id", id}, {"name", name}, {"contentType", "application/pdf"}, {"isInline", false},
                    {"@odata.type", file ? "#microsoft.graph.fileAttachment" : "#microsoft.graph.itemAttachment"}};
    if (size) row["size"] = *size;
    return row;
}

// Folders of messages served 50 to a page, attachments and their bytes.
struct FakeMailbox {
    // Keyed by the folder id as it stands in the request path. The route does not decode it, so an
    // id that is sent escaped would not be found under its plain form.
    std::map<std::string, std::vector<json::Value>> folders;
    std::map<std::string, std::vector<json::Value>> attachments;  // by message id
    std::map<std::string, std::string> contents;                  // by "message/attachment"
    // Faults: a next link to send instead of the real one, on the first page of a folder.
    std::map<std::string, std::string> badLink;
    std::string failFolder;  // answers 403 for its first page

    // Returns a route bound to this mailbox by pointer. Returning nullopt means "not expected":
    // RoutedTransport then records the request, fails the test and throws, so each early return
    // below is an assertion on the request.
    Route route() const {
        return [this](const Asked& a) -> std::optional<Scripted> {
            if (a.method != "GET" || a.authorization != "Bearer access-token") return std::nullopt;
            // Every JSON request carries the Prefer header; file contents need none.
            auto prefer = a.headers.find("prefer");
            if (!a.path.ends_with("/$value") && (prefer == a.headers.end() || prefer->second != kPrefer))
                return std::nullopt;
            const std::string folders_ = "/v1.0/me/mailFolders/", messages = "/v1.0/me/messages/";
            if (a.path.starts_with(folders_) && a.path.ends_with("/messages")) {
                // The 9 is the length of "/messages". For "/v1.0/me/mailFolders/F1/messages", 32
                // characters with a prefix of 21, 32 - 21 - 9 leaves the 2 characters of "F1".
                std::string folder = a.path.substr(folders_.size(), a.path.size() - folders_.size() - 9);
                // Tested before the lookup, so a folder can refuse even when it holds messages.
                // Clearing failFolder turns the fault off.
                if (folder == failFolder) return answer(403, "{}");
                auto it = this->folders.find(folder);
                if (it == this->folders.end()) return std::nullopt;
                // A first page has no $skip and must ask for exactly the field list and a page
                // size of 50. Later pages come from the next link, which carries $skip alone, so
                // their query is not compared.
                std::size_t skip = a.query.count("$skip") ? std::stoul(a.query.at("$skip")) : 0;
                if (!a.query.count("$skip") &&
                    a.query != std::map<std::string, std::string>{{"$select", kFields}, {"$top", "50"}})
                    return std::nullopt;
                json::Value page{{"value", json::Value::array()}};
                // The upper bound is cut to the folder's size. With 120 messages the pages start
                // at 0, 50 and 100 and hold 50, 50 and 20 rows; at 100 the sum 150 is past the
                // end, so no next link is sent.
                for (std::size_t i = skip; i < std::min(skip + 50, it->second.size()); ++i)
                    page["value"].push_back(it->second[i]);
                // The faulty link is sent however few messages the folder holds, so one message is
                // enough to test it. The real link below writes the dollar sign as %24, which
                // decodeQuery turns back into "$skip".
                if (skip == 0 && badLink.count(folder)) page["@odata.nextLink"] = badLink.at(folder);
                else if (skip + 50 < it->second.size())
                    page["@odata.nextLink"] = kOrigin + a.path + "?%24skip=" + std::to_string(skip + 50);
                return ok(json::dump(page));
            }
            if (!a.path.starts_with(messages)) return std::nullopt;
            std::string rest = a.path.substr(messages.size());
            auto slash = rest.find('/');
            // Asked::path is still escaped, so the id is decoded here to match the plain ids used
            // as keys in attachments and contents.
            std::string id = *percentDecode(rest.substr(0, slash));
            std::string tail = rest.substr(slash);
            if (tail == "/attachments") {
                if (a.query != std::map<std::string, std::string>{{"$select", "id,name,contentType,size,isInline"}})
                    return std::nullopt;
                json::Value page{{"value", json::Value::array()}};
                // A message without an entry gets an empty list, not a failure. Rows go out whole,
                // with their type marker, although the $select list does not name it.
                if (auto it = attachments.find(id); it != attachments.end())
                    for (const auto& r : it->second) page["value"].push_back(r);
                return ok(json::dump(page));
            }
            if (tail.starts_with("/attachments/") && tail.ends_with("/$value") && a.query.empty()) {
                // The 13 and 7 are the lengths of "/attachments/" and "/$value". From
                // "/attachments/a3/$value", 22 characters long, 22 - 13 - 7 leaves "a3".
                std::string att = tail.substr(13, tail.size() - 13 - 7);
                // Bytes missing from the map fall through to nullopt, so a download the test did
                // not prepare counts as an unexpected request.
                if (auto it = contents.find(id + "/" + att); it != contents.end()) return ok(it->second);
            }
            return std::nullopt;
        };
    }
};

// Each collection is named by its own id. The ids are passed on in the order given, repeats
// included, so tests can check how the reader orders and refuses them.
CloudWorkSource mailSource(std::vector<std::string> folders, bool download = true) {
    std::vector<WorkCollection> cols;
    for (auto& id : folders) cols.emplace_back(id, id);
    CloudWorkSource s("S1", "outlook-mail", "Mail", *Url::parse(kOrigin), "conn-1", cols);
    s.execution = ConnectorExecution::device;
    s.downloadAssets = download;
    return s;
}

// Drains the reader in file order, so callers can address items by index.
std::vector<CloudWorkItem> readBack(const fs::path& file) {
    WorkSnapshotReader reader(file);
    std::vector<CloudWorkItem> items;
    while (auto item = reader.next()) items.push_back(std::move(*item));
    return items;
}

// Picks out downloads of attachment bytes, as opposed to message pages and attachment lists.
bool isContent(const Asked& a) { return a.path.ends_with("/$value"); }

}  // namespace

TEST(OutlookReader, StreamsAWholeMailboxIntoTheSnapshotFile) {
    FakeMailbox box;
    for (const std::string folder : {"F1", "F2", "F3"})
        for (int i = 0; i < 120; ++i) box.folders[folder].push_back(message(folder + "-m" + std::to_string(i)));
    for (int i = 0; i < 12; ++i) {
        const std::string id = "F2-m" + std::to_string(i);
        box.folders["F2"][static_cast<std::size_t>(i)]["hasAttachments"] = true;
        // The name holds a directory part on purpose: the title must keep "reports/q0.pdf" while
        // the asset's filename becomes "q0.pdf". Messages 10 and 11 get item attachments instead
        // of files.
        box.attachments[id] = {i < 10 ? attachmentRow("a" + std::to_string(i), "reports/q" + std::to_string(i) + ".pdf")
                                      : attachmentRow("i" + std::to_string(i), "Forwarded", false)};
        // For messages 10 and 11 this key is "a10" or "a11" while their attachments are "i10" and
        // "i11", so trying to fetch one of those would be an unexpected request.
        box.contents[id + "/a" + std::to_string(i)] = "bytes of " + id;
    }
    ReaderFixture f(NativePlatform::outlook, box.route());
    // The folders are passed out of order, so that the checks on the first and last item prove the
    // sorting.
    auto made = f->outlookSnapshotFile(mailSource({"F3", "F1", "F2"}), {}, {});
    EXPECT_TRUE(f.transport->unexpected().empty());
    EXPECT_EQ(f.folders(), std::vector<fs::path>{made.temporaryDirectory});
    EXPECT_EQ(made.file, made.temporaryDirectory / "snapshot.ndjson");

    auto items = readBack(made.file);  // verifies the closing count and digest
    ASSERT_EQ(items.size(), 360u + 12u);
    EXPECT_EQ(items.front().id, "F1-m0");  // folders in id order
    EXPECT_EQ(items.back().id, "F3-m119");
    // A message, then its attachment item.
    const CloudWorkItem& mail = items[120];
    const CloudWorkItem& attached = items[121];
    // The version joins the modification date to a hash of the folder id, so the same message
    // listed under another folder gets another version. The attachment carries its message's
    // version unchanged.
    const std::string version = "2025-03-01T10:00:00Z:" + nativeHash("F2");
    EXPECT_EQ(mail.id, "F2-m0");
    EXPECT_EQ(mail.kind, WorkContentKind::email);
    EXPECT_EQ(mail.title, "Subject F2-m0");
    EXPECT_EQ(mail.version, version);
    EXPECT_EQ(mail.author, "sender@example.com");
    EXPECT_EQ(mail.threadID, "conv-F2-m0");
    EXPECT_EQ(mail.originalURL, Url::parse("https://outlook.example/F2-m0"));
    EXPECT_EQ(textOf(mail), "Body of F2-m0");
    EXPECT_EQ(attached.id, "F2-m0/attachment/a0");
    EXPECT_EQ(attached.kind, WorkContentKind::file);
    EXPECT_EQ(attached.version, version);
    // An attachment's thread is the id of its message, not the conversation id that the message
    // itself carries.
    EXPECT_EQ(attached.threadID, "F2-m0");
    EXPECT_EQ(attached.originalURL, mail.originalURL);
    EXPECT_EQ(attached.title, "reports/q0.pdf");
    // The bytes are held as an asset and not as text, so the item stays metadataOnly even after a
    // successful download.
    EXPECT_EQ(attached.availability, WorkContentAvailability::metadataOnly);
    ASSERT_TRUE(attached.asset);
    EXPECT_EQ(attached.asset->filename, "q0.pdf");
    EXPECT_EQ(attached.asset->sha256, nativeHash("bytes of F2-m0"));
    EXPECT_FALSE(findItem(items, "F2-m10/attachment/i10")->asset);  // item attachments are never fetched

    // Ten files under UUID names in the sync folder, beside the file and the owner record.
    ASSERT_EQ(made.assets.size(), 10u);
    for (const auto& [id, path] : made.assets) {
        EXPECT_EQ(path.parent_path(), made.temporaryDirectory);
        // 36 is the length of a UUID in text, 32 hex digits and 4 hyphens, which leaves no room
        // for an extension or the original name.
        EXPECT_EQ(path.filename().string().size(), 36u) << path;
    }
    EXPECT_EQ(readFile(made.assets.at("F2-m3/attachment/a3")), "bytes of F2-m3");
    std::size_t entries = 0;
    for (const auto& e : fs::directory_iterator(made.temporaryDirectory)) entries += e.is_regular_file();
    EXPECT_EQ(entries, 10u + 2u);
    EXPECT_EQ(f.transport->count(isContent), 10u);
    fs::remove_all(made.temporaryDirectory);
}

TEST(OutlookReader, MessageFields) {
    FakeMailbox box;
    auto& m = box.folders["F"];
    auto html = message("html");
    html["body"] = {{"contentType", "html"}, {"content", "<p>Hello &amp; bye</p>"}};
    auto upper = message("upper");
    // The content type is matched by case: "html" is converted to text, while "HTML" is passed
    // through with its tags.
    upper["body"] = {{"contentType", "HTML"}, {"content", "<p>kept</p>"}};
    auto noSubject = message("nosubject");
    // A missing subject gets the placeholder title, but an empty one stays empty, as items 2 and 3
    // show below.
    noSubject.erase("subject");
    auto emptySubject = message("emptysubject");
    emptySubject["subject"] = "";
    // Only the id and the date are usable here. A number as subject, a string as sender, a plain
    // http link and a text flag are each treated as absent, and the message is still kept.
    auto bare = json::Value{{"id", "bare"}, {"lastModifiedDateTime", "t"}, {"subject", 7}, {"from", "x"},
                            {"webLink", "http://outlook.example/x"}, {"hasAttachments", "true"}};
    auto exact = message("exact");
    // 2,097,152 is 2 x 1024 x 1024, the longest body accepted. One character more, in the "over"
    // message below, fails with the limit error.
    exact["body"]["content"] = std::string(2'097'152, 'a');
    m = {html, upper, noSubject, emptySubject, bare, exact, message("html")};  // "html" again: one line
    ReaderFixture f(NativePlatform::outlook, box.route());
    auto made = f->outlookSnapshotFile(mailSource({"F"}), {}, {});
    auto items = readBack(made.file);
    ASSERT_EQ(items.size(), 6u);
    // The entity is decoded and the closing paragraph tag becomes a line break.
    EXPECT_EQ(textOf(items[0]), "Hello & bye\n");
    EXPECT_EQ(textOf(items[1]), "<p>kept</p>");
    EXPECT_EQ(items[2].title, "无主题邮件");
    EXPECT_EQ(items[3].title, "");
    EXPECT_EQ(items[4].title, "无主题邮件");
    EXPECT_EQ(items[4].availability, WorkContentAvailability::metadataOnly);
    EXPECT_TRUE(items[4].chunks.empty());
    EXPECT_FALSE(items[4].author);
    EXPECT_FALSE(items[4].originalURL);
    EXPECT_EQ(textOf(items[5]).size(), 2'097'152u);
    // The single request is the message page itself.
    EXPECT_EQ(f.transport->asked().size(), 1u);  // "true" as text asks for no attachments
    EXPECT_EQ(kPrefer.size(), 54u);
    fs::remove_all(made.temporaryDirectory);

    auto over = message("over");
    over["body"]["content"] = std::string(2'097'153, 'a');
    // The three cases are a body over the limit, a message without a date and one without an id.
    // One such message fails the whole sync; it is not skipped.
    for (const auto& bad : {over, json::Value{{"id", "x"}}, json::Value{{"lastModifiedDateTime", "t"}}}) {
        FakeMailbox one;
        one.folders["F"] = {bad};
        ReaderFixture g(NativePlatform::outlook, one.route());
        // Only the oversized message has a body, so that key selects which error to expect.
        EXPECT_EQ(kindOf([&] { g->outlookSnapshotFile(mailSource({"F"}), {}, {}); }),
                  bad.contains("body") ? NK::limit : NK::invalidResponse);
        EXPECT_TRUE(g.folders().empty());
    }
}

TEST(OutlookReader, AttachmentsBySizeTypeAndCache) {
    const std::int64_t cap = NativeSnapshotBuilder::kMaxAssetBytes;
    FakeMailbox box;
    box.folders["F"] = {message("m", true)};
    // The cap is inclusive: "exact" is fetched and "over", one byte larger, is only listed. A row
    // without a size is fetched, since nothing says that it is too large.
    box.attachments["m"] = {attachmentRow("exact", "exact.bin", true, cap), attachmentRow("over", "over.bin", true, cap + 1),
                            attachmentRow("nosize", "nosize.bin", true, std::nullopt),
                            attachmentRow("ref", "link", false)};
    // Index 3 is the "ref" row. attachmentRow knows just the file and item types, so the third
    // type is written over it.
    box.attachments["m"][3]["@odata.type"] = "#microsoft.graph.referenceAttachment";
    // Bytes are prepared even for the attachments that must not be fetched, so a wrong download
    // shows up in the content count.
    for (const char* a : {"exact", "over", "nosize", "ref"}) box.contents[std::string("m/") + a] = a;
    {
        ReaderFixture f(NativePlatform::outlook, box.route());
        auto made = f->outlookSnapshotFile(mailSource({"F"}), {}, {});
        auto items = readBack(made.file);
        // One message and its four attachments in listed order, so indexes 1 to 4 are exact, over,
        // nosize and ref.
        ASSERT_EQ(items.size(), 5u);
        EXPECT_TRUE(items[1].asset);
        EXPECT_FALSE(items[2].asset);
        EXPECT_TRUE(items[3].asset);
        EXPECT_FALSE(items[4].asset);
        EXPECT_EQ(f.transport->count(isContent), 2u);
        fs::remove_all(made.temporaryDirectory);
    }
    // The second sync: known attachments are taken over as the agent holds them.
    ReaderFixture first(NativePlatform::outlook, box.route());
    auto made = first->outlookSnapshotFile(mailSource({"F"}), {}, {});
    auto known = readBack(made.file);
    // The known items are already in memory. With their folder gone, an asset seen in the next
    // sync comes from the known record or from a new download, not from the old files.
    fs::remove_all(made.temporaryDirectory);
    struct Case {
        bool download;
        std::set<std::string> cached;
        std::size_t fetched;
    };
    // With downloads off nothing is fetched. With "exact" cached only "nosize" is fetched, and
    // with an empty cache both are. "over" and "ref" add nothing to the count in any case.
    for (const auto& c : std::vector<Case>{{false, {}, 0}, {true, {"m/attachment/exact"}, 1}, {true, {}, 2}}) {
        ReaderFixture f(NativePlatform::outlook, box.route());
        auto again = f->outlookSnapshotFile(mailSource({"F"}, c.download), known, c.cached);
        auto items = readBack(again.file);
        EXPECT_EQ(f.transport->count(isContent), c.fetched) << c.download << c.cached.size();
        // This holds with downloads off too, because the known item already describes its asset.
        EXPECT_TRUE(items[1].asset) << "taken over with its asset";
        EXPECT_EQ(items[0].chunks.size(), 1u);  // messages are always rebuilt
        fs::remove_all(again.temporaryDirectory);
    }
    // Downloads off: a new attachment is listed and added without content.
    ReaderFixture off(NativePlatform::outlook, box.route());
    // Unlike the first case above, no known items are passed, so there is no asset to take over.
    auto plain = off->outlookSnapshotFile(mailSource({"F"}, false), {}, {});
    auto items = readBack(plain.file);
    EXPECT_EQ(items.size(), 5u);
    for (std::size_t i = 1; i < items.size(); ++i) EXPECT_FALSE(items[i].asset);
    EXPECT_TRUE(plain.assets.empty());
    fs::remove_all(plain.temporaryDirectory);
}

TEST(OutlookReader, PagingFaultsAndLeftovers) {
    // The links differ from a good one in scheme, host or API version, lead back to the first
    // page, or do not parse. Following the fourth would never end, as the fake sends the same link
    // with each first page.
    const std::vector<std::string> links{
        "http://outlook-mail.api.fake/v1.0/me/mailFolders/F/messages?%24skip=50",
        "https://evil.fake/v1.0/me/mailFolders/F/messages?%24skip=50",
        kOrigin + "/beta/me/mailFolders/F/messages?%24skip=50",
        kOrigin + "/v1.0/me/mailFolders/F/messages?%24select=" + "id%2Csubject%2Cbody%2Cfrom%2CconversationId%2C"
                  "lastModifiedDateTime%2CwebLink%2ChasAttachments&%24top=50",  // the first page again
        "not a url",
    };
    for (const auto& link : links) {
        FakeMailbox box;
        box.folders["F"] = {message("m")};
        box.badLink["F"] = link;
        ReaderFixture f(NativePlatform::outlook, box.route());
        // The fake route checks neither scheme nor host, so a reader that followed one of the
        // first two links would get a normal page. The error kind is what proves the refusal.
        EXPECT_EQ(kindOf([&] { f->outlookSnapshotFile(mailSource({"F"}), {}, {}); }), NK::invalidResponse) << link;
        EXPECT_TRUE(f.folders().empty());
        EXPECT_TRUE(f.transport->unexpected().empty()) << link;
    }
    // Zero, 101 or repeated collections: refused before any request.
    std::vector<std::string> many;
    for (int i = 0; i < 101; ++i) many.push_back("f" + std::to_string(i));
    for (const auto& ids : {std::vector<std::string>{}, many, std::vector<std::string>{"F", "F"}}) {
        FakeMailbox empty;
        ReaderFixture f(NativePlatform::outlook, empty.route());
        EXPECT_EQ(kindOf([&] { f->outlookSnapshotFile(mailSource(ids), {}, {}); }), NK::invalidResponse);
        EXPECT_TRUE(f.transport->asked().empty());
    }
    // A refusal in the last folder, or a stop while it is read, leaves nothing.
    FakeMailbox box;
    box.folders["A"] = {message("a", true)};
    box.attachments["a"] = {attachmentRow("x", "x.pdf")};
    box.contents["a/x"] = "x";
    box.folders["B"] = {message("b1"), message("b2")};
    box.failFolder = "B";
    ReaderFixture refused(NativePlatform::outlook, box.route());
    // Folders are read in id order, so A and its attachment come first although B is passed first.
    // The sync has work behind it when B answers 403, and that must be cleaned up.
    EXPECT_EQ(kindOf([&] { refused->outlookSnapshotFile(mailSource({"B", "A"}), {}, {}); }), NK::permissionDenied);
    EXPECT_TRUE(refused.folders().empty());
    // The route made next reads the same mailbox, so clearing the field here is enough to make B
    // answer again.
    box.failFolder.clear();
    std::stop_source stopper;
    Route route = box.route();
    ReaderFixture stopped(NativePlatform::outlook, [&](const Asked& a) {
        // The stop is requested while B's page is being asked for, yet the page is still answered
        // normally. RoutedTransport ignores its stop token, so the reader itself has to notice the
        // stop.
        if (a.path.find("/B/") != std::string::npos) stopper.request_stop();
        return route(a);
    });
    EXPECT_THROW(stopped->outlookSnapshotFile(mailSource({"A", "B"}), {}, {}, stopper.get_token()),
                 OperationCancelled);
    EXPECT_TRUE(stopped.folders().empty());
}

TEST(OutlookReader, GeneralSnapshotAndCurl) {
    FakeMailbox box;
    // 60 messages make two pages, 50 and 10, so a next link is followed here as well. Only m0 has
    // an attachment, which gives 61 items.
    for (int i = 0; i < 60; ++i) box.folders["F"].push_back(message("m" + std::to_string(i), i == 0));
    box.attachments["m0"] = {attachmentRow("a", "a.txt")};
    box.contents["m0/a"] = "attached";
    // The host given to the fake must be the one in kOrigin, since the source and the next links
    // are built from that.
    ServiceFake fake(NativePlatform::outlook, {"outlook-mail.api.fake"}, fakeEndpoints(), box.route());
    const auto& client = fake.client();
    auto made = client.outlookSnapshotFile(mailSource({"F"}), {}, {});
    auto items = readBack(made.file);
    EXPECT_EQ(items.size(), 61u);
    EXPECT_EQ(readFile(made.assets.at("m0/attachment/a")), "attached");
    fs::remove_all(made.temporaryDirectory);
    // The in-memory road reads the same folder into a builder.
    auto result = client.snapshot({WorkCollection("F", "F")}, true, {}, {});
    EXPECT_EQ(result.items.size(), 61u);
    EXPECT_EQ(result.assets.size(), 1u);
    result.cleanUp();
}
