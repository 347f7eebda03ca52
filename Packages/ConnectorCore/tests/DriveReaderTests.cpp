// The Drive reader over a fake Drive (root -> A -> B with every kind of
// file): exact versions, exports and downloads by type and switch, the
// second sync that costs only the listings, overlapping folders, the "q"
// escape, the refusals, and one run over curl.
#include <gtest/gtest.h>

#include "ServiceFake.h"

using namespace murnvale;
using namespace connectortest;
namespace fs = std::filesystem;

namespace {

constexpr const char* kFolder = "application/vnd.google-apps.folder";
const std::string kXlsx = "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet";

// Builds one file row of a listing. Extra fields go in just before the closing brace, so they must
// bring their own leading comma, as in ,"size":"4". With canDownload false the capabilities object
// is empty rather than holding false, so the reader has to treat a missing right as no right.
std::string file(const std::string& id, const std::string& name, const std::string& mime, const std::string& extra = "",
                 bool canDownload = true) {
    return R"({"id":")" + id + R"(","name":")" + name + R"(","mimeType":")" + mime + R"(","version":"v7",)" +
           R"("webViewLink":"https://drive.example/)" + id + R"(",)" +
           (canDownload ? R"("capabilities":{"canDownload":true})" : R"("capabilities":{})") + extra + "}";
}
// A folder row carries no version or link, unlike a file row. The walk must accept that, although
// a file row with an empty version is refused in EscapesAndRefusals.
std::string folderRow(const std::string& id) {
    return R"({"id":")" + id + R"(","name":")" + id + R"(","mimeType":")" + kFolder + R"("})";
}
// Wraps rows into one listing answer. The tail lands after the files array inside the same object,
// so it too must start with a comma.
std::string page(std::vector<std::string> rows, const std::string& tail = "") {
    std::string s = R"({"files":[)";
    for (std::size_t i = 0; i < rows.size(); ++i) s += (i ? "," : "") + rows[i];
    return s + "]" + tail + "}";
}

// root (real id R0) -> A -> B.
struct FakeDrive {
    // Listings are keyed by the real folder id. The root is here as R0 and not as "root", so a
    // reader that listed the alias instead of the id it looked up would get no answer. The ten
    // file rows give nine items, because u1 is in both A and B.
    std::map<std::string, std::string> listings{
        {"R0", page({folderRow("A"), file("d1", "Notes", "application/vnd.google-apps.document"),
                     file("s1", "Budget", "application/vnd.google-apps.spreadsheet"),
                     file("p1", "Report.pdf", "application/pdf", R"(,"size":"4")")})},
        {"A", page({folderRow("B"), file("sl1", "Deck", "application/vnd.google-apps.presentation"),
                    file("s2", "Budget.XLSX", "application/vnd.google-apps.spreadsheet"),
                    file("u1", "Form", "application/vnd.google-apps.form")})},
        {"B", page({file("v1", "clip.mp4", "video/mp4", R"(,"size":"5")"),
                    file("g1", "huge.zip", "application/zip", R"(,"size":"268435457")"),
                    file("d2", "Locked", "application/vnd.google-apps.document", "", false),
                    file("u1", "Form copy", "application/vnd.google-apps.form")})},
    };
    // Text exports by file id. Locked file d2 is left out on purpose: a request to export it would
    // find no answer and show up as unexpected.
    std::map<std::string, std::string> exports{{"d1", "Doc text"}, {"sl1", "Slide text"}};
    std::map<std::string, std::string> media{{"p1", "%PDF"}, {"v1", "video"}};

