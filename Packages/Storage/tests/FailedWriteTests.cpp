// A disk write or fsync that fails inside a publish: the publish reports it,
// the connection stays usable, and what was committed before survives a
// power cut afterwards.
#include "DurabilityFixture.h"

namespace murnvale::storage::testing {

namespace {

using Operation = FaultInjectingVfs::Operation;
using FileKind = FaultInjectingVfs::FileKind;

// Builds count chunks with numbered texts and no vectors; chunksOf("alpha", 3) gives "alpha 0",
// "alpha 1" and "alpha 2".
std::vector<ParsedChunk> chunksOf(const std::string& word, int count) {
    std::vector<ParsedChunk> out;
    for (int i = 0; i < count; ++i) out.push_back(chunk(word + " " + std::to_string(i)));
    return out;
}

// Counts rows of any generation, so rows left behind by a failed publish would raise the number
// too.
std::int64_t chunkCount(IndexDatabase& db, const std::string& fileID) {
    return scalar(db, "SELECT count(*) FROM chunks WHERE file_id=?", {fileID});
}

}  // namespace

TEST(FailedWrite, PublishReportsItTheNextOneSucceedsAndNothingCommittedIsLost) {
    struct Case {
        const char* what;
        Operation operation;
        FileKind kind;
        // Counted from the failNext call, with 1 for the next matching call. Write 1 is the log's
        // header; each page then takes two writes, its frame header and its content, so write 3 is
        // the first page's content and write 7 the third's.
        int nth;
    };
    // After the scan's checkpoint the log starts over: the publish writes its header, syncs it, then its pages.
    const Case cases[] = {
        {"the sync of the new log's header", Operation::sync, FileKind::wal, 1},
        {"the write of the new log's header", Operation::write, FileKind::wal, 1},
        {"the first page write into the log", Operation::write, FileKind::wal, 3},
        {"a page write after the file's row", Operation::write, FileKind::wal, 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempFolder tmp;
        const fs::path file = tmp.path() / "index.sqlite";
        FaultInjectingVfs vfs("murnvale-failed-write");
        auto db = openThrough(vfs, file);

        db->rootFolders().addRoot(RootRecord("R", "/r"));
        db->indexedFiles().publish("A", "R", "/r/a.txt", "v1", "s1", chunksOf("alpha", 3), std::nullopt, std::nullopt);
        // Without this checkpoint the second publish would append to the log in use, and neither
        // the header write nor its sync would happen where the cases count on them.
        rawSql(*db).execute(kScanMaintenance);

        // Armed only after the setup, so that the writes of the first publish are not counted.
        vfs.failNext(c.operation, c.kind, c.nth);
        // SQLite 10 is SQLITE_IOERR, the same for a failed write and a failed sync.
        EXPECT_EQ(thrownMessage([&] {
                      db->indexedFiles().publish("B", "R", "/r/b.txt", "v1", "s1", chunksOf("beta", 4), std::nullopt, std::nullopt);
                  }),
                  "索引操作失败（SQLite 10）");
        EXPECT_EQ(vfs.pendingFaults(), 0) << "the fault was never reached";
        // Nothing of B may show, not even in the last case, where the fault comes after the file's
        // row was written.
        EXPECT_FALSE(db->indexedFiles().storedVersion("B"));
        EXPECT_EQ(db->indexedFiles().storedVersion("A"), "v1");
        EXPECT_EQ(chunkCount(*db, "A"), 3);

        // The very same publish, on the same connection without reopening it.
        db->indexedFiles().publish("B", "R", "/r/b.txt", "v1", "s1", chunksOf("beta", 4), std::nullopt, std::nullopt);
        EXPECT_EQ(chunkCount(*db, "B"), 4);
        rawSql(*db).execute(kScanMaintenance);

        // The power goes at the next change to a file, so whatever closing the connection tries to
        // write comes too late to help. It has to be armed before the reset.
        vfs.cutPowerAt(vfs.mutations() + 1);
        db.reset();
        // Only after the connection is gone: the files go back to what had become durable, and the
        // reopening below starts from there.
        vfs.restoreDurableState();

        db = openThrough(vfs, file);
        EXPECT_EQ(integrityCheck(*db), "ok");
        EXPECT_EQ(db->indexedFiles().count(), 2);
        EXPECT_EQ(db->indexedFiles().storedVersion("A"), "v1");
        EXPECT_EQ(db->indexedFiles().storedVersion("B"), "v1");
        EXPECT_EQ(chunkCount(*db, "A"), 3);
        EXPECT_EQ(chunkCount(*db, "B"), 4);
    }
}

}  // namespace murnvale::storage::testing
