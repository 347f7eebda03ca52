// Carrying stored cloud items the rest of the way: vectors for their text
// pieces, their downloaded attachments checked and cached under a cap, and the
// media passes that index those attachments.
#include "murnvale/storage/WorkMedia.h"

#include <algorithm>
#include <cmath>

#include "Internal.h"
#include "murnvale/storage/PlaybackCache.h"
#include "murnvale/storage/SpaceCleanup.h"
#include "VectorCache.h"
#include "WorkSearchCache.h"
#include "murnvale/sharedprotocol/FileFormats.h"
#include "murnvale/sharedprotocol/Json.h"
#include "murnvale/sharedprotocol/Sha256.h"

namespace murnvale::storage {

namespace {

// Takes stored cloud items from a bare record to searchable content, by two routes that share the
// item's version as their guard. Text pieces without a vector in the wanted space are listed,
// embedded by the caller and saved back. Attachments are listed as missing, checked and cached,
// offered as pending media, read in blocks, published chunk by chunk and then marked finished.
// Finishing comes last, because an attachment stays pending until its pass is recorded. Writes go
// through a guard object that decides what the search caches must read again.
constexpr std::size_t kMediaBatch = 8;

// Joins the space and the parser version, so a pass made by another parser version no longer
// matches and the item is offered again. Space "s1" with parser version "7" gives "s1:7".
std::string mediaPassKey(const std::string& space) { return space + ":" + std::string(FileFormats::parserVersion); }

bool hasCollection(const CloudWorkSource& source, const std::string& collectionID) {
    for (const WorkCollection& c : source.collections)
        if (c.id == collectionID) return true;
    return false;
}

// Judged by the extension of the attachment's filename alone; an item without an attachment is
// classified from an empty name, its title is not consulted.
Modality assetModality(const CloudWorkItem& item) {
    return modality::classify(pathExtension(item.asset ? item.asset->filename : std::string()));
}

// All three conditions must hold. pendingWorkMedia looks for the finished work of such a video in
// work_video_indexes, and for everything else in work_media_passes.
bool isOnDemandVideo(const CloudWorkSource& source, const CloudWorkItem& item) {
    return source.providerID == "google-drive" && source.execution == ConnectorExecution::device &&
           assetModality(item) == Modality::video;
}

// Folds A to Z and leaves other bytes alone, whatever the locale. It lets a recorded digest such
// as "AB3F" compare equal to "ab3f".
std::string asciiLower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// A text piece has a random id; a media chunk's id begins with its item id and ":".
constexpr const char* kTextPieceOnly = "substr(c.id,1,length(c.item_id)+1)<>c.item_id || ':'";

}  // namespace

// Lists text pieces that have no vector or one from another space, in chunk id order. Each entry
// carries the item's version, which must be handed back to saveWorkEmbedding so that a vector for
// outdated text is not stored.
std::vector<WorkMedia::PendingWorkEmbedding> WorkMedia::pendingWorkEmbeddings(const std::string& space,
                                                                                       std::int64_t limit) {
    const auto sources = searchableWorkSources(c_, std::nullopt, std::nullopt);
    std::vector<PendingWorkEmbedding> out;
    Statement s = c_.statement(
        std::string("SELECT c.id,i.id,i.version,c.text,i.source_id,i.payload FROM work_chunks c JOIN work_items i ON "
                    "i.id=c.item_id WHERE length(c.text)>0 AND (c.vector IS NULL OR c.space<>?) AND ") +
            kTextPieceOnly + " ORDER BY c.id",
        {space});
    while (s.step()) {
        const auto found = sources.find(s.text(4));
        // A paused source still passes as searchable, so it has to be excluded here: its items can
        // be found, but no new vectors are made for them.
        if (found == sources.end() || found->second.state == WorkSourceState::paused) continue;
        const auto item = json::decode<CloudWorkItem>(s.blob(5).view());
        // The source may have dropped the collection while the item's row is still stored.
        if (!hasCollection(found->second, item.collectionID)) continue;
        out.push_back({s.text(0), s.text(1), s.text(2), s.text(3)});
        // Counted here and not by a LIMIT in the SQL, since rows skipped above would otherwise use
        // up the limit and could hide eligible pieces behind them.
        if (static_cast<std::int64_t>(out.size()) >= limit) break;
    }
    return out;
}

// Applies the same source and collection conditions as pendingWorkEmbeddings, but at the moment of
// the call. Nothing comes back if the item was removed or its source was paused after the piece
// was listed.
std::optional<std::string> WorkMedia::workEmbeddingTitle(const std::string& itemID) {
    const auto sources = searchableWorkSources(c_, std::nullopt, std::nullopt);
    Statement s = c_.statement("SELECT source_id,payload FROM work_items WHERE id=?", {itemID});
    if (!s.step()) return std::nullopt;
    const auto found = sources.find(s.text(0));
    if (found == sources.end() || found->second.state == WorkSourceState::paused) return std::nullopt;
    const auto item = json::decode<CloudWorkItem>(s.blob(1).view());
    if (!hasCollection(found->second, item.collectionID)) return std::nullopt;
    return item.title;
}

// Stores the vector if the chunk still belongs to the item and the item still has the given
// version. Otherwise the UPDATE matches no row and the call returns quietly; the new version's
// pieces are listed again by pendingWorkEmbeddings while they lack a vector.
void WorkMedia::saveWorkEmbedding(const std::string& chunkID, const std::string& itemID,
                                      const std::string& version, const std::string& space,
                                      const std::vector<float>& vector) {
    // Created ahead of the UPDATE so that its scope covers the write; the callback names the one
    // chunk whose vector changed.
    WorkOnlyWrite localCachesStay(c_,
                                  [&](const MirroredWrite& w) { c_.workCache_->embeddingSaved(c_, w, chunkID); });
    if (!detail::isValidVector(vector)) throw MurnvaleError("分片向量无效");
    // Only text pieces: a media chunk keeps the space its id names.
    c_.run("UPDATE work_chunks SET vector=?,space=? WHERE id=? AND item_id=? AND EXISTS(SELECT 1 FROM work_items WHERE "
        "id=? AND version=?) AND substr(id,1,length(item_id)+1)<>item_id || ':'",
        {detail::vectorBlob(vector), space, chunkID, itemID, itemID, version});
}

// First the source's items, then the ids of those whose cached bytes belong to the current
// version. Bytes of an older version fail the join, so their item appears in the first list and
// not in the second.
std::pair<std::vector<CloudWorkItem>, std::vector<std::string>> WorkMedia::workInventory(
    const std::string& sourceID) {
    std::pair<std::vector<CloudWorkItem>, std::vector<std::string>> out;
    Statement s = c_.statement(
        "SELECT i.payload,a.item_id FROM work_items i LEFT JOIN work_asset_data a ON a.item_id=i.id AND "
        "a.version=i.version WHERE i.source_id=?",
        {sourceID});
    while (s.step()) {
        auto item = json::decode<CloudWorkItem>(s.blob(0).view());
        // The id is copied before the next line moves the item away.
        if (!s.isNull(1)) out.second.push_back(item.id);
        out.first.push_back(std::move(item));
    }
    return out;
}

// Lists items whose attachment is still to be downloaded. A video index for the item's current
// version stands in for the bytes: with a space given it must be an index in that space, without
// one an index in any space will do.
std::vector<CloudWorkItem> WorkMedia::missingWorkAssets(const std::string& sourceID,
                                                            const std::optional<std::string>& space) {
    std::string sql =
        "SELECT i.payload FROM work_items i LEFT JOIN work_asset_data a ON a.item_id=i.id WHERE i.source_id=? AND "
        "a.item_id IS NULL AND NOT EXISTS(SELECT 1 FROM work_video_indexes v WHERE v.item_id=i.id AND "
        "v.version=i.version";
    SqlValues values{sourceID};
    // The condition belongs inside the NOT EXISTS, which is why its bracket is closed afterwards.
    // The value follows the source id because the placeholders are bound in the order they appear.
    if (space) {
        sql += " AND v.space=?";
        values.emplace_back(*space);
    }
    sql += ")";
    std::vector<CloudWorkItem> out;
    Statement s = c_.statement(sql, values);
    while (s.step()) {
        auto item = json::decode<CloudWorkItem>(s.blob(0).view());
        // Whether an item has an attachment is known from the payload alone, so items that never
        // had one are dropped here and not in the SQL.
        if (item.asset) out.push_back(std::move(item));
    }
    return out;
}

// Checks downloaded bytes against the item's record, then stores them and marks the content as
// available. It throws, leaving the tables as they were, if the item is gone, the size or digest
// differs, a playback video exceeds its own limit, or the total passes the cap. Only videos get a
// time of use and trigger trimming.
void WorkMedia::cacheWorkAsset(const std::string& sourceID, const std::string& remoteID, const Bytes& bytes,
                                   bool playback, std::int64_t playbackLimit, std::optional<std::int64_t> at) {
    std::string localID, version;
    CloudWorkItem item;
    {
        // The block ends the SELECT before the transaction below writes to the same table.
        Statement s = c_.statement("SELECT id,version,payload FROM work_items WHERE source_id=? AND remote_id=?",
                                {sourceID, remoteID});
        if (!s.step()) throw MurnvaleError("附件来源已移除");
        item = json::decode<CloudWorkItem>(s.blob(2).view());
        localID = s.text(0);
        version = s.text(1);
    }
    // The work search cache reads the item again in place, unless the playback
    // cache may have evicted other videos' bytes: then it reads everything again.
    const bool mayEvict = assetModality(item) == Modality::video;
    WorkOnlyWrite localCachesStay(c_, [&](const MirroredWrite& w) {
        if (!mayEvict) c_.workCache_->itemsChanged(c_, w);
    });
    if (c_.workCache_ && !mayEvict) c_.workCache_->itemTouched(localID);
    // The tests run from cheap to costly: if 1000 bytes are recorded and 999 arrive, the call is
    // refused without hashing anything.
    if (!item.asset || item.asset->byteCount != static_cast<std::int64_t>(bytes.size()) ||
        Sha256::hexDigestOf(bytes.view()) != asciiLower(item.asset->sha256))
        throw MurnvaleError("附件校验失败，未写入缓存");
    const std::int64_t accessed = at ? *at : c_.nowMilliseconds();

    // One transaction from the insert to the payload, so the cap sees this insert and no
    // other writer, and a refusal also undoes whatever the trimming evicted.
    c_.transaction([&] {
        // Evicting other videos could not make room for one that is larger than the whole limit.
        // Bytes fetched for indexing are not held to this test.
        if (playback && static_cast<std::int64_t>(bytes.size()) > playbackLimit)
            throw MurnvaleError("视频超过播放缓存上限");
        // Replacing gives the bytes a new rowid, so a read in progress must look the row up again
        // and not remember it.
        c_.run("INSERT OR REPLACE INTO work_asset_data VALUES(?,?,?)", {localID, version, bytes});
        if (mayEvict) {
            // Written ahead of the trimming, so that the new video is already on record with its
            // time and purpose when videos are chosen for eviction.
            c_.run("INSERT OR REPLACE INTO work_asset_use VALUES(?,?,?)",
                {localID, accessed, playback ? "playback" : "index"});
            PlaybackCache(c_).trimWorkPlaybackCache(playbackLimit);
        }
        {
            // Measured after the trimming, so space freed by evicted videos counts. The sum covers
            // all attachments, not just videos, and a total exactly at the limit is accepted.
            Statement s = c_.statement("SELECT COALESCE(sum(length(bytes)),0) FROM work_asset_data");
            if (s.step() && s.integer(0) > WorkCacheUsage::assetLimit)
                throw MurnvaleError("云端附件暂存已达到 1 GB 上限，请等待索引完成后重试");
        }
        item.availability = WorkContentAvailability::content;
        c_.run("UPDATE work_items SET payload=? WHERE id=?", {Bytes(json::encode(item)), localID});
    });
}

// Finds the item and the rowid of its bytes, provided they are of the current version and the
// source is searchable. Paused sources are accepted here, unlike in the pending lists, so what is
// already cached stays readable. The payload is decoded last, once nothing else can rule the item
// out.
std::optional<std::pair<CloudWorkItem, std::int64_t>> WorkMedia::cachedWorkAsset(const std::string& itemID) {
    std::string sourceID;
    Bytes payload;
    std::int64_t row = 0;
    {
        Statement s = c_.statement(
            "SELECT i.payload,a.rowid,i.source_id FROM work_items i JOIN work_asset_data a ON a.item_id=i.id AND "
            "a.version=i.version WHERE i.id=?",
            {itemID});
        if (!s.step()) return std::nullopt;
        payload = s.blob(0);
        row = s.integer(1);
        sourceID = s.text(2);
    }
    const auto sources = searchableWorkSources(c_, std::nullopt, std::nullopt);
    if (!sources.count(sourceID)) return std::nullopt;
    return std::pair{json::decode<CloudWorkItem>(payload.view()), row};
}

// Gathers the whole attachment in memory; readWorkAsset hands it over in blocks instead.
std::optional<std::pair<CloudWorkItem, Bytes>> WorkMedia::workAsset(const std::string& itemID) {
    Bytes bytes;
    auto item = readWorkAsset(itemID, [&](const std::uint8_t* data, std::size_t size) {
        bytes.insert(bytes.end(), data, data + size);
    });
    if (!item) return std::nullopt;
    return std::pair{std::move(*item), std::move(bytes)};
}

// Goes past beginWorkAssetRead on purpose of its result: asking for the item alone does not renew
// its time of use.
std::optional<CloudWorkItem> WorkMedia::workAssetItem(const std::string& itemID) {
    auto found = cachedWorkAsset(itemID);
    if (!found) return std::nullopt;
    return std::move(found->first);
}

// Runs a read from beginning to end. An empty result can come after some blocks were already
// written, if the item changed midway, so the receiver must discard what it has in that case.
std::optional<CloudWorkItem> WorkMedia::readWorkAsset(
    const std::string& itemID, const std::function<void(const std::uint8_t*, std::size_t)>& write, std::size_t block) {
    auto read = beginWorkAssetRead(itemID);
    if (!read) return std::nullopt;
    while (!read->done())
        if (!continueWorkAssetRead(*read, write, read->size - read->offset, block)) return std::nullopt;
    return std::move(read->item);
}

namespace {
// The blob handle reads the overflow pages in place; a statement would load the value whole.
struct BlobHandle {
    // Stays null if the open fails; SQLite accepts closing a null handle, so the destructor needs
    // no test.
    sqlite3_blob* blob = nullptr;
    ~BlobHandle() { sqlite3_blob_close(blob); }
};
}  // namespace

// Starts a read that may be spread over many calls. The blob is opened just to learn its size and
// closed on return; each later step opens its own handle, so none is held between calls. The time
// of use is renewed once, here, and not for every block.
std::optional<WorkMedia::WorkAssetRead> WorkMedia::beginWorkAssetRead(const std::string& itemID) {
    auto found = cachedWorkAsset(itemID);
    if (!found) return std::nullopt;
    BlobHandle handle;
    const int rc = sqlite3_blob_open(c_.db_, "main", "work_asset_data", "bytes", found->second, 0, &handle.blob);
    if (rc != SQLITE_OK) throwCode(rc);
    WorkAssetRead read;
    read.itemID = itemID;
    read.item = std::move(found->first);
    read.size = static_cast<std::uint64_t>(sqlite3_blob_bytes(handle.blob));
    {
        // The time of use is nothing either search cache holds.
        WorkOnlyWrite cachesStay(c_, [&](const MirroredWrite& w) { c_.workCache_->unaffected(w); });
        // cacheWorkAsset records a time of use for videos only, so for another kind of attachment
        // this may match no row.
        c_.run("UPDATE work_asset_use SET accessed=? WHERE item_id=?", {c_.nowMilliseconds(), itemID});
    }
    return read;
}

// Reads up to length bytes from the current offset and moves the offset on. False means the bytes
// no longer match the read that was begun; SQLite errors are thrown. With size 10, offset 4,
// length 100 and block 4, the end is 10 and the writer gets 4 bytes, then 2.
bool WorkMedia::continueWorkAssetRead(WorkAssetRead& read,
                                          const std::function<void(const std::uint8_t*, std::size_t)>& write,
                                          std::uint64_t length, std::size_t block) {
    // A block of zero would give an empty buffer, and the loop below would never advance.
    if (block == 0) block = 1;
    std::int64_t row = 0;
    {
        // Still the item's version, whose bytes the digest check fixed; cached
        // again meanwhile, they are the same bytes in a new row.
        Statement s = c_.statement(
            "SELECT a.rowid FROM work_asset_data a JOIN work_items i ON i.id=a.item_id AND i.version=a.version "
            "WHERE a.item_id=? AND a.version=?",
            {read.itemID, read.item.version});
        if (!s.step()) return false;
        row = s.integer(0);
    }
    BlobHandle handle;
    int rc = sqlite3_blob_open(c_.db_, "main", "work_asset_data", "bytes", row, 0, &handle.blob);
    if (rc != SQLITE_OK) throwCode(rc);
    if (static_cast<std::uint64_t>(sqlite3_blob_bytes(handle.blob)) != read.size) return false;
    // Limiting the length to what remains keeps the sum from overflowing, even when the caller
    // passes a huge length.
    const std::uint64_t end = read.offset + std::min(length, read.size - read.offset);
    // No larger than the range to be read: a block of 65536 with 10 bytes left allocates 10.
    const std::uint64_t bufferSize = std::min<std::uint64_t>(block, std::max<std::uint64_t>(end - read.offset, 1));
    std::vector<std::uint8_t> buffer(static_cast<std::size_t>(bufferSize));
    while (read.offset < end) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), end - read.offset));
        // SQLite takes int offsets, and its values cannot exceed the int range, so the casts lose
        // nothing.
        rc = sqlite3_blob_read(handle.blob, buffer.data(), static_cast<int>(n), static_cast<int>(read.offset));
        if (rc != SQLITE_OK) throwCode(rc);
        write(buffer.data(), n);
        // Advanced after the writer returns: if it throws, the offset still points at the start of
        // that block and a resumed read delivers it again.
        read.offset += n;
    }
    return true;
}

