// ZIP archives from the user's files (books, design files), read without
// trusting them: a size limit on the archive, one listing, only listed members
// with plain names, a cap on each member's bytes and a deadline on each read.
//
// A plain value; every read opens the archive again. Failures are
// MurnvaleError with one fixed message; a stop surfaces as OperationCancelled.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>

#include "murnvale/sharedprotocol/Cancellation.h"

namespace murnvale {

class BoundedArchive {
public:
    static constexpr std::int64_t kMaximumArchiveBytes = 104'857'600;
    static constexpr std::size_t kMaximumListingBytes = 1'048'576;
    static constexpr std::size_t kMaximumMembers = 10'000;
    static constexpr std::size_t kReadPiece = 32'768;
    static constexpr std::chrono::seconds kTimeLimit{15};

    explicit BoundedArchive(std::filesystem::path url, const CancellationCheck& cancelled = {});

    const std::filesystem::path& url() const { return url_; }
    const std::set<std::string>& entries() const { return entries_; }

    // The bytes of one listed member, at most `maximum`.
    std::string read(const std::string& name, std::int64_t maximum, const CancellationCheck& cancelled = {}) const;

    // Reads end with the corrupt-or-timeout message after this long (tests shorten it).
    std::chrono::steady_clock::duration timeLimit = kTimeLimit;

private:
    std::filesystem::path url_;
    std::set<std::string> entries_;
};

}  // namespace murnvale
