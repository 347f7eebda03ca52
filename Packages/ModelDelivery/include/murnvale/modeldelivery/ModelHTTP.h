// The one narrow transport of model delivery.
//
// Every request names its purpose, and the transport refuses, before sending
// anything, a request that does not fit it: only https on port 443 to the
// release's hosts, credentials only where the purpose carries them. Redirects
// are followed by our own loop, only for public hub files, at most
// kMaxRedirects times, never with credentials. Every body is bounded by the
// caller's limit, whether the server declares its length or not.
//
// ModelCurlHTTP runs each request on its own libcurl easy handle (no reuse,
// no cookies, no cache). send() blocks the calling thread; a stop request on
// the given token aborts the transfer. It holds no mutable state and may be
// used from several threads at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "murnvale/modeldelivery/EmbeddingRelease.h"
#include "murnvale/sharedprotocol/Url.h"

namespace murnvale {

struct ModelHTTPRequest {
    Url url;
    std::string method = "GET";
    // Header fields as set; names compare case-insensitively.
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    explicit ModelHTTPRequest(Url u) : url(std::move(u)) {}
    std::optional<std::string> header(std::string_view name) const;
    void setHeader(std::string_view name, std::string value);
    void removeHeader(std::string_view name);
};

struct ModelHTTPRequestPurpose {
    enum class Kind { accountSession, downloadFile, publicFile };
    Kind kind = Kind::publicFile;
    std::optional<Url> url;  // the exact address, for accountSession and downloadFile

    static ModelHTTPRequestPurpose accountSession(Url u) { return {Kind::accountSession, std::move(u)}; }
    static ModelHTTPRequestPurpose downloadFile(Url u) { return {Kind::downloadFile, std::move(u)}; }
    static ModelHTTPRequestPurpose publicFile() { return {Kind::publicFile, std::nullopt}; }
    friend bool operator==(const ModelHTTPRequestPurpose&, const ModelHTTPRequestPurpose&) = default;
};

struct ModelHTTPResponse {
    int status = 0;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string data;

    ModelHTTPResponse() = default;
    // Lower-cases the header names.
    ModelHTTPResponse(int status, const std::map<std::string, std::string>& headers, std::string data);
    std::optional<std::string> header(std::string_view lowerCaseName) const;
};

class ModelHTTP {
public:
    virtual ~ModelHTTP() = default;
    // Returns the final response whatever its status. Throws ModelDownloadError
    // (invalidResponse, invalidRange), TransportError or OperationCancelled.
    virtual ModelHTTPResponse send(const ModelHTTPRequest& request, std::size_t limit,
                                   const ModelHTTPRequestPurpose& purpose, std::stop_token stop) = 0;
};

struct ModelTransportOptions {
    AddressPolicy addresses;
    // Without data for this long the transfer times out; also the connect time-out.
    std::chrono::seconds idleTimeout{45};
    std::chrono::seconds totalTimeout{180};
    // Test seams, set only from code: a CA bundle in place of the system's,
    // and "host:port:address:port" entries that send a name elsewhere.
    std::optional<std::filesystem::path> caFile;
    std::vector<std::string> connectTo;
};

class ModelCurlHTTP final : public ModelHTTP {
public:
    static constexpr int kMaxRedirects = 10;
    static constexpr std::string_view kUserAgent = "Orlivo/0.1.0";

    explicit ModelCurlHTTP(std::set<std::string> allowedHosts, ModelTransportOptions options = {});

    ModelHTTPResponse send(const ModelHTTPRequest& request, std::size_t limit,
                           const ModelHTTPRequestPurpose& purpose, std::stop_token stop) override;

    const std::set<std::string>& allowedHosts() const { return allowedHosts_; }

    // Throws ModelDownloadError::invalidResponse when the request does not fit its purpose.
    static void validate(const ModelHTTPRequest& request, const ModelHTTPRequestPurpose& purpose,
                         const std::set<std::string>& hosts, const AddressPolicy& policy = {});
    static bool isAllowedDownloadURL(const Url& url, const std::set<std::string>& hosts,
                                     const AddressPolicy& policy = {});
    static bool validToken(std::string_view token);

private:
    std::set<std::string> allowedHosts_;
    ModelTransportOptions options_;
};

}  // namespace murnvale
