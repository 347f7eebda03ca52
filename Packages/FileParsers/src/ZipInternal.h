// The libzip pieces the archive and workbook readers share: a no-follow,
// non-blocking open of the archive and a capped, deadline-bound member read.
#pragma once

#include <zip.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "murnvale/sharedprotocol/Cancellation.h"

namespace murnvale::zipping {

struct ZipCloser {
    void operator()(zip_t* z) const { zip_discard(z); }
};
using Zip = std::unique_ptr<zip_t, ZipCloser>;

// Opens a regular file (never a link, pipe or device) as an archive. Over
// `maximumBytes` fails with `tooLarge`; anything libzip refuses with `corrupt`.
Zip open(const std::filesystem::path& path, std::optional<std::int64_t> maximumBytes, const char* tooLarge,
         const char* corrupt);

// The member names as raw bytes repaired to UTF-8, one a line; over `cap` bytes fails with `tooLarge`.
std::string listing(zip_t* z, std::size_t cap, const char* tooLarge);

// Reads member `index` in 32 KiB pieces; past `maximum` fails with `tooLarge`,
// a libzip error or the deadline with `corrupt`.
std::string readMember(zip_t* z, zip_uint64_t index, std::uint64_t maximum,
                       std::chrono::steady_clock::time_point deadline, const char* tooLarge, const char* corrupt,
                       const CancellationCheck& cancelled = {});

}  // namespace murnvale::zipping
