// What a pinned search snapshot holds: the caches' views, the searchable
// sources and the read connections, each list's own.
#pragma once

#include <exception>
#include <memory>
#include <string>

#include "CandidateReaders.h"
#include "VectorCache.h"
#include "WorkSearchCache.h"
#include "IndexConnection.h"
#include "murnvale/sharedprotocol/CloudVideo.h"
#include "murnvale/sharedprotocol/CloudWorkItem.h"
#include "murnvale/sharedprotocol/CloudWorkSource.h"
#include "murnvale/sharedprotocol/Records.h"
#include "murnvale/sharedprotocol/SearchResult.h"
#include "murnvale/storage/SearchSnapshot.h"

namespace murnvale::storage {

struct SearchSnapshot::State {
    // The readers: kNameReaders for the names' rows, one for each work list's SQL, then the candidates' rows.
    static constexpr unsigned kNames = 0, kNameReaders = 3, kTitles = kNames + kNameReaders, kCloud = kTitles + 1,
                              kCandidates = kCloud + 1;

    LocalFilter filter;
    std::shared_ptr<const VectorCache::Names> names;
    std::exception_ptr namesFailure;
    std::shared_ptr<const VectorCache::Rows> rows;  // none without a space
    std::exception_ptr rowsFailure;
    VectorCache::Settings settings{};
    std::string space;

    WorkSearchCache::Sources sources;
    std::exception_ptr sourcesFailure;
    std::shared_ptr<const WorkSearchCache::Items> items;
    std::exception_ptr itemsFailure;
    std::shared_ptr<const WorkSearchCache::Vectors> vectors;  // of `space`, belonging to `items`
    std::exception_ptr vectorsFailure;
    unsigned workThreads = 1;
    bool workAutomatic = false;

    std::shared_ptr<PinnedReaders> readers;
};

}  // namespace murnvale::storage
