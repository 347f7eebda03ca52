// The 1 GiB cap of all cached attachments at its real size: slow, as it writes
// a gigabyte of encrypted pages.
#include "WorkMediaFixture.h"

namespace murnvale::storage::testing {
namespace {

class WorkAssetCap : public WorkMediaFixture {};

TEST_F(WorkAssetCap, RefusalUndoesTheTrimAndTheExactCapFits) {
    const Bytes clip = bytesOf(1 << 20, 'c');
    const std::int64_t cap = WorkCacheUsage::assetLimit;
    addSource("S", "gmail",
              {mediaItem("big", "Big", "big.pdf", bytesOf(1)), mediaItem("big2", "Big 2", "big2.pdf", bytesOf(1)),
               mediaItem("one", "One", "one.pdf", bytesOf(1)),
               mediaItem("old", "Old", "old.mp4", bytesOf(1)), mediaItem("clip", "Clip", "clip.mp4", clip)});
    const std::string big = localID("S", "big"), one = localID("S", "one"), old = localID("S", "old");
    const std::int64_t clipSize = static_cast<std::int64_t>(clip.size());
    // One value may hold at most a billion bytes, so the bulk is two rows.
    const std::int64_t bulk = cap - clipSize;
    rawSql(db()).run("INSERT INTO work_asset_data VALUES(?,'v1',zeroblob(?))", {big, bulk / 2});
    rawSql(db()).run("INSERT INTO work_asset_data VALUES(?,'v1',zeroblob(?))", {localID("S", "big2"), bulk - bulk / 2});
    rawSql(db()).run("INSERT INTO work_asset_data VALUES(?,'v1',zeroblob(1))", {one});
    rawSql(db()).run("INSERT INTO work_asset_data VALUES(?,'v1',zeroblob(10))", {old});
    rawSql(db()).run("INSERT INTO work_asset_use VALUES(?,0,'playback')", {old});
    const std::string before = contents();

    // The trim evicts the old playback video first; the total is then one byte over.
    EXPECT_EQ(thrownMessage([&] { db().workMedia().cacheWorkAsset("S", "clip", clip, true, clipSize, 1); }),
              "云端附件暂存已达到 1 GB 上限，请等待索引完成后重试");
    EXPECT_EQ(contents(), before);

    rawSql(db()).run("DELETE FROM work_asset_data WHERE item_id=?", {one});
    db().workMedia().cacheWorkAsset("S", "clip", clip, true, clipSize, 1);
    EXPECT_EQ(scalar(db(), "SELECT sum(length(bytes)) FROM work_asset_data"), cap);
    EXPECT_EQ(scalar(db(), "SELECT count(*) FROM work_asset_data WHERE item_id=?", {old}), 0);
}

}  // namespace
}  // namespace murnvale::storage::testing
