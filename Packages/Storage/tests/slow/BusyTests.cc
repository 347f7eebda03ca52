// A writer blocked by another connection waits for the busy timeout, then
// fails with SQLITE_BUSY instead of reporting success.
#include "TestSupport.h"

namespace murnvale::storage::testing {

using Busy = IndexFixture;

TEST_F(Busy, BlockedWriteFailsWithBusyAfterTheTimeout) {
    auto db = open();
    RawDatabase other(file(), testKey());
    other.exec("BEGIN IMMEDIATE");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(thrownMessage([&] { db->setSetting("k", "v"); }), "索引操作失败（SQLite 5）");
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2900));
    other.exec("ROLLBACK");
    db->setSetting("k", "v");
    EXPECT_EQ(db->setting("k"), "v");
}

}  // namespace murnvale::storage::testing
