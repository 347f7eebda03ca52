// The scan pool, lent out for work of other kinds.
#include "murnvale/storage/SideBySide.h"

#include "ScanPool.h"

namespace murnvale::storage {

void sideBySide(std::size_t n, std::size_t perClaim, const std::function<void(std::size_t)>& body) {
    ScanPool& pool = ScanPool::shared();
    pool.share(n, perClaim, pool.workers() + 1, [&](unsigned, std::size_t from, std::size_t to) {
        for (std::size_t i = from; i < to; ++i) body(i);
    });
}

void postSideBySide(std::function<void()> job) { ScanPool::shared().post(std::move(job)); }

}  // namespace murnvale::storage
