// Coding of cloud work items, attachments, pages and snapshots.
#include "murnvale/sharedprotocol/CloudWorkItem.h"

namespace murnvale {

// All four fields are required, so an item has either no asset at all or a complete record of one.
CloudWorkAsset CloudWorkAsset::fromJson(const json::ObjectReader& in) {
    CloudWorkAsset a;
    a.id = in.required<std::string>("id");
    a.filename = in.required<std::string>("filename");
    a.byteCount = in.required<std::int64_t>("byteCount");
    a.sha256 = in.required<std::string>("sha256");
    return a;
}

void CloudWorkAsset::toJson(json::ObjectWriter& out) const {
    out.required("id", id);
    out.required("filename", filename);
    out.required("byteCount", byteCount);
    out.required("sha256", sha256);
}

// The optionals are those a source may not have for an item; chunks is required, so an item
// without text carries an empty list. Code that sorts or links by modifiedAt, originalURL or
// threadID must handle their absence.
CloudWorkItem CloudWorkItem::fromJson(const json::ObjectReader& in) {
    CloudWorkItem i;
    i.id = in.required<std::string>("id");
    i.collectionID = in.required<std::string>("collectionID");
    i.title = in.required<std::string>("title");
    i.kind = in.required<WorkContentKind>("kind");
    i.version = in.required<std::string>("version");
    i.originalURL = in.optional<Url>("originalURL");
    i.author = in.optional<std::string>("author");
    i.threadID = in.optional<std::string>("threadID");
    i.modifiedAt = in.optional<Date>("modifiedAt");
    i.availability = in.required<WorkContentAvailability>("availability");
    i.chunks = in.required<std::vector<ParsedChunk>>("chunks");
    i.asset = in.optional<CloudWorkAsset>("asset");
    return i;
}

// These fields also make up an item line of the work snapshot file. The digest there covers the
// bytes as written and the reader decodes by key, so reordering lines here does not invalidate
// existing files, while renaming a key does break reading them.
void CloudWorkItem::toJson(json::ObjectWriter& out) const {
    out.required("id", id);
    out.required("collectionID", collectionID);
    out.required("title", title);
    out.required("kind", kind);
    out.required("version", version);
    out.optional("originalURL", originalURL);
    out.optional("author", author);
    out.optional("threadID", threadID);
    out.optional("modifiedAt", modifiedAt);
    out.required("availability", availability);
    out.required("chunks", chunks);
    out.optional("asset", asset);
}

// hasMore and nextCursor are read separately and not checked against each other. deletedIDs is
// required, so a page that deletes nothing says so with an empty list.
CloudWorkPage CloudWorkPage::fromJson(const json::ObjectReader& in) {
    CloudWorkPage p;
    p.sourceID = in.required<std::string>("sourceID");
    p.syncEpoch = in.required<std::string>("syncEpoch");
    p.previousCursor = in.optional<std::string>("previousCursor");
    p.nextCursor = in.optional<std::string>("nextCursor");
    p.hasMore = in.required<bool>("hasMore");
    p.items = in.required<std::vector<CloudWorkItem>>("items");
    p.deletedIDs = in.required<std::vector<std::string>>("deletedIDs");
    return p;
}

void CloudWorkPage::toJson(json::ObjectWriter& out) const {
    out.required("sourceID", sourceID);
    out.required("syncEpoch", syncEpoch);
    out.optional("previousCursor", previousCursor);
    out.optional("nextCursor", nextCursor);
    out.required("hasMore", hasMore);
    out.required("items", items);
    out.required("deletedIDs", deletedIDs);
}

// Has no nextCursor, hasMore or deletedIDs, unlike a page, because it holds the full set and not
// one step of it.
CloudWorkSnapshot CloudWorkSnapshot::fromJson(const json::ObjectReader& in) {
    CloudWorkSnapshot s;
    s.sourceID = in.required<std::string>("sourceID");
    s.syncEpoch = in.required<std::string>("syncEpoch");
    s.previousCursor = in.optional<std::string>("previousCursor");
    s.items = in.required<std::vector<CloudWorkItem>>("items");
    return s;
}

void CloudWorkSnapshot::toJson(json::ObjectWriter& out) const {
    out.required("sourceID", sourceID);
    out.required("syncEpoch", syncEpoch);
    out.optional("previousCursor", previousCursor);
    // Written even when empty: the header line of a snapshot file is this record with no items,
    // and fromJson requires the key.
    out.required("items", items);
}

}  // namespace murnvale
