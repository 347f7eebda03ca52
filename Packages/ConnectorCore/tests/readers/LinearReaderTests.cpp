// The Linear reader over a fake GraphQL endpoint: the exact operations, the
// teams listing, issues with their comments across pages, and how answers
// with errors, nulls, repeated cursors and too many pages end the read.
#include "ReaderTestSupport.h"
#include "murnvale/connectorcore/readers/LinearReader.h"

using namespace murnvale;
using namespace connectortest;

namespace {

using Object = json::Value;

// Compared character for character with the query that was sent, so a change of spacing or field
// order in the reader's text fails the test as well.
const std::string kTeams =
    "query OrlivoTeams($after: String) { teams(first: 100, after: $after) { nodes { id name key } pageInfo { hasNextPage endCursor } } }";
// With first: 100 a team of more than 100 issues needs a second request, which repeats the query
// and adds the cursor in $after.
const std::string kIssues =
    "query OrlivoIssues($team: String!, $after: String) { team(id: $team) { issues(first: 100, after: $after, includeArchived: true) { nodes { id identifier title description updatedAt url state { name } project { name } assignee { name } } pageInfo { hasNextPage endCursor } } } }";
const std::string kComments =
    "query OrlivoComments($issue: String!, $after: String) { issue(id: $issue) { comments(first: 100, after: $after) { nodes { id body user { name } } pageInfo { hasNextPage endCursor } } } }";

// A single argument sets both halves of pageInfo, so they can't disagree. On a last page endCursor
// is left out altogether instead of being sent as null.
Object connection(Object nodes, std::optional<std::string> next) {
    Object info = {{"hasNextPage", next.has_value()}};
    if (next) info["endCursor"] = *next;
    return {{"nodes", std::move(nodes)}, {"pageInfo", std::move(info)}};
}

Scripted data(Object d) { return ok(json::dump(Object{{"data", std::move(d)}})); }

// Every request's query and variables, in order.
std::vector<std::pair<std::string, Object>> operations(const RoutedTransport& f) {
    std::vector<std::pair<std::string, Object>> out;
    for (const auto& r : f.asked()) {
        auto body = json::parse(r.body);
        out.emplace_back(body["query"].get<std::string>(), body["variables"]);
    }
    return out;
}

// A handler for the issues operation only, one answer per request.
void issuesAnswer(ReaderFixture& c, std::function<Scripted(int page, const Object& variables)> answer) {
    // std::function copies its callable, so the counter sits behind a shared_ptr and all copies
    // advance the same number. It also lets the non-mutable lambda increment it.
    auto page = std::make_shared<int>(0);
    c.routes.otherwise([answer, page](const Asked& a) -> std::optional<Scripted> {
        if (a.route() != "POST /graphql") return std::nullopt;
        auto body = json::parse(a.body);
        if (body["query"] == kComments) return data({{"issue", connection(Object::array(), std::nullopt)}});
        // Only issue requests move the page number, so it runs 0, 1, 2 in the order of the issue
        // pages.
        return answer((*page)++, body["variables"]);
    });
}

}  // namespace

TEST(LinearReader, TeamsAsCollections) {
    ReaderFixture c(NativePlatform::linear);
    // The two answers are served in turn: the first carries the cursor c1, the second ends the
    // list.
    c.routes.on("POST /graphql",
                std::vector<Scripted>{data({{"teams", connection({{{"id", "t1"}, {"name", "Core"}, {"key", "C"}}}, "c1")}}),
                                      data({{"teams", connection({{{"id", "t2"}, {"name", "Web"}}}, std::nullopt)}})});
    // The id is "team:" plus the team's id. The key is not needed, as the second team has none and
    // is listed all the same.
    EXPECT_EQ(c->collections(Date::now()),
              (std::vector<WorkCollection>{{"team:t1", "Core"}, {"team:t2", "Web"}}));
    // The first request's variables are an empty object, not an object with a null after. The
    // second passes on the cursor from the first answer.
    EXPECT_EQ(operations(*c.transport), (std::vector<std::pair<std::string, Object>>{
                                        {kTeams, Object::object()}, {kTeams, {{"after", "c1"}}}}));
    for (const auto& r : c.transport->asked()) {
        EXPECT_EQ(r.header("Content-Type"), std::optional<std::string>("application/json"));
        EXPECT_EQ(r.header("Authorization"), std::optional<std::string>("Bearer access-token"));
    }
    // One team with an empty name fails the whole listing; it is not skipped or given a substitute
    // label.
    ReaderFixture nameless(NativePlatform::linear);
    nameless.routes.on("POST /graphql", data({{"teams", connection({{{"id", "t1"}, {"name", ""}}}, std::nullopt)}}));
    EXPECT_EQ(kindOf([&] { nameless->collections(Date::now()); }), NK::invalidResponse);
}