// Offers up to eight items, in id order, whose current bytes are cached but not yet indexed for
// the space. An item keeps coming back until its work is recorded, so the caller uses the excluded
// set to get past those it cannot or will not handle now.
std::vector<std::string> WorkMedia::pendingWorkMedia(const std::string& space,
                                                         const std::set<std::string>& excluded) {
    const auto sources = searchableWorkSources(c_, std::nullopt, std::nullopt);
    std::vector<std::string> out;
    Statement s = c_.statement(
        "SELECT i.id,i.source_id,i.payload FROM work_items i JOIN work_asset_data a ON a.item_id=i.id AND "
        "a.version=i.version ORDER BY i.id");
    while (out.size() < kMediaBatch && s.step()) {
        const auto item = json::decode<CloudWorkItem>(s.blob(2).view());
        const auto found = sources.find(s.text(1));
        if (found == sources.end() || found->second.state == WorkSourceState::paused) continue;
        const std::string id = s.text(0);
        if (excluded.count(id)) continue;
        std::int64_t done = 0;
        // An on-demand video is looked up by version and plain space. A pass row holds no version,
        // just the item and the key that includes the parser version.
        if (isOnDemandVideo(found->second, item)) {
            Statement c = c_.statement("SELECT count(*) FROM work_video_indexes WHERE item_id=? AND version=? AND space=?",
                                    {id, item.version, space});
            if (c.step()) done = c.integer(0);
        } else {
            Statement c = c_.statement("SELECT count(*) FROM work_media_passes WHERE item_id=? AND space=?",
                                    {id, mediaPassKey(space)});
            if (c.step()) done = c.integer(0);
        }
        if (done < 1) out.push_back(id);
    }
    return out;
}

