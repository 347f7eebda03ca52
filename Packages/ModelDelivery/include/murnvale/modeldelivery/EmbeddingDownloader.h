// Brings the configured embedding-model release into the model directory and
// says where the installed model lies.
//
// Transfers resume across calls, crashes and restarts: each file is fetched in
// ranges of at most 8 MiB, appended and synced to "partial-<revision>", and a
// resume record says which release those bytes belong to. Every range is
// checked against the range asked for, every file against its SHA-256, and the
// package checks the whole folder again before moving it into place.
//
// download() runs on the caller's thread and blocks; one call at a time per
// downloader (busy) and per model directory across processes (flock on
// "download.lock"). Stopping the given token ends the call at the next check
// with OperationCancelled (or the transport's cancelled error mid-request),
// keeping every range already written. installedModel() may be called from
// any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "murnvale/modeldelivery/DownloadSession.h"
#include "murnvale/modeldelivery/EmbeddingRelease.h"
#include "murnvale/modeldelivery/ModelDownloadError.h"
#include "murnvale/modeldelivery/ModelHTTP.h"
#include "murnvale/modeldelivery/ModelPackage.h"
#include "murnvale/sharedprotocol/Date.h"

namespace murnvale {

class EmbeddingDownloader {
public:
    static constexpr std::int64_t kChunkSize = 8 * 1024 * 1024;
    static constexpr std::int64_t kSpaceMargin = 1'000'000'000;
    static constexpr std::size_t kSessionLimit = 1024 * 1024;
    static constexpr int kMaxRenewalsPerCall = 32;
    static constexpr int kMaxRenewalsPerRange = 2;
    static constexpr double kRenewalLeadSeconds = 30;

    // Returns the account's bearer access token; may throw.
    using TokenProvider = std::function<std::string(std::stop_token)>;
    using Progress = std::function<void(const ModelDownloadProgress&)>;
    using Capacity = std::function<std::int64_t(const std::filesystem::path&)>;
    using Clock = std::function<Date()>;
    // Waits before repeated request number `attempt` + 1; throws OperationCancelled when stopped.
    using RetryDelay = std::function<void(int attempt, std::stop_token)>;

    struct Options {
        AddressPolicy addresses;
        ModelTransportOptions transport;
    };

    // Without a release, the configured one (environment first, then Info.json).
    explicit EmbeddingDownloader(std::filesystem::path directory,
                                 std::optional<EmbeddingModelRelease> release = std::nullopt, Options options = {});

    // Substitutes for the network, the disk-space probe, the clock and the retry
    // wait. Without artifacts, the release's own; the release is validated.
    EmbeddingDownloader(std::filesystem::path directory, std::shared_ptr<ModelHTTP> http,
                        std::optional<std::vector<EmbeddingArtifact>> artifacts, EmbeddingModelRelease release,
                        Capacity capacity, Clock now, RetryDelay retryDelay = {}, AddressPolicy addresses = {});

    std::optional<std::filesystem::path> installedModel() const;

    // Returns the installed model folder. Throws ModelDownloadError,
    // TransportError, OperationCancelled or std::filesystem::filesystem_error.
    std::filesystem::path download(const TokenProvider& accessToken, const Progress& progress,
                                   std::stop_token stop = {});
    // Without credentials: only the public hub's release.
    std::filesystem::path download(const Progress& progress, std::stop_token stop = {});

    // Where the last call spent its time, for benchmarks and logs.
    struct Timings {
        double transferSeconds = 0;  // waiting for range answers
        double syncSeconds = 0;      // writing and syncing ranges
        double hashSeconds = 0;      // verifying finished files
        double installSeconds = 0;   // the package's install, which hashes every file again
    };
    const Timings& lastTimings() const { return timings_; }

    const EmbeddingModelRelease& release() const { return release_; }
    const std::optional<ModelDownloadError>& configurationError() const { return configurationError_; }
    const std::filesystem::path& directory() const { return directory_; }

    static std::int64_t diskCapacity(const std::filesystem::path& folder);
    // Throws ModelDownloadError::invalidRange unless `response` is exactly the bytes start..end of total.
    static void validateRange(const ModelHTTPResponse& response, std::int64_t start, std::int64_t end,
                              std::int64_t total);

private:
    std::filesystem::path run(const TokenProvider* accessToken, const Progress& progress, std::stop_token stop);
    void adoptRelease(std::optional<EmbeddingModelRelease> release);
    ModelHTTPResponse sendChunk(const ModelHTTPRequest& request, const ModelHTTPRequestPurpose& purpose,
                                std::stop_token stop);
    ModelPackage package() const { return ModelPackage{directory_, artifacts_, release_}; }

    std::filesystem::path directory_;
    std::shared_ptr<ModelHTTP> http_;
    EmbeddingModelRelease release_;
    std::optional<ModelDownloadError> configurationError_;
    std::vector<EmbeddingArtifact> artifacts_;
    Capacity capacity_;
    RetryDelay retryDelay_;
    Clock now_;
    AddressPolicy addresses_;
    std::atomic<bool> busy_{false};
    Timings timings_;
};

}  // namespace murnvale
