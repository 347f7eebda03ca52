// Trimming the cached playback videos: oldest use first, ties by item id,
// bytes cached for indexing never touched.
#include "PlaybackCacheFixture.h"

namespace murnvale::storage::testing {
namespace {

TEST_F(PlaybackCache, EvictsOldestPlaybackFirst) {
    cache(0, 10, "index", 1);      // oldest, but cached for indexing
    cache(1, 10, std::nullopt, 0);  // no use row
    cache(2, 10, "playback", 5);
    cache(3, 10, "playback", 5);
    cache(4, 10, "playback", 7);

    db_->playbackCache().trimWorkPlaybackCache(30);  // exactly at the limit
    EXPECT_EQ(cached(), (std::vector<std::size_t>{0, 1, 2, 3, 4}));
    db_->playbackCache().trimWorkPlaybackCache(29);  // a tie on time goes by the smaller item id
    EXPECT_EQ(cached(), (std::vector<std::size_t>{0, 1, 3, 4}));
    EXPECT_EQ(scalar(*db_, "SELECT count(*) FROM work_asset_use WHERE item_id=?", {ids_[2]}), 0);
    db_->playbackCache().trimWorkPlaybackCache(0);
    EXPECT_EQ(cached(), (std::vector<std::size_t>{0, 1}));
    EXPECT_THROW(db_->playbackCache().trimWorkPlaybackCache(-1), std::invalid_argument);
}

}  // namespace
}  // namespace murnvale::storage::testing
