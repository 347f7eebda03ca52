// The one transport under every HTTP call of the connector framework, and
// the error type of the connection-service road.
//
// WorkplaceTransport has two operations: a whole body into memory (at most
// 16 MiB on the standard transport) and a body streamed into a file under a
// caller's limit, hashed with SHA-256 as it is written so that nobody reads
// the file again to check it. WorkplaceURLTransport is the standard one over
// the shared libcurl hop: a new handle per call, no cookies, cache or reuse,
// redirects never followed. Calls block the caller's worker thread; a stop request on
// the token ends them with TransportError(cancelled).
//
// Logs name host, path and status only: never a header, a query or a body.
// Transports hold no mutable state and may be used from several threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "murnvale/modeldelivery/ModelDownloadError.h"
#include "murnvale/sharedprotocol/Url.h"

namespace murnvale {

struct WorkplaceRequest {
    Url url;
    std::string method = "GET";
    std::vector<std::pair<std::string, std::string>> headers;  // names compare case-insensitively
    std::optional<std::string> body;
    std::chrono::seconds timeout{60};

    explicit WorkplaceRequest(Url u) : url(std::move(u)) {}
    std::optional<std::string> header(std::string_view name) const;
    void setHeader(std::string_view name, std::string value);
};

struct WorkplaceResponse {
    int status = 0;
    std::optional<Url> url;                      // the final URL; the request's, as redirects are never followed
    std::map<std::string, std::string> headers;  // names in lower case

    std::optional<std::string> header(std::string_view name) const;  // any case
};

class WorkplaceClientError : public std::exception {
public:
    enum class Kind { throttled, http, invalidService, invalidResponse, authorizationRequired, tooLarge };

    explicit WorkplaceClientError(Kind kind) : kind_(kind) {}
    static WorkplaceClientError throttled(double seconds);
    static WorkplaceClientError http(int status);

    Kind kind() const { return kind_; }
    double seconds() const { return seconds_; }
    int status() const { return status_; }

    std::string errorDescription() const;
    const char* what() const noexcept override;

    friend bool operator==(const WorkplaceClientError& a, const WorkplaceClientError& b) {
        return a.kind_ == b.kind_ && a.seconds_ == b.seconds_ && a.status_ == b.status_;
    }

private:
    Kind kind_;
    double seconds_ = 0;
    int status_ = 0;
    mutable std::string shown_;
};

// What a download wrote: the response, and the size and SHA-256 (lower-case
// hexadecimal) of the bytes that went into the file.
struct WorkplaceDownload {
    WorkplaceResponse response;
    std::int64_t byteCount = 0;
    std::string sha256;
};

struct WorkplaceTransportOptions;

class WorkplaceTransport {
public:
    struct Result {
        std::string body;
        WorkplaceResponse response;
    };

    virtual ~WorkplaceTransport() = default;
    // The body and response for any status.
    virtual Result data(const WorkplaceRequest& request, std::stop_token stop) = 0;
    // The response; on success `destination` holds the whole body. This
    // default fetches with data(), refuses a body over `limit` with tooLarge
    // and writes beside the destination, then renames; it checks no status.
    virtual WorkplaceDownload download(const WorkplaceRequest& request, const std::filesystem::path& destination,
                                       std::int64_t limit, std::stop_token stop);
    // The session options when this transport is the platform URL session,
    // whose hop an attachment download may drive itself; none otherwise.
    virtual const WorkplaceTransportOptions* urlSessionOptions() const { return nullptr; }
};

struct WorkplaceTransportOptions {
    std::chrono::seconds idleTimeout{30};
    std::chrono::seconds dataTimeout{120};
    std::chrono::seconds downloadTimeout{600};
    // Test seams, from code only: a CA file and "HOST:443:127.0.0.1:PORT" pairs.
    std::optional<std::filesystem::path> caFile;
    std::vector<std::string> connectTo;
};

class WorkplaceURLTransport final : public WorkplaceTransport {
public:
    static constexpr std::size_t kDataLimit = 16 * 1024 * 1024;
    // A download is written and hashed in pieces of kWriteBuffer, up to
    // kWritePieces ahead of the transfer: large pieces for few thread
    // hand-overs, enough of them to ride out a writer or hasher that waits
    // a few milliseconds for a core.
    static constexpr std::size_t kWriteBuffer = 1024 * 1024;
    static constexpr std::size_t kWritePieces = 8;

    explicit WorkplaceURLTransport(WorkplaceTransportOptions options = {}) : options_(std::move(options)) {}
    const WorkplaceTransportOptions& options() const { return options_; }
    const WorkplaceTransportOptions* urlSessionOptions() const override { return &options_; }

    // Errors: invalidResponse, tooLarge, TransportError.
    Result data(const WorkplaceRequest& request, std::stop_token stop) override;
    // Only 200 is written; 401/403 throw authorizationRequired, others http.
    // The file is made new (0600, an existing one unlinked first); a partial
    // file is left for the caller to remove.
    WorkplaceDownload download(const WorkplaceRequest& request, const std::filesystem::path& destination,
                               std::int64_t limit, std::stop_token stop) override;

private:
    WorkplaceTransportOptions options_;
};

// Maps a hop's libcurl code and OS errno onto the platform-style codes.
TransportErrorCode workplaceTransportCode(int curlCode, long osErrno);

}  // namespace murnvale
