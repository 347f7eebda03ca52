// The GitHub reader against the loopback TLS fake: installations and their
// permissions, repository ids, documentation blobs with reuse and caps,
// issues and pull requests with their discussions, paging, and refusals.
#include <gtest/gtest.h>

#include "ServiceFake.h"
#include "murnvale/connectorcore/readers/GitHubReader.h"
#include "murnvale/sharedprotocol/Base64.h"
#include "murnvale/sharedprotocol/Text.h"

using namespace murnvale;
using namespace connectortest;

namespace {

const std::string kPage = "?page=1&per_page=100";

std::string blob(const std::string& sha, const std::string& bytes) {
    Bytes b(bytes);
    return R"({"sha":")" + sha + R"(","encoding":"base64","content":")" + base64Encode(b) + R"("})";
}

std::string objects(int n, int from = 0) {
    std::string s = "[";
    for (int i = 0; i < n; ++i) s += (i ? "," : "") + std::string(R"({"id":)") + std::to_string(from + i) + "}";
    return s + "]";
}

// A repository octo/docs with no issues, ready for each case to add to.
struct Repo {
    ServiceFake fake{NativePlatform::github};
    WorkCollection collection{"repo:octo/docs", "octo/docs"};
    explicit Repo(const std::string& tree, const std::string& branch = "main", const std::string& escaped = "main") {
        fake.serveJson("GET /repos/octo/docs", R"({"size":10,"default_branch":")" + branch + "\"}");
        fake.serveJson("GET /repos/octo/docs/git/trees/" + escaped + "?recursive=1",
                  R"({"truncated":false,"tree":)" + tree + "}");
        fake.serveJson("GET /repos/octo/docs/issues?page=1&per_page=100&state=all", "[]");
    }
    std::vector<CloudWorkItem> read(const std::vector<CloudWorkItem>& known = {}) {
        auto builder = fake.builder(known);
        github(fake.client(), collection, *builder);
        return std::move(*builder).result().items;
    }
};

}  // namespace

TEST(GitHubReader, CollectionsAndPermissions) {
    const std::string fine = R"({"contents":"read","issues":"read","pull_requests":"read","metadata":"read"})";
    struct Case {
        std::string name;
        std::string installations;
        std::optional<NK> error;
        std::vector<std::string> ids;
    };
    const std::vector<Case> cases{
        {"none", R"({"total_count":0,"installations":[]})", {}, {}},
        {"two grant one repository", R"({"installations":[{"id":1,"permissions":)" + fine + R"(},{"id":2,"permissions":)" + fine + "}]}",
         {}, {"repo:octo/a", "repo:octo/b"}},
        {"issues missing", R"({"installations":[{"id":1,"permissions":{"contents":"read","pull_requests":"read"}}]})",
         NK::permissionDenied, {}},
        {"contents write", R"({"installations":[{"id":1,"permissions":{"contents":"write","issues":"read","pull_requests":"read"}}]})",
         NK::permissionDenied, {}},
        {"administration admin",
         R"({"installations":[{"id":1,"permissions":{"contents":"read","issues":"read","pull_requests":"read","administration":"admin"}}]})",
         NK::permissionDenied, {}},
        {"other write after a fine one",
         R"({"installations":[{"id":1,"permissions":)" + fine +
             R"(},{"id":2,"permissions":{"contents":"read","issues":"read","pull_requests":"read","checks":"write"}}]})",
         NK::permissionDenied, {}},
        {"id zero", R"({"installations":[{"id":0,"permissions":)" + fine + "}]}", NK::permissionDenied, {}},
        {"permission not text", R"({"installations":[{"id":1,"permissions":{"contents":"read","issues":"read","pull_requests":"read","x":1}}]})",
         NK::permissionDenied, {}},
        {"not keyed", R"([])", NK::invalidResponse, {}},
    };
    for (const auto& c : cases) {
        ServiceFake fake(NativePlatform::github);
        fake.serveJson("GET /user/installations" + kPage, c.installations);
        fake.serveJson("GET /user/installations/1/repositories" + kPage,
                  R"({"repositories":[{"full_name":"octo/a"},{"full_name":"octo/b"}]})");
        fake.serveJson("GET /user/installations/2/repositories" + kPage, R"({"repositories":[{"full_name":"octo/b"}]})");
        std::vector<WorkCollection> got;
        EXPECT_EQ(kindOf([&] { got = fake.client().collections(Date::now()); }), c.error) << c.name;
        std::vector<std::string> ids;
        for (const auto& w : got) ids.push_back(w.id);
        EXPECT_EQ(ids, c.ids) << c.name;
        if (c.name == "none") {
            EXPECT_EQ(fake.count(), 1u);
        }
        if (c.name == "two grant one repository") {
            EXPECT_EQ(got[1], WorkCollection("repo:octo/b", "octo/b"));
        }
    }
}

