// Format tables, modality, locators, chunks, search results and the catalogues.
#include <gtest/gtest.h>

#include <algorithm>

#include "murnvale/sharedprotocol/FileFormats.h"
#include "murnvale/sharedprotocol/IndexStatus.h"
#include "murnvale/sharedprotocol/Localization.h"
#include "murnvale/sharedprotocol/Records.h"
#include "murnvale/sharedprotocol/SearchResult.h"
#include "murnvale/sharedprotocol/WorkCatalog.h"

using namespace murnvale;

namespace {
// Keeps the descriptors in the order given, so the comparisons below check the catalogue's order
// as well as its contents.
std::vector<std::string> ids(const std::vector<ConnectorDescriptor>& ds) {
    std::vector<std::string> out;
    for (const auto& d : ds) out.push_back(d.id);
    return out;
}
// Sorts the keys, so a comparison does not depend on the order in which the JSON object lists
// them. Expected lists must therefore be written in byte order.
std::vector<std::string> keysOf(const json::Value& v) {
    std::vector<std::string> out;
    for (const auto& [k, _] : v.items()) out.push_back(k);
    std::sort(out.begin(), out.end());
    return out;
}
}  // namespace

TEST(FileFormatTables, SizesAndNotes) {
    // Each count is pinned separately because the smaller groups do not add up to the first: 68 +
    // 30 + 13 = 111, not 113. Adding or removing a format means updating its number here.
    EXPECT_EQ(FileFormats::content().size(), 113u);
    EXPECT_EQ(FileFormats::documents().size(), 68u);
    EXPECT_EQ(FileFormats::images().size(), 30u);
    EXPECT_EQ(FileFormats::pageDocuments().size(), 13u);
    // "ai" is read as a page document, so it must stay out of the image set.
    EXPECT_TRUE(FileFormats::pageDocuments().count("ai"));
    EXPECT_FALSE(FileFormats::images().count("ai"));

    // The lookup is tried with upper-case and lower-case extensions, so it must not depend on the
    // case a file name happens to use.
    EXPECT_EQ(FileFormats::limitation("DNG"), "有限支持：系统可解码的相机 RAW；索引可见画面，不含显影参数");
    EXPECT_EQ(FileFormats::limitation("TIFF"), "有限支持：首个图像，不含后续图像页");
    EXPECT_EQ(FileFormats::limitation("xls"), "有限支持：转换后的工作表页面，不执行公式分析");
    // A format without a note gives an empty optional, not an empty text. That holds for "zip"
    // too, which the next test classifies as other.
    for (const char* none : {"xlsx", "pdf", "docx", "zip"}) EXPECT_FALSE(FileFormats::limitation(none)) << none;
}

TEST(ModalityClassification, ByExtension) {
    struct Case {
        const char* ext;
        Modality expected;
    };
    // Case does not matter, but the extension must come without its dot: "pdf" is a document while
    // ".pdf" falls through to other, as do the empty string and "zip".
    const Case cases[] = {{"PDF", Modality::document}, {"pdf", Modality::document}, {"MP4", Modality::video},
                          {"jpg", Modality::image},    {"mp3", Modality::audio},    {".pdf", Modality::other},
                          {"", Modality::other},       {"zip", Modality::other},    {"psd", Modality::image}};
    for (const auto& c : cases) EXPECT_EQ(modality::classify(c.ext), c.expected) << c.ext;
}

