// The downloaded cloud videos cached for playback (work_asset_data rows whose
// work_asset_use purpose is "playback"), kept within their byte limit by
// evicting the ones used longest ago. Bytes cached for indexing never count.
#pragma once

#include <cstdint>

namespace murnvale::storage {

class IndexConnection;

class PlaybackCache {
public:
    explicit PlaybackCache(IndexConnection& connection) : c_(connection) {}

    // Evicts playback videos used longest ago (ties: smaller item id) until their
    // bytes are within `limit`; bytes cached for indexing stay. Opens no
    // transaction of its own. A negative limit throws std::invalid_argument.
    void trimWorkPlaybackCache(std::int64_t limit);

private:
    IndexConnection& c_;
};

}  // namespace murnvale::storage
