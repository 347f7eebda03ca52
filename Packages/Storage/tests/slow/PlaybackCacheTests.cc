// The playback cache at its real 256 MiB limit: slow, as it writes a quarter
// of a gigabyte of encrypted pages.
#include "PlaybackCacheFixture.h"

namespace murnvale::storage::testing {
namespace {

TEST_F(PlaybackCache, RealLimitKeepsTheLargestAttachment) {
    cache(0, 10, "index", 0);
    // The real limit: the largest attachment fits alone; a second video evicts the one used longer ago.
    const std::int64_t limit = 268435456;
    cache(2, limit, "playback", 2);
    db_->playbackCache().trimWorkPlaybackCache(limit);
    EXPECT_EQ(cached(), (std::vector<std::size_t>{0, 2}));
    cache(3, 1, "playback", 1);
    db_->playbackCache().trimWorkPlaybackCache(limit);
    EXPECT_EQ(cached(), (std::vector<std::size_t>{0, 2}));
    cache(4, 1, "playback", 3);
    db_->playbackCache().trimWorkPlaybackCache(limit);
    EXPECT_EQ(cached(), (std::vector<std::size_t>{0, 4}));
}

}  // namespace
}  // namespace murnvale::storage::testing
