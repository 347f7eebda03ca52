// The Notion reader over a fake service: page text from title, properties
// and blocks, the objects it follows, its depth bound and collection ids.
#include "ReaderTestSupport.h"
#include "murnvale/connectorcore/readers/NotionReader.h"

using namespace murnvale;
using namespace connectortest;

namespace {

// Scripts a Notion account as exact method-and-target routes, takes a snapshot of one or more
// collection ids and checks the items it yields along with the requests that were made. Reading
// starts at a page or data source and goes on through child blocks, child pages, databases and
// their rows, so each test sets the routes its ids lead to. Failing reads are checked by error
// kind and for leaving no sync folder behind. The last test calls the rich text and title helpers
// directly on parsed JSON.
const std::string kEmpty = R"({"results":[]})";

}  // namespace

TEST(NotionReader, PageTextPropertiesBlocksAndFollowedObjects) {
    ReaderFixture c(NativePlatform::notion);
    auto& f = c.routes;
    // The properties stand out of order here and come out sorted by name: Count, Name, Notes, Tag.
    // Empty (a null date), Bad (not an object) and Untyped (no type) add no line.
    f.on("GET /v1/pages/p1", ok(R"({"id":"p1","last_edited_time":"2024-01-01T00:00:00.000Z","url":"https://notion.so/p1",
        "properties":{
          "Tag":{"type":"select","select":{"name":"a/b","id":"x","color":"red"}},
          "Name":{"type":"title","title":[{"plain_text":"Plan"}]},
          "Count":{"type":"number","number":3},
          "Empty":{"type":"date","date":null},
          "Notes":{"type":"rich_text","rich_text":[{"text":{"content":"hi"}},{"plain_text":"!"}]},
          "Bad":5, "Untyped":{"number":1}}})"));
    // An archived block is dropped with its children: b6 has has_children set, yet no route exists
    // for its children and it leaves no line in the text.
    f.on("GET /v1/blocks/p1/children?page_size=100", ok(R"({"results":[
          {"id":"b1","type":"paragraph","paragraph":{"rich_text":[{"plain_text":"Hello"}]}},
          {"id":"b2","type":"divider","divider":{}},
          {"id":"b3","type":"table_row","table_row":{"cells":[[{"plain_text":"a"}],[{"plain_text":"b"}],[{"plain_text":"c"}]]}},
          {"id":"b4","type":"image","image":{"caption":[{"plain_text":"Figure"}]}},
          {"id":"b5","type":"toggle","toggle":{"rich_text":[{"plain_text":"More"}]},"has_children":true},
          {"id":"b6","type":"paragraph","archived":true,"has_children":true}],
        "has_more":true,"next_cursor":"c2"})"));
    // The cursor c2 from the first listing comes back as start_cursor. The three child objects
    // here are followed as objects of their own and leave just an empty line each in the parent's
    // text.
    f.on("GET /v1/blocks/p1/children?page_size=100&start_cursor=c2", ok(R"({"results":[
          {"id":"c-1","type":"child_page","child_page":{"title":"Child"}},
          {"id":"db1","type":"child_database","child_database":{}},
          {"id":"db2","type":"child_database"}],"has_more":false,"next_cursor":null})"));
    f.on("GET /v1/blocks/b5/children?page_size=100",
         ok(R"({"results":[{"id":"b7","type":"paragraph","paragraph":{"rich_text":[{"plain_text":"Inner"}]}}]})"));
    // Ids are percent-encoded in the path, the hyphen included, so c-1 is asked for as c%2D1 while
    // the item keeps the plain id.
    f.on("GET /v1/pages/c%2D1", ok(R"({"properties":{"T":{"type":"title","title":[{"plain_text":"Child"}]}}})"));
    f.on("GET /v1/blocks/c%2D1/children?page_size=100", ok(kEmpty));
    // An archived database is still followed into both of its data sources; db2, which lists none,
    // simply adds nothing.
    f.on("GET /v1/databases/db1", ok(R"({"archived":true,"data_sources":[{"id":"ds1"},{"id":"ds2"}]})"));
    f.on("GET /v1/databases/db2", ok("{}"));
    f.on("GET /v1/data_sources/ds1", ok("{}"));
    f.on("GET /v1/data_sources/ds2", ok("{}"));
    // Both pages of a query have the same method and target because the cursor travels in the
    // body, so the two answers are scripted in order on one route.
    f.on("POST /v1/data_sources/ds1/query",
         std::vector<Scripted>{ok(R"({"results":[{"id":"r1"}],"has_more":true,"next_cursor":"k"})"),
                               ok(R"({"results":[{"id":"r2"}],"has_more":false})")});
    f.on("POST /v1/data_sources/ds2/query", ok(R"({"results":[{"id":"r3"},{"id":"r4"}]})"));
    for (const char* row : {"r1", "r2", "r3"}) {
        f.on(std::string("GET /v1/pages/") + row, ok(R"({"title":[{"plain_text":"Row"}]})"));
        f.on(std::string("GET /v1/blocks/") + row + "/children?page_size=100", ok(kEmpty));
    }
    // A trashed row is fetched but yields no item, and its blocks are not asked for: r4 has no
    // children route.
    f.on("GET /v1/pages/r4", ok(R"({"in_trash":true})"));

    auto result = c.snapshot({"page:p1"});
    // Followed objects come before the page that led to them, so p1 is last and back() finds it.
    EXPECT_EQ(idsOf(result.items), (std::vector<std::string>{"c-1", "r1", "r2", "r3", "p1"}));
    const CloudWorkItem& page = result.items.back();
    // Each block adds its rich text as a line even when that is empty; table cells and an image
    // caption add a further line. After Hello come the divider's empty line and the table row's
    // empty rich text, then "a | b | c". Inner follows its toggle directly, ahead of the second
    // listing, whose three child objects make the closing line breaks.
    const std::string text = "Plan\nCount: 3\nName: Plan\nNotes: hi!\n"
                             R"(Tag: {"color":"red","id":"x","name":"a\/b"})"
                             "\nHello\n\n\na | b | c\n\nFigure\nMore\nInner\n\n\n";
    EXPECT_EQ(textOf(page), text);
    EXPECT_EQ(page.title, "Plan");
    EXPECT_EQ(page.kind, WorkContentKind::page);
    EXPECT_EQ(page.collectionID, "page:p1");
    // The first hash covers the edit time and the text together, so a change in either gives a new
    // version; the second ties it to the collection. The child page below has no edit time, so its
    // hash is over the text alone.
    EXPECT_EQ(page.version, nativeHash("2024-01-01T00:00:00.000Z" + text) + ":" + nativeHash("page:p1"));
    EXPECT_EQ(page.originalURL, Url::parse("https://notion.so/p1"));
    EXPECT_EQ(page.availability, WorkContentAvailability::content);
    EXPECT_FALSE(page.asset);
    // Followed pages and rows belong to the collection that was asked for, not to their own parent
    // database.
    for (const auto& item : result.items) EXPECT_EQ(item.collectionID, "page:p1");
    EXPECT_EQ(textOf(result.items[0]), "Child\nT: Child");
    EXPECT_EQ(result.items[0].version, nativeHash("Child\nT: Child") + ":" + nativeHash("page:p1"));

    auto requests = c.transport->asked();
    for (const auto& r : requests) EXPECT_EQ(r.header("Notion-Version"), std::optional<std::string>("2025-09-03"));
    std::vector<json::Value> bodies;
    for (const auto& r : requests)
        if (r.method == "POST" && r.path == "/v1/data_sources/ds1/query") bodies.push_back(json::parse(r.body));
    // The first query sends no start_cursor at all, not a null one; the second repeats the page
    // size and adds k.
    EXPECT_EQ(bodies, (std::vector<json::Value>{{{"page_size", 100}}, {{"page_size", 100}, {"start_cursor", "k"}}}));
    result.cleanUp();
}

