// GitHub: installations and their repositories, documentation blobs of the
// default branch (reused by blob hash, so an unchanged file costs no
// request), and issues and pull requests rebuilt on every sync with their
// comments, review comments and reviews.
#include "murnvale/connectorcore/readers/GitHubReader.h"

#include <set>

#include "ReaderSupport.h"
#include "murnvale/connectorcore/readers/GmailDecoding.h"
#include "murnvale/sharedprotocol/Localization.h"
#include "murnvale/sharedprotocol/Text.h"

namespace murnvale {

namespace {

using namespace readers;

// Sent as per_page and also compared with the row count of the answer, so both uses must keep the
// same value or paging would stop early or never see a short page.
constexpr std::size_t kPageRows = 100;
constexpr std::size_t kMaxRows = 10'000;
constexpr std::size_t kMaxCollections = 10'000;
constexpr std::int64_t kMaxBlobBytes = 2'097'152;
constexpr std::size_t kMaxDiscussionBytes = 2'097'152;

// Reads a paged list to its end, asking for pages until one holds fewer than kPageRows rows. A
// null key expects the array at the top, otherwise the array is taken from that field of an
// object. With 250 rows the pages hold 100, 100 and 50 and the third ends the loop; with 200 rows
// a third, empty page is needed to know the end.
std::vector<Object> githubList(const NativeContentClient& client, const std::string& path, const char* key,
                               std::map<std::string, std::string> query, std::stop_token stop) {
    std::vector<Object> rows;
    for (int page = 1;; ++page) {
        query["per_page"] = std::to_string(kPageRows);
        query["page"] = std::to_string(page);
        const Url url = nativeURL(client.apiOrigin(), path, query);
        // Lists may be arrays at the top, which get() refuses: they go through http() with the same headers.
        Object top = json::parse(client.http().data(url, client.apiOrigin(), client.credential().accessToken, "GET",
                                                    std::nullopt, nativeServiceHeaders(NativePlatform::github), stop));
        Object* list = &top;
        if (key) {
            if (!top.is_object() || top.empty()) fail(Kind::invalidResponse);
            auto it = top.find(key);
            if (it == top.end()) fail(Kind::invalidResponse);
            // Points into top, so the rows below are moved out of the parsed answer and top must
            // stay alive until then.
            list = &*it;
        }
        if (!list->is_array()) fail(Kind::invalidResponse);
        // The whole page is checked before a row is moved, so callers can look up fields without
        // testing the row type again.
        for (const auto& row : *list)
            if (!row.is_object()) fail(Kind::invalidResponse);
        const std::size_t count = list->size();
        for (auto& row : *list) rows.push_back(std::move(row));
        // Tested after the page is added: exactly 10,000 rows pass, one more fails the whole list
        // instead of returning a cut one.
        if (rows.size() > kMaxRows) fail(Kind::limit);
        if (count < kPageRows) return rows;
    }
}

// Owner and name as given: non-empty, not "." or "..", ASCII letters, digits, "-", "_" and ".".
std::pair<std::string, std::string> repository(const std::string& id) {
    // Undoes the id built in githubCollections: "repo:acme/docs" leaves "acme/docs", split at
    // index 4 into "acme" and "docs". The 5 below is the length of the prefix.
    if (!id.starts_with("repo:")) fail(Kind::invalidResponse);
    const std::string rest = id.substr(5);
    const auto slash = rest.find('/');
    // Exactly one slash is accepted, so neither part can bring a further path level into the
    // request path.
    if (slash == std::string::npos || rest.find('/', slash + 1) != std::string::npos) fail(Kind::invalidResponse);
    std::pair<std::string, std::string> parts{rest.substr(0, slash), rest.substr(slash + 1)};
    for (const std::string* segment : {&parts.first, &parts.second}) {
        if (segment->empty() || *segment == "." || *segment == "..") fail(Kind::invalidResponse);
        for (unsigned char c : *segment)
            if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                  c == '_' || c == '.'))
                fail(Kind::invalidResponse);
    }
    return parts;
}

// Judges by the extension of the last path segment, ignoring ASCII case: "docs/Guide.MD" passes,
// while "notes.md/Makefile" does not, because its last segment has no dot. A file named just ".md"
// passes too.
bool isDocumentation(std::string_view path) {
    const auto slash = path.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos) return false;
    static const std::set<std::string, std::less<>> extensions{"md", "markdown", "mdx", "rst", "txt", "adoc"};
    return extensions.contains(lowerASCII(name.substr(dot + 1)));
}

std::string textOrEmpty(const Object& object, const char* key) { return textAt(object, key).value_or(""); }

// Gives no author when the user field is absent or not an object, such as null, so a row without a
// user does not fail the sync.
std::optional<std::string> login(const Object& object) {
    const auto* user = member(object, "user");
    return user && user->is_object() ? textAt(*user, "login") : std::nullopt;
}