TEST(LinearReader, IssuesWithCommentsAcrossPages) {
    ReaderFixture c(NativePlatform::linear);
    c.routes.otherwise([](const Asked& a) -> std::optional<Scripted> {
        auto body = json::parse(a.body);
        const Object& v = body["variables"];
        if (body["query"] == kIssues) {
            EXPECT_EQ(v["team"], "T-1");
            // The presence of after selects the page: without it issues 0 to 99, with it 100 to
            // 149, since min(200, 150) stops the loop.
            const int from = v.contains("after") ? 100 : 0;
            Object nodes = Object::array();
            for (int i = from; i < std::min(from + 100, 150); ++i) {
                Object n = {{"id", "i" + std::to_string(i)}, {"identifier", "ENG-" + std::to_string(i)},
                            {"title", "Issue"}};
                // Only i0 has the optional fields. The other 149 leave them out, so the same read
                // also covers issues with nothing but an id, an identifier and a title.
                if (i == 0)
                    n.update({{"description", "Fix it"}, {"updatedAt", "2024-05-01"}, {"url", "https://linear.app/i0"},
                              {"state", {{"name", "Todo"}}}, {"project", {{"name", "P"}}},
                              {"assignee", {{"name", "Ann"}}}});
                nodes.push_back(n);
            }
            return data({{"team", {{"issues", connection(nodes, from ? std::nullopt : std::optional<std::string>("p2"))}}}});
        }
        EXPECT_EQ(body["query"], kComments);
        Object nodes = Object::array();
        std::optional<std::string> next;
        // i0 has 120 comments with text, 100 on the first page and 20 on the second. The other
        // issues get one empty page.
        if (v["issue"] == "i0") {
            const int from = v.contains("after") ? 100 : 0;
            for (int i = from; i < std::min(from + 100, 120); ++i)
                nodes.push_back({{"id", "k"}, {"body", "c" + std::to_string(i)}, {"user", {{"name", "Bo"}}}});
            // Two odd comments close the second page: one without a body, one with a null user.
            // All comments share the id "k", so none may be dropped as a duplicate.
            if (from == 100) nodes.push_back({{"id", "k"}, {"user", {{"name", "Cy"}}}});
            if (from == 100) nodes.push_back({{"id", "k"}, {"body", "anon"}, {"user", nullptr}});
            if (!from) next = "k2";
        }
        return data({{"issue", {{"comments", connection(nodes, next)}}}});
    });
    auto items = c.snapshot({"team:T-1"}).items;
    ASSERT_EQ(items.size(), 150u);
    // The expected text is the description, then the labelled state, project and assignee, then
    // the comments in page order, each on its own line. A missing body or user leaves its side of
    // the colon empty.
    std::string text = "Fix it\nstate: Todo\nproject: P\nassignee: Ann";
    for (int i = 0; i < 120; ++i) text += "\nBo: c" + std::to_string(i);
    text += "\nCy: \n: anon";
    const CloudWorkItem& first = items[0];
    EXPECT_EQ(first.id, "i0");
    EXPECT_EQ(first.title, "ENG-0 Issue");
    EXPECT_EQ(first.kind, WorkContentKind::task);
    EXPECT_EQ(textOf(first), text);
    EXPECT_EQ(first.author, std::optional<std::string>("Ann"));
    // The first half hashes updatedAt followed by the text, so a changed comment gives a new
    // version even when updatedAt stays the same. The second half binds the version to the
    // collection.
    EXPECT_EQ(first.version, nativeHash("2024-05-01" + text) + ":" + nativeHash("team:T-1"));
    EXPECT_EQ(first.originalURL, Url::parse("https://linear.app/i0"));
    // The last issue of the second page has neither text nor updatedAt. It is still listed, but as
    // metadata only, without chunks or an author.
    const CloudWorkItem& bare = items[149];
    EXPECT_EQ(bare.id, "i149");
    EXPECT_EQ(bare.availability, WorkContentAvailability::metadataOnly);
    EXPECT_FALSE(bare.author);
    EXPECT_TRUE(bare.chunks.empty());
    EXPECT_EQ(bare.version, nativeHash("") + ":" + nativeHash("team:T-1"));
    // Two issue pages, two comment pages for i0 and one for each other issue.
    EXPECT_EQ(c.transport->asked().size(), 2u + 2u + 149u);
}