TEST(NotionReader, CollectionIdsAndSkippedObjects) {
    // An unknown kind, a missing colon or an empty id is refused before a request goes out or a
    // sync folder is made.
    for (const std::string id : {"page:", "page", "blocks:x", "database:x", ":", "", "data_source:"}) {
        ReaderFixture c(NativePlatform::notion);
        EXPECT_EQ(kindOf([&] { c.snapshot({id}); }), NK::invalidResponse) << id;
        EXPECT_TRUE(c.transport->asked().empty()) << id;
        EXPECT_TRUE(c.folders().empty());
    }
    // The id is split at its first colon only, so "page:a:b" names the page "a:b".
    ReaderFixture colons(NativePlatform::notion);
    colons.routes.on("GET /v1/pages/a%3Ab", ok(R"({"in_trash":true})"));
    EXPECT_TRUE(colons.snapshot({"page:a:b"}).items.empty());
    EXPECT_EQ(colons.transport->targets(), std::vector<std::string>{"GET /v1/pages/a%3Ab"});

    // Unlike an archived database, an archived data source ends there: no query route is set and
    // no items result.
    ReaderFixture archivedSource(NativePlatform::notion);
    archivedSource.routes.on("GET /v1/data_sources/d", ok(R"({"archived":true})"));
    EXPECT_TRUE(archivedSource.snapshot({"data_source:d"}).items.empty());

    // A row or block without an id, or a block without a type, fails the read.
    for (const std::string rows : {R"([{"id":""}])", R"([{}])"}) {
        ReaderFixture c(NativePlatform::notion);
        c.routes.on("GET /v1/data_sources/d", ok("{}"));
        c.routes.on("POST /v1/data_sources/d/query", ok(R"({"results":)" + rows + "}"));
        EXPECT_EQ(kindOf([&] { c.snapshot({"data_source:d"}); }), NK::invalidResponse);
        EXPECT_TRUE(c.folders().empty());
    }
    ReaderFixture untyped(NativePlatform::notion);
    untyped.routes.on("GET /v1/pages/p", ok("{}"));
    untyped.routes.on("GET /v1/blocks/p/children?page_size=100", ok(R"({"results":[{"id":"b"}]})"));
    EXPECT_EQ(kindOf([&] { untyped.snapshot({"page:p"}); }), NK::invalidResponse);
}

