// Keeps the downloaded cloud videos that are cached for playback within their
// byte limit by evicting the ones used longest ago.
#include "murnvale/storage/PlaybackCache.h"

#include <stdexcept>

#include "Internal.h"

namespace murnvale::storage {

void PlaybackCache::trimWorkPlaybackCache(std::int64_t limit) {
    // No total is ever below a negative limit, so the loop would never end.
    if (limit < 0) throw std::invalid_argument("negative playback cache limit");
    while (true) {
        std::int64_t total = 0;
        {
            Statement s = c_.statement(
                "SELECT COALESCE(sum(length(a.bytes)),0) FROM work_asset_data a JOIN work_asset_use u ON "
                "u.item_id=a.item_id WHERE u.purpose='playback'");
            if (s.step()) total = s.integer(0);
        }
        if (total <= limit) return;
        c_.run("DELETE FROM work_asset_data WHERE item_id=(SELECT item_id FROM work_asset_use WHERE purpose='playback' "
            "ORDER BY accessed,item_id LIMIT 1)");
        // A use row without bytes cannot exist (it cascades), so every pass removes some bytes.
        if (sqlite3_changes(c_.db_) == 0) return;
    }
}

}  // namespace murnvale::storage
