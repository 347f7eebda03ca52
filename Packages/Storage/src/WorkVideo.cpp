// The media side of cloud videos kept in the index: shot stills, the record
// that a video's shot index is complete, offline copies, the playback cache and
// the cache figures the application shows.
#include "murnvale/storage/WorkVideo.h"

#include <set>
#include <stdexcept>

#include "Internal.h"
#include "murnvale/storage/WorkMedia.h"
#include "VectorCache.h"
#include "murnvale/sharedprotocol/FileFormats.h"
#include "murnvale/sharedprotocol/Json.h"

namespace murnvale::storage {

namespace {

// Four bytes hold just the opening and closing JPEG markers; the upper limit is 512 KiB.
constexpr std::size_t kMinStill = 4;
constexpr std::size_t kMaxStill = 524288;

const char* const kStillInvalid = "镜头截图或视频代次无效";
const char* const kVideoGone = "视频来源已移除或需要重新验证权限";
const char* const kOfflineStale = "视频已更新，请重新保存离线文件";

// Looks only at the size and at the markers FF D8 and FF D9, and decodes nothing. The lower size
// limit is tested first, which keeps `n - 2` from wrapping on short input.
bool isStill(const Bytes& jpeg) {
    const std::size_t n = jpeg.size();
    return n >= kMinStill && n <= kMaxStill && jpeg[0] == 0xFF && jpeg[1] == 0xD8 && jpeg[n - 2] == 0xFF &&
           jpeg[n - 1] == 0xD9;
}

// A count query's value; no row counts as 0.
std::int64_t countOf(Statement& s) { return s.step() ? s.integer(0) : 0; }

}  // namespace

// True only for the exact version and space, so a new version of the video counts as not indexed
// until finishWorkVideo has run for it.
bool WorkVideo::workVideoIndexed(const std::string& itemID, const std::string& version, const std::string& space) {
    Statement s = c_.statement("SELECT count(*) FROM work_video_indexes WHERE item_id=? AND version=? AND space=?",
                            {itemID, version, space});
    return countOf(s) > 0;
}

bool WorkVideo::workMediaComplete(const std::string& itemID, const std::string& space) {
    // The stored space carries the parser version as a suffix, for example "s:7" for space "s" and
    // parser version "7". A changed parser version therefore no longer matches earlier passes.
    Statement s = c_.statement("SELECT count(*) FROM work_media_passes WHERE item_id=? AND space=?",
                            {itemID, space + ":" + std::string(FileFormats::parserVersion)});
    return countOf(s) > 0;
}

bool WorkVideo::hasWorkMediaChunk(const std::string& itemID, const std::string& version, const std::string& key,
                                      const std::string& space) {
    // A chunk's id is built from item, space and key, as in "item:space:shot-1". The version is
    // checked on the item row, and a chunk without a vector does not count, since it is not
    // embedded yet.
    Statement s = c_.statement(
        "SELECT count(*) FROM work_chunks c JOIN work_items i ON i.id=c.item_id WHERE i.id=? AND i.version=? AND "
        "c.id=? AND c.vector IS NOT NULL AND c.space=?",
        {itemID, version, itemID + ":" + space + ":" + key, space});
    return countOf(s) > 0;
}

// Returns remote ids, not local ones. Joining on the item's current version leaves out records of
// earlier versions, and DISTINCT folds a video indexed in several spaces into one entry.
std::vector<std::string> WorkVideo::indexedWorkVideos(const std::string& sourceID,
                                                          const std::optional<std::string>& space) {
    std::string sql =
        "SELECT DISTINCT i.remote_id FROM work_items i JOIN work_video_indexes v ON v.item_id=i.id AND "
        "v.version=i.version WHERE i.source_id=?";
    SqlValues values{sourceID};
    // The SQL fragment and its value are added together, so the placeholders and the bound values
    // stay in step.
    if (space) {
        sql += " AND v.space=?";
        values.emplace_back(*space);
    }
    std::vector<std::string> out;
    Statement s = c_.statement(sql, values);
    while (s.step()) out.push_back(s.text(0));
    return out;
}

std::vector<std::pair<std::string, Locator>> WorkVideo::workVideoShots(const std::string& itemID,
                                                                           const std::string& space) {
    const std::string prefix = itemID + ":" + space + ":";
    const std::string shots = prefix + "shot-";
    // Comparing a prefix with substr rather than LIKE keeps any % or _ in the ids from acting as a
    // wildcard. The order is that of text, so "shot-10" comes before "shot-2".
    Statement s = c_.statement(
        "SELECT id,locator FROM work_chunks WHERE item_id=? AND space=? AND vector IS NOT NULL AND "
        "substr(id,1,length(?))=? ORDER BY id",
        {itemID, space, shots, shots});
    std::vector<std::pair<std::string, Locator>> out;
    while (s.step()) {
        const std::string id = s.text(0);
        // Drops item and space and leaves the key: "item:space:shot-1" becomes "shot-1", the form
        // that hasWorkMediaChunk and saveWorkVideoFrame take.
        out.emplace_back(id.substr(prefix.size()), json::decode<Locator>(s.blob(1).view()));
    }
    return out;
}

// The shot's chunk must already be embedded for this version; a still that arrives before its
// chunk is refused with the same message as a broken picture.
void WorkVideo::saveWorkVideoFrame(const std::string& itemID, const std::string& version,
                                       const std::string& space, const std::string& key, const Bytes& jpeg) {
    WorkOnlyWrite localCachesStay(c_);
    if (!isStill(jpeg) || !hasWorkMediaChunk(itemID, version, key, space)) throw MurnvaleError(kStillInvalid);
    // Selecting from work_items ties the still to an existing row of that version; if there is
    // none, nothing is inserted. Another still for the same item, space and key replaces the
    // picture and its access time instead of adding a row.
    c_.run("INSERT INTO work_video_frames SELECT id,version,?,?,?,? FROM work_items WHERE id=? AND version=? ON "
        "CONFLICT(item_id,space,shot_key) DO UPDATE SET jpeg=excluded.jpeg,accessed=excluded.accessed",
        {space, key, jpeg, c_.nowMilliseconds(), itemID, version});
}

// Records a video as fully indexed, but only if each key has both an embedded chunk and a still.
// After that the downloaded bytes are dropped, so this has to be the last step for a version.
void WorkVideo::finishWorkVideo(const std::string& itemID, const std::string& version, const std::string& space,
                                    const std::vector<std::string>& keys, std::int64_t screenshotLimit) {
    WorkOnlyWrite localCachesStay(c_);
    // A repeated key makes the set smaller than the list, so the caller cannot pass off one shot
    // as two.
    const std::set<std::string> distinct(keys.begin(), keys.end());
    if (keys.empty() || distinct.size() != keys.size()) throw MurnvaleError("视频镜头索引未完成");
    c_.transaction([&] {
        for (const std::string& key : keys) {
            bool ok = hasWorkMediaChunk(itemID, version, key, space);
            if (ok) {
                Statement s = c_.statement(
                    "SELECT count(*) FROM work_video_frames WHERE item_id=? AND version=? AND space=? AND shot_key=?",
                    {itemID, version, space, key});
                ok = s.step() && s.integer(0) == 1;
            }
            if (!ok) throw MurnvaleError("视频镜头索引或截图未完成，保留视频以便重试");
        }
        // The record and the deletion share the transaction. If any key above is incomplete, the
        // exception comes before both, and the video data stays for another attempt.
        WorkMedia(c_).finishWorkMedia(itemID, version, space);
        c_.run("INSERT OR REPLACE INTO work_video_indexes VALUES(?,?,?)", {itemID, version, space});
        c_.run("DELETE FROM work_asset_data WHERE item_id=? AND version=?", {itemID, version});
        // Runs after the check on purpose of order: a small limit may drop stills of this very
        // video, and the index record stays valid without them.
        trimWorkVideoFrames(screenshotLimit);
    });
}

// Removes the stills used longest ago, one at a time, until the total fits. With 300, 200 and 100
// bytes from oldest to newest and a limit of 350, only the first goes, as 300 bytes then remain.
void WorkVideo::trimWorkVideoFrames(std::int64_t limit) {
    // No total is ever below a negative limit, so the loop would never end.
    if (limit < 0) throw std::invalid_argument("negative screenshot limit");
    while (true) {
        std::int64_t total = 0;
        {
            // The sum over an empty table is NULL, which COALESCE turns into 0, so a limit of 0
            // ends once the table is empty.
            Statement s = c_.statement("SELECT COALESCE(sum(length(jpeg)),0) FROM work_video_frames");
            if (s.step()) total = s.integer(0);
        }
        if (total <= limit) return;
        c_.run("DELETE FROM work_video_frames WHERE rowid=(SELECT rowid FROM work_video_frames ORDER BY "
            "accessed,item_id,shot_key LIMIT 1)");
        // Must directly follow the DELETE, because sqlite3_changes reports on the latest one. If
        // nothing was removed, another round could not lower the total either.
        if (sqlite3_changes(c_.db_) == 0) return;
    }
}

// Gathers what a player needs for one video: the item, its source, a still, the offline copy and
// whether bytes are cached. Still, offline copy and cache are all matched to the item's current
// version, so leftovers of an earlier one do not show.
CloudVideoPreview WorkVideo::workVideoPreview(const std::string& itemID, const std::optional<std::string>& chunkID) {
    Bytes payload;
    std::string sourceID;
    {
        Statement s = c_.statement("SELECT payload,source_id,version FROM work_items WHERE id=?", {itemID});
        if (!s.step()) throw MurnvaleError(kVideoGone);
        payload = s.blob(0);
        sourceID = s.text(1);
    }
    // A source missing from this map gives the same message as a deleted item, so the caller need
    // not tell the two apart.
    auto sources = searchableWorkSources(c_, std::nullopt, std::nullopt);
    const auto found = sources.find(sourceID);
    if (found == sources.end()) throw MurnvaleError(kVideoGone);
    CloudVideoPreview preview;
    preview.item = json::decode<CloudWorkItem>(payload.view());
    preview.source = std::move(found->second);
    const CloudWorkItem& item = preview.item;
    // The kind is judged by the file extension. Without an asset the title stands in, so it then
    // needs a video extension itself.
    const std::string name = item.asset ? item.asset->filename : item.title;
    if (modality::classify(pathExtension(name)) != Modality::video) throw MurnvaleError("该内容不是视频");

    {
        std::optional<std::pair<std::string, std::string>> shown;
        {
            // The still of the requested chunk sorts first. If it has none, the most recently used
            // still of the item is taken, and the shot key settles ties.
            Statement s = c_.statement(
                "SELECT space,shot_key,jpeg FROM work_video_frames WHERE item_id=? AND version=? ORDER BY CASE WHEN "
                "item_id || ':' || space || ':' || shot_key=? THEN 0 ELSE 1 END,accessed DESC,shot_key LIMIT 1",
                {itemID, item.version, chunkID.value_or("")});
            if (s.step()) {
                shown.emplace(s.text(0), s.text(1));
                preview.screenshot = s.blob(2);
            }
        }
        // Showing a still counts as use, which moves it to the back of the order in which
        // trimWorkVideoFrames deletes.
        if (shown)
            c_.run("UPDATE work_video_frames SET accessed=? WHERE item_id=? AND space=? AND shot_key=?",
                {c_.nowMilliseconds(), itemID, shown->first, shown->second});
    }
    {
        Statement s = c_.statement("SELECT payload FROM work_offline_video WHERE item_id=? AND version=?",
                                {itemID, item.version});
        // Without a matching row `offline` keeps its initial value, and the preview is still
        // returned.
        if (s.step()) preview.offline = json::decode<OfflineVideoReference>(s.blob(0).view());
    }
    {
        Statement s = c_.statement("SELECT count(*) FROM work_asset_data WHERE item_id=? AND version=?",
                                {itemID, item.version});
        preview.cached = countOf(s) >= 1;
    }
    return preview;
}

// Remembers where the offline copy lies. The path must be absolute, and the version must still be
// the item's current one, or the copy would belong to an outdated video.
void WorkVideo::setWorkOfflineVideo(const std::string& itemID, const std::string& version,
                                        const OfflineVideoReference& reference) {
    WorkOnlyWrite localCachesStay(c_);
    if (reference.path.empty() || reference.path.front() != '/') throw MurnvaleError(kOfflineStale);
    {
        Statement s = c_.statement("SELECT count(*) FROM work_items WHERE id=? AND version=?", {itemID, version});
        if (countOf(s) != 1) throw MurnvaleError(kOfflineStale);
    }
    c_.transaction([&] {
        c_.run("INSERT OR REPLACE INTO work_offline_video VALUES(?,?,?)",
            {itemID, version, Bytes(json::encode(reference))});
        // With the offline copy recorded, bytes cached for playback are no longer needed. Bytes
        // without a playback entry in work_asset_use are left alone.
        c_.run("DELETE FROM work_asset_data WHERE item_id=? AND EXISTS(SELECT 1 FROM work_asset_use WHERE item_id=? AND "
            "purpose='playback')",
            {itemID, itemID});
    });
}

// Removes only the database record; no file is touched here.
void WorkVideo::forgetWorkOfflineVideo(const std::string& itemID) {
    WorkOnlyWrite localCachesStay(c_);
    c_.run("DELETE FROM work_offline_video WHERE item_id=?", {itemID});
}

void WorkVideo::clearWorkPlaybackCache(const std::optional<std::string>& sourceID) {
    WorkOnlyWrite localCachesStay(c_);
    // The subquery is left open so that the source filter can be added inside it; the closing
    // parenthesis follows below. Without a source id the playback bytes of all sources go.
    std::string sql =
        "DELETE FROM work_asset_data WHERE item_id IN (SELECT u.item_id FROM work_asset_use u JOIN work_items i ON "
        "i.id=u.item_id WHERE u.purpose='playback'";
    SqlValues values;
    if (sourceID) {
        sql += " AND i.source_id=?";
        values.emplace_back(*sourceID);
    }
    sql += ")";
    c_.run(sql, values);
}

VideoCacheUsage WorkVideo::workVideoCacheUsage(const std::optional<std::string>& sourceID) {
    // Appends the filter with AND, so each query passed in must already end in a WHERE clause and
    // call the items table `i`. That is why the query for stills ends in WHERE 1=1.
    auto total = [&](std::string sql) {
        SqlValues values;
        if (sourceID) {
            sql += " AND i.source_id=?";
            values.emplace_back(*sourceID);
        }
        Statement s = c_.statement(sql, values);
        return countOf(s);
    };
    VideoCacheUsage usage;
    usage.playbackBytes = total(
        "SELECT COALESCE(sum(length(a.bytes)),0) FROM work_asset_data a JOIN work_asset_use u ON u.item_id=a.item_id "
        "JOIN work_items i ON i.id=a.item_id WHERE u.purpose='playback'");
    usage.screenshotBytes = total(
        "SELECT COALESCE(sum(length(v.jpeg)),0) FROM work_video_frames v JOIN work_items i ON i.id=v.item_id WHERE 1=1");
    // Counts only copies of the current version, the same ones that workVideoPreview would offer.
    usage.offlineCount = total(
        "SELECT count(*) FROM work_offline_video v JOIN work_items i ON i.id=v.item_id WHERE v.version=i.version");
    return usage;
}

WorkCacheUsage WorkVideo::workCacheUsage(const std::optional<std::string>& sourceID) {
    std::string sql = "SELECT COALESCE(sum(length(a.bytes)),0) FROM work_asset_data a JOIN work_items i ON i.id=a.item_id";
    SqlValues values;
    if (sourceID) {
        sql += " WHERE i.source_id=?";
        values.emplace_back(*sourceID);
    }
    std::int64_t all = 0;
    {
        Statement s = c_.statement(sql, values);
        all = countOf(s);
    }
    // The same source filter applies to both figures, so the difference is the cached bytes not
    // held for playback. With 100 bytes in all and 60 for playback, 40 are reported as the rest.
    const VideoCacheUsage video = workVideoCacheUsage(sourceID);
    return WorkCacheUsage(all - video.playbackBytes, video);
}

}  // namespace murnvale::storage