// Collections are not read in the order given: "page:a" is listed last but read first. So b is
// reached as a's child, takes a's collection id and stands before its parent.
TEST(NotionReader, TitlesReadOnceAndDepth) {
    // "page:a" holds "b" as a child page; "page:b" comes later and finds it read.
    ReaderFixture c(NativePlatform::notion);
    // 2,100 characters pass the title limit: the title is cut to 2,000 while the text keeps them
    // all.
    const std::string longTitle(2'100, 'x');
    c.routes.on("GET /v1/pages/a", ok(R"({"title":[{"plain_text":")" + longTitle + R"("}]})"));
    c.routes.on("GET /v1/blocks/a/children?page_size=100", ok(R"({"results":[{"id":"b","type":"child_page"}]})"));
    // A title property with an empty list gives the fallback title, yet still writes its "Name: "
    // line, unlike a null date.
    c.routes.on("GET /v1/pages/b", ok(R"({"properties":{"Name":{"type":"title","title":[]}}})"));
    c.routes.on("GET /v1/blocks/b/children?page_size=100", ok(kEmpty));
    auto result = c.snapshot({"page:b", "page:a"});
    ASSERT_EQ(idsOf(result.items), (std::vector<std::string>{"b", "a"}));
    EXPECT_EQ(result.items[0].collectionID, "page:a");
    EXPECT_EQ(result.items[0].title, "无标题页面");
    EXPECT_EQ(textOf(result.items[0]), "无标题页面\nName: ");
    EXPECT_EQ(result.items[1].title, std::string(2'000, 'x'));
    EXPECT_EQ(textOf(result.items[1]), longTitle + "\n");
    // Two requests each for a and b, which shows that b is not fetched again for its own
    // collection.
    EXPECT_EQ(c.transport->asked().size(), 4u);

    // Nested toggles: the page's blocks are read at depth 1, so 29 levels
    // below them reach depth 30 and 30 levels ask for depth 31.
    for (int levels : {29, 30}) {
        ReaderFixture deep(NativePlatform::notion);
        deep.routes.on("GET /v1/pages/p", ok("{}"));
        deep.routes.otherwise([levels](const Asked& a) -> std::optional<Scripted> {
            const std::string route = a.route();
            const std::string prefix = "GET /v1/blocks/";
            if (!route.starts_with(prefix)) return std::nullopt;
            // Takes the id between the prefix and the next slash; "p" counts as level 0 and "n7"
            // as level 7, whose answer is the toggle n8 until the last level answers with an empty
            // list.
            std::string id = route.substr(prefix.size(), route.find('/', prefix.size()) - prefix.size());
            int n = id == "p" ? 0 : std::stoi(id.substr(1));
            if (n == levels) return ok(kEmpty);
            return ok(R"({"results":[{"id":"n)" + std::to_string(n + 1) + R"(","type":"toggle","has_children":true}]})");
        });
        if (levels == 29) {
            auto items = deep.snapshot({"page:p"}).items;
            ASSERT_EQ(items.size(), 1u);
            // The 29 toggles have no text, so each adds one empty line after the fallback title.
            EXPECT_EQ(textOf(items[0]), "无标题页面" + std::string(29, '\n'));
        } else {
            EXPECT_EQ(kindOf([&] { deep.snapshot({"page:p"}); }), NK::limit);
            EXPECT_TRUE(deep.folders().empty());
        }
    }
}

TEST(NotionReader, RichTextAndTitleRules) {
    EXPECT_EQ(notionRichText(nullptr), "");
    // One element that is not an object empties the whole result, including the valid "a" before
    // it.
    const auto mixed = json::parse(R"([{"plain_text":"a"},"b"])");
    EXPECT_EQ(notionRichText(&mixed), "");
    // plain_text wins over text.content, which is used just where plain_text is absent; a
    // plain_text that is not a string adds nothing.
    const auto parts = json::parse(R"([{"plain_text":"a","text":{"content":"x"}},{"text":{"content":"b"}},{"plain_text":5}])");
    EXPECT_EQ(notionRichText(&parts), "ab");
    // An empty top-level title falls through to the title property; the next case shows that the
    // property's type must be "title", a title key alone not being enough.
    EXPECT_EQ(notionTitle(json::parse(R"({"title":[],"properties":{"N":{"type":"title","title":[{"plain_text":"P"}]}}})")),
              "P");
    EXPECT_EQ(notionTitle(json::parse(R"({"properties":{"N":{"type":"rich_text","title":[{"plain_text":"P"}]}}})")),
              "无标题页面");
}
