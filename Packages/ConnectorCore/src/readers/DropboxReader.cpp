// Dropbox: listings paged by cursor under row and page caps, and downloads
// checked three times against the listed entry (the link's metadata, the
// size on disk, the metadata read afterwards), so a file that changes while
// it downloads is refused instead of attached.
#include "murnvale/connectorcore/readers/DropboxReader.h"

#include <set>

#include "ReaderSupport.h"
#include "murnvale/sharedprotocol/Uuid.h"

namespace murnvale {

namespace {

using namespace readers;

constexpr std::size_t kMaxEntries = 10'000;
constexpr int kMaxFurtherPages = 199;
constexpr std::int64_t kMaxDownload = 268'435'456;

std::vector<Object> dropboxList(const NativeContentClient& client, const std::string& path, bool recursive,
                                std::stop_token stop) {
    Object answer = client.get(
        "2/files/list_folder", {},
        Object{{"path", path}, {"recursive", recursive}, {"include_deleted", false}, {"limit", 1000}}, stop);
    std::vector<Object> rows;
    std::set<std::string> cursors;
    int further = 0;
    for (;;) {
        auto* entries = answer.is_object() ? &answer["entries"] : nullptr;
        if (!entries || !entries->is_array()) fail(Kind::invalidResponse);
        for (const auto& e : *entries)
            if (!e.is_object()) fail(Kind::invalidResponse);
        for (auto& e : *entries) rows.push_back(std::move(e));
        if (rows.size() > kMaxEntries) fail(Kind::limit);
        const auto* more = member(answer, "has_more");
        if (!more || !more->is_boolean()) fail(Kind::limit);
        if (!more->get<bool>()) return rows;
        const std::string cursor = nativeString(answer, "cursor");
        if (!cursors.insert(cursor).second) fail(Kind::invalidResponse);
        if (further == kMaxFurtherPages) fail(Kind::limit);
        ++further;
        answer = client.get("2/files/list_folder/continue", {}, Object{{"cursor", cursor}}, stop);
    }
}

// Not text counts as absent; two absent values are equal.
bool sameText(const Object& a, const Object& b, const char* key) { return textAt(a, key) == textAt(b, key); }

bool downloadWanted(const Object& entry, bool download) {
    if (!download) return false;
    const auto size = integerAt(entry, "size");
    if (!size || *size > kMaxDownload) return false;
    const auto* downloadable = member(entry, "is_downloadable");
    return !(downloadable && downloadable->is_boolean() && !downloadable->get<bool>());
}

void fetch(const NativeContentClient& client, const Object& entry, const std::string& id, const std::string& name,
           CloudWorkItem& item, NativeSnapshotBuilder& builder, std::stop_token stop) {
    Object link = client.get("2/files/get_temporary_link", {}, Object{{"path", id}}, stop);
    const auto* metadata = member(link, "metadata");
    if (!metadata || !metadata->is_object() || !sameText(*metadata, entry, "rev") ||
        !sameText(*metadata, entry, "path_lower"))
        fail(Kind::invalidResponse);
    const auto url = textAt(link, "link");
    if (!url || url->empty()) fail(Kind::invalidResponse);
    const auto parsed = Url::parse(*url);
    if (!parsed) fail(Kind::invalidResponse);

    const std::filesystem::path file = builder.folder() / uuid::random();
    client.download(*parsed, file, false, stop);
    std::error_code error;
    const auto onDisk = std::filesystem::file_size(file, error);
    if (error || static_cast<std::int64_t>(onDisk) != integerAt(entry, "size")) fail(Kind::invalidResponse);

    Object after = client.get("2/files/get_metadata", {}, Object{{"path", id}}, stop);
    if (textAt(after, "id") != std::optional(id) || !sameText(after, entry, "rev") ||
        !sameText(after, entry, "path_lower"))
        fail(Kind::invalidResponse);
    client.attach(file, item, name, builder);
}

}  // namespace

std::string dropboxAccountName(const NativeContentClient& client, std::stop_token stop) {
    const Url& origin = client.apiOrigin();
    std::string body = client.http().data(nativeURL(origin, "2/users/get_current_account", {}), origin,
                                          client.credential().accessToken, "POST", std::string("null"),
                                          {{"Content-Type", "application/json"}}, stop);
    Object answer;
    try {
        answer = json::parse(body);
    } catch (const json::Error&) {
        fail(Kind::invalidResponse);
    }
    if (!answer.is_object()) fail(Kind::invalidResponse);
    return nativeString(answer, "email");
}

std::vector<WorkCollection> dropboxCollections(const NativeContentClient& client, std::stop_token stop) {
    std::vector<WorkCollection> result{WorkCollection("root", "Dropbox")};
    for (const auto& entry : dropboxList(client, "", false, stop)) {
        if (textAt(entry, ".tag") != std::optional<std::string>("folder")) continue;
        auto id = textAt(entry, "id");
        auto name = textAt(entry, "name");
        if (!id || id->empty() || !name || name->empty()) fail(Kind::invalidResponse);
        result.emplace_back(std::move(*id), std::move(*name), std::string("root"));
    }
    return result;
}

void dropbox(const NativeContentClient& client, const WorkCollection& collection, NativeSnapshotBuilder& builder,
             bool download, std::stop_token stop) {
    if (collection.id != "root" && !collection.id.starts_with("id:")) fail(Kind::invalidResponse);
    const std::string path = collection.id == "root" ? "" : collection.id;
    for (const auto& entry : dropboxList(client, path, true, stop)) {
        if (textAt(entry, ".tag") != std::optional<std::string>("file")) continue;
        const std::string id = nativeString(entry, "id");
        const std::string name = nativeString(entry, "name");
        const std::string rev = nativeString(entry, "rev");
        // Met already under another chosen collection (a folder and the root):
        // its item would be ignored, and a second download would count twice
        // and leave the asset naming another file than the kept item's digest.
        if (builder.offered(id)) continue;
        const bool wanted = downloadWanted(entry, download);
        CloudWorkItem item = client.item(id, collection.id, name, WorkContentKind::file,
                                         rev + ":" + (wanted ? "true" : "false"), "");
        if (builder.reuse(item, wanted)) {
            builder.add(std::move(item));
            continue;
        }
        if (wanted) fetch(client, entry, id, name, item, builder, stop);
        builder.add(std::move(item));
    }
}

NativeReader dropboxReader() {
    NativeReader reader;
    reader.collections = [](const NativeContentClient& c, std::stop_token stop) { return dropboxCollections(c, stop); };
    reader.read = [](const NativeContentClient& c, const WorkCollection& collection, NativeSnapshotBuilder& builder,
                     bool download, std::stop_token stop) { dropbox(c, collection, builder, download, stop); };
    reader.accountName = [](const NativeContentClient& c, std::stop_token stop) { return dropboxAccountName(c, stop); };
    return reader;
}

}  // namespace murnvale
