// The OneDrive and SharePoint reader over a fake Graph: the collection ids
// and their parsing, the listings with their caps, the breadth-first walk
// shared by overlapping collections, and the checked downloads.
#include "ReaderTestSupport.h"
#include "murnvale/connectorcore/readers/MicrosoftDriveReader.h"
#include "murnvale/sharedprotocol/Base64.h"

using namespace murnvale;
using namespace connectortest;

namespace {

std::string b64(const std::string& s) { return base64Encode(Bytes(s)); }
// Builds ids with the production code, so the other tests don't depend on the encoding. Only
// CollectionIds takes the format apart.
std::string ref(const std::string& drive, const std::string& folder) {
    return MicrosoftDriveReference{drive, folder}.collectionID();
}

// The download and web addresses below use dl.sharepoint.fake and c.sharepoint.fake, both names
// under this content domain, while the API itself answers on another host.
ConnectorEndpoints driveEndpoints() {
    ConnectorEndpoints e = fakeEndpoints();
    for (auto p : {NativePlatform::oneDrive, NativePlatform::sharePoint}) e.contentHosts[p] = {".sharepoint.fake"};
    return e;
}

// One page of n folders with the ids f0 to f(n-1). They all have the same name, so only the id can
// tell them apart.
std::string folders(int n) {
    std::string s = R"({"value":[)";
    for (int i = 0; i < n; ++i) s += std::string(i ? "," : "") + R"({"id":"f)" + std::to_string(i) + R"(","name":"F","folder":{}})";
    return s + "]}";
}

const std::string kEmpty = R"({"value":[]})";

}  // namespace