// Builds the browser address of a file. Path segments are encoded one at a time so that their
// slashes remain separators, while the branch is encoded as one segment. The repo argument must
// already be encoded, as github() does.
std::optional<Url> webPage(const NativeContentClient& client, const std::string& repo, const std::string& branch,
                           std::string_view path) {
    std::string text = client.endpoints().githubWebOrigin.absoluteString();
    while (!text.empty() && text.back() == '/') text.pop_back();
    text += "/" + repo + "/blob/" + nativePathSegment(branch) + "/";
    bool first = true;
    std::size_t from = 0;
    // The last segment sets from to size + 1, which ends the loop. For "docs/a.md", 9 bytes long,
    // from goes 0, 5, 10. Empty segments are dropped, so "a//b" becomes "a/b".
    while (from <= path.size()) {
        auto end = path.find('/', from);
        if (end == std::string_view::npos) end = path.size();
        if (end > from) {
            if (!first) text += "/";
            text += nativePathSegment(path.substr(from, end - from));
            first = false;
        }
        from = end + 1;
    }
    return Url::parse(text);
}

// Adds one comment and throws as soon as the joined text passes the limit, so a long thread stops
// before its remaining comments are collected.
void appendChecked(std::string& discussion, std::string_view entry) {
    discussion += entry;
    if (discussion.size() > kMaxDiscussionBytes) fail(Kind::limit);
}

// Adds an item for every documentation blob in the tree of the default branch. The text is
// downloaded only when the builder cannot reuse the item and the size allows it; a file that is
// too large or not UTF-8 is still added, just without chunks.
void readFiles(const NativeContentClient& client, const WorkCollection& collection, NativeSnapshotBuilder& builder,
               const std::string& repo, const std::string& api, const Object& repoObject, std::stop_token stop) {
    const std::string branch = nativeString(repoObject, "default_branch");
    // One recursive request returns nested paths too, so no walk through the directories is
    // needed.
    Object tree = client.get(api + "/git/trees/" + nativePathSegment(branch), {{"recursive", "1"}}, std::nullopt, stop);
    const auto* truncated = member(tree, "truncated");
    // A tree that does not say it is whole is not trusted; the cause is the service's listing, not our cap.
    if (!truncated || !truncated->is_boolean() || truncated->get<bool>())
        throw NativeConnectorError::limit(L10n::string("GitHub 返回的仓库文件列表不完整，本次同步未提交"));
    const auto* entries = member(tree, "tree");
    if (!entries || !entries->is_array()) fail(Kind::invalidResponse);
    for (const auto& entry : *entries)
        if (!entry.is_object()) fail(Kind::invalidResponse);

    for (const auto& entry : *entries) {
        // Git trees also list directories and submodule commits, which have no file content to
        // read.
        if (textAt(entry, "type") != std::optional<std::string>("blob")) continue;
        const std::string path = nativeString(entry, "path");
        if (!isDocumentation(path)) continue;
        const std::string sha = nativeString(entry, "sha");
        // The blob hash serves as the version, which changes exactly when the file's bytes do. The
        // text is left empty here because chunks are filled in later, after a download.
        CloudWorkItem item = client.item(repo + "/doc/" + path, collection.id, path, WorkContentKind::file, sha, "",
                                         webPage(client, repo, branch, path));
        // Must come before the download, since this is what saves the request. The item is moved
        // into the builder on either path and must not be used afterwards.
        if (builder.reuse(item, false)) {
            builder.add(std::move(item));
            continue;
        }
        const auto size = integerAt(entry, "size");
        // A missing size counts as too large: without it the download could not be bounded
        // beforehand.
        if (size && *size <= kMaxBlobBytes) {
            Object blob = client.get(api + "/git/blobs/" + nativePathSegment(sha), {}, std::nullopt, stop);
            // The answer has to name the same hash that was asked for, otherwise the item would
            // carry text under a version it does not belong to.
            if (blob.empty() || textAt(blob, "encoding") != std::optional<std::string>("base64") ||
                nativeString(blob, "sha") != sha)
                fail(Kind::invalidResponse);
            auto content = textAt(blob, "content");
            if (!content) fail(Kind::invalidResponse);
            // The service breaks base64 content into lines; nativeBase64 drops that white space.
            // The last argument selects the standard alphabet rather than the URL-safe one.
            const std::string bytes = nativeBase64(*content, kMaxBlobBytes, false);
            if (text::isValidUtf8(bytes)) {
                item.chunks = nativeChunks(bytes);
                item.availability = WorkContentAvailability::content;
            }
        }
        builder.add(std::move(item));
    }
}

