// The schema at version 7 and the one script that brings any older file to
// it. The script runs on every open inside its own transaction, so a failure
// leaves the file at its old version and contents.
#include "Internal.h"

namespace murnvale::storage {

namespace {
// The placeholder's label is stored untranslated and shown through L10n::display.
constexpr const char* kPendingLocator = "'{\"label\":\"等待画面索引\"}'";  // not-localized
}  // namespace

// The given version only decides whether the steps below 3 and below 4 are added; the rest is the
// same for every file. A file at 2 gets both steps, one at 3 only the second, one at 5 neither.
// Because the tables use IF NOT EXISTS, editing a column here doesn't reach files that already
// have the table: that needs a step of its own.
std::string migrationScript(int version) {
    std::string s;
    // Takes the write lock at once, so no other connection can write between the steps. SQLite
    // doesn't nest BEGIN, so the script can't be run inside an open transaction.
    s += "BEGIN IMMEDIATE;\n";
    s += "CREATE TABLE IF NOT EXISTS roots(id TEXT PRIMARY KEY, path TEXT UNIQUE NOT NULL, bookmark BLOB);\n";
    s += "CREATE TABLE IF NOT EXISTS files(id TEXT PRIMARY KEY,root_id TEXT NOT NULL REFERENCES roots(id) ON DELETE "
         "CASCADE,path TEXT NOT NULL,name TEXT NOT NULL,modality TEXT NOT NULL,version TEXT NOT NULL,generation TEXT "
         "NOT NULL,scan TEXT NOT NULL);\n";
    s += "CREATE TABLE IF NOT EXISTS chunks(id TEXT PRIMARY KEY,file_id TEXT NOT NULL REFERENCES files(id) ON DELETE "
         "CASCADE,generation TEXT NOT NULL,text TEXT NOT NULL,locator BLOB NOT NULL,vector BLOB,space TEXT);\n";
    // SQLite doesn't index a referencing column by itself; without this, finding the chunks of one
    // file would read the whole table.
    s += "CREATE INDEX IF NOT EXISTS chunks_file ON chunks(file_id);\n";
    s += "CREATE TABLE IF NOT EXISTS settings(key TEXT PRIMARY KEY,value TEXT NOT NULL);\n";
    s += "CREATE TABLE IF NOT EXISTS embedding_passes(file_id TEXT NOT NULL REFERENCES files(id) ON DELETE "
         "CASCADE,space TEXT NOT NULL,PRIMARY KEY(file_id,space));\n";
    // Comes before the step below that deletes from chunks, so a dropped trigger can't fire on
    // those deletes.
    if (version < 3) s += "DROP TRIGGER IF EXISTS chunks_delete; DROP TABLE IF EXISTS chunk_fts;";
    s += "\n";
    // Lists the affected files once, for all the statements of this step. GLOB is case-sensitive,
    // hence lower(): "Report.PDF" is matched as well.
    if (version < 4) {
        s += "CREATE TEMP TABLE visual_migration AS SELECT id FROM files WHERE modality IN ('image','video') OR "
             "lower(name) GLOB '*.pdf' OR lower(name) GLOB '*.docx' OR lower(name) GLOB '*.pptx';\n";
        // Must precede the insert below, or it would delete the new placeholders too.
        s += "DELETE FROM chunks WHERE file_id IN (SELECT id FROM visual_migration);\n";
        s += "DELETE FROM embedding_passes WHERE file_id IN (SELECT id FROM visual_migration);\n";
        // Leaves each file one empty chunk without vector or space; generation "g1" gives the id
        // "g1:visual-pending". The cast is needed because a BLOB column would keep a text literal
        // as text.
        s += "INSERT INTO chunks(id,file_id,generation,text,locator) SELECT generation || ':visual-pending',id,"
             "generation,'',CAST(";
        s += kPendingLocator;
        s += " AS BLOB) FROM files WHERE id IN (SELECT id FROM visual_migration);\n";
        // Version "a" becomes "a:needs-visual-reindex", so it no longer equals the version stored
        // before.
        s += "UPDATE files SET version=version || ':needs-visual-reindex' WHERE id IN (SELECT id FROM "
             "visual_migration);\n";
        // A temporary table outlives the commit, until its connection closes, so it is dropped
        // here.
        s += "DROP TABLE visual_migration;";
    }
    s += "\n";
    s += "CREATE TABLE IF NOT EXISTS root_details(root_id TEXT PRIMARY KEY REFERENCES roots(id) ON DELETE "
         "CASCADE,provider TEXT NOT NULL);\n";
    s += "CREATE TABLE IF NOT EXISTS enhanced_roots(root_id TEXT PRIMARY KEY REFERENCES roots(id) ON DELETE "
         "CASCADE,source TEXT UNIQUE NOT NULL);\n";
    s += "CREATE TABLE IF NOT EXISTS file_objects(file_id TEXT NOT NULL REFERENCES files(id) ON DELETE "
         "CASCADE,object_id TEXT NOT NULL,title TEXT NOT NULL,chunk_id TEXT NOT NULL REFERENCES chunks(id) ON DELETE "
         "CASCADE,PRIMARY KEY(file_id,object_id));\n";
    s += "CREATE TABLE IF NOT EXISTS work_sources(id TEXT PRIMARY KEY,payload BLOB NOT NULL);\n";
    s += "CREATE TABLE IF NOT EXISTS work_items(id TEXT PRIMARY KEY,source_id TEXT NOT NULL REFERENCES "
         "work_sources(id) ON DELETE CASCADE,remote_id TEXT NOT NULL,version TEXT NOT NULL,payload BLOB NOT "
         "NULL,UNIQUE(source_id,remote_id));\n";
    s += "CREATE TABLE IF NOT EXISTS work_chunks(id TEXT PRIMARY KEY,item_id TEXT NOT NULL REFERENCES work_items(id) "
         "ON DELETE CASCADE,text TEXT NOT NULL,locator BLOB NOT NULL,vector BLOB,space TEXT);\n";
    s += "CREATE INDEX IF NOT EXISTS work_chunks_item ON work_chunks(item_id);\n";
    s += "CREATE TABLE IF NOT EXISTS work_asset_data(item_id TEXT PRIMARY KEY REFERENCES work_items(id) ON DELETE "
         "CASCADE,version TEXT NOT NULL,bytes BLOB NOT NULL);\n";
    s += "CREATE TABLE IF NOT EXISTS work_media_passes(item_id TEXT NOT NULL REFERENCES work_items(id) ON DELETE "
         "CASCADE,space TEXT NOT NULL,PRIMARY KEY(item_id,space));\n";
    // The version is not in the key: an item holds one frame per space and shot, whatever version
    // it came from.
    s += "CREATE TABLE IF NOT EXISTS work_video_frames(item_id TEXT NOT NULL REFERENCES work_items(id) ON DELETE "
         "CASCADE,version TEXT NOT NULL,space TEXT NOT NULL,shot_key TEXT NOT NULL,jpeg BLOB NOT NULL,accessed "
         "INTEGER NOT NULL,PRIMARY KEY(item_id,space,shot_key));\n";
    s += "CREATE TABLE IF NOT EXISTS work_video_indexes(item_id TEXT NOT NULL REFERENCES work_items(id) ON DELETE "
         "CASCADE,version TEXT NOT NULL,space TEXT NOT NULL,PRIMARY KEY(item_id,space));\n";
    // References the stored bytes, not the item, so deleting the bytes alone also removes their
    // use row; trimming the playback cache counts on this.
    s += "CREATE TABLE IF NOT EXISTS work_asset_use(item_id TEXT PRIMARY KEY REFERENCES work_asset_data(item_id) ON "
         "DELETE CASCADE,accessed INTEGER NOT NULL,purpose TEXT NOT NULL);\n";
    s += "CREATE TABLE IF NOT EXISTS work_offline_video(item_id TEXT PRIMARY KEY REFERENCES work_items(id) ON DELETE "
         "CASCADE,version TEXT NOT NULL,payload BLOB NOT NULL);\n";
    // Set inside the transaction, so it is rolled back with the rest. It also keeps the steps
    // above from running again, which would discard rebuilt chunks and append the version suffix
    // twice.
    s += "PRAGMA user_version=7;\n";
    s += "COMMIT;";
    return s;
}

}  // namespace murnvale::storage