TEST(GitHubReader, RefusesCollectionIDsWithoutARequest) {
    ServiceFake fake(NativePlatform::github);
    for (const char* id : {"repo:octo", "repo:octo/a/b", "repo:octo//x", "repo:octo/..", "repo:octo/./", "repo:octo/ca\xC3\xA9",
                           "octo/docs", "repo:/docs"}) {
        auto builder = fake.builder();
        EXPECT_EQ(kindOf([&] { github(fake.client(), WorkCollection(id, id), *builder); }), NK::invalidResponse) << id;
    }
    EXPECT_EQ(fake.count(), 0u);
}

TEST(GitHubReader, DocumentationFiles) {
    const std::string tree = R"([
        {"type":"blob","path":"README","sha":"s0","size":5},
        {"type":"blob","path":"src/main.c","sha":"s1","size":5},
        {"type":"tree","path":"docs.md","sha":"s2"},
        {"type":"blob","path":"docs/Guide.MD","sha":"s3","size":5},
        {"type":"blob","path":"notes.TXT","sha":"s4","size":0},
        {"type":"blob","path":"big.md","sha":"s5","size":3000000},
        {"type":"blob","path":"latin.rst","sha":"s6","size":2},
        {"type":"blob","path":"known.adoc","sha":"s7","size":4},
        {"type":"blob","path":"unsized.md","sha":"s8"}])";
    Repo repo(tree, "r\xC3\xA9lease", "r%C3%A9lease");
    repo.fake.serveJson("GET /repos/octo/docs/git/blobs/s3", blob("s3", "Guide"));
    repo.fake.serveJson("GET /repos/octo/docs/git/blobs/s4", blob("s4", ""));
    repo.fake.serveJson("GET /repos/octo/docs/git/blobs/s6", blob("s6", "\xE9t"));

    CloudWorkItem known;
    known.id = "octo/docs/doc/known.adoc";
    known.collectionID = repo.collection.id;
    known.version = "s7:" + nativeHash(repo.collection.id);
    known.title = "stored";
    auto items = repo.read({known});

    std::vector<std::string> ids;
    for (const auto& i : items) ids.push_back(i.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"octo/docs/doc/docs/Guide.MD", "octo/docs/doc/notes.TXT",
                                             "octo/docs/doc/big.md", "octo/docs/doc/latin.rst",
                                             "octo/docs/doc/known.adoc", "octo/docs/doc/unsized.md"}));
    const auto& guide = items[0];
    EXPECT_EQ(textOf(guide), "Guide");
    EXPECT_EQ(guide.availability, WorkContentAvailability::content);
    EXPECT_EQ(guide.kind, WorkContentKind::file);
    EXPECT_EQ(guide.title, "docs/Guide.MD");
    EXPECT_EQ(guide.version, "s3:" + nativeHash(repo.collection.id));
    EXPECT_EQ(guide.originalURL->absoluteString(), "https://web.fake/octo/docs/blob/r%C3%A9lease/docs/Guide%2EMD");
    EXPECT_FALSE(guide.author);
    EXPECT_FALSE(guide.threadID);
    EXPECT_EQ(items[1].availability, WorkContentAvailability::content);  // empty file
    EXPECT_TRUE(items[1].chunks.empty());
    EXPECT_EQ(items[2].availability, WorkContentAvailability::metadataOnly);  // 3 MB: not fetched
    EXPECT_EQ(items[3].availability, WorkContentAvailability::metadataOnly);  // not UTF-8
    EXPECT_TRUE(items[3].chunks.empty());
    EXPECT_EQ(items[4].title, "stored");                                     // reused
    EXPECT_EQ(items[5].availability, WorkContentAvailability::metadataOnly);

    std::vector<std::string> expected{"/repos/octo/docs", "/repos/octo/docs/git/trees/r%C3%A9lease?recursive=1",
                                      "/repos/octo/docs/git/blobs/s3", "/repos/octo/docs/git/blobs/s4",
                                      "/repos/octo/docs/git/blobs/s6",
                                      "/repos/octo/docs/issues?page=1&per_page=100&state=all"};
    EXPECT_EQ(repo.fake.log(), expected);
    for (const auto& r : repo.fake.requests()) {
        EXPECT_EQ(r.header("accept"), std::optional<std::string>("application/vnd.github+json")) << r.target;
        EXPECT_EQ(r.header("x-github-api-version"), std::optional<std::string>("2026-03-10")) << r.target;
        EXPECT_EQ(r.header("user-agent"), std::optional<std::string>("Orlivo")) << r.target;
        EXPECT_EQ(r.header("authorization"), std::optional<std::string>("Bearer access-token")) << r.target;
    }
}