// Each case scripts the issue pages and names the error that must come out; no error means the
// read completes.
TEST(LinearReader, AnswersThatEndTheRead) {
    using Answer = std::function<Scripted(int, const Object&)>;
    // Gives the same answer for every page, which is also how the repeated cursor comes about: the
    // page asked for after "same" names "same" again.
    auto same = [](Scripted s) { return Answer([s](int, const Object&) { return s; }); };
    auto issues = [](Object nodes, std::optional<std::string> next) {
        return data({{"team", {{"issues", connection(std::move(nodes), std::move(next))}}}});
    };
    // Serves exactly last pages with distinct cursors, so the repeated cursor rule stays out of
    // play. For 200, pages 0 to 198 give c0 to c198, and page 199 ends the list.
    auto pages = [&](int last) {
        return Answer([=](int page, const Object&) {
            return issues(Object::array(), page + 1 < last ? std::optional("c" + std::to_string(page)) : std::nullopt);
        });
    };
    Object many = Object::array();
    for (int i = 0; i < 10'001; ++i) many.push_back({{"id", "x"}});
    struct Case {
        std::string name;
        Answer answer;
        std::optional<NK> error;
    };
    // The data beside the errors is a complete, empty issue page, so a failure can come only from
    // the errors member. An empty errors array therefore counts as success.
    auto errors = [](std::string codes) {
        return ok(R"({"data":{"team":{"issues":{"nodes":[],"pageInfo":{"hasNextPage":false}}}},"errors":)" + codes + "}");
    };
    // In the unauthenticated case the first error has no code and the second decides, so the
    // reader must look past the first entry. A null team is a matter of permission, while null
    // data is a malformed answer.
    const std::vector<Case> cases{
        {"rate limited", same(errors(R"([{"extensions":{"code":"RATE_LIMITED"}}])")), NK::throttled},
        {"unauthenticated", same(errors(R"([{"message":"x"},{"extensions":{"code":"AUTHENTICATION_ERROR"}}])")),
         NK::accessDenied},
        {"forbidden", same(errors(R"([{"extensions":{"code":"FORBIDDEN"}}])")), NK::permissionDenied},
        {"no code", same(errors(R"([{"message":"bad"}])")), NK::invalidResponse},
        {"empty errors", same(errors("[]")), std::nullopt},
        {"no data", same(ok(R"({"data":null})")), NK::invalidResponse},
        {"null team", same(data({{"team", nullptr}})), NK::permissionDenied},
        {"no pageInfo", same(data({{"team", {{"issues", {{"nodes", Object::array()}}}}}})), NK::invalidResponse},
        {"repeated cursor", same(issues(Object::array(), "same")), NK::invalidResponse},
        {"10,001 nodes", same(issues(many, std::nullopt)), NK::invalidResponse},
        {"200 pages", pages(200), std::nullopt},
        {"201 pages", pages(201), NK::limit},
    };
    for (const auto& tc : cases) {
        ReaderFixture c(NativePlatform::linear);
        issuesAnswer(c, tc.answer);
        auto e = errorOf<NativeConnectorError>([&] { c.snapshot({"team:t"}); });
        EXPECT_EQ(e ? std::optional(e->kind()) : std::nullopt, tc.error) << tc.name;
        // The scripted body names no waiting time, yet the error must carry 60 seconds.
        if (e && e->kind() == NK::throttled) {
            EXPECT_EQ(e->seconds(), 60) << tc.name;
        }
        // A completed read leaves one folder behind and a failed one leaves none.
        EXPECT_EQ(c.folders().size(), tc.error ? 0u : 1u) << tc.name;
    }
    // An empty team id, a missing prefix and a prefix in the wrong case are all refused before a
    // request goes out.
    for (const std::string id : {"team:", "t1", "Team:t1"}) {
        ReaderFixture c(NativePlatform::linear);
        EXPECT_EQ(kindOf([&] { c.snapshot({id}); }), NK::invalidResponse) << id;
        EXPECT_TRUE(c.transport->asked().empty());
    }
}
