// How both in-memory search caches load their rows from the file (every row
// of one statement or, when a step fails, none, and then the buffers trimmed
// to what was read, since a cache lives long and is rebuilt seldom) and how
// they let them go (the decrypted texts overwritten before they are freed),
// and how a write gets a version of its own while searches hold the old one.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include <openssl/crypto.h>

#include "VectorScan.h"
#include "IndexConnection.h"
#include "murnvale/sharedprotocol/CloudVideo.h"
#include "murnvale/sharedprotocol/CloudWorkItem.h"
#include "murnvale/sharedprotocol/CloudWorkSource.h"
#include "murnvale/sharedprotocol/Records.h"
#include "murnvale/sharedprotocol/SearchResult.h"

namespace murnvale::storage {

// `append(row)` stores one row; `clear()` empties the cache before the failure goes on.
template <class Entries, class Filters, class Append, class Clear>
void loadCacheRows(Statement rows, ScanMatrix& matrix, Entries& entries, Filters& filters, Append&& append,
                   Clear&& clear) {
    try {
        while (rows.step()) append(rows);
    } catch (...) {
        clear();
        throw;
    }
    matrix.shrinkToFit();
    entries.shrink_to_fit();
    filters.shrink_to_fit();
}

inline void wipeText(std::string& text) { OPENSSL_cleanse(text.data(), text.size()); }

// Rows hold a chunk id, a text and a locator each.
template <class Entries, class Filters>
void wipeCacheRows(Entries& entries, Filters& filters) {
    for (auto& e : entries) {
        wipeText(e.chunkID);
        wipeText(e.text);
        wipeText(e.locator);
    }
    Entries().swap(entries);
    Filters().swap(filters);
}

// The version `held` a write may change: a copy made by `copy` while a search
// still holds it. Only the cache's own thread makes or drops a holder besides
// the searches, so one holder means no search reads it, and none can start meanwhile.
template <class T, class Copy>
T& ownVersion(std::shared_ptr<T>& held, Copy&& copy) {
    if (held.use_count() > 1) held = copy(*held);
    else std::atomic_thread_fence(std::memory_order_acquire);  // after the last search's reads
    return *held;
}

}  // namespace murnvale::storage
