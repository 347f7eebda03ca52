// The named inspections of the test library; the only SQL the tests of
// other packages depend on, kept here beside the schema it reads.
#include "murnvale/storage/testing/IndexProbe.h"

#include <sqlite3.h>

#include <cstring>

#include "IndexConnection.h"
#include "murnvale/storage/StoredValues.h"
#include "murnvale/sharedprotocol/Json.h"

namespace murnvale::storage::testing {

namespace {

// A media chunk's id starts with its item's id and a colon; a text piece's does not.
constexpr const char* kIsMediaChunk = "substr(id,1,length(item_id)+1)=item_id || ':'";
// The colon is compared along with the item id, so item "I" matches the prefix "I:" and chunk
// "I:3" is media, while "I2:3" is not. Comparing by substr instead of LIKE keeps a % or _ inside
// an item id from acting as a wildcard.
constexpr const char* kIsTextPiece = "substr(id,1,length(item_id)+1)<>item_id || ':'";

// Locators are stored as JSON, so the blob's bytes are copied into a string and decoded from
// there.
Locator locatorOf(const Bytes& blob) { return json::decode<Locator>(std::string(blob.begin(), blob.end())); }

}  // namespace

// Goes straight to SQLite instead of through IndexDatabase, read-only, so a refused key comes back
// as a result code and the probe itself changes no schema. The code returned is that of the first
// step that failed, or SQLITE_OK.
int IndexProbe::openStatus(const std::filesystem::path& file, const Bytes& key) {
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    if (rc == SQLITE_OK) rc = sqlite3_key(db, key.data(), static_cast<int>(key.size()));
    // Setting a key does not check it. Reading sqlite_master makes SQLite decrypt the first page,
    // and a wrong key shows up here as SQLITE_NOTADB.
    if (rc == SQLITE_OK) rc = sqlite3_exec(db, "SELECT count(*) FROM sqlite_master;", nullptr, nullptr, nullptr);
    // Closing is needed after a failed open too, since SQLite usually hands back a handle even
    // then; on a null handle it does nothing. rc keeps the earlier result.
    sqlite3_close(db);
    return rc;
}

namespace {

// Reads the first column of the first row; a query that gives no row counts as 0.
std::int64_t countOf(IndexDatabase& db, const std::string& sql, const SqlValues& values = {}) {
    Statement s = db.connection().statement(sql, values);
    return s.step() ? s.integer(0) : 0;
}

std::vector<std::string> textsOf(IndexDatabase& db, const std::string& sql, const SqlValues& values = {}) {
    std::vector<std::string> out;
    Statement s = db.connection().statement(sql, values);
    while (s.step()) out.push_back(s.text(0));
    return out;
}

}  // namespace

// ---- local files ----------------------------------------------------------

LocalIndexContents IndexProbe::localContents() {
    // Rows are flattened into strings that name a file by its path, not its id, so the contents of
    // two indexes can be compared even when their ids and generations differ.
    LocalIndexContents out;
    {
        Statement s = db_.connection().statement("SELECT path,version,modality FROM files");
        while (s.step()) out.files.insert(s.text(0) + "|" + s.text(1) + "|" + s.text(2));
    }
    {
        // A chunk's id begins with its generation, which is cut off here: with generation "g1", id
        // "g1:0" becomes ":0". A missing space or vector reads as an empty string. The seventh
        // column says whether the chunk belongs to its file's current generation.
        Statement s = db_.connection().statement(
            "SELECT f.path,substr(c.id,length(c.generation)+1),c.text,CAST(c.locator AS TEXT),ifnull(c.space,''),"
            "ifnull(hex(c.vector),''),c.generation=f.generation FROM chunks c JOIN files f ON f.id=c.file_id");
        while (s.step()) {
            std::string row;
            // Takes the six content columns and leaves out the seventh, so a stale chunk's row
            // looks like a current one and is told apart by staleChunks alone.
            for (int i = 0; i < 6; ++i) row += s.text(i) + "|";
            out.chunks.insert(row);
            if (s.integer(6) == 0) ++out.staleChunks;
        }
    }
    {
        Statement s = db_.connection().statement("SELECT f.path,p.space FROM embedding_passes p JOIN files f ON f.id=p.file_id");
        while (s.step()) out.passes.insert(s.text(0) + "|" + s.text(1));
    }
    for (auto& path : textsOf(db_, "SELECT path FROM roots")) out.roots.insert(std::move(path));
    // The joins above drop chunks and passes whose file is gone, so those are counted separately
    // here, both tables in one sum.
    out.strayRows = countOf(db_, 
        "SELECT (SELECT count(*) FROM chunks WHERE file_id NOT IN (SELECT id FROM files))+"
        "(SELECT count(*) FROM embedding_passes WHERE file_id NOT IN (SELECT id FROM files))");
    return out;
}

// Returns the current generation's semantic chunks in rowid order, each id cut down to what
// follows "generation:s:space:". With generation "g1" and space "S" that prefix has 7 characters,
// so substr starts at 8 and "g1:s:S:0" gives "0".
std::vector<std::pair<std::string, Locator>> IndexProbe::semanticChunks(const std::string& fileID) {
    std::vector<std::pair<std::string, Locator>> out;
    Statement s = db_.connection().statement(
        "SELECT substr(c.id, length(f.generation || ':s:' || c.space || ':') + 1), c.locator FROM chunks c "
        "JOIN files f ON f.id=c.file_id AND f.generation=c.generation WHERE f.id=? AND c.space IS NOT NULL "
        "ORDER BY c.rowid",
        {fileID});
    while (s.step()) out.emplace_back(s.text(0), locatorOf(s.blob(1)));
    return out;
}

// The counterpart of semanticChunks: current-generation chunks that have no space.
std::int64_t IndexProbe::publishedChunkCount(const std::string& fileID) {
    return countOf(db_, 
        "SELECT count(*) FROM chunks c JOIN files f ON f.id=c.file_id AND f.generation=c.generation "
        "WHERE f.id=? AND c.space IS NULL",
        {fileID});
}

// Does not join files, so unlike semanticChunks it also returns vectors of chunks from older
// generations, across all files.
std::vector<std::vector<float>> IndexProbe::semanticVectors() {
    std::vector<std::vector<float>> out;
    Statement s = db_.connection().statement("SELECT vector FROM chunks WHERE space IS NOT NULL ORDER BY rowid");
    while (s.step()) out.push_back(detail::floatsFromBlob(s.blob(0)));
    return out;
}

// Looks at chunks of any generation, with or without a space; one matching row is enough, so the
// step result is the answer.
bool IndexProbe::hasVector(const std::string& path) {
    Statement s = db_.connection().statement(
        "SELECT 1 FROM chunks c JOIN files f ON f.id=c.file_id WHERE f.path=? AND c.vector IS NOT NULL LIMIT 1",
        {path});
    return s.step();
}

std::map<std::string, std::string> IndexProbe::fileGenerations() {
    std::map<std::string, std::string> out;
    Statement s = db_.connection().statement("SELECT id,generation FROM files");
    while (s.step()) out[s.text(0)] = s.text(1);
    return out;
}

// Gives the number of distinct scan tokens and the number of files, leaving out files called
// `name`. Three files with tokens a, a and b give {2, 3}. DISTINCT skips NULL tokens, while
// count(*) still counts their files.
std::pair<std::int64_t, std::int64_t> IndexProbe::scanTokensExcept(const std::string& name) {
    Statement s = db_.connection().statement("SELECT count(DISTINCT scan), count(*) FROM files WHERE name<>?", {name});
    if (!s.step()) return {0, 0};
    return {s.integer(0), s.integer(1)};
}

// Gives all chunks of the file the same blob, whatever their generation or space. The blob's
// length is not checked here, so a caller can store one that does not fit the space.
void IndexProbe::overwriteVectors(const std::string& fileID, const Bytes& blob) {
    db_.connection().run("UPDATE chunks SET vector=? WHERE file_id=?", {blob, fileID});
}

// Makes updates fail that would leave a file row with this name; ABORT undoes the failing
// statement. The trigger's name is fixed, so a second call on the same connection fails while the
// first trigger exists.
void IndexProbe::refuseFileUpdates(const std::string& name) {
    // A trigger's body takes no parameters; the name is quoted as SQL quotes a literal.
    std::string literal = "'";
    // A quote inside the name is doubled: O'Neil becomes 'O''Neil'.
    for (char c : name) literal += c == '\'' ? std::string("''") : std::string(1, c);
    literal += "'";
    // TEMP keeps the trigger out of the index file: it acts on this connection alone and goes away
    // when the connection closes. The table is written as main.files to tie the trigger to the
    // index's own table.
    db_.connection().execute("CREATE TEMP TRIGGER refuse BEFORE UPDATE ON main.files WHEN NEW.name=" + literal +
                " BEGIN SELECT RAISE(ABORT,'refused'); END");
}

// ---- cloud work -------------------------------------------------------------

std::optional<std::string> IndexProbe::workItemID(const std::string& sourceID, const std::string& remoteID) {
    Statement s = db_.connection().statement("SELECT id FROM work_items WHERE source_id=? AND remote_id=?", {sourceID, remoteID});
    if (!s.step()) return std::nullopt;
    return s.text(0);
}

std::map<std::string, std::string> IndexProbe::workRemoteIDs() {
    std::map<std::string, std::string> out;
    Statement s = db_.connection().statement("SELECT id,remote_id FROM work_items");
    while (s.step()) out[s.text(0)] = s.text(1);
    return out;
}

std::int64_t IndexProbe::workChunkCount() { return countOf(db_, "SELECT count(*) FROM work_chunks"); }

std::vector<std::string> IndexProbe::embeddedWorkChunkIDs(const std::string& itemID) {
    return textsOf(db_, "SELECT id FROM work_chunks WHERE item_id=? AND vector IS NOT NULL ORDER BY id", {itemID});
}

std::optional<Locator> IndexProbe::workChunkLocator(const std::string& chunkID) {
    Statement s = db_.connection().statement("SELECT locator FROM work_chunks WHERE id=?", {chunkID});
    if (!s.step()) return std::nullopt;
    return locatorOf(s.blob(0));
}

// An unknown chunk and a chunk without a vector both give an empty result.
std::vector<float> IndexProbe::workChunkVector(const std::string& chunkID) {
    Statement s = db_.connection().statement("SELECT vector FROM work_chunks WHERE id=?", {chunkID});
    if (!s.step() || s.isNull(0)) return {};
    return detail::floatsFromBlob(s.blob(0));
}

// One entry per chunk, in chunk id order, so a source with three chunks appears three times.
std::vector<std::string> IndexProbe::workChunkSources(WorkChunks which) {
    return textsOf(db_, std::string("SELECT i.source_id FROM work_chunks c JOIN work_items i ON i.id=c.item_id") +
                 (which == WorkChunks::embedded ? " WHERE c.vector IS NOT NULL" : "") + " ORDER BY c.id");
}

std::int64_t IndexProbe::embeddedWorkTexts(const std::string& space) {
    return countOf(db_, std::string("SELECT count(*) FROM work_chunks WHERE space=? AND vector IS NOT NULL AND ") +
                     kIsTextPiece,
                 {space});
}

// Counts text pieces still to be embedded for `space`: those without a vector and those embedded
// for another space. Pieces with empty text are left out. The separate NULL test is needed because
// NULL<>? is NULL, which would not count as a match.
std::int64_t IndexProbe::unembeddedWorkTexts(const std::string& space) {
    return countOf(db_, std::string("SELECT count(*) FROM work_chunks WHERE length(text)>0 AND (vector IS NULL OR space IS "
                             "NULL OR space<>?) AND ") +
                     kIsTextPiece,
                 {space});
}

// Counts media chunks embedded in any space, whereas embeddedWorkTexts asks for one.
std::int64_t IndexProbe::embeddedWorkMedia() {
    return countOf(db_, std::string("SELECT count(*) FROM work_chunks WHERE vector IS NOT NULL AND ") + kIsMediaChunk);
}

std::int64_t IndexProbe::cachedAttachmentCount() { return countOf(db_, "SELECT count(*) FROM work_asset_data"); }

// Without an item id the whole attachment cache is emptied.
void IndexProbe::dropCachedAttachments(const std::optional<std::string>& itemID) {
    if (itemID)
        db_.connection().run("DELETE FROM work_asset_data WHERE item_id=?", {*itemID});
    else
        db_.connection().run("DELETE FROM work_asset_data");
}

// Without a space, the first frame found for the item and shot is returned, whichever space it was
// stored under.
std::optional<Bytes> IndexProbe::workVideoFrame(const std::string& itemID, const std::string& shotKey,
                                                     const std::optional<std::string>& space) {
    Statement s = space ? db_.connection().statement("SELECT jpeg FROM work_video_frames WHERE item_id=? AND space=? AND shot_key=?",
                                        {itemID, *space, shotKey})
                        : db_.connection().statement("SELECT jpeg FROM work_video_frames WHERE item_id=? AND shot_key=?",
                                        {itemID, shotKey});
    if (!s.step()) return std::nullopt;
    return s.blob(0);
}

}  // namespace murnvale::storage::testing
