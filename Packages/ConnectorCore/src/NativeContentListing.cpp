// The three entry points of a direct read: the account's name, the
// collections the user may choose, and the snapshot of the chosen ones
// dispatched to the service readers.
#include <algorithm>
#include <deque>

#include <fmt/format.h>

#include "NativeFields.h"
#include "murnvale/connectorcore/ConnectorTime.h"
#include "murnvale/connectorcore/NativeContentClient.h"
#include "murnvale/connectorcore/readers/NotionReader.h"
#include "murnvale/sharedprotocol/Cancellation.h"
#include "murnvale/sharedprotocol/Localization.h"
#include "murnvale/sharedprotocol/Text.h"
#include "murnvale/sharedprotocol/WorkSnapshotFile.h"

namespace murnvale {

namespace {

using nativefields::member;
using nativefields::textAt;

using Kind = NativeConnectorError::Kind;
using Object = json::Value;

[[noreturn]] void fail(Kind kind) { throw NativeConnectorError(kind); }

// A missing member, null, the text "true" or the number 1 all count as false; only a JSON true
// passes.
bool isTrue(const json::Value& object, const char* key) {
    const auto* v = member(object, key);
    return v && v->is_boolean() && v->get<bool>();
}

// Only ASCII letters and digits stay as they are: an id can never add a path segment.
std::string escapeSegment(std::string_view id) { return nativePathSegment(id); }

// The four platforms whose account name comes from the same v1.0/me request; accountName handles
// them before its switch.
bool isMicrosoft(NativePlatform p) {
    return p == NativePlatform::outlook || p == NativePlatform::teams || p == NativePlatform::oneDrive ||
           p == NativePlatform::sharePoint;
}

}  // namespace

// Lists count months, newest first, beginning with the current month in UTC. Near midnight at a
// month's end this can differ from the user's local month. A count of zero gives an empty list.
std::vector<std::string> zoomMonths(Date now, int count) {
    std::string current = connectortime::formatInternetDate(now);  // UTC, "yyyy-MM-..."
    int year = std::stoi(current.substr(0, 4));
    int month = std::stoi(current.substr(5, 2));
    std::vector<std::string> months;
    for (int n = 0; n < count; ++n) {
        // Months are counted from year 0 so that going back over January needs no special case.
        // For January 2025 the index is 24300; one month back is 24299, where 24299 / 12 is 2024
        // and 24299 % 12 + 1 is 12, giving "2024-12".
        int index = year * 12 + (month - 1) - n;
        months.push_back(fmt::format("{:04}-{:02}", index / 12, index % 12 + 1));
    }
    return months;
}

// The reference points into options_.readers and holds only as long as that entry does. An entry
// may lack some of its functions, so each caller tests the one it needs before calling it.
const NativeReader& NativeContentClient::reader() const {
    auto it = options_.readers.find(credential_.platform);
    if (it == options_.readers.end()) fail(Kind::invalidResponse);
    return it->second;
}

// Asks each service for the field that names the account to the user: an address, a login or a
// workspace name, depending on the platform.
std::string NativeContentClient::accountName(std::stop_token stop) const {
    const NativePlatform p = credential_.platform;
    if (isMicrosoft(p)) {
        Object me = get("v1.0/me", {{"$select", "displayName,mail,userPrincipalName"}}, std::nullopt, stop);
        // Both fields are asked for in one request, so an account without mail falls back to its
        // sign-in name without a second call.
        if (auto mail = textAt(me, "mail")) return *mail;
        return nativeString(me, "userPrincipalName");
    }
    switch (p) {
    case NativePlatform::googleDrive: {
        Object about = get("drive/v3/about", {{"fields", "user(displayName,emailAddress)"}}, std::nullopt, stop);
        const auto* user = member(about, "user");
        // A missing or malformed user is replaced by an empty object, so it is handled like a user
        // without an address. Linear's viewer below gets the same treatment.
        return nativeString(user && user->is_object() ? *user : Object::object(), "emailAddress");
    }
    case NativePlatform::zoom: return nativeString(get("v2/users/me", {}, std::nullopt, stop), "email");
    case NativePlatform::notion: {
        Object me = get("v1/users/me", {}, std::nullopt, stop);
        // The workspace name says more to the user than the integration's own name, so it comes
        // first. The fixed text is the last resort, which means a nameless Notion account does not
        // fail.
        if (const auto* bot = member(me, "bot"); bot && bot->is_object())
            if (auto w = textAt(*bot, "workspace_name")) return *w;
        if (auto name = textAt(me, "name")) return *name;
        return "Notion";
    }
    case NativePlatform::github: return nativeString(get("user", {}, std::nullopt, stop), "login");
    case NativePlatform::gmail:
        return nativeString(get("gmail/v1/users/me/profile", {}, std::nullopt, stop), "emailAddress");
    case NativePlatform::linear: {
        Object data = linearQuery("query { viewer { name } }", Object::object(), stop);
        const auto* viewer = member(data, "viewer");
        return nativeString(viewer && viewer->is_object() ? *viewer : Object::object(), "name");
    }
    // Platforms without a case above, Dropbox for one, supply the name through their reader.
    default: {
        const auto& r = reader();
        if (!r.accountName) fail(Kind::invalidResponse);
        return r.accountName(*this, stop);
    }
    }
}

// Walks the folder tree level by level. Each queue entry holds the path to list and the id of the
// folder it belongs to, so a parent stands before its children in the result; top folders have no
// parent.
std::vector<WorkCollection> NativeContentClient::outlookFolders(std::stop_token stop) const {
    std::deque<std::pair<std::string, std::optional<std::string>>> queue{{"v1.0/me/mailFolders", std::nullopt}};
    std::set<std::string> seen;
    std::vector<WorkCollection> result;
    while (!queue.empty()) {
        // auto copies the pair, so path and parent stay valid after pop_front removes the entry.
        auto [path, parent] = queue.front();
        queue.pop_front();
        auto rows = list(path, {{"$top", "100"}, {"$select", "id,displayName,childFolderCount"}}, "value", std::nullopt,
                         stop);
        for (const auto& row : rows) {
            std::string id = nativeString(row, "id");
            // A folder seen twice would be listed twice, and a loop in the tree would keep the
            // queue from running empty.
            if (!seen.insert(id).second) fail(Kind::invalidResponse);
            result.emplace_back(id, nativeString(row, "displayName"), parent);
            // Leaf folders cost no request of their own. A missing or non-integer count is taken
            // as no children.
            if (const auto* children = member(row, "childFolderCount");
                children && children->is_number_integer() && children->get<std::int64_t>() >= 1)
                queue.emplace_back("v1.0/me/mailFolders/" + escapeSegment(id) + "/childFolders", id);
            // Tested for each row, so an oversized tree stops the walk at once instead of after
            // all its levels.
            if (result.size() > kMaxOutlookFolders) fail(Kind::limit);
        }
    }
    return result;
}

// Puts chats first, then the channels of each joined team, with one more list call per team. The
// prefix "chat:" or "channel:" keeps the two kinds apart in one list of ids, and a channel's id
// also carries its team's.
std::vector<WorkCollection> NativeContentClient::teamsCollections(std::stop_token stop) const {
    std::vector<WorkCollection> result;
    for (const auto& chat : list("v1.0/me/chats", {{"$top", "50"}}, "value", std::nullopt, stop)) {
        std::string id = nativeString(chat, "id");
        // A chat without a topic is labelled with the first 24 characters of its id, so that
        // unnamed chats can be told apart in the list.
        auto topic = textAt(chat, "topic");
        std::string name = topic && !topic->empty()
                               ? *topic
                               : L10n::string("聊天 · %@", {text::graphemePrefix(id, 24)});
        result.emplace_back("chat:" + id, name);
    }
    for (const auto& team : list("v1.0/me/joinedTeams", {}, "value", std::nullopt, stop)) {
        std::string teamID = nativeString(team, "id");
        std::string teamName = nativeString(team, "displayName");
        // The id is escaped only for the path; the collection id below keeps the raw form, so
        // whoever builds a path from it must escape it again.
        for (const auto& channel :
             list("v1.0/teams/" + escapeSegment(teamID) + "/channels", {}, "value", std::nullopt, stop))
            result.emplace_back("channel:" + teamID + ":" + nativeString(channel, "id"),
                                teamName + " / " + nativeString(channel, "displayName"));
    }
    return result;
}

std::vector<WorkCollection> NativeContentClient::notionCollections(std::stop_token stop) const {
    std::vector<WorkCollection> result;
    // Passing a body makes list() send a POST and put the cursor for later pages into that body.
    for (const auto& r : list("v1/search", {}, "results", Object{{"page_size", 100}}, stop)) {
        // Skipped before the type is checked, so a deleted entry of an unknown type does not fail
        // the whole list.
        if (isTrue(r, "archived") || isTrue(r, "in_trash")) continue;
        std::string object = nativeString(r, "object");
        if (object != "page" && object != "data_source") fail(Kind::invalidResponse);
        // The type becomes part of the id, as in "page:" or "data_source:" followed by Notion's
        // own id, so the kind of object is known from the id alone.
        result.emplace_back(object + ":" + nativeString(r, "id"), notionTitle(r));
    }
    return result;
}

// Lists what the user may choose from. Platforms without a case here use the collections function
// of their reader, and fail if it has none.
std::vector<WorkCollection> NativeContentClient::collections(Date now, std::stop_token stop) const {
    switch (credential_.platform) {
    case NativePlatform::googleDrive: {
        // The fields value limits what Drive sends back. It must keep nextPageToken and
        // incompleteSearch, which list() reads: without the first, paging would end after one
        // page, and without the second, a partial search would pass as complete.
        auto rows = list("drive/v3/files",
                         {{"q", "trashed = false and mimeType = 'application/vnd.google-apps.folder'"},
                          {"pageSize", "1000"},
                          {"fields", "nextPageToken,incompleteSearch,files(id,name,parents)"},
                          {"supportsAllDrives", "true"},
                          {"includeItemsFromAllDrives", "true"}},
                         "files", std::nullopt, stop);
        // The root entry is made here and stands first; it does not depend on the rows, so a drive
        // without folders still offers one choice.
        std::vector<WorkCollection> result{WorkCollection("root", L10n::string("我的云端硬盘（包含子目录）"))};
        for (const auto& row : rows) {
            // The parent is only a hint for showing the tree: a missing, empty or malformed
            // parents array leaves the folder without one instead of failing the list. If there
            // are several, the first is used.
            std::optional<std::string> parent;
            if (const auto* parents = member(row, "parents"); parents && parents->is_array() && !parents->empty() &&
                                                              std::all_of(parents->begin(), parents->end(),
                                                                          [](const auto& v) { return v.is_string(); }))
                parent = (*parents)[0].get<std::string>();
            result.emplace_back(nativeString(row, "id"), nativeString(row, "name"), parent);
        }
        return result;
    }
    case NativePlatform::outlook: return outlookFolders(stop);
    case NativePlatform::zoom: {
        std::vector<WorkCollection> result;
        // Made from the calendar without a request, so months without recordings appear as well.
        for (const auto& month : zoomMonths(now)) result.emplace_back(month, L10n::string("%@ 云端录制", {month}));
        return result;
    }
    case NativePlatform::teams: return teamsCollections(stop);
    case NativePlatform::notion: return notionCollections(stop);
    default: {
        const auto& r = reader();
        if (!r.collections) fail(Kind::invalidResponse);
        return r.collections(*this, stop);
    }
    }
}

// Reads the chosen collections into a builder and returns its result. The choice and the reader
// are checked before the builder exists, so a refused call has no folder to clean up.
NativeSnapshotResult NativeContentClient::snapshot(const std::vector<WorkCollection>& chosen, bool downloadAssets,
                                                   const std::vector<CloudWorkItem>& knownItems,
                                                   const std::set<std::string>& cachedIDs, std::stop_token stop) const {
    // An empty choice is refused here, as is one above the maximum; an id chosen twice fails just
    // below with the same error.
    if (chosen.empty() || chosen.size() > kMaxSnapshotCollections) fail(Kind::limit);
    std::set<std::string> ids;
    for (const auto& c : chosen)
        if (!ids.insert(c.id).second) fail(Kind::limit);
    const auto& r = reader();
    if (!r.read) fail(Kind::invalidResponse);
    // Notion, GitHub and Linear take no download flag: they never download.
    const NativePlatform p = credential_.platform;
    const bool download =
        downloadAssets && p != NativePlatform::notion && p != NativePlatform::github && p != NativePlatform::linear;
    // The empty third argument means no item sink, so the limit on total asset bytes in attach()
    // applies here.
    NativeSnapshotBuilder builder(knownItems, cachedIDs, {}, options_.syncParent);
    try {
        readSorted(chosen, builder, download, stop);
    } catch (...) {
        // The error_code form does not throw on a failed removal, so the caller still gets the
        // error that stopped the read.
        std::error_code ignored;
        std::filesystem::remove_all(builder.folder(), ignored);
        throw;
    }
    return std::move(builder).result();
}

// Reads the collections one by one in an order that depends on their ids alone, so the same choice
// gives the same sequence however the caller arranged it.
void NativeContentClient::readSorted(const std::vector<WorkCollection>& chosen, NativeSnapshotBuilder& builder,
                                     bool download, std::stop_token stop) const {
    const auto& r = reader();
    // Canonical forms decide the order; their UTF-8 bytes sort by code point.
    std::vector<std::pair<std::string, const WorkCollection*>> order;
    // Keeps pointers into chosen, which must not change until the loop below is done.
    for (const auto& c : chosen) order.emplace_back(text::nfc(c.id), &c);
    // Ids that differ only in Unicode form share a key, so the raw bytes settle the tie: "e" with
    // a combining accent starts with 0x65 and comes before the single character "é", which starts
    // with 0xC3.
    std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
        return a.first != b.first ? a.first < b.first : a.second->id < b.second->id;
    });
    for (const auto& [key, collection] : order) {
        // Stops before the next collection starts; within one, the reader is given the same stop
        // token.
        if (stop.stop_requested()) throw OperationCancelled();
        r.read(*this, *collection, builder, download, stop);
    }
}