TEST(GitHubReader, TreeAndBlobRefusals) {
    struct Case {
        std::string name;
        std::string treeBody;
        std::string blobBody;
        NK error;
    };
    const std::string one = R"("tree":[{"type":"blob","path":"a.md","sha":"s1","size":3}])";
    const std::vector<Case> cases{
        {"truncated", R"({"truncated":true,)" + one + "}", "", NK::limit},
        {"truncated missing", "{" + one + "}", "", NK::limit},
        {"truncated not boolean", R"({"truncated":"false",)" + one + "}", "", NK::limit},
        {"empty tree object", "{}", "", NK::limit},
        {"tree not array", R"({"truncated":false,"tree":{}})", "", NK::invalidResponse},
        {"entry without sha", R"({"truncated":false,"tree":[{"type":"blob","path":"a.md"}]})", "", NK::invalidResponse},
        {"blob sha differs", R"({"truncated":false,)" + one + "}", blob("s2", "abc"), NK::invalidResponse},
        {"blob not base64", R"({"truncated":false,)" + one + "}", R"({"sha":"s1","encoding":"utf-8","content":"abc"})",
         NK::invalidResponse},
        {"blob bad base64", R"({"truncated":false,)" + one + "}", R"({"sha":"s1","encoding":"base64","content":"*"})",
         NK::invalidResponse},
    };
    for (const auto& c : cases) {
        ServiceFake fake(NativePlatform::github);
        fake.serveJson("GET /repos/octo/docs", R"({"size":1,"default_branch":"main"})");
        fake.serveJson("GET /repos/octo/docs/git/trees/main?recursive=1", c.treeBody);
        fake.serveJson("GET /repos/octo/docs/git/blobs/s1", c.blobBody);
        auto builder = fake.builder();
        auto error = errorOf<NativeConnectorError>(
            [&] { github(fake.client(), WorkCollection("repo:octo/docs", "d"), *builder); });
        ASSERT_TRUE(error) << c.name;
        EXPECT_EQ(error->kind(), c.error) << c.name;
        // A tree that is not known to be whole is the service's incomplete listing, not our cap.
        if (c.error == NK::limit) {
            EXPECT_EQ(error->errorDescription(),
                      "GitHub returned an incomplete list of the repository\u2019s files; this sync was not committed")
                << c.name;
        }
    }

    // An empty repository: no tree request, its issues still read; a repository without a branch fails.
    ServiceFake empty(NativePlatform::github);
    empty.serveJson("GET /repos/octo%2Dorg/docs", R"({"size":0})");
    empty.serveJson("GET /repos/octo%2Dorg/docs/issues?page=1&per_page=100&state=all",
               R"([{"number":1,"title":"t","state":"open","comments":0}])");
    auto builder = empty.builder();
    github(empty.client(), WorkCollection("repo:octo-org/docs", "d"), *builder);
    EXPECT_EQ(empty.log(), (std::vector<std::string>{"/repos/octo%2Dorg/docs",
                                                    "/repos/octo%2Dorg/docs/issues?page=1&per_page=100&state=all"}));
    EXPECT_EQ(builder->items().at(0).id, "octo%2Dorg/docs/issue/1");
    empty.serveJson("GET /repos/octo%2Dorg/docs", R"({"size":3})");
    EXPECT_EQ(kindOf([&] { github(empty.client(), WorkCollection("repo:octo-org/docs", "d"), *empty.builder()); }),
              NK::invalidResponse);
}

