// The content of a cloud work source as it reaches the agent: items with their
// chunks and attachment, in pages of an incremental sync or in full snapshots.
//
// Plain values with strict JSON coding; they check nothing beyond their JSON
// types (the agent's commit and the connectors apply the limits). Safe to copy
// between threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "murnvale/sharedprotocol/CloudWorkSource.h"
#include "murnvale/sharedprotocol/Date.h"
#include "murnvale/sharedprotocol/Json.h"
#include "murnvale/sharedprotocol/Records.h"
#include "murnvale/sharedprotocol/Url.h"

namespace murnvale {

// The downloadable file behind an item.
struct CloudWorkAsset {
    std::string id;
    std::string filename;   // one path component with its extension
    std::int64_t byteCount = 0;
    std::string sha256;     // 64 hexadecimal digits, either case

    CloudWorkAsset() = default;
    CloudWorkAsset(std::string id, std::string filename, std::int64_t byteCount, std::string sha256)
        : id(std::move(id)), filename(std::move(filename)), byteCount(byteCount), sha256(std::move(sha256)) {}

    static CloudWorkAsset fromJson(const json::ObjectReader& in);
    void toJson(json::ObjectWriter& out) const;
};

// One file, message, mail, page or task of a source.
struct CloudWorkItem {
    std::string id;            // unique within the source
    std::string collectionID;
    std::string title;
    WorkContentKind kind = WorkContentKind::file;
    std::string version;       // changes whenever the content changes
    std::optional<Url> originalURL;
    std::optional<std::string> author;
    std::optional<std::string> threadID;
    std::optional<Date> modifiedAt;
    WorkContentAvailability availability = WorkContentAvailability::content;
    std::vector<ParsedChunk> chunks;  // always written, also when empty
    std::optional<CloudWorkAsset> asset;

    CloudWorkItem() = default;
    // Everything but the asset, which a reader sets once it has the file.
    CloudWorkItem(std::string id, std::string collectionID, std::string title, WorkContentKind kind,
                  std::string version, std::optional<Url> originalURL, std::optional<std::string> author,
                  std::optional<std::string> threadID, std::optional<Date> modifiedAt,
                  WorkContentAvailability availability, std::vector<ParsedChunk> chunks)
        : id(std::move(id)), collectionID(std::move(collectionID)), title(std::move(title)), kind(kind),
          version(std::move(version)), originalURL(std::move(originalURL)), author(std::move(author)),
          threadID(std::move(threadID)), modifiedAt(modifiedAt), availability(availability),
          chunks(std::move(chunks)) {}

    static CloudWorkItem fromJson(const json::ObjectReader& in);
    void toJson(json::ObjectWriter& out) const;
};

// One step of an incremental sync.
struct CloudWorkPage {
    std::string sourceID;
    std::string syncEpoch;
    std::optional<std::string> previousCursor;  // absent for a source's first page
    std::optional<std::string> nextCursor;
    bool hasMore = false;
    std::vector<CloudWorkItem> items;
    std::vector<std::string> deletedIDs;

    CloudWorkPage() = default;
    CloudWorkPage(std::string sourceID, std::string syncEpoch, std::optional<std::string> previousCursor,
                  std::optional<std::string> nextCursor, bool hasMore, std::vector<CloudWorkItem> items,
                  std::vector<std::string> deletedIDs)
        : sourceID(std::move(sourceID)), syncEpoch(std::move(syncEpoch)),
          previousCursor(std::move(previousCursor)), nextCursor(std::move(nextCursor)), hasMore(hasMore),
          items(std::move(items)), deletedIDs(std::move(deletedIDs)) {}

    static CloudWorkPage fromJson(const json::ObjectReader& in);
    void toJson(json::ObjectWriter& out) const;
};

// Every item of a source at one moment; the agent drops what it lacks.
struct CloudWorkSnapshot {
    std::string sourceID;
    std::string syncEpoch;
    std::optional<std::string> previousCursor;
    std::vector<CloudWorkItem> items;

    CloudWorkSnapshot() = default;
    // Made against the source as it stands: its id, sync epoch and cursor, nothing else.
    CloudWorkSnapshot(const CloudWorkSource& source, std::vector<CloudWorkItem> items)
        : sourceID(source.id), syncEpoch(source.syncEpoch), previousCursor(source.cursor),
          items(std::move(items)) {}

    static CloudWorkSnapshot fromJson(const json::ObjectReader& in);
    void toJson(json::ObjectWriter& out) const;
};

}  // namespace murnvale
