// The agent's encrypted index: the owner of the one SQLCipher connection on
// "index.sqlite" (opened, keyed, configured and migrated here, with the
// sqlite-vec extension, its read connections and in-memory search caches),
// the settings table, and one operations object per family of tables, which
// it hands out by reference. Callers take the operations object they use.
//
// Thread-safety: none of its own. The owner (the index coordinator) makes
// every call from one task at a time; a statement never outlives that call.
// Only a SearchSnapshot pinned through it is read on other threads.
// Failures are thrown as MurnvaleError with the untranslated message.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "murnvale/sharedprotocol/Base64.h"
#include "murnvale/sharedprotocol/Date.h"
#include "murnvale/storage/IndexFwd.h"

namespace murnvale::storage {

class IndexConnection;

class IndexDatabase {
public:
    struct Options {
        // The sqlite-vec loadable extension; when empty it is looked up (see IndexConnection.cpp).
        std::filesystem::path vectorExtension;
        // Threads of the in-memory vector scan; 0 means up to one per hardware thread, as the size warrants.
        unsigned scanThreads = 0;
        // Keep vectors of searched spaces decrypted in memory for fast scans.
        bool vectorCache = true;
        // Read connections beside this one for the stored rows of a search's candidates:
        // 0 means one per hardware thread beyond the first (at most 15), used by large
        // spaces only; a fixed number is used by every search with many candidates.
        unsigned candidateReaders = 0;
        // Every "now" of the cloud operations (searchable window, last sync); the system clock when empty.
        std::function<Date()> clock;
        // The name of a registered SQLite VFS to open the file through; the default one when empty.
        // Tests use it to fail chosen writes and to cut the power.
        std::string vfs;
    };

    // Opens, keys, configures and migrates the database at `url`.
    IndexDatabase(std::filesystem::path url, const Bytes& key);
    IndexDatabase(std::filesystem::path url, const Bytes& key, Options options);
    ~IndexDatabase();
    IndexDatabase(const IndexDatabase&) = delete;
    IndexDatabase& operator=(const IndexDatabase&) = delete;

    const std::filesystem::path& url() const;

    std::optional<std::string> setting(const std::string& key);
    void setSetting(const std::string& key, const std::string& value);
    void reset();
    // Returns freed pages to the file system and folds the write-ahead log back into the file.
    void reclaimFreeSpace();
    void close();
    bool isOpen() const;

    // Bytes held by the in-memory vector and name caches.
    std::size_t vectorCacheBytes() const;
    // How often the local vector and name caches were built from the file
    // (writes of this connection are applied in place instead).
    std::size_t vectorCacheRebuilds() const;
    // The same for the work search cache.
    std::size_t workCacheRebuilds() const;

    RootFolders& rootFolders() { return *rootFolders_; }
    IndexedFiles& indexedFiles() { return *indexedFiles_; }
    LocalSearch& localSearch() { return *localSearch_; }
    WorkItems& workItems() { return *workItems_; }
    WorkSearch& workSearch() { return *workSearch_; }
    WorkMedia& workMedia() { return *workMedia_; }
    WorkVideo& workVideo() { return *workVideo_; }
    PlaybackCache& playbackCache() { return *playbackCache_; }
    SpaceCleanup& spaceCleanup() { return *spaceCleanup_; }
    SearchSnapshots& searchSnapshots() { return *searchSnapshots_; }

    // The connection itself, for the package's own inspections (its header is private to it).
    IndexConnection& connection() { return *connection_; }

private:
    // First, so that it outlasts every operations object.
    std::unique_ptr<IndexConnection> connection_;
    std::unique_ptr<RootFolders> rootFolders_;
    std::unique_ptr<IndexedFiles> indexedFiles_;
    std::unique_ptr<LocalSearch> localSearch_;
    std::unique_ptr<WorkItems> workItems_;
    std::unique_ptr<WorkSearch> workSearch_;
    std::unique_ptr<WorkMedia> workMedia_;
    std::unique_ptr<WorkVideo> workVideo_;
    std::unique_ptr<PlaybackCache> playbackCache_;
    std::unique_ptr<SpaceCleanup> spaceCleanup_;
    std::unique_ptr<SearchSnapshots> searchSnapshots_;
};

}  // namespace murnvale::storage
