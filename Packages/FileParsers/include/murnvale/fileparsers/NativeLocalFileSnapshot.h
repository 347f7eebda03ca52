// A verified private copy of one file or one document package, so that what
// is parsed, converted or previewed cannot change or turn into a link while
// it is read. The copy lives in its own 0700 folder in the per-user temporary
// folder and is deleted on remove() or when the object is released.
//
// Creation throws MurnvaleError (or a file-system error, or OperationCancelled)
// and leaves nothing on disk when it fails. remove() is safe from any thread.
#pragma once

#include <sys/statvfs.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>

#include "murnvale/sharedprotocol/Cancellation.h"

namespace murnvale {

struct SnapshotOptions {
    // Where snapshot folders are made; empty means the per-user temporary folder.
    std::filesystem::path temporaryFolder;
    // The free-space query; empty means statvfs(2).
    std::function<int(const char*, struct statvfs*)> fileSystemStatistics;
    CancellationCheck cancelled;
};

class NativeLocalFileSnapshot {
public:
    static constexpr std::int64_t kPackageMaximumBytes = 104'857'600;
    static constexpr std::size_t kPackageMaximumEntries = 10'000;
    static constexpr std::uint64_t kReservedFreeBytes = 134'217'728;

    NativeLocalFileSnapshot(const std::filesystem::path& source, std::int64_t maximumBytes,
                            const SnapshotOptions& options = {});
    ~NativeLocalFileSnapshot();
    NativeLocalFileSnapshot(const NativeLocalFileSnapshot&) = delete;
    NativeLocalFileSnapshot& operator=(const NativeLocalFileSnapshot&) = delete;

    // The copy; valid until remove().
    const std::filesystem::path& url() const { return url_; }
    const std::filesystem::path& directory() const { return directory_; }
    // Deletes the snapshot folder; only the first call does anything.
    void remove();

    // $XDG_CACHE_HOME/murnvale (else ~/.cache/murnvale), made 0700 when missing.
    static std::filesystem::path userTemporaryFolder();

private:
    std::filesystem::path url_;
    std::filesystem::path directory_;
    std::mutex cleanupLock_;
    bool removed_ = false;
};

}  // namespace murnvale
