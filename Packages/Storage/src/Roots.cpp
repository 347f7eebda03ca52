// Roots: folders the user added and enhanced local sources, with their
// provider ids. Everything indexed under a root hangs from its row.
#include "murnvale/storage/RootFolders.h"

#include <set>

#include "Internal.h"

namespace murnvale::storage {

namespace {

// Works on a copy, so the caller's record keeps its own path. Stored paths must all have this
// form, because refreshRootBookmark and replaceEnhancedRoots compare them as exact strings.
RootRecord normalized(RootRecord r, const char* message) {
    auto path = detail::normalizedRootPath(r.path);
    if (!path) throw MurnvaleError(message);
    r.path = std::move(*path);
    return r;
}

}  // namespace

// Both joins are LEFT, so a plain root is still listed, with its provider and source unset. Each
// joined table is keyed by root_id, so no root comes out twice.
std::vector<RootRecord> RootFolders::roots() {
    Statement s = c_.statement(
        "SELECT r.id,r.path,r.bookmark,d.provider,e.source FROM roots r LEFT JOIN root_details d ON d.root_id=r.id "
        "LEFT JOIN enhanced_roots e ON e.root_id=r.id ORDER BY r.path");
    std::vector<RootRecord> out;
    while (s.step()) {
        RootRecord r;
        r.id = s.text(0);
        r.path = s.text(1);
        if (!s.isNull(2)) r.bookmark = s.blob(2);
        r.providerID = s.optionalText(3);
        r.enhancedSourceID = s.optionalText(4);
        out.push_back(std::move(r));
    }
    return out;
}

// Writes up to three rows, so callers wrap it in a transaction. The roots row goes first because
// the other two reference its id. The values follow the column order of the schema.
void RootFolders::insertRoot(const RootRecord& r) {
    c_.run("INSERT INTO roots VALUES(?,?,?)", {r.id, r.path, r.bookmark});
    if (r.providerID) c_.run("INSERT INTO root_details VALUES(?,?)", {r.id, *r.providerID});
    if (r.enhancedSourceID) c_.run("INSERT INTO enhanced_roots VALUES(?,?)", {r.id, *r.enhancedSourceID});
}

void RootFolders::addRoot(const RootRecord& root) {
    const RootRecord r = normalized(root, "目录路径无效");
    c_.transaction([&] { insertRoot(r); });
}

void RootFolders::refreshRootBookmark(const std::string& id, const std::string& path, const Bytes& bookmark) {
    const auto normalizedPath = detail::normalizedRootPath(path);
    if (!normalizedPath) throw MurnvaleError("目录授权未更新，请重新选择原目录");
    // Matches no row when the id is gone, the path differs or the root is enhanced, and the count
    // below turns that into an error. SQLite counts matched rows, so saving an identical bookmark
    // still succeeds.
    c_.run("UPDATE roots SET bookmark=? WHERE id=? AND path=? AND id NOT IN (SELECT root_id FROM enhanced_roots)",
        {bookmark, id, *normalizedPath});
    if (sqlite3_changes(c_.db_) != 1) throw MurnvaleError("目录授权未更新，请重新选择原目录");
}

// The list is the whole wanted set: an empty one removes every enhanced root. All checks come
// before the transaction, so a refused list changes nothing.
void RootFolders::replaceEnhancedRoots(const std::vector<RootRecord>& list) {
    std::vector<RootRecord> wanted;
    std::set<std::string> ids, sources;
    for (const RootRecord& r : list) {
        if (!r.enhancedSourceID || r.enhancedSourceID->empty()) throw MurnvaleError("增强来源配置无效");
        if (!ids.insert(r.id).second || !sources.insert(*r.enhancedSourceID).second)
            throw MurnvaleError("增强来源配置无效");
        wanted.push_back(normalized(r, "增强来源配置无效"));
    }
    const std::vector<RootRecord> existing = roots();
    std::set<std::string> existingIDs;
    for (const RootRecord& e : existing) existingIDs.insert(e.id);
    // A plain root with the same id is refused too, since its unset source differs from the wanted
    // one.
    for (const RootRecord& r : wanted)
        for (const RootRecord& e : existing)
            if (e.id == r.id && (e.enhancedSourceID != r.enhancedSourceID || e.path != r.path))
                throw MurnvaleError("来源配置已变化，请重新选择");
    // Deletes come first because path and source are UNIQUE: a new id can then take over the path
    // of a root dropped in the same call. Roots already stored are left alone, with what is
    // indexed under them.
    c_.transaction([&] {
        for (const RootRecord& e : existing)
            if (e.enhancedSourceID && !ids.count(e.id)) c_.run("DELETE FROM roots WHERE id=?", {e.id});
        for (const RootRecord& r : wanted)
            if (!existingIDs.count(r.id)) insertRoot(r);
    });
}

void RootFolders::removeRoot(const std::string& id) { c_.run("DELETE FROM roots WHERE id=?", {id}); }

}  // namespace murnvale::storage