// Adds or updates one chunk of a media pass. The id is built from item, space and key, so item
// "i1", space "s" and key "0" give "i1:s:0": publishing it again updates that row, and the prefix
// keeps the chunk out of the text embedding route. If the item is gone or has another version, the
// SELECT yields nothing and no chunk is stored.
void WorkMedia::publishWorkMediaChunk(const std::string& itemID, const std::string& version,
                                          const std::string& key, const std::string& space,
                                          const ParsedChunk& chunk) {
    WorkOnlyWrite localCachesStay(c_);
    if (!chunk.embedding || !detail::isValidVector(*chunk.embedding)) throw MurnvaleError("媒体向量无效");
    c_.run("INSERT INTO work_chunks SELECT ?,id,?,?,?,? FROM work_items WHERE id=? AND version=? ON CONFLICT(id) DO "
        "UPDATE SET text=excluded.text,locator=excluded.locator,vector=excluded.vector,space=excluded.space",
        {itemID + ":" + space + ":" + key, chunk.text, Bytes(json::encode(chunk.locator)),
         detail::vectorBlob(*chunk.embedding), space, itemID, version});
}

// To be called after the last chunk is published. The version check, the pass row and the cleanup
// share one savepoint, so they take effect together or not at all, also inside a transaction that
// is already open.
void WorkMedia::finishWorkMedia(const std::string& itemID, const std::string& version,
                                    const std::string& space) {
    WorkOnlyWrite localCachesStay(c_);
    if (space.empty()) throw MurnvaleError("向量空间无效");
    c_.savepoint("work_media_completion", [&] {
        {
            Statement s = c_.statement("SELECT count(*) FROM work_items WHERE id=? AND version=?", {itemID, version});
            // Publishing skips an outdated version silently, but here it must throw: the pass row
            // has no version, so it would mark the new content as done.
            if (!s.step() || s.integer(0) != 1) throw MurnvaleError("媒体文件代次已经变化");
        }
        c_.run("INSERT OR IGNORE INTO work_media_passes VALUES(?,?)", {itemID, mediaPassKey(space)});
        // Done last, so chunks from other spaces remain in place while the new pass is still
        // unfinished.
        SpaceCleanup(c_).discardObsoleteWorkMediaSpaces(itemID, space);
    });
}

// Reads the column directly, without decoding the payload or asking whether the source is
// searchable, so it also answers for paused or expired sources.
std::optional<std::string> WorkMedia::workSourceID(const std::string& itemID) {
    Statement s = c_.statement("SELECT source_id FROM work_items WHERE id=?", {itemID});
    if (!s.step()) return std::nullopt;
    return s.text(0);
}

// Lets a caller compare the current version with the one its work began from.
std::optional<std::string> WorkMedia::workItemVersion(const std::string& itemID) {
    Statement s = c_.statement("SELECT version FROM work_items WHERE id=?", {itemID});
    if (!s.step()) return std::nullopt;
    return s.text(0);
}

}  // namespace murnvale::storage
