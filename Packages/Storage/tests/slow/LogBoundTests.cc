// A bulk load longer than the log may grow: slow, as it writes about 200 MB of
// encrypted pages.
#include "LogCheckpointer.h"
#include "TestSupport.h"

namespace murnvale::storage::testing {
namespace {

class LogBound : public IndexFixture {};

// The log is copied into the file while batches keep committing, so it never
// grows much past the writer's bound, and every batch is in the file after reopening.
TEST_F(LogBound, ABulkLoadKeepsTheLogBoundedAndLosesNothing) {
    constexpr int kBatches = 48, kFiles = 100, kChunks = 10;
    // About a page a chunk; three batches of slack for the copies the thread had under way.
    constexpr std::uintmax_t kBoundBytes =
        (LogCheckpointer::kWriterPages + 3 * kFiles * kChunks * 5 / 4) * std::uintmax_t{4096 + 24};
    const std::string text(700, 'x');
    {
        auto db = open();
        db->rootFolders().addRoot(RootRecord("R", "/r"));
        for (int b = 0; b < kBatches; ++b) {
            std::vector<IndexedFiles::PublishedFile> batch;
            for (int f = 0; f < kFiles; ++f) {
                std::vector<ParsedChunk> chunks;
                for (int c = 0; c < kChunks; ++c) chunks.push_back(chunk(text, unitVector(b * kFiles + f)));
                const std::string id = std::to_string(b) + "-" + std::to_string(f);
                batch.push_back({id, "R", "/r/" + id + ".txt", "v1", std::move(chunks), std::nullopt});
            }
            db->indexedFiles().publish(batch, "s", "S");
            ASSERT_LE(fs::file_size(file().string() + "-wal"), kBoundBytes) << "after batch " << b;
        }
    }
    auto db = open();
    EXPECT_EQ(db->indexedFiles().count(), kBatches * kFiles);
    EXPECT_EQ(scalar(*db, "SELECT count(*) FROM chunks WHERE vector IS NOT NULL"), kBatches * kFiles * kChunks);
}

}  // namespace
}  // namespace murnvale::storage::testing
