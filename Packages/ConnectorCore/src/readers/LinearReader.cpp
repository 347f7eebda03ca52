// Linear's teams and issues over GraphQL. Every connection is paged to its
// end under fixed caps (10,000 nodes, 200 pages) and a repeated cursor
// fails, so a misbehaving server cannot keep a sync running.
#include "murnvale/connectorcore/readers/LinearReader.h"

#include <set>

#include "ReaderSupport.h"

namespace murnvale {

namespace linear {
// Turns Linear teams into collections and the issues of one team into task items. The three
// queries run through linearPages, which relies on their common shape: an $after variable, nodes
// and pageInfo. linearCollections puts "team:" before the team id, and readTeam demands and strips
// it. readTeam lists the team's issues in full, then fetches the comments issue by issue and folds
// them into the text of the item.
const char* const kTeamsQuery =
    "query OrlivoTeams($after: String) { teams(first: 100, after: $after) { nodes { id name key } pageInfo { "
    "hasNextPage endCursor } } }";
const char* const kIssuesQuery =
    "query OrlivoIssues($team: String!, $after: String) { team(id: $team) { issues(first: 100, after: $after, "
    "includeArchived: true) { nodes { id identifier title description updatedAt url state { name } project { name "
    "} assignee { name } } pageInfo { hasNextPage endCursor } } } }";
const char* const kCommentsQuery =
    "query OrlivoComments($issue: String!, $after: String) { issue(id: $issue) { comments(first: 100, after: "
    "$after) { nodes { id body user { name } } pageInfo { hasNextPage endCursor } } } }";
}  // namespace linear

namespace {

using namespace readers;

// Counted per connection, so one issue's comments do not use up the allowance of another.
constexpr std::size_t kMaxNodes = 10'000;
constexpr int kMaxPages = 200;

// All nodes of the connection at `path` inside "data", page after page.
std::vector<Object> linearPages(const NativeContentClient& client, const char* query, Object variables,
                                const std::vector<const char*>& path, std::stop_token stop) {
    std::vector<Object> nodes;
    std::set<std::string> cursors;
    for (int page = 0;; ++page) {
        // variables is a private copy: the first request carries no "after" and so starts at the
        // beginning; later ones carry the last cursor.
        Object data = client.linearQuery(query, variables, stop);
        const Object* at = &data;
        // A team or issue the account cannot see comes back as null.
        for (const char* step : path) {
            at = member(*at, step);
            if (!isObject(at)) fail(Kind::permissionDenied);
        }
        const auto* found = member(*at, "nodes");
        if (!isObjectArray(found)) fail(Kind::invalidResponse);
        // found points into data, which ends with this pass, so the nodes are copied out.
        for (const auto& n : *found) nodes.push_back(n);
        if (nodes.size() > kMaxNodes) fail(Kind::invalidResponse);
        const auto* info = member(*at, "pageInfo");
        const auto* more = isObject(info) ? member(*info, "hasNextPage") : nullptr;
        // A missing or non-boolean flag fails rather than passing as the end, which would make a
        // cut-off list look complete.
        if (!more || !more->is_boolean()) fail(Kind::invalidResponse);
        if (!more->get<bool>()) return nodes;
        std::string cursor = nativeString(*info, "endCursor");
        if (!cursors.insert(cursor).second) fail(Kind::invalidResponse);
        variables["after"] = cursor;
        // Reached after the last-page return: 200 pages pass, a request for a 201st does not.
        if (page == kMaxPages - 1) fail(Kind::limit);
    }
}

void readTeam(const NativeContentClient& client, const WorkCollection& collection, NativeSnapshotBuilder& builder,
              std::stop_token stop) {
    const std::string& id = collection.id;
    // "team:abc" passes and gives "abc"; a bare "team:" is five characters long and fails.
    if (!id.starts_with("team:") || id.size() <= 5) fail(Kind::invalidResponse);
    auto issues = linearPages(client, linear::kIssuesQuery, Object{{"team", id.substr(5)}}, {"team", "issues"}, stop);
    for (const auto& issue : issues) {
        const std::string issueID = nativeString(issue, "id");
        std::string text = textAt(issue, "description").value_or("");
        std::optional<std::string> author;
        // The order is fixed because the text is hashed into the version below; another order
        // would make unchanged issues look changed. A state named Done adds the line "state:
        // Done".
        for (const char* key : {"state", "project", "assignee"}) {
            const auto* o = member(issue, key);
            if (!isObject(o)) continue;
            auto name = textAt(*o, "name");
            if (!name) continue;
            text += std::string("\n") + key + ": " + *name;
            if (std::string_view(key) == "assignee") author = name;
        }
        auto comments =
            linearPages(client, linear::kCommentsQuery, Object{{"issue", issueID}}, {"issue", "comments"}, stop);
        for (const auto& comment : comments) {
            const auto* user = member(comment, "user");
            std::string name = isObject(user) ? textAt(*user, "name").value_or("") : "";
            text += "\n" + name + ": " + textAt(comment, "body").value_or("");
            if (text.size() > kNativeTextLimit) fail(Kind::limit);
        }
        std::string title = nativeString(issue, "identifier") + " " + nativeString(issue, "title");
        std::string stamp = textAt(issue, "updatedAt").value_or("");
        std::optional<Url> url;
        if (auto u = textAt(issue, "url")) url = Url::parse(*u);
        // The hash covers the text as well as updatedAt, so a new comment changes the version even
        // if the stamp stays the same.
        builder.add(client.item(issueID, id, title, WorkContentKind::task, nativeHash(stamp + text), text, url,
                                author));
    }
}

}  // namespace

std::vector<WorkCollection> linearCollections(const NativeContentClient& client, std::stop_token stop) {
    std::vector<WorkCollection> result;
    for (const auto& team : linearPages(client, linear::kTeamsQuery, Object::object(), {"teams"}, stop))
        result.emplace_back("team:" + nativeString(team, "id"), nativeString(team, "name"));
    return result;
}

NativeReader linearReader() {
    NativeReader reader;
    reader.collections = [](const NativeContentClient& client, std::stop_token stop) {
        return linearCollections(client, stop);
    };
    // The download flag is left unnamed because the items made here carry no files.
    reader.read = [](const NativeContentClient& client, const WorkCollection& collection,
                     NativeSnapshotBuilder& builder, bool, std::stop_token stop) {
        readTeam(client, collection, builder, stop);
    };
    return reader;
}

}  // namespace murnvale
