// What the scan of a local root stores: files, their chunks and titled
// objects, semantic chunks of embedding passes and the completed passes.
// A fresh generation per publish keeps late semantic chunks of an old
// version from attaching to the new one.
#include "murnvale/storage/IndexedFiles.h"

#include <algorithm>
#include <map>
#include <unordered_set>

#include "Internal.h"
#include "murnvale/storage/SpaceCleanup.h"
#include "VectorCache.h"
#include "WorkSearchCache.h"
#include "murnvale/sharedprotocol/Json.h"
#include "murnvale/sharedprotocol/Uuid.h"

namespace murnvale::storage {

namespace {

constexpr std::size_t kChunksPerStatement = 256;
constexpr std::size_t kChunkColumns = 7;
constexpr std::size_t kRowsStep = 16;
// Rows a batch holds back before writing them, which bounds its copies of the values.
constexpr std::size_t kRowsWaiting = 1024;

std::string extensionOf(const std::string& name) {
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return {};
    return name.substr(dot + 1);
}

}  // namespace

std::int64_t IndexedFiles::count() {
    Statement s = c_.statement("SELECT count(*) FROM files");
    return s.step() ? s.integer(0) : 0;
}

std::optional<std::string> IndexedFiles::storedVersion(const std::string& fileID) {
    Statement s = c_.statement("SELECT version FROM files WHERE id=?", {fileID});
    if (!s.step()) return std::nullopt;
    return s.text(0);
}

std::optional<std::string> IndexedFiles::storedSpace(const std::string& fileID) {
    Statement s = c_.statement("SELECT space FROM chunks WHERE file_id=? AND vector IS NOT NULL LIMIT 1", {fileID});
    if (!s.step()) return std::nullopt;
    return s.optionalText(0);
}

bool IndexedFiles::semanticComplete(const std::string& fileID, const std::string& space) {
    Statement s = c_.statement("SELECT 1 FROM embedding_passes WHERE file_id=? AND space=?", {fileID, space});
    return s.step();
}

bool IndexedFiles::hasSemanticChunk(const std::string& fileID, const std::string& key, const std::string& space) {
    Statement s = c_.statement(
        "SELECT 1 FROM chunks c JOIN files f ON f.id=c.file_id AND f.generation=c.generation WHERE f.id=? AND "
        "c.space=? AND c.id=f.generation || ':s:' || ? || ':' || ?",
        {fileID, space, space, key});
    return s.step();
}

void IndexedFiles::appendSemanticChunk(const std::string& fileID, const std::string& version, const std::string& key,
                                        const std::string& space, const ParsedChunk& chunk) {
    if (!chunk.embedding || !detail::isValidVector(*chunk.embedding)) throw MurnvaleError("分片向量无效");
    const Bytes vector = detail::vectorBlob(*chunk.embedding);
    MirroredWrite write;
    c_.beginMirroredWrite(write);
    VectorCache::FileRow file;
    VectorCache::NewChunk row;
    c_.transaction([&] {
        std::string generation;
        {
            Statement s = c_.statement("SELECT generation,root_id,path,name,modality FROM files WHERE id=? AND version=?",
                                    {fileID, version});
            if (!s.step()) throw MurnvaleError("文件代次已经变化");
            generation = s.text(0);
            file = {fileID, s.text(1), s.text(2), s.text(3), s.text(4)};
        }
        row.id = generation + ":s:" + space + ":" + key;
        row.vector = &*chunk.embedding;
        row.space = space;
        {
            Statement s = c_.statement("SELECT rowid FROM chunks WHERE id=?", {row.id});
            if (s.step()) row.replaced = s.integer(0);
        }
        c_.run("INSERT OR REPLACE INTO chunks VALUES(?,?,?,?,?,?,?)",
            {row.id, fileID, generation, chunk.text, Bytes(json::encode(chunk.locator)), vector, space});
        row.rowid = sqlite3_last_insert_rowid(c_.db_);
    });
    if (c_.endMirroredWrite(write)) {
        c_.cache_->chunkAppended(write, file, row);
        c_.workCache_->unaffected(write);
    }
}

void IndexedFiles::removeSemanticChunks(const std::string& fileID, const std::string& space,
                                         const std::string& keyPrefix) {
    c_.run("DELETE FROM chunks WHERE file_id=? AND space=? AND substr(id,1,length(generation || ':s:' || ? || ':' || "
        "?))=generation || ':s:' || ? || ':' || ?",
        {fileID, space, space, keyPrefix, space, keyPrefix});
}

void IndexedFiles::markSemanticComplete(const std::string& fileID, const std::string& space) {
    if (space.empty()) throw MurnvaleError("向量空间无效");
    MirroredWrite write;
    c_.beginMirroredWrite(write);
    c_.savepoint("semantic_completion", [&] {
        c_.run("INSERT OR REPLACE INTO embedding_passes VALUES(?,?)", {fileID, space});
        SpaceCleanup(c_).discardObsoleteLocalSpaces(fileID, space);
    });
    if (c_.endMirroredWrite(write)) {
        c_.cache_->passCompleted(write, fileID, space);
        c_.workCache_->unaffected(write);
    }
}

void IndexedFiles::touch(const std::string& id, const std::string& path, const std::string& scan) {
    MirroredWrite write;
    c_.beginMirroredWrite(write);
    const std::string name = detail::lastPathComponent(path);
    c_.run("UPDATE files SET path=?,name=?,scan=? WHERE id=?", {path, name, scan, id});
    if (c_.endMirroredWrite(write)) {
        c_.cache_->fileTouched(write, id, path, name);
        c_.workCache_->unaffected(write);
    }
}

void IndexedFiles::touch(const std::vector<std::pair<std::string, std::string>>& files, const std::string& scan) {
    if (files.empty()) return;
    MirroredWrite write;
    c_.beginMirroredWrite(write);
    c_.transaction([&] {
        for (const auto& [id, path] : files)
            c_.run("UPDATE files SET path=?,name=?,scan=? WHERE id=?", {path, detail::lastPathComponent(path), scan, id});
    });
    if (c_.endMirroredWrite(write)) {
        // Each touch is mirrored in turn; all but the last leave the stamp where it was.
        const MirroredWrite unmoved{write.before, write.before};
        for (std::size_t n = 0; n < files.size(); ++n) {
            const auto& [id, path] = files[n];
            c_.cache_->fileTouched(n + 1 == files.size() ? write : unmoved, id, path, detail::lastPathComponent(path));
        }
        c_.workCache_->unaffected(write);
    }
}

void IndexedFiles::finishScan(const std::string& root, const std::string& scan) {
    c_.run("DELETE FROM files WHERE root_id=? AND scan<>?", {root, scan});
}

// The chunks of many files go in statements of many rows: one statement a row cost
// more in its allocations (each locked and wiped) than in its writes, and a statement
// of many rows copies each page it changes into its statement journal first, so the
// fewer statements a batch needs, the fewer copies.
struct IndexedFiles::PendingRows {
    // The values of full statements of kChunksPerStatement rows, and of the rows after them.
    std::vector<SqlValues> statements;
    SqlValues rest;
    std::size_t restRows = 0, rows = 0;
    std::vector<SqlValues> objects;
    // Files with rows waiting: publishing one of them again must write those first.
    std::unordered_set<std::string> files;
};

namespace {

std::string chunkInsert(std::size_t rows) {
    std::string sql = "INSERT INTO chunks VALUES(?,?,?,?,?,?,?)";
    for (std::size_t k = 1; k < rows; ++k) sql += ",(?,?,?,?,?,?,?)";
    return sql;
}

}  // namespace

void IndexedFiles::writeRows(PendingRows& pending) {
    if (!pending.statements.empty()) {
        const std::string full = chunkInsert(kChunksPerStatement);
        for (const SqlValues& values : pending.statements) c_.run(full, values);
    }
    // The rest in at most two statements, a multiple of kRowsStep rows and fewer than that,
    // so that a few dozen prepared forms serve every batch.
    const std::size_t stepped = pending.restRows / kRowsStep * kRowsStep, left = pending.restRows - stepped;
    for (const auto& [from, rows] : {std::pair{std::size_t{0}, stepped}, std::pair{stepped, left}}) {
        if (rows == 0) continue;
        const auto first = pending.rest.begin() + static_cast<std::ptrdiff_t>(from * kChunkColumns);
        const auto last = first + static_cast<std::ptrdiff_t>(rows * kChunkColumns);
        c_.run(chunkInsert(rows), SqlValues(std::make_move_iterator(first), std::make_move_iterator(last)));
    }
    // The objects name their chunks, so they follow them.
    for (const SqlValues& object : pending.objects) c_.run("INSERT OR IGNORE INTO file_objects VALUES(?,?,?,?)", object);
    pending = {};
}

std::string IndexedFiles::storeFile(const std::string& id, const std::string& root, const std::string& path,
                                     const std::string& version, const std::string& scan,
                                     const std::vector<ParsedChunk>& chunks, const std::optional<std::string>& space,
                                     Modality m, PendingRows& pending) {
    if (pending.files.count(id)) writeRows(pending);
    // Chunk ids begin with the generation: time-ordered ones put a publish's new ids at the end of the
    // chunk-id index. Random ones put each on its own page of it, which at a million chunks no longer
    // stayed in the page cache, so every chunk written read a page and wrote it to the log again.
    const std::string generation = uuid::timeOrdered();
    c_.run("DELETE FROM files WHERE id=?", {id});
    c_.run("INSERT INTO files VALUES(?,?,?,?,?,?,?,?)",
        {id, root, path, detail::lastPathComponent(path), std::string(json::rawValue(m)), version, generation, scan});
    for (std::size_t n = 0; n < chunks.size(); ++n) {
        const ParsedChunk& c = chunks[n];
        std::string chunkID = generation + ":" + std::to_string(n);
        if (c.locator.itemID && c.locator.title)
            pending.objects.push_back({id, *c.locator.itemID, *c.locator.title, chunkID});
        SqlValues& row = pending.rest;
        if (row.empty()) row.reserve(std::min(kChunksPerStatement, chunks.size() - n) * kChunkColumns);
        row.emplace_back(std::move(chunkID));
        row.emplace_back(id);
        row.emplace_back(generation);
        row.emplace_back(c.text);
        row.emplace_back(Bytes(json::encode(c.locator)));
        row.emplace_back(c.embedding ? SqlValue(detail::vectorBlob(*c.embedding)) : SqlValue());
        row.emplace_back(space);
        ++pending.rows;
        if (++pending.restRows == kChunksPerStatement) {
            pending.statements.push_back(std::move(pending.rest));
            pending.rest = {};
            pending.restRows = 0;
        }
    }
    pending.files.insert(id);
    if (pending.rows >= kRowsWaiting) writeRows(pending);
    return generation;
}

namespace {

void checkVectors(const std::vector<ParsedChunk>& chunks) {
    for (const ParsedChunk& c : chunks)
        if (c.embedding && !detail::isValidVector(*c.embedding)) throw MurnvaleError("分片向量无效");
}

}  // namespace

void IndexedFiles::publish(const std::string& id, const std::string& root, const std::string& path,
                            const std::string& version, const std::string& scan,
                            const std::vector<ParsedChunk>& chunks, const std::optional<std::string>& space,
                            std::optional<Modality> modality) {
    checkVectors(chunks);
    const std::string name = detail::lastPathComponent(path);
    const Modality m = modality ? *modality : modality::classify(extensionOf(name));
    MirroredWrite write;
    c_.beginMirroredWrite(write);
    std::vector<VectorCache::NewChunk> rows;
    std::vector<VectorCache::NewTitle> titles;
    c_.transaction([&] {
        PendingRows pending;
        const std::string generation = storeFile(id, root, path, version, scan, chunks, space, m, pending);
        writeRows(pending);
        if (!write.before) return;
        // The chunks' places in the file, which the cache keeps to read their rows.
        std::map<std::string, std::int64_t> rowids;
        Statement s = c_.statement("SELECT id,rowid FROM chunks WHERE file_id=? AND generation=?", {id, generation});
        while (s.step()) rowids.emplace(s.text(0), s.integer(1));
        for (std::size_t n = 0; n < chunks.size(); ++n) {
            const ParsedChunk& c = chunks[n];
            const std::string chunkID = generation + ":" + std::to_string(n);
            rows.push_back({chunkID, rowids.at(chunkID), c.embedding ? &*c.embedding : nullptr, space, std::nullopt});
            if (c.locator.itemID && c.locator.title) titles.push_back({*c.locator.itemID, *c.locator.title, chunkID});
        }
    });
    if (c_.endMirroredWrite(write)) {
        c_.cache_->filePublished(write, {id, root, path, name, std::string(json::rawValue(m))}, rows, titles);
        c_.workCache_->unaffected(write);
    }
}

void IndexedFiles::publish(const std::vector<PublishedFile>& files, const std::string& scan,
                            const std::optional<std::string>& space) {
    for (const PublishedFile& f : files) checkVectors(f.chunks);
    // Many files at once are a bulk load: the caches read the file again at the next search.
    c_.transaction([&] {
        PendingRows pending;
        for (const PublishedFile& f : files)
            storeFile(f.id, f.root, f.path, f.version, scan, f.chunks, space,
                      f.modality ? *f.modality : modality::classify(extensionOf(detail::lastPathComponent(f.path))),
                      pending);
        writeRows(pending);
    });
}

}  // namespace murnvale::storage
