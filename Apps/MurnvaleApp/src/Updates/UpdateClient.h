// Fetching what the update server publishes, over model delivery's
// transport (public files only: no credentials, https on every hop, at most
// ModelCurlHTTP::kMaxRedirects redirects, each body bounded):
//
// - the feed (at most kMaxFeedBytes) and its signature at the feed's address
//   + ".sig" (at most kMaxSignatureBytes), the signature checked over the
//   exact feed bytes before the feed is parsed;
// - the archive of an offered item, exactly its length in 8 MiB ranges into
//   a private file, then checked against the item's signature before anyone
//   may read it. A refused download leaves nothing behind.
//
// Everything here blocks the calling thread; a stop request on the token
// ends the transfer with UpdateError(cancelled). Errors are UpdateError.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <stop_token>
#include <string>

#include "Updates/UpdateConfiguration.h"
#include "Updates/UpdateFeed.h"
#include "murnvale/modeldelivery/ModelHTTP.h"

namespace murnvale::updates {

inline constexpr std::int64_t kRangeBytes = std::int64_t{8} << 20;

// An archive whose bytes matched its item's signature, held open so that
// what is unpacked is what was checked.
class VerifiedArchive {
public:
    VerifiedArchive(VerifiedArchive&& other) noexcept;
    VerifiedArchive& operator=(VerifiedArchive&& other) noexcept;
    ~VerifiedArchive();

    const std::filesystem::path& path() const { return path_; }
    int descriptor() const { return fd_; }
    std::int64_t size() const { return size_; }

    // Checks the file against the item; a file that does not match is deleted
    // and UpdateError(archive) thrown.
    static VerifiedArchive open(const std::filesystem::path& path, const UpdateItem& item, const UpdatePublicKey& key);

private:
    friend class UpdateClient;
    VerifiedArchive(std::filesystem::path path, int fd, std::int64_t size)
        : path_(std::move(path)), fd_(fd), size_(size) {}
    std::filesystem::path path_;
    int fd_ = -1;
    std::int64_t size_ = 0;
};

class UpdateClient {
public:
    // Bytes that have just arrived.
    using Progress = std::function<void(std::uint64_t)>;

    // `transport` carries the test seams and the loopback flag of the developer tool.
    explicit UpdateClient(UpdateConfiguration source, ModelTransportOptions transport = {});

    // The verified feed's offer above `currentVersion`; none when nothing is newer.
    std::optional<UpdateItem> fetchOffer(std::string_view currentVersion, std::stop_token stop) const;
    // Downloads and checks the archive into `folder` (made 0700 when missing).
    VerifiedArchive download(const UpdateItem& item, const std::filesystem::path& folder, const Progress& progress,
                             std::stop_token stop) const;
    // An earlier download of `item` in `folder` that still verifies.
    std::optional<VerifiedArchive> downloaded(const UpdateItem& item, const std::filesystem::path& folder) const;

    // Where the archive of `item` is kept: "Orlivo-<version>.tar.gz".
    static std::filesystem::path archivePath(const std::filesystem::path& folder, const UpdateItem& item);

    const UpdateConfiguration& source() const { return source_; }

private:
    // Refuses, with a reason, an address the transport would not admit.
    void checkAddress(const Url& url, const char* what) const;
    std::string fetch(const Url& url, std::size_t limit, const std::set<std::string>& hosts,
                      std::stop_token stop) const;

    UpdateConfiguration source_;
    ModelTransportOptions transport_;
};

}  // namespace murnvale::updates