// Turns each issue into one task whose text is the state, the body and the discussion. The issues
// endpoint also returns pull requests, so both kinds come through this loop.
void readIssues(const NativeContentClient& client, const WorkCollection& collection, NativeSnapshotBuilder& builder,
                const std::string& repo, const std::string& api, std::stop_token stop) {
    for (const auto& issue : githubList(client, api + "/issues", nullptr, {{"state", "all"}}, stop)) {
        const auto number = integerAt(issue, "number");
        if (!number || *number < 1) fail(Kind::invalidResponse);
        const std::string n = std::to_string(*number);
        std::string discussion = textOrEmpty(issue, "body");
        // The count in the listing saves a request for issues without comments.
        if (auto comments = integerAt(issue, "comments"); comments && *comments > 0)
            for (const auto& c : githubList(client, api + "/issues/" + n + "/comments", nullptr, {}, stop))
                appendChecked(discussion, "\n" + login(c).value_or("") + ": " + textOrEmpty(c, "body"));
        // For a pull request, issues/N/comments holds the conversation, pulls/N/comments the
        // remarks on the diff and pulls/N/reviews the review summaries, so these two lists add to
        // the one above.
        if (const auto* pull = member(issue, "pull_request"); pull && pull->is_object())
            for (const char* kind : {"comments", "reviews"})
                for (const auto& c : githubList(client, api + "/pulls/" + n + "/" + kind, nullptr, {}, stop))
                    appendChecked(discussion, "\n" + textOrEmpty(c, "body"));
        const std::string text = textOrEmpty(issue, "state") + "\n" + discussion;
        const std::string title = nativeString(issue, "title");
        // Hashing the collected text along with the time stamp gives another version when a
        // comment changes, even if updated_at stays the same.
        const std::string version = nativeHash(textOrEmpty(issue, "updated_at") + text);
        std::optional<Url> url;
        if (auto link = textAt(issue, "html_url")) url = Url::parse(*link);
        builder.add(client.item(repo + "/issue/" + n, collection.id, "#" + n + " " + title, WorkContentKind::task,
                                version, text, url, login(issue), n));
    }
}

}  // namespace

// Lists the repositories of every installation, after checking that the installation grants read
// access and nothing stronger. A single installation with unsuitable permissions fails the whole
// listing rather than being left out.
std::vector<WorkCollection> githubCollections(const NativeContentClient& client, std::stop_token stop) {
    auto installations = githubList(client, "user/installations", "installations", {}, stop);
    std::set<std::string> taken;
    std::vector<WorkCollection> result;
    for (const auto& installation : installations) {
        const auto id = integerAt(installation, "id");
        const auto* permissions = member(installation, "permissions");
        if (!id || *id < 1 || !permissions || !permissions->is_object()) fail(Kind::permissionDenied);
        for (const auto& [name, value] : permissions->items()) {
            // "admin" grants more than "write": neither may reach a read-only reader.
            if (!value.is_string() || value.get_ref<const std::string&>() == "write" ||
                value.get_ref<const std::string&>() == "admin")
                fail(Kind::permissionDenied);
        }
        // The three areas used by the reader must be exactly "read"; a missing entry is refused
        // like a wrong one.
        for (const char* needed : {"contents", "issues", "pull_requests"})
            if (textAt(*permissions, needed) != std::optional<std::string>("read")) fail(Kind::permissionDenied);
        for (const auto& repo :
             githubList(client, "user/installations/" + std::to_string(*id) + "/repositories", "repositories", {}, stop)) {
            const auto full = textAt(repo, "full_name");
            if (!full || full->empty()) fail(Kind::invalidResponse);
            // A repository reachable through two installations is kept once, at its first place,
            // and does not count twice towards the limit.
            if (!taken.insert(*full).second) continue;
            if (result.size() >= kMaxCollections) fail(Kind::limit);
            result.emplace_back("repo:" + *full, *full);
        }
    }
    return result;
}

// Reads files first and then issues into the same builder. A failure in either is thrown to the
// caller, with items possibly already added.
void github(const NativeContentClient& client, const WorkCollection& collection, NativeSnapshotBuilder& builder,
            std::stop_token stop) {
    const auto [owner, name] = repository(collection.id);
    const std::string repo = nativePathSegment(owner) + "/" + nativePathSegment(name);
    const std::string api = "repos/" + repo;
    Object repoObject = client.get(api, {}, std::nullopt, stop);
    const auto size = integerAt(repoObject, "size");
    // A reported size of 0 skips the tree but still reads the issues. A missing size is not taken
    // as empty, so the files are then read.
    if (!(size && *size < 1)) readFiles(client, collection, builder, repo, api, repoObject, stop);
    readIssues(client, collection, builder, repo, api, stop);
}

// Packs the two functions into a reader; the unnamed bool passed to read has no effect here.
NativeReader githubReader() {
    NativeReader reader;
    reader.collections = [](const NativeContentClient& c, std::stop_token stop) { return githubCollections(c, stop); };
    reader.read = [](const NativeContentClient& c, const WorkCollection& collection, NativeSnapshotBuilder& builder,
                     bool, std::stop_token stop) { github(c, collection, builder, stop); };
    return reader;
}

}  // namespace murnvale
