// Dropping the data of other embedding spaces once a file or a work item is
// complete in the kept one, without losing what keeps it findable by name.
#include "murnvale/storage/SpaceCleanup.h"

#include <filesystem>

#include "Internal.h"
#include "murnvale/sharedprotocol/CloudWorkItem.h"
#include "murnvale/sharedprotocol/FileFormats.h"
#include "murnvale/sharedprotocol/Json.h"

namespace murnvale::storage {

namespace {

// A media pass is recorded per space and parser version, so a pass made by another parser version
// does not count as one of the same space.
std::string mediaPassKey(const std::string& space) { return space + ":" + std::string(FileFormats::parserVersion); }

}  // namespace

// The statements depend on their order: the first sets space to NULL on the chunks to keep, and
// since NULL<>? is not true, the DELETE after it passes them by.
void SpaceCleanup::discardObsoleteLocalSpaces(const std::string& fileID, const std::string& keeping) {
    // Kept without their vector are chunks whose id lacks the generation's ':s:' prefix and chunks
    // a file object points to. With generation g1, 'g1:s:x' goes unless an object uses it, while
    // 'g1:metadata' stays.
    c_.run("UPDATE chunks SET vector=NULL,space=NULL WHERE file_id=? AND space<>? AND (\n"
        "    substr(id,1,length(generation || ':s:'))<>generation || ':s:' OR\n"
        "    EXISTS(SELECT 1 FROM file_objects o WHERE o.chunk_id=chunks.id))",
        {fileID, keeping});
    c_.run("DELETE FROM chunks WHERE file_id=? AND space<>?", {fileID, keeping});
    // A file whose last chunk was just deleted gets an empty one, since names are found through a
    // file's chunk: for generation g1 its id is 'g1:metadata'.
    c_.run("INSERT INTO chunks(id,file_id,generation,text,locator)\n"
        "    SELECT generation || ':metadata',id,generation,'',? FROM files f\n"
        "    WHERE id=? AND NOT EXISTS(SELECT 1 FROM chunks c WHERE c.file_id=f.id)",
        {Bytes(json::encode(Locator("文件"))), fileID});
    c_.run("DELETE FROM embedding_passes WHERE file_id=? AND space<>?", {fileID, keeping});
}

void SpaceCleanup::discardObsoleteWorkMediaSpaces(const std::string& itemID, const std::string& keeping) {
    // Takes just the chunks whose id begins with their own item and space, such as 'w1:s1:' for
    // item w1 in space s1; others stay, whatever their space. substr compares literally, where
    // LIKE would read % and _ as wildcards.
    c_.run("DELETE FROM work_chunks WHERE item_id=? AND space<>?\n"
        "    AND substr(id,1,length(item_id || ':' || space || ':'))=item_id || ':' || space || ':'",
        {itemID, keeping});
    // Also drops passes of the kept space made under another parser version.
    c_.run("DELETE FROM work_media_passes WHERE item_id=? AND space<>?", {itemID, mediaPassKey(keeping)});
    c_.run("DELETE FROM work_video_frames WHERE item_id=? AND space<>?", {itemID, keeping});
    c_.run("DELETE FROM work_video_indexes WHERE item_id=? AND space<>?", {itemID, keeping});
}

std::int64_t SpaceCleanup::cleanupCompletedEmbeddingSpaces(const std::string& keeping) {
    if (keeping.empty()) throw MurnvaleError("向量空间无效");
    std::int64_t changed = 0;
    c_.savepoint("embedding_space_cleanup", [&] {
        // The result is a difference of the connection's running total, so it counts updated and
        // inserted rows as well as deleted ones.
        const std::int64_t before = sqlite3_total_changes64(c_.db_);
        std::vector<std::string> files;
        {
            // Files are listed in full before the first one changes, so that the query does not
            // run over tables being modified. A file qualifies with a pass in the kept space and
            // something left of another.
            Statement s = c_.statement(
                "SELECT p.file_id FROM embedding_passes p WHERE p.space=? AND (\n"
                "    EXISTS(SELECT 1 FROM chunks c WHERE c.file_id=p.file_id AND c.space<>?) OR\n"
                "    EXISTS(SELECT 1 FROM embedding_passes old WHERE old.file_id=p.file_id AND old.space<>?))",
                {keeping, keeping, keeping});
            while (s.step()) files.push_back(s.text(0));
        }
        for (const std::string& f : files) discardObsoleteLocalSpaces(f, keeping);

        struct Row {
            std::string item, version;
            Bytes itemPayload, sourcePayload;
        };
        std::vector<Row> items;
        {
            const std::string key = mediaPassKey(keeping);
            Statement s = c_.statement(
                "SELECT p.item_id,i.version,i.payload,s.payload FROM work_media_passes p\n"
                "JOIN work_items i ON i.id=p.item_id JOIN work_sources s ON s.id=i.source_id\n"
                "WHERE p.space=? AND (\n"
                "    EXISTS(SELECT 1 FROM work_chunks c WHERE c.item_id=p.item_id AND c.space<>?\n"
                "        AND substr(c.id,1,length(c.item_id || ':' || c.space || ':'))=c.item_id || ':' || c.space "
                "|| ':') OR\n"
                "    EXISTS(SELECT 1 FROM work_media_passes old WHERE old.item_id=p.item_id AND old.space<>?) OR\n"
                "    EXISTS(SELECT 1 FROM work_video_frames f WHERE f.item_id=p.item_id AND f.space<>?) OR\n"
                "    EXISTS(SELECT 1 FROM work_video_indexes v WHERE v.item_id=p.item_id AND v.space<>?))",
                {key, keeping, key, keeping, keeping});
            while (s.step()) items.push_back({s.text(0), s.text(1), s.blob(2), s.blob(3)});
        }
        for (const Row& row : items) {
            const auto item = json::decode<CloudWorkItem>(row.itemPayload.view());
            const auto source = json::decode<CloudWorkSource>(row.sourcePayload.view());
            // For these videos a media pass alone is not enough: without an index of the item's
            // current version in the kept space, the older spaces stay until a later call.
            if (source.providerID == "google-drive" && source.execution == ConnectorExecution::device) {
                const std::string name = item.asset ? item.asset->filename : item.title;
                if (modality::classify(pathExtension(name)) == Modality::video) {
                    Statement s = c_.statement(
                        "SELECT count(*) FROM work_video_indexes WHERE item_id=? AND version=? AND space=?",
                        {row.item, row.version, keeping});
                    if (!s.step() || s.integer(0) <= 0) continue;
                }
            }
            discardObsoleteWorkMediaSpaces(row.item, keeping);
        }
        changed = sqlite3_total_changes64(c_.db_) - before;
    });
    return changed;
}

}  // namespace murnvale::storage