TEST(GitHubReader, IssuesAndPullRequests) {
    Repo repo("[]");
    repo.fake.serveJson("GET /repos/octo/docs/issues?page=1&per_page=100&state=all", R"([
        {"number":7,"title":"Crash","state":"open","body":"B","comments":1,"updated_at":"2026-01-01T00:00:00Z",
         "html_url":"https://web.fake/octo/docs/issues/7","user":{"login":"alice"}},
        {"number":8,"title":"Quiet","state":"closed","body":"Q","comments":0},
        {"number":9,"title":"Fix","state":"open","body":null,"comments":1,"pull_request":{},"user":{}}])");
    repo.fake.serveJson("GET /repos/octo/docs/issues/7/comments" + kPage, R"([{"user":{"login":"u1"},"body":"C"}])");
    repo.fake.serveJson("GET /repos/octo/docs/issues/9/comments" + kPage, R"([{"user":{"login":"bob"},"body":"ic"}])");
    repo.fake.serveJson("GET /repos/octo/docs/pulls/9/comments" + kPage, R"([{"body":"rc1"},{"body":"rc2"}])");
    repo.fake.serveJson("GET /repos/octo/docs/pulls/9/reviews" + kPage, R"([{"body":"LGTM"}])");
    auto items = repo.read();
    ASSERT_EQ(items.size(), 3u);
    const auto& seven = items[0];
    EXPECT_EQ(seven.id, "octo/docs/issue/7");
    EXPECT_EQ(seven.title, "#7 Crash");
    EXPECT_EQ(seven.kind, WorkContentKind::task);
    EXPECT_EQ(textOf(seven), "open\nB\nu1: C");
    EXPECT_EQ(seven.threadID, std::optional<std::string>("7"));
    EXPECT_EQ(seven.author, std::optional<std::string>("alice"));
    EXPECT_EQ(seven.originalURL->absoluteString(), "https://web.fake/octo/docs/issues/7");
    EXPECT_EQ(seven.version,
              nativeHash("2026-01-01T00:00:00Zopen\nB\nu1: C") + ":" + nativeHash(repo.collection.id));
    EXPECT_EQ(textOf(items[1]), "closed\nQ");
    EXPECT_EQ(textOf(items[2]), "open\n\nbob: ic\nrc1\nrc2\nLGTM");
    EXPECT_FALSE(items[2].author);
    for (const auto& entry : repo.fake.log()) EXPECT_EQ(entry.find("/issues/8/"), std::string::npos) << entry;

    // Through the dispatch, downloads asked for: none made, and the replay passes the contract.
    auto result = repo.fake.client().snapshot({repo.collection}, true, {}, {});
    EXPECT_TRUE(result.assets.empty());
    EXPECT_EQ(result.validatedSnapshot(deviceSource("github", {repo.collection})).items.size(), 3u);
    result.cleanUp();
}