// Like snapshot(), but each item goes to a snapshot file as it arrives through the builder's sink.
// On success the folder is left in place and its path returned with the file; on any error it is
// removed.
NativeContentClient::SnapshotFile NativeContentClient::outlookSnapshotFile(const CloudWorkSource& source,
                                                                           const std::vector<CloudWorkItem>& knownItems,
                                                                           const std::set<std::string>& cachedIDs,
                                                                           std::stop_token stop) const {
    // The source must be the Outlook mail source of this very connection, or the file would mix
    // one account's mail with another's source record.
    if (credential_.platform != NativePlatform::outlook || source.providerID != "outlook-mail" ||
        source.connectionID != credential_.connectionID || source.collections.empty() ||
        source.collections.size() > kMaxSnapshotCollections)
        fail(Kind::invalidResponse);
    std::set<std::string> ids;
    for (const auto& c : source.collections)
        if (!ids.insert(c.id).second) fail(Kind::invalidResponse);
    const auto& r = reader();
    if (!r.read) fail(Kind::invalidResponse);
    // The builder makes the per-sync folder; the file and the downloads go into it.
    std::unique_ptr<WorkSnapshotWriter> writer;
    // The lambda holds writer by reference while it is still null, because the file needs the
    // folder that the builder makes. No item may be added before the writer is created below.
    // Declared earlier, writer also outlives the builder that refers to it.
    NativeSnapshotBuilder builder(knownItems, cachedIDs, [&](const CloudWorkItem& item) { writer->append(item); },
                                  options_.syncParent);
    try {
        std::filesystem::path file = builder.folder() / "snapshot.ndjson";
        writer = std::make_unique<WorkSnapshotWriter>(file, source);
        // An unset downloadAssets counts as no.
        readSorted(source.collections, builder, source.downloadAssets.value_or(false), stop);
        // A stop that arrives during the last collection is caught here, so a cancelled read does
        // not end in a finished file.
        if (stop.stop_requested()) throw OperationCancelled();
        writer->finish();
        return {file, builder.assets(), builder.folder()};
    } catch (...) {
        // Destroys the writer before the folder that holds its file is removed.
        writer.reset();
        std::error_code ignored;
        std::filesystem::remove_all(builder.folder(), ignored);
        throw;
    }
}

}  // namespace murnvale