TEST(RecordDecoding, RefusesUnknownRawValues) {
    // Each text breaks one rule and is otherwise well formed: a kind in the wrong case, an unknown
    // kind, a URL that does not parse, and a locator without its required label.
    const char* refused[] = {
        R"({"text":"","locator":{"label":"a","kind":"Email"}})",
        R"({"text":"","locator":{"label":"a","kind":"document"}})",
        R"({"text":"","locator":{"label":"a","originalURL":"not a url"}})",
        R"({"text":"","locator":{"page":1}})",
    };
    for (const char* j : refused) EXPECT_THROW(json::decode<ParsedChunk>(j), json::Error) << j;

    // The single %s takes the modality. All other required keys are present, so only the modality
    // can cause the refusal.
    const char* result = R"({"id":"c","fileID":"f","path":"","name":"n","modality":"%s","excerpt":"","locator":{"label":"l"},"score":1,"reason":"r"})";
    for (const char* bad : {"Video", "movie"}) {
        // The buffer must stay larger than the filled-in text. snprintf would cut a longer one
        // short, and the broken JSON would raise the same json::Error without the modality being
        // tested.
        char buf[512];
        std::snprintf(buf, sizeof buf, result, bad);
        EXPECT_THROW(json::decode<SearchResult>(buf), json::Error) << bad;
    }
    // Here isCloud is present, so the refusal comes from the availability value. The check after
    // it leaves isCloud out, which must fail instead of being read as false.
    EXPECT_THROW(json::decode<WorkResultSource>(R"({"sourceID":"s","providerID":"p","isCloud":true,"availability":"metadata"})"),
                 json::Error);
    EXPECT_THROW(json::decode<WorkResultSource>(R"({"sourceID":"s","providerID":"p"})"), json::Error);
    for (const char* kind : {"file", "message", "email", "meeting", "page", "task", "event", "record", "bookmark"}) {
        // The text is joined from three pieces: the raw string ends with the opening quote of the
        // kind, and the last piece closes that quote and both objects.
        auto c = json::decode<ParsedChunk>(std::string(R"({"text":"","locator":{"label":"a","kind":")") + kind + "\"}}");
        // Turning the decoded kind back into its raw value shows that each name maps to its own
        // enumerator, not merely that decoding succeeded.
        EXPECT_EQ(json::rawValue(*c.locator.kind), kind);
    }
}

TEST(Locators, EncodingAndEquality) {
    Locator onlyLabel("第 1 页");
    EXPECT_EQ(json::encode(onlyLabel), R"({"label":"第 1 页"})");
    // On reading, null means the same as a missing key, so the result equals a locator built from
    // the label alone.
    auto decoded = json::decode<Locator>(R"({"label":"x","page":null})");
    EXPECT_FALSE(decoded.page);
    EXPECT_EQ(decoded, Locator("x"));

    Locator a("x"), b("x");
    // Equality takes the URL into account in three steps: set against unset differs, two URLs that
    // differ only in their path differ, and the same URL is equal.
    a.originalURL = Url::parse("https://a.example/1");
    EXPECT_NE(a, b);
    b.originalURL = Url::parse("https://a.example/2");
    EXPECT_NE(a, b);
    b.originalURL = a.originalURL;
    EXPECT_EQ(a, b);
    // Equal locators must hash alike, or unordered containers would treat them as different keys.
    EXPECT_EQ(std::hash<Locator>{}(a), std::hash<Locator>{}(b));
}

TEST(Chunks, EmbeddingPresence) {
    EXPECT_FALSE(json::decode<ParsedChunk>(R"({"text":"t","locator":{"label":"l"}})").embedding);
    // An empty embedding is not the same as none: a missing key leaves the optional unset, while
    // [] gives a vector with no elements. The assertion guards the dereference that follows.
    auto empty = json::decode<ParsedChunk>(R"({"text":"t","locator":{"label":"l"},"embedding":[]})");
    ASSERT_TRUE(empty.embedding);
    EXPECT_TRUE(empty.embedding->empty());
    // Integer, decimal and exponent notation are all accepted. The comparison is exact, so -2e-3
    // has to become the very float that -0.002f denotes.
    auto mixed = json::decode<ParsedChunk>(R"({"text":"t","locator":{"label":"l"},"embedding":[1,0.5,-2e-3]})");
    EXPECT_EQ(*mixed.embedding, (std::vector<float>{1.0f, 0.5f, -0.002f}));
}