TEST(MicrosoftDriveReader, CollectionIds) {
    const std::string root = ref("d1", "root");
    ASSERT_TRUE(root.starts_with("msdrive:"));
    // The prefix is eight characters long. What follows decodes to compact JSON with drive before
    // folder.
    EXPECT_EQ(base64Decode(root.substr(8))->view(), R"({"drive":"d1","folder":"root"})");
    EXPECT_EQ(MicrosoftDriveReference::parse(root), (MicrosoftDriveReference{"d1", "root"}));
    // A slash, a quote that JSON must escape and a two-byte UTF-8 character survive the round
    // trip.
    EXPECT_EQ(MicrosoftDriveReference::parse(ref("a/b\"c", "\xC3\xA9")), (MicrosoftDriveReference{"a/b\"c", "\xC3\xA9"}));

    // 8 + Base64 of 3,066 bytes of JSON is exactly 4,096 bytes.
    const std::string longest = ref(std::string(3'038, 'd'), "root");
    // The JSON around the two values takes 24 bytes and "root" four more, so 3,038 + 28 = 3,066.
    // That is divisible by three, giving 4,088 Base64 characters without padding. One more byte in
    // the drive id adds a whole group of four and makes 4,100.
    ASSERT_EQ(longest.size(), 4'096u);
    ReaderFixture fits(NativePlatform::oneDrive);
    // The folder name "root" has its own route. The children are then asked for by the id in the
    // answer, here R, not by the word root.
    fits.routes.on("GET /v1.0/drives/" + std::string(3'038, 'd') + "/root", ok(R"({"id":"R","folder":{}})"));
    fits.routes.on("GET /v1.0/drives/" + std::string(3'038, 'd') + "/items/R/children?%24top=200", ok(kEmpty));
    EXPECT_TRUE(fits.snapshot({longest}).items.empty());

    // These cover ids over the length limit, a missing prefix, cut or malformed Base64, and JSON
    // with a missing, empty or mistyped member. The cut at 20 characters is still whole Base64
    // groups, decoding to 15 bytes, so there it is the unfinished JSON that must be refused. A
    // space after the prefix is not skipped.
    const std::vector<std::string> refused{
         longest + "=", ref(std::string(3'039, 'd'), "root"), b64(R"({"drive":"d","folder":"root"})"),
          "msdrive:" + b64(R"({"drive":"d","folder":"root"})").substr(0, 20), "msdrive:abc",
          "msdrive:" + b64(R"({"drive":"d"})"), "msdrive:" + b64(R"({"drive":"","folder":"root"})"),
          "msdrive:" + b64(R"({"drive":"d","folder":1})"), "msdrive:" + b64(R"(["d","root"])"),
          "msdrive:" + b64("not json"), "msdrive: " + b64(R"({"drive":"d","folder":"root"})")};
    for (const auto& id : refused) {
        ReaderFixture c(NativePlatform::oneDrive);
        EXPECT_EQ(kindOf([&] { c.snapshot({id}); }), NK::invalidResponse) << id.size();
        // The id is checked before any request is made.
        EXPECT_TRUE(c.transport->asked().empty());
    }
    // Other members are ignored.
    EXPECT_EQ(MicrosoftDriveReference::parse("msdrive:" + b64(R"({"x":1,"folder":"f","drive":"d"})")),
              (MicrosoftDriveReference{"d", "f"}));
}

TEST(MicrosoftDriveReader, OneDriveAndSharePointListings) {
    ReaderFixture one(NativePlatform::oneDrive);
    // The drive's name is a number here, and the label is "OneDrive" all the same.
    one.routes.on("GET /v1.0/me/drive", ok(R"({"id":"d1","name":7})"));
    // Only Docs becomes a collection. Shared is left out because the remoteItem key is present,
    // even though its value is null; loose.txt is a file; and Odd has a folder member that is not
    // an object.
    one.routes.on("GET /v1.0/drives/d1/root/children?%24top=200", ok(R"({"value":[
        {"id":"f1","name":"Docs","folder":{"childCount":1}},
        {"id":"f2","name":"Shared","folder":{},"remoteItem":null},
        {"id":"x","name":"loose.txt","file":{}},
        {"id":"f3","name":"Odd","folder":5}]})"));
    // The root comes first, and the folder below it names the root as its parent.
    EXPECT_EQ(one->collections(Date::now()),
              (std::vector<WorkCollection>{{ref("d1", "root"), "OneDrive"},
                                           {ref("d1", "f1"), "OneDrive / Docs", ref("d1", "root")}}));

    ReaderFixture sp(NativePlatform::sharePoint);
    // The three sites show the order in which a label is chosen: displayName, then name, then the
    // id itself.
    sp.routes.on("GET /v1.0/sites?search=%2A",
                 ok(R"({"value":[{"id":"s1","displayName":"Eng","name":"eng"},{"id":"s2","name":"hr"},{"id":"s,3"}]})"));
    sp.routes.on("GET /v1.0/sites/s1/drives", ok(R"({"value":[{"id":"d1","name":"Docs"}]})"));
    // d1 turns up under both sites. The first site to list it gives the label, so "hr / Dup" must
    // not appear.
    sp.routes.on("GET /v1.0/sites/s2/drives", ok(R"({"value":[{"id":"d1","name":"Dup"},{"id":"d2","name":"HR"}]})"));
    // The comma in the site id has to be percent-encoded in the path. The unnamed drive falls back
    // to "OneDrive" even on SharePoint.
    sp.routes.on("GET /v1.0/sites/s%2C3/drives", ok(R"({"value":[{"id":"d3"}]})"));
    sp.routes.otherwise([](const Asked& a) -> std::optional<Scripted> {
        if (a.route().ends_with("/root/children?%24top=200")) return ok(kEmpty);
        return std::nullopt;
    });
    EXPECT_EQ(sp->collections(Date::now()),
              (std::vector<WorkCollection>{{ref("d1", "root"), "Eng / Docs"},
                                           {ref("d2", "root"), "hr / HR"},
                                           {ref("d3", "root"), "s,3 / OneDrive"}}));
    // The repeated drive is dropped before its folders are listed, so its root is asked for once.
    EXPECT_EQ(sp.transport->count("GET /v1.0/drives/d1/root/children?%24top=200"), 1u);

    // Finding no sites is a valid, empty result and not an error.
    ReaderFixture none(NativePlatform::sharePoint);
    none.routes.on("GET /v1.0/sites?search=%2A", ok(kEmpty));
    EXPECT_TRUE(none->collections(Date::now()).empty());

    // A drive with a missing or empty id fails the whole listing, whether or not it has a name.
    for (const std::string drives : {R"([{"name":"x"}])", R"([{}])", R"([{"id":""}])"}) {
        ReaderFixture bad(NativePlatform::sharePoint);
        bad.routes.on("GET /v1.0/sites?search=%2A", ok(R"({"value":[{"id":"s"}]})"));
        bad.routes.on("GET /v1.0/sites/s/drives", ok(R"({"value":)" + drives + "}"));
        EXPECT_EQ(kindOf([&] { bad->collections(Date::now()); }), NK::invalidResponse) << drives;
    }
    ReaderFixture siteless(NativePlatform::sharePoint);
    siteless.routes.on("GET /v1.0/sites?search=%2A", ok(R"({"value":[{"displayName":"x"}]})"));
    EXPECT_EQ(kindOf([&] { siteless->collections(Date::now()); }), NK::invalidResponse);
}

TEST(MicrosoftDriveReader, ListingCaps) {
    // Both sides of the drive cap: 1,000 drives pass and one more ends with a limit error. The
    // roots have no folders, so the passing case yields exactly one collection per drive.
    for (int drives : {1'000, 1'001}) {
        ReaderFixture sp(NativePlatform::sharePoint);
        std::string list = R"({"value":[)";
        for (int i = 0; i < drives; ++i) list += std::string(i ? "," : "") + R"({"id":"d)" + std::to_string(i) + R"("})";
        sp.routes.on("GET /v1.0/sites?search=%2A", ok(R"({"value":[{"id":"s"}]})"));
        sp.routes.on("GET /v1.0/sites/s/drives", ok(list + "]}"));
        sp.routes.otherwise([](const Asked& a) -> std::optional<Scripted> {
            if (a.route().ends_with("/root/children?%24top=200")) return ok(kEmpty);
            return std::nullopt;
        });
        if (drives == 1'000)
            EXPECT_EQ(sp->collections(Date::now()).size(), 1'000u);
        else
            EXPECT_EQ(kindOf([&] { sp->collections(Date::now()); }), NK::limit);
    }
    // The drive's root counts towards the cap of 10,000 collections. With 9,999 folders the total
    // is exactly 10,000; with 10,000 folders it is one too many.
    for (int children : {9'999, 10'000}) {
        ReaderFixture one(NativePlatform::oneDrive);
        one.routes.on("GET /v1.0/me/drive", ok(R"({"id":"d"})"));
        one.routes.on("GET /v1.0/drives/d/root/children?%24top=200", ok(folders(children)));
        if (children == 9'999)
            EXPECT_EQ(one->collections(Date::now()).size(), 10'000u);
        else
            EXPECT_EQ(kindOf([&] { one->collections(Date::now()); }), NK::limit);
    }
}

TEST(MicrosoftDriveReader, WalksOnceAndDownloadsCheckedFiles) {
    ReaderFixture c(NativePlatform::oneDrive, driveEndpoints());
    auto& f = c.routes;
    const std::string items = "GET /v1.0/drives/d1/items/";
    f.on("GET /v1.0/drives/d1/root", ok(R"({"id":"R","folder":{}})"));
    f.on(items + "A", ok(R"({"id":"A","folder":{}})"));
    // The deleted, remote and package entries must not become items, and the folder A is walked
    // instead of listed. big is one byte over 256 MiB (268,435,456) and nos has no size, so
    // neither is downloaded, yet both stay as items. The http address of big is dropped.
    f.on(items + "R/children?%24top=200", ok(R"({"value":[
        {"id":"A","name":"A","folder":{}},
        {"id":"f1","name":"a.txt","eTag":"e1","size":5,"file":{},"webUrl":"https://c.sharepoint.fake/a.txt"},
        {"id":"del","deleted":{},"file":{}},
        {"id":"rem","remoteItem":{},"file":{}},
        {"id":"pkg","name":"p","package":{}},
        {"id":"big","name":"big.bin","eTag":"eb","size":268435457,"file":{},"webUrl":"http://c.sharepoint.fake/big"},
        {"id":"nos","name":"n.bin","eTag":"en","file":{}},
        {"id":"cached","name":"c.txt","eTag":"ec","size":3,"file":{}}]})"));
    // The answer also holds B, a folder without a name, which must still be walked.
    f.on(items + "A/children?%24top=200",
         ok(R"({"value":[{"id":"f-2","name":"b.txt","eTag":"e2","size":2,"file":{}},{"id":"B","folder":{}}]})"));
    f.on(items + "B/children?%24top=200", ok(kEmpty));
    // The parent and eTag here match the listing, which the download depends on. The same answer
    // serves the check before the download and the one after it.
    f.on(items + "f1", ok(R"({"id":"f1","eTag":"e1","parentReference":{"id":"R"},
                                "@microsoft.graph.downloadUrl":"https://dl.sharepoint.fake/1"})"));
    f.on("GET //dl.sharepoint.fake/1", ok("hello"));
    // A download address is on offer, but the known asset must make the reader leave it alone. The
    // item itself is still asked for once.
    f.on(items + "cached", ok(R"({"id":"cached","eTag":"ec","parentReference":{"id":"R"},
                                    "@microsoft.graph.downloadUrl":"https://dl.sharepoint.fake/c"})"));
    // The hyphen of f-2 is percent-encoded in the path. The answer has no download address, which
    // leaves the item without an asset but doesn't fail the read.
    f.on(items + "f%2D2", ok(R"({"id":"f-2","eTag":"e2","parentReference":{"id":"A"}})"));

    const std::string root = ref("d1", "root");
    const std::string sub = ref("d1", "A");
    // Whichever of the two is read first lists A; the other finds it visited.
    const std::string first = std::min(root, sub);
    // The version is the one the reader will compute for this file: eTag ec, true, and the hash of
    // the root collection. Reuse is tested with an unchanged file, so these parts have to agree
    // with the listing above.
    CloudWorkItem known("d1/cached", root, "c.txt", WorkContentKind::file, "ec:true:" + nativeHash(root), std::nullopt,
                        std::nullopt, std::nullopt, std::nullopt, WorkContentAvailability::metadataOnly, {});
    known.asset = CloudWorkAsset("d1/cached", "c.txt", 3, nativeHash("abc"));
    auto result = c.snapshot({root, sub}, true, {known}, {"d1/cached"});
    std::map<std::string, const CloudWorkItem*> byID;
    for (const auto& i : result.items) byID[i.id] = &i;
    // The five are f1, big, nos, cached and f-2.
    ASSERT_EQ(byID.size(), 5u);
    const auto& f1 = *byID.at("d1/f1");
    // A version is the eTag, a flag and the hash of the collection id. The flag is true for the
    // files that end up with an asset and false for the rest.
    EXPECT_EQ(f1.version, "e1:true:" + nativeHash(root));
    EXPECT_EQ(f1.collectionID, root);
    EXPECT_EQ(f1.kind, WorkContentKind::file);
    EXPECT_EQ(f1.availability, WorkContentAvailability::metadataOnly);
    EXPECT_TRUE(f1.chunks.empty());
    EXPECT_EQ(f1.originalURL, Url::parse("https://c.sharepoint.fake/a.txt"));
    ASSERT_TRUE(f1.asset);
    EXPECT_EQ(f1.asset->byteCount, 5);
    EXPECT_EQ(f1.asset->sha256, nativeHash("hello"));
    EXPECT_EQ(f1.asset->filename, "a.txt");
    EXPECT_EQ(byID.at("d1/big")->version, "eb:false:" + nativeHash(root));
    EXPECT_FALSE(byID.at("d1/big")->originalURL);
    EXPECT_EQ(byID.at("d1/nos")->version, "en:false:" + nativeHash(root));
    EXPECT_TRUE(byID.at("d1/cached")->asset);  // taken over
    const auto& f2 = *byID.at("d1/f-2");
    // A file belongs to the collection whose walk listed its folder first, and its version follows
    // that choice.
    EXPECT_EQ(f2.collectionID, first == sub ? sub : root);
    EXPECT_EQ(f2.version, "e2:false:" + nativeHash(f2.collectionID));
    EXPECT_FALSE(f2.asset);
    // Only f1 was fetched in this read. The asset taken over from the known item is not counted
    // here.
    EXPECT_EQ(result.assets.size(), 1u);

    // Each folder is listed once although two collections cover A. "GET /1" is the download
    // itself, since routes are counted by path without the host.
    for (const auto& route : {items + "R/children?%24top=200", items + "A/children?%24top=200",
                              items + "B/children?%24top=200", items + "cached", items + "f%2D2",
                              std::string("GET /1")})
        EXPECT_EQ(c.transport->count(route), 1u) << route;
    EXPECT_EQ(c.transport->count(items + "f1"), 2u);  // before and after its download
    EXPECT_EQ(c.transport->count(items + "big") + c.transport->count(items + "nos") + c.transport->count("GET /c"), 0u);
    // The access token must go to the Graph host alone; a download request carries no
    // Authorization header.
    for (const auto& r : c.transport->asked())
        if (r.host != "onedrive.api.fake") {
            EXPECT_FALSE(r.header("Authorization"));
        }
    result.cleanUp();

    // Downloads off: no item requests at all.
    ReaderFixture off(NativePlatform::oneDrive, driveEndpoints());
    off.routes.on("GET /v1.0/drives/d1/root", ok(R"({"id":"R","folder":{}})"));
    off.routes.on(items + "R/children?%24top=200",
                  ok(R"({"value":[{"id":"f1","name":"a.txt","eTag":"e1","size":5,"file":{}}]})"));
    auto plain = off.snapshot({root}).items;
    ASSERT_EQ(plain.size(), 1u);
    // The same file and eTag gave a true flag above. With downloads off it is false, so the two
    // modes produce different versions for an unchanged file.
    EXPECT_EQ(plain[0].version, "e1:false:" + nativeHash(root));
    // The root and its children, nothing more.
    EXPECT_EQ(off.transport->asked().size(), 2u);
}

TEST(MicrosoftDriveReader, RefusedFoldersAndChangedFiles) {
    const std::string items = "GET /v1.0/drives/d1/items/";
    // An answer that is not a plain, present folder counts as refused access, even when the id is
    // missing too, as in "{}". Only a real folder without an id is a malformed answer.
    const std::vector<std::pair<std::string, NK>> folders{
        {"{}", NK::permissionDenied},
        {R"({"id":"R"})", NK::permissionDenied},
        {R"({"id":"R","folder":{},"deleted":{}})", NK::permissionDenied},
        {R"({"id":"R","folder":{},"remoteItem":{}})", NK::permissionDenied},
        {R"({"folder":{}})", NK::invalidResponse},
    };
    for (const auto& [answer, kind] : folders) {
        ReaderFixture c(NativePlatform::oneDrive, driveEndpoints());
        c.routes.on(items + "F", ok(answer));
        EXPECT_EQ(kindOf([&] { c.snapshot({ref("d1", "F")}); }), kind) << answer;
    }
    // The item answers are served in order: the first is the check before the download, the second
    // the one after it.
    struct Case {
        std::string name;
        std::string listedSize;
        std::vector<Scripted> itemAnswers;
    };
    // Passes the first check, so the cases that use it get as far as the download, which delivers
    // the five bytes of "hello".
    const std::string good = R"({"id":"f","eTag":"e","parentReference":{"id":"R"},"@microsoft.graph.downloadUrl":"https://dl.sharepoint.fake/f"})";
    // The first three fail on the item's state and not for want of a download address, which alone
    // would only leave the file without an asset. In "size differs" the listing promises six bytes
    // and five arrive. The last two change the eTag or lose the parent's id while the file is
    // being fetched.
    const std::vector<Case> cases{
        {"other parent before", "5", {ok(R"({"id":"f","eTag":"e","parentReference":{"id":"X"}})")}},
        {"deleted before", "5", {ok(R"({"id":"f","eTag":"e","deleted":{},"parentReference":{"id":"R"}})")}},
        {"other eTag before", "5", {ok(R"({"id":"f","eTag":"e2","parentReference":{"id":"R"}})")}},
        {"size differs", "6", {ok(good)}},
        {"eTag changed after", "5", {ok(good), ok(R"({"id":"f","eTag":"e3","parentReference":{"id":"R"}})")}},
        {"moved after", "5", {ok(good), ok(R"({"id":"f","eTag":"e","parentReference":{}})")}},
    };
    for (const auto& tc : cases) {
        ReaderFixture c(NativePlatform::oneDrive, driveEndpoints());
        c.routes.on("GET /v1.0/drives/d1/root", ok(R"({"id":"R","folder":{}})"));
        c.routes.on(items + "R/children?%24top=200",
                    ok(R"({"value":[{"id":"f","name":"f.txt","eTag":"e","size":)" + tc.listedSize + R"(,"file":{}}]})"));
        c.routes.on(items + "f", tc.itemAnswers);
        c.routes.on("GET //dl.sharepoint.fake/f", ok("hello"));
        // One file that changed during the read fails the whole snapshot, and no folder with
        // partial downloads may remain.
        EXPECT_EQ(kindOf([&] { c.snapshot({ref("d1", "root")}, true); }), NK::invalidResponse) << tc.name;
        EXPECT_TRUE(c.folders().empty()) << tc.name;
    }
}