    // The returned route holds a pointer to this drive, so the drive must outlive every fixture
    // that uses it. The tests declare the drive first for that reason. An empty return means the
    // fake has no answer for the request.
    Route route() const {
        return [this](const Asked& a) -> std::optional<Scripted> {
            if (a.method != "GET" || a.authorization != "Bearer access-token") return std::nullopt;
            const std::string files = "/drive/v3/files";
            if (a.path == files) {
                auto q = a.query.at("q");
                // The listing parameters are compared exactly, including the order of the field
                // names. A change to what the reader asks for must be made here as well, or no
                // listing is answered.
                if (a.query.at("fields") != "nextPageToken,incompleteSearch,files(id,name,mimeType,modifiedTime,"
                                            "version,webViewLink,trashed,capabilities(canDownload),size)" ||
                    a.query.at("pageSize") != "1000" || a.query.at("supportsAllDrives") != "true" ||
                    a.query.at("includeItemsFromAllDrives") != "true")
                    return std::nullopt;
                for (const auto& [id, body] : listings)
                    if (q == "'" + id + "' in parents and trashed = false") return ok(body);
                // The id it's\x inside a query literal: the quote gets a backslash and the
                // backslash is doubled. The raw string shows the text as it stands after URL
                // decoding.
                if (q == R"('it\'s\\x' in parents and trashed = false)") return ok(page({}));
                return std::nullopt;
            }
            if (!a.path.starts_with(files + "/")) return std::nullopt;
            std::string rest = a.path.substr(files.size() + 1);
            if (rest.ends_with("/export")) {
                // 7 is the length of "/export", so "d1/export" leaves "d1".
                std::string id = rest.substr(0, rest.size() - 7);
                // An export takes the target type and nothing else. Adding supportsAllDrives here,
                // as the other requests do, would leave the export unanswered.
                if (a.query.size() != 1) return std::nullopt;
                if (a.query.at("mimeType") == "text/plain" && exports.contains(id)) return ok(exports.at(id));
                // Sheets are exported as a workbook, not as text, and the body names the id so a
                // test can tell which file landed where.
                if (a.query.at("mimeType") == kXlsx && (id == "s1" || id == "s2")) return ok("xlsx of " + id);
                return std::nullopt;
            }
            if (a.query.contains("alt")) {
                // Comparing the whole map refuses extra parameters as well as missing ones.
                if (a.query != std::map<std::string, std::string>{{"alt", "media"}, {"supportsAllDrives", "true"}} ||
                    !media.contains(rest))
                    return std::nullopt;
                return ok(media.at(rest));
            }
            // What remains is the lookup of a chosen folder, made before its listing. It asks for
            // just enough to tell that the id exists, is a folder and is not in the trash.
            if (a.query != std::map<std::string, std::string>{{"fields", "id,mimeType,trashed"},
                                                              {"supportsAllDrives", "true"}})
                return std::nullopt;
            // The alias "root" resolves to R0, the id that the listing query must then use.
            if (rest == "root") return ok(R"({"id":"R0","mimeType":")" + std::string(kFolder) + R"("})");
            if (rest == "A" || rest == "B") return ok(R"({"id":")" + rest + R"(","mimeType":")" + kFolder + R"("})");
            // The same odd id in a path is percent-encoded (%27 for the quote, %5C for the
            // backslash), while in the JSON answer its backslash is doubled. Each place has its
            // own escaping.
            if (rest == "it%27s%5Cx") return ok(R"({"id":"it's\\x","mimeType":")" + std::string(kFolder) + R"("})");
            // From here on come the folder lookups that must be refused: a PDF, a trashed folder,
            // an answer without a type and one without an id.
            if (rest == "p1") return ok(R"({"id":"p1","mimeType":"application/pdf"})");
            if (rest == "T") return ok(R"({"id":"T","mimeType":")" + std::string(kFolder) + R"(","trashed":true})");
            if (rest == "N") return ok(R"({"id":"N"})");
            if (rest == "E") return ok(R"({"mimeType":")" + std::string(kFolder) + R"("})");
            return std::nullopt;
        };
    }
};

// Uses each id as its collection's name too.
std::vector<WorkCollection> chosen(std::vector<std::string> ids) {
    std::vector<WorkCollection> out;
    for (auto& id : ids) out.emplace_back(id, id);
    return out;
}

bool isExport(const Asked& a) { return a.path.ends_with("/export"); }
bool isMedia(const Asked& a) { return a.query.contains("alt"); }

}  // namespace

TEST(DriveReader, ReadsEveryKindOfFile) {
    FakeDrive drive;
    ReaderFixture f(NativePlatform::googleDrive, drive.route());
    auto result = f->snapshot(chosen({"root"}), true, {}, {});
    EXPECT_TRUE(f.transport->unexpected().empty());
    const std::string h = nativeHash("root");
    // A reference into result, read again by the later syncs below, so result has to stay in scope
    // to the end of the test.
    const auto& items = result.items;
    ASSERT_EQ(items.size(), 9u);  // u1 listed twice is one item, the first
    struct Want {
        std::string id, version, text;
        std::optional<std::string> asset;
    };
    // In walk order: R0's files, then A's, then B's. A version joins Drive's version, the download
    // right, a flag for fetching the file as an asset, "export-v2" for Sheets and Slides, and the
    // hash of the chosen collection id ("root", not R0). The asset flag tells the intent, not the
    // outcome: g1 has true there although its size keeps it from being fetched. s2 keeps its name
    // because the .xlsx ending is matched without regard to case.
    const std::vector<Want> wants{
        {"d1", "v7:true:false:" + h, "Doc text", {}},
        {"s1", "v7:true:true:export-v2:" + h, "", "Budget.xlsx"},
        {"p1", "v7:true:true:" + h, "", "Report.pdf"},
        {"sl1", "v7:true:false:export-v2:" + h, "Slide text", {}},
        {"s2", "v7:true:true:export-v2:" + h, "", "Budget.XLSX"},
        {"u1", "v7:true:false:" + h, "", {}},
        {"v1", "v7:true:true:" + h, "", "clip.mp4"},
        {"g1", "v7:true:true:" + h, "", {}},
        {"d2", "v7:false:false:" + h, "", {}},
    };
    for (std::size_t i = 0; i < wants.size(); ++i) {
        const auto& item = items[i];
        const auto& want = wants[i];
        EXPECT_EQ(item.id, want.id);
        EXPECT_EQ(item.collectionID, "root") << want.id;
        EXPECT_EQ(item.kind, WorkContentKind::file);
        EXPECT_EQ(item.version, want.version) << want.id;
        EXPECT_EQ(textOf(item), want.text) << want.id;
        // An asset alone does not make an item content: p1 has a file but no text, so it stays
        // metadataOnly.
        EXPECT_EQ(item.availability,
                  want.text.empty() ? WorkContentAvailability::metadataOnly : WorkContentAvailability::content);
        EXPECT_EQ(item.asset ? std::optional(item.asset->filename) : std::nullopt, want.asset) << want.id;
        EXPECT_EQ(item.originalURL, Url::parse("https://drive.example/" + want.id));
        EXPECT_FALSE(item.modifiedAt);
    }
    EXPECT_EQ(findItem(items, "u1")->title, "Form");
    const auto* video = findItem(items, "v1");
    EXPECT_EQ(video->asset->sha256, nativeHash("video"));
    EXPECT_EQ(video->asset->byteCount, 5);
    EXPECT_EQ(readFile(result.assets.at("s1")), "xlsx of s1");
    EXPECT_EQ(readFile(result.assets.at("v1")), "video");
    EXPECT_EQ(result.assets.at("v1").parent_path(), result.temporaryDirectory);
    EXPECT_EQ(result.assets.size(), 4u);
    // The four exports are d1 and sl1 as text and s1 and s2 as workbooks.
    EXPECT_EQ(f.transport->count(isExport), 4u);
    EXPECT_EQ(f.transport->count(isMedia), 2u);  // the 256 MiB + 1 file is not fetched
    result.cleanUp();

    // The second sync with the first one's items: only the folder and its listings.
    std::set<std::string> cached;
    for (const auto& [id, path] : result.assets) cached.insert(id);
    ReaderFixture again(NativePlatform::googleDrive, drive.route());
    auto second = again->snapshot(chosen({"root"}), true, items, cached);
    // One lookup of root plus the listings of R0, A and B. Unchanged versions let the rest come
    // from the earlier items.
    EXPECT_EQ(again.transport->asked().size(), 1u + 3u);
    EXPECT_EQ(again.transport->count(isExport) + again.transport->count(isMedia), 0u);
    // Comparing the encoded JSON proves that text and asset details were carried over whole, not
    // just the ids.
    for (std::size_t i = 0; i < items.size(); ++i) EXPECT_EQ(json::encode(second.items[i]), json::encode(items[i]));
    second.cleanUp();

    // An asset the agent lacks is fetched again; nothing else.
    cached.erase("v1");
    // The version of v1 is unchanged, so the missing cache entry alone has to cause this download.
    ReaderFixture missing(NativePlatform::googleDrive, drive.route());
    missing->snapshot(chosen({"root"}), true, items, cached).cleanUp();
    EXPECT_EQ(missing.transport->count(isMedia), 1u);
    EXPECT_EQ(missing.transport->count(isExport), 0u);
}

TEST(DriveReader, DownloadsOffAndOverlappingFolders) {
    FakeDrive drive;
    ReaderFixture off(NativePlatform::googleDrive, drive.route());
    auto result = off->snapshot(chosen({"root"}), false, {}, {});
    EXPECT_EQ(textOf(*findItem(result.items, "d1")), "Doc text");  // still exported
    EXPECT_FALSE(findItem(result.items, "p1")->asset);
    // Same file and same Drive version as in the first test, but the asset flag is now false.
    // Turning downloads on or off therefore changes the version, which keeps an item stored under
    // the other setting from passing as current.
    EXPECT_EQ(findItem(result.items, "p1")->version, "v7:true:false:" + nativeHash("root"));
    EXPECT_EQ(off.transport->count(isMedia), 0u);
    EXPECT_EQ(off.transport->count(isExport), 2u);  // the Doc and the Slide, no Sheet
    EXPECT_TRUE(result.assets.empty());
    result.cleanUp();

    // "A" sorts first and takes A and B; root then lists only itself.
    ReaderFixture both(NativePlatform::googleDrive, drive.route());
    // The chosen order is root first, yet A must still win the shared files. Otherwise ownership
    // of an item would depend on the order of the selection.
    auto overlap = both->snapshot(chosen({"root", "A"}), false, {}, {});
    for (const char* q : {"'R0' in parents and trashed = false", "'A' in parents and trashed = false",
                          "'B' in parents and trashed = false"})
        EXPECT_EQ(both.transport->count([&](const Asked& a) { return a.query.count("q") && a.query.at("q") == q; }),
                  1u)
            << q;
    EXPECT_EQ(findItem(overlap.items, "sl1")->collectionID, "A");
    EXPECT_EQ(findItem(overlap.items, "v1")->collectionID, "A");
    EXPECT_EQ(findItem(overlap.items, "d1")->collectionID, "root");
    EXPECT_EQ(findItem(overlap.items, "s1")->collectionID, "root");
    overlap.cleanUp();

    // A collection whose folder was already walked yields nothing more.
    ReaderFixture inner(NativePlatform::googleDrive, drive.route());
    auto nested = inner->snapshot(chosen({"A", "B"}), false, {}, {});
    // Both listings belong to the walk of A, which reaches B as a subfolder. B as a collection of
    // its own adds none.
    EXPECT_EQ(inner.transport->count([](const Asked& a) { return a.path == "/drive/v3/files"; }), 2u);
    nested.cleanUp();
}

TEST(DriveReader, EscapesAndRefusals) {
    FakeDrive drive;
    ReaderFixture quoted(NativePlatform::googleDrive, drive.route());
    auto escaped = quoted->snapshot(chosen({"it's\\x"}), true, {}, {});
    EXPECT_TRUE(quoted.transport->unexpected().empty());
    EXPECT_TRUE(escaped.items.empty());
    escaped.cleanUp();

    // Being unusable as a folder is accessDenied, and a missing type counts as that. A missing id
    // makes the answer itself malformed, hence invalidResponse.
    const std::vector<std::pair<std::string, NK>> refused{
        {"p1", NK::accessDenied}, {"T", NK::accessDenied}, {"N", NK::accessDenied}, {"E", NK::invalidResponse}};
    for (const auto& [id, kind] : refused) {
        ReaderFixture f(NativePlatform::googleDrive, drive.route());
        auto e = errorOf<NativeConnectorError>([&] { f->snapshot(chosen({id}), true, {}, {}); });
        EXPECT_EQ(e ? std::optional(e->kind()) : std::nullopt, kind) << id;
        // A refused sync must leave no folder behind, since the caller gets no result to clean up.
        EXPECT_TRUE(f.folders().empty()) << id;
    }

    // In turn: no type, empty id, no name, empty version. One such row fails the whole sync
    // instead of being skipped.
    const std::vector<std::pair<std::string, NK>> rows{
        {R"({"id":"x","name":"n","version":"1"})", NK::invalidResponse},
        {R"({"id":"","name":"n","mimeType":"text/plain","version":"1"})", NK::invalidResponse},
        {R"({"id":"x","mimeType":"text/plain","version":"1"})", NK::invalidResponse},
        {R"({"id":"x","name":"n","mimeType":"text/plain","version":""})", NK::invalidResponse},
    };
    for (const auto& [row, kind] : rows) {
        FakeDrive bad;
        bad.listings["B"] = page({row});
        ReaderFixture f(NativePlatform::googleDrive, bad.route());
        auto e = errorOf<NativeConnectorError>([&] { f->snapshot(chosen({"B"}), true, {}, {}); });
        EXPECT_EQ(e ? std::optional(e->kind()) : std::nullopt, kind) << row;
    }
    FakeDrive incomplete;
    // Drive admits here that it did not search everything. Even with no rows this must fail, or
    // files that were merely not found would look deleted.
    incomplete.listings["B"] = page({}, R"(,"incompleteSearch":true)");
    ReaderFixture f(NativePlatform::googleDrive, incomplete.route());
    EXPECT_EQ(errorOf<NativeConnectorError>([&] { f->snapshot(chosen({"B"}), true, {}, {}); })->kind(), NK::limit);
    FakeDrive binary;
    // The byte 0xFF cannot occur in UTF-8, so this export is not text. Downloads are off, which
    // still exports Docs and so reaches it.
    binary.exports["d1"] = "\xFF\xFE";
    ReaderFixture g(NativePlatform::googleDrive, binary.route());
    EXPECT_EQ(errorOf<NativeConnectorError>([&] { g->snapshot(chosen({"root"}), false, {}, {}); })->kind(),
              NK::invalidResponse);
}

TEST(DriveReader, OverCurl) {
    FakeDrive drive;
    // The same routes as above, now served to a real client under the Drive host name of
    // fakeEndpoints.
    ServiceFake fake(NativePlatform::googleDrive, {"google-drive.api.fake"}, fakeEndpoints(), drive.route());
    auto result = fake.client().snapshot(chosen({"root"}), true, {}, {});
    EXPECT_EQ(result.items.size(), 9u);
    EXPECT_EQ(readFile(result.assets.at("v1")), "video");
    EXPECT_EQ(textOf(*findItem(result.items, "sl1")), "Slide text");
    // The source has the origin of the fake host and the collection that was synced. It is built
    // in a lambda because execution is set after construction.
    EXPECT_NO_THROW(result.validatedSnapshot([] {
        CloudWorkSource s("S", "google-drive", "Drive", *Url::parse("https://google-drive.api.fake"), "conn-1",
                          {WorkCollection("root", "root")});
        s.execution = ConnectorExecution::device;
        return s;
    }()));
    result.cleanUp();
}