TEST(SearchResults, GroupingAndRequiredKeys) {
    SearchResult r("c1", "F", "/a/b.txt", "b.txt", Modality::document, "text", Locator("l"), 0.5, "文件名匹配");
    EXPECT_EQ(r.groupingID(), "F");
    // The group is the file ID alone until an item ID is set, then "F:object:M". An item ID that
    // is set but empty still counts as present and gives "F:object:", a different group from "F".
    r.locator.itemID = "M";
    EXPECT_EQ(r.groupingID(), "F:object:M");
    r.locator.itemID = "";
    EXPECT_EQ(r.groupingID(), "F:object:");
    // A result without a source is not a cloud result, and having a source is not enough either:
    // the source's own flag decides.
    EXPECT_FALSE(r.isCloud());
    r.source = WorkResultSource("s", "", false);
    EXPECT_FALSE(r.isCloud());
    r.source->isCloud = true;
    EXPECT_TRUE(r.isCloud());

    SearchResult plain("c1", "F", "", "n", Modality::image, "", Locator("l"), 1, "内容语义匹配");
    auto keys = keysOf(json::toValue(plain));
    // Only these nine keys are written for a result whose optional fields are unset. The source,
    // the semantic score and both dates must not appear, and decoding must leave them unset.
    EXPECT_EQ(keys, (std::vector<std::string>{"excerpt", "fileID", "id", "locator", "modality", "name", "path",
                                              "reason", "score"}));
    auto back = json::decode<SearchResult>(json::encode(plain));
    EXPECT_FALSE(back.source || back.semanticScore || back.modificationDate || back.creationDate);
    // Only "reason" is missing here, so the refusal shows that it is required.
    EXPECT_THROW(json::decode<SearchResult>(R"({"id":"c","fileID":"f","path":"","name":"n","modality":"image","excerpt":"","locator":{"label":"l"},"score":1})"),
                 json::Error);
}

TEST(IndexStatusRecord, EmptyStatusAndRoots) {
    IndexStatus empty;
    // These ten keys are written even for a status nothing was set on. The search revision and the
    // enhanced source issues are left out while unset.
    auto keys = keysOf(json::toValue(empty));
    EXPECT_EQ(keys, (std::vector<std::string>{"current", "failed", "indexed", "modelState", "paused", "pending",
                                              "roots", "running", "semanticReady", "skipped"}));
    // This is 2^64 - 1, the largest 64-bit unsigned value. Passing through a double or a signed
    // 64-bit integer on the way would change it.
    empty.searchRevision = 18446744073709551615ULL;
    empty.paused = true;
    auto text = json::encode(empty);
    EXPECT_NE(text.find("\"paused\":true"), std::string::npos);
    EXPECT_NE(text.find("\"running\":false"), std::string::npos);
    EXPECT_EQ(json::decode<IndexStatus>(text).searchRevision, 18446744073709551615ULL);

    auto withoutSkipped = json::toValue(IndexStatus());
    // Removing one key from an otherwise complete status shows that a missing count is refused,
    // not taken as zero.
    withoutSkipped.erase("skipped");
    EXPECT_THROW(json::fromValue<IndexStatus>(withoutSkipped), json::Error);

    auto issues = json::toValue(IndexStatus());
    // An empty object decodes to a map that is present but empty, while a missing key leaves the
    // field unset. Both cases must stay distinguishable.
    issues["enhancedSourceIssues"] = json::Value::object();
    auto decoded = json::fromValue<IndexStatus>(issues);
    ASSERT_TRUE(decoded.enhancedSourceIssues);
    EXPECT_TRUE(decoded.enhancedSourceIssues->empty());
    EXPECT_FALSE(json::fromValue<IndexStatus>(json::toValue(IndexStatus())).enhancedSourceIssues);

    RootRecord root("ID", "/home/u/Docs");
    EXPECT_EQ(json::encode(root), R"({"id":"ID","path":"/home/u/Docs"})");
    // A null bookmark and the two keys that are missing altogether all decode to unset fields.
    auto r = json::decode<RootRecord>(R"({"id":"ID","path":"/p","bookmark":null})");
    EXPECT_FALSE(r.bookmark || r.providerID || r.enhancedSourceID);
}