TEST(GitHubReader, PagesAndLimits) {
    {
        // 100 rows, then an empty page: two requests.
        Repo repo("[]");
        std::string rows = "[";
        for (int i = 1; i <= 100; ++i)
            rows += std::string(i > 1 ? "," : "") + R"({"number":)" + std::to_string(i) + R"(,"title":"t","state":"open"})";
        repo.fake.serveJson("GET /repos/octo/docs/issues?page=1&per_page=100&state=all", rows + "]");
        repo.fake.serveJson("GET /repos/octo/docs/issues?page=2&per_page=100&state=all", "[]");
        EXPECT_EQ(repo.read().size(), 100u);
        EXPECT_EQ(repo.fake.count(), 4u);
    }
    {
        // 10,001 rows in one list.
        ServiceFake fake(NativePlatform::github);
        fake.handle([](const testsupport::ServedRequest& r) -> std::optional<testsupport::Reply> {
            auto at = r.target.find("page=");
            int page = std::stoi(r.target.substr(at + 5));
            if (page > 101) return std::nullopt;
            return jsonReply(R"({"installations":)" + objects(page == 101 ? 1 : 100, page * 100) + "}");
        });
        EXPECT_EQ(kindOf([&] { githubCollections(fake.client()); }), NK::limit);
        EXPECT_EQ(fake.count(), 101u);
    }
    {
        // A discussion passing 2 MiB with its last comment; a title cut to 2,000 characters.
        Repo repo("[]");
        repo.fake.serveJson("GET /repos/octo/docs/issues?page=1&per_page=100&state=all",
                       R"([{"number":1,"title":")" + std::string(2100, 'x') + R"(","state":"open","body":")" +
                           std::string(2'097'000, 'b') + R"(","comments":2}])");
        repo.fake.serveJson("GET /repos/octo/docs/issues/1/comments" + kPage,
                       R"([{"user":{"login":"a"},"body":"short"},{"user":{"login":"a"},"body":")" +
                           std::string(200, 'c') + R"("}])");
        EXPECT_EQ(kindOf([&] { repo.read(); }), NK::limit);
        repo.fake.serveJson("GET /repos/octo/docs/issues/1/comments" + kPage, R"([{"user":{"login":"a"},"body":"short"}])");
        auto items = repo.read();
        EXPECT_EQ(text::graphemeCount(items.at(0).title), 2000u);
    }
}

TEST(GitHubReader, Refusals) {
    struct Case {
        std::string name;
        std::vector<testsupport::Reply> replies;  // one per try of the repository request
        std::optional<NK> error;
    };
    auto rateLimited = jsonReply(R"({"message":"API rate limit exceeded"})", 403);
    rateLimited.headers.emplace_back("X-RateLimit-Remaining", "0");
    auto retryAfter = jsonReply(R"({"message":"secondary rate limit"})", 429);
    retryAfter.headers.emplace_back("Retry-After", "45");
    const std::vector<Case> cases{
        {"403 rate limit", {rateLimited, rateLimited, rateLimited, rateLimited, rateLimited}, NK::throttled},
        {"5xx then fine", {jsonReply("{}", 502), jsonReply(R"({"size":0})")}, std::nullopt},
        {"Retry-After then fine", {retryAfter, jsonReply(R"({"size":0})")}, std::nullopt},
        {"forbidden", {jsonReply(R"({"message":"Resource not accessible"})", 403)}, NK::permissionDenied},
    };
    for (const auto& c : cases) {
        ServiceFake fake(NativePlatform::github);
        auto tries = std::make_shared<std::size_t>(0);
        fake.handle([&c, tries](const testsupport::ServedRequest& r) -> std::optional<testsupport::Reply> {
            if (r.target == "/repos/octo/docs") return c.replies.at(std::min((*tries)++, c.replies.size() - 1));
            if (r.target.starts_with("/repos/octo/docs/issues")) return jsonReply("[]");
            return std::nullopt;
        });
        auto builder = fake.builder();
        EXPECT_EQ(kindOf([&] { github(fake.client(), WorkCollection("repo:octo/docs", "d"), *builder); }), c.error)
            << c.name;
        if (c.name == "Retry-After then fine") {
            EXPECT_EQ(fake.sleeper()->waits, std::vector<double>{45});
        }
    }
    // A body that is not JSON fails with the parser's error.
    ServiceFake broken(NativePlatform::github);
    broken.serveJson("GET /repos/octo/docs", R"({"size":0})");
    broken.route("GET /repos/octo/docs/issues?page=1&per_page=100&state=all", jsonReply("[{\"number\":"));
    EXPECT_THROW(github(broken.client(), WorkCollection("repo:octo/docs", "d"), *broken.builder()), json::Error);
}
