// Dropbox: listings paged by cursor under row and page caps, and downloads
// checked three times against the listed entry (the link's metadata, the
// size on disk, the metadata read afterwards), so a file that changes while
// it downloads is refused instead of attached.
#include "murnvale/connectorcore/readers/DropboxReader.h"

#include <exception>
#include <functional>
#include <iterator>
#include <set>

#include "ReaderSupport.h"
#include "murnvale/sharedprotocol/Uuid.h"

namespace murnvale {

namespace {

using namespace readers;

constexpr std::size_t kMaxEntries = 10'000;
constexpr int kPageLimit = 1000;  // entries asked for per page
constexpr int kMaxFurtherPages = 199;
constexpr std::int64_t kMaxDownload = 268'435'456;

// What the reader keeps of a listed entry, each field as the service's JSON
// has it: text only when text, the size only when an integer, the flag only
// when Boolean; anything else reads as absent.
struct Entry {
    enum class Tag { other, file, folder };
    Tag tag = Tag::other;
    std::optional<std::string> id, name, rev, pathLower;
    std::optional<std::int64_t> size;
    std::optional<bool> downloadable;
};

// One listing page as the reader checks it; its entries went to the rows.
struct Page {
    bool object = false;
    bool entriesArray = false;
    bool entriesObjects = true;
    std::optional<bool> hasMore;
    std::optional<std::string> cursor;
};

using JsonKind = json::Reader::Kind;

std::optional<std::string> textNext(json::Reader& r) {
    if (r.next() != JsonKind::string) {
        r.skip();
        return std::nullopt;
    }
    return std::string(r.string());
}

std::optional<std::int64_t> integerNext(json::Reader& r) {
    if (r.next() != JsonKind::number) {
        r.skip();
        return std::nullopt;
    }
    return integerOf(r.value());
}

std::optional<bool> booleanNext(json::Reader& r) {
    if (r.next() != JsonKind::boolean) {
        r.skip();
        return std::nullopt;
    }
    return r.boolean();
}

// Each key sets its field, so a repeated key keeps its last value as in a tree.
Entry readEntry(json::Reader& r) {
    Entry e;
    r.members([&](std::string_view key) {
        if (key == ".tag") {
            if (r.next() != JsonKind::string) {
                r.skip();
                e.tag = Entry::Tag::other;
                return;
            }
            std::string_view tag = r.string();
            e.tag = tag == "file" ? Entry::Tag::file : tag == "folder" ? Entry::Tag::folder : Entry::Tag::other;
        } else if (key == "id") e.id = textNext(r);
        else if (key == "name") e.name = textNext(r);
        else if (key == "rev") e.rev = textNext(r);
        else if (key == "path_lower") e.pathLower = textNext(r);
        else if (key == "size") e.size = integerNext(r);
        else if (key == "is_downloadable") e.downloadable = booleanNext(r);
        else r.skip();
    });
    return e;
}

// A page's entries are read for these fields without a tree of it, into
// `rows` (emptied first); a malformed page throws as parse() would, before
// any other check.
Page readPage(const std::string& answer, std::vector<Entry>& rows) {
    Page page;
    rows.clear();
    json::Reader r(answer);
    if (r.next() != JsonKind::object) {
        r.skip();
        r.finish();
        return page;
    }
    page.object = true;
    r.members([&](std::string_view key) {
        if (key == "entries") {
            rows.clear();
            page.entriesObjects = true;
            page.entriesArray = r.next() == JsonKind::array;
            if (!page.entriesArray) {
                r.skip();
                return;
            }
            r.elements([&] {
                if (r.next() != JsonKind::object) {
                    page.entriesObjects = false;
                    r.skip();
                    return;
                }
                rows.push_back(readEntry(r));
            });
        } else if (key == "has_more") page.hasMore = booleanNext(r);
        else if (key == "cursor") page.cursor = textNext(r);
        else r.skip();
    });
    r.finish();
    return page;
}

// Follows the listing to its end. Each page's entries go to `take` once the
// page passed its checks, with whether more pages follow; the vector is
// reused for the next page.
void dropboxList(const NativeContentClient& client, const std::string& path, bool recursive, std::stop_token stop,
                 const std::function<void(std::vector<Entry>&, bool more)>& take) {
    std::string answer = client.getText(
        "2/files/list_folder", {},
        Object{{"path", path}, {"recursive", recursive}, {"include_deleted", false}, {"limit", kPageLimit}}, stop);
    std::vector<Entry> rows;
    rows.reserve(kPageLimit);
    std::size_t listed = 0;
    std::set<std::string> cursors;
    int further = 0;
    for (;;) {
        const Page page = readPage(answer, rows);
        if (!page.object || !page.entriesArray || !page.entriesObjects) fail(Kind::invalidResponse);
        listed += rows.size();
        if (listed > kMaxEntries) fail(Kind::limit);
        if (!page.hasMore) fail(Kind::limit);
        take(rows, *page.hasMore);
        if (!*page.hasMore) return;
        if (!page.cursor || page.cursor->empty()) fail(Kind::invalidResponse);
        const std::string& cursor = *page.cursor;
        if (!cursors.insert(cursor).second) fail(Kind::invalidResponse);
        if (further == kMaxFurtherPages) fail(Kind::limit);
        ++further;
        answer = client.getText("2/files/list_folder/continue", {}, Object{{"cursor", cursor}}, stop);
    }
}

// Every entry of the listing, once it is read to its end.
std::vector<Entry> dropboxEntries(const NativeContentClient& client, const std::string& path, bool recursive,
                                  std::stop_token stop) {
    std::vector<Entry> all;
    dropboxList(client, path, recursive, stop, [&](std::vector<Entry>& rows, bool more) {
        // More than a page: room for the cap, of which only the part used is ever touched.
        if (more && all.empty()) all.reserve(kMaxEntries);
        std::move(rows.begin(), rows.end(), std::back_inserter(all));
    });
    return all;
}

// Present, text and not empty.
const std::string& required(const std::optional<std::string>& field) {
    if (!field || field->empty()) fail(Kind::invalidResponse);
    return *field;
}

bool downloadWanted(const Entry& entry, bool download) {
    if (!download) return false;
    if (!entry.size || *entry.size > kMaxDownload) return false;
    return !(entry.downloadable && !*entry.downloadable);
}

// The link's metadata and the later metadata must show the listed revision and path.
bool sameFile(const Object& metadata, const Entry& entry) {
    return textAt(metadata, "rev") == entry.rev && textAt(metadata, "path_lower") == entry.pathLower;
}

void fetch(const NativeContentClient& client, const Entry& entry, const std::string& id, const std::string& name,
           CloudWorkItem& item, NativeSnapshotBuilder& builder, std::stop_token stop) {
    Object link = client.get("2/files/get_temporary_link", {}, Object{{"path", id}}, stop);
    const auto* metadata = member(link, "metadata");
    if (!metadata || !metadata->is_object() || !sameFile(*metadata, entry)) fail(Kind::invalidResponse);
    const auto url = textAt(link, "link");
    if (!url || url->empty()) fail(Kind::invalidResponse);
    const auto parsed = Url::parse(*url);
    if (!parsed) fail(Kind::invalidResponse);

    const std::filesystem::path file = builder.folder() / uuid::random();
    client.download(*parsed, file, false, stop);
    std::error_code error;
    const auto onDisk = std::filesystem::file_size(file, error);
    if (error || static_cast<std::int64_t>(onDisk) != entry.size) fail(Kind::invalidResponse);

    Object after = client.get("2/files/get_metadata", {}, Object{{"path", id}}, stop);
    if (textAt(after, "id") != std::optional(id) || !sameFile(after, entry)) fail(Kind::invalidResponse);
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
    for (auto& entry : dropboxEntries(client, "", false, stop)) {
        if (entry.tag != Entry::Tag::folder) continue;
        if (!entry.id || entry.id->empty() || !entry.name || entry.name->empty()) fail(Kind::invalidResponse);
        result.emplace_back(std::move(*entry.id), std::move(*entry.name), std::string("root"));
    }
    return result;
}

void dropbox(const NativeContentClient& client, const WorkCollection& collection, NativeSnapshotBuilder& builder,
             bool download, std::stop_token stop) {
    if (collection.id != "root" && !collection.id.starts_with("id:")) fail(Kind::invalidResponse);
    const std::string path = collection.id == "root" ? "" : collection.id;
    auto offer = [&](const Entry& entry) {
        if (entry.tag != Entry::Tag::file) return;
        const std::string& id = required(entry.id);
        const std::string& name = required(entry.name);
        const std::string& rev = required(entry.rev);
        // Met already under another chosen collection (a folder and the root):
        // its item would be ignored, and a second download would count twice
        // and leave the asset naming another file than the kept item's digest.
        if (builder.offered(id)) return;
        const bool wanted = downloadWanted(entry, download);
        CloudWorkItem item = client.item(id, collection.id, name, WorkContentKind::file,
                                         rev + (wanted ? ":true" : ":false"), "");
        if (builder.reuse(item, wanted)) {
            builder.add(std::move(item));
            return;
        }
        if (wanted) fetch(client, entry, id, name, item, builder, stop);
        builder.add(std::move(item));
    };
    if (download) {
        // No file is fetched before the whole listing is read.
        const std::vector<Entry> rows = dropboxEntries(client, path, true, stop);
        builder.reserve(rows.size());
        for (const auto& entry : rows) offer(entry);
        return;
    }
    // Without downloads each page becomes items as it comes, so no list of
    // every entry is held; a fault in an entry is told once the listing is
    // read to its end, since the listing's own faults come first.
    std::exception_ptr failed;
    bool first = true;
    dropboxList(client, path, true, stop, [&](std::vector<Entry>& rows, bool more) {
        // More pages to come: room for the cap, filled front to back.
        if (first) builder.reserve(more ? kMaxEntries : rows.size());
        first = false;
        if (failed) return;
        try {
            for (const auto& entry : rows) offer(entry);
        } catch (...) {
            failed = std::current_exception();
        }
    });
    if (failed) std::rethrow_exception(failed);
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