TEST(Catalogue, ProvidersAndConnectors) {
    // The language is a setting shared by the whole process, and the names expected below are the
    // English ones, so it has to be set first.
    LocalizationSettings::shared().setLanguage(AppLanguage::english);
    EXPECT_EQ(WorkProvider::all().size(), 41u);
    auto all = ConnectorCatalog::all();
    EXPECT_EQ(all.size(), 35u);
    EXPECT_EQ(ConnectorCatalog::supported().size(), 12u);
    auto categories = ConnectorCatalog::supportedCategories();
    EXPECT_EQ(categories, (std::vector<WorkCategory>{WorkCategory::meetings, WorkCategory::chat, WorkCategory::mail,
                                                     WorkCategory::drive, WorkCategory::knowledge,
                                                     WorkCategory::projects}));
    // These belong to a connector that groups several providers, so none of them may also be
    // listed as a connector of its own.
    for (const char* grouped : {"teams-chat", "feishu-chat", "feishu-mail", "feishu-wiki", "outlook-calendar"})
        EXPECT_EQ(std::count_if(all.begin(), all.end(), [&](const auto& d) { return d.id == grouped; }), 0) << grouped;

    // The lookup takes "outlook-calendar" and answers with the grouping connector "outlook", yet
    // finds nothing under "outlook" itself. The two kinds of ID are not interchangeable.
    auto outlook = ConnectorCatalog::descriptor("outlook-calendar");
    ASSERT_TRUE(outlook);
    EXPECT_EQ(outlook->id, "outlook");
    EXPECT_EQ(outlook->providers.size(), 2u);
    EXPECT_FALSE(ConnectorCatalog::descriptor("outlook"));
    EXPECT_FALSE(ConnectorCatalog::descriptor("teams"));

    EXPECT_EQ(ids(ConnectorCatalog::matching(WorkCategory::mail, "", std::nullopt)),
              (std::vector<std::string>{"gmail", "outlook"}));
    // Blanks around the query are ignored, and the search runs over all categories when none is
    // given.
    EXPECT_EQ(ids(ConnectorCatalog::matching(std::nullopt, "  drive ", std::nullopt)),
              (std::vector<std::string>{"google-drive", "onedrive"}));
    // An unset provider set means no restriction, whereas an empty set admits nothing. Swapping
    // one for the other would turn a full list into an empty one.
    EXPECT_TRUE(ConnectorCatalog::matching(std::nullopt, "", std::set<std::string>{}).empty());

    auto imap = std::find_if(all.begin(), all.end(), [](const auto& d) { return d.id == "imap"; });
    ASSERT_NE(imap, all.end());
    // The expected text goes through the same lookup as the product text, so this holds in
    // whichever language is chosen.
    EXPECT_EQ(imap->connectionPlan(), L10n::string("该平台的账号接入尚未列入一期，现有本地导入仍可使用。"));
    auto gmail = std::find_if(all.begin(), all.end(), [](const auto& d) { return d.id == "gmail"; });
    EXPECT_EQ(gmail->connectionPlan(), gmail->summary());

    EXPECT_EQ(WorkProvider::name("edge"), "Microsoft Edge");
    EXPECT_EQ(WorkProvider::name("apple-notes"), "Notes");
    // An unknown ID comes back unchanged, so a caller still has something to show.
    EXPECT_EQ(WorkProvider::name("nothing-like-it"), "nothing-like-it");
    // The iterators come from two separate calls, so all() must return the same container by
    // reference each time.
    auto slack = std::find_if(WorkProvider::all().begin(), WorkProvider::all().end(), [](const auto& p) { return p.id == "slack"; });
    EXPECT_FALSE(slack->meetingRecordingID());
    // These checks go by position, so moving the entries at index 0 or 3 of the provider list
    // breaks them.
    EXPECT_EQ(WorkProvider::all()[3].meetingRecordingID(), "teams");
    EXPECT_EQ(WorkProvider::all()[0].meetingRecordingID(), "zoom");
}
