// One HTTPS exchange on libcurl's easy interface: the one place in the
// project that drives libcurl, shared by every transport above it.
//
// A hop sends one request and never follows a redirect; what a response
// means (limits, redirects, errors) is decided by the caller through the
// sink, which sees the final header block and every body piece and may stop
// the transfer at either. Peer and host are always verified; there is no
// cookie engine, no cache, no Accept-Encoding (limits count bytes as sent)
// and never VERBOSE or a debug callback, which would print the Authorization
// header. A stop request on the token aborts the transfer through the
// progress callback.
//
// Each thread keeps one easy handle for its hops, so a service that keeps
// its connections alive is reached over the same connection and TLS session;
// every option is set anew for each hop. Any number of hops may run at once
// on different threads.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "murnvale/sharedprotocol/Url.h"

namespace murnvale {

struct CurlHopOptions {
    // Without a byte for this long the transfer fails; also the connect time-out.
    std::chrono::seconds idleTimeout{45};
    std::chrono::seconds totalTimeout{180};
    // Test seams, set only from code: a CA bundle in place of the system's,
    // and "host:port:address:port" entries that send a name elsewhere.
    std::optional<std::filesystem::path> caFile;
    std::vector<std::string> connectTo;
    // Plain http is allowed only where a caller's own address policy said so.
    bool allowPlainHTTP = false;
};

struct CurlHopRequest {
    const Url* url = nullptr;
    std::string method = "GET";
    const std::vector<std::pair<std::string, std::string>>* headers = nullptr;
    const std::string* body = nullptr;  // sent for POST (empty when null)
};

// What the caller does with the response as it arrives. Returning false
// stops the transfer; the hop then reports `stoppedBySink`.
class CurlHopSink {
public:
    virtual ~CurlHopSink() = default;
    // The final header block (1xx blocks are skipped); names in lower case.
    virtual bool head(int status, const std::map<std::string, std::string>& headers) = 0;
    virtual bool body(const char* data, std::size_t size) = 0;
};

struct CurlHopResult {
    int curlCode = 0;    // CURLE_OK when the transfer ended normally
    long osErrno = 0;    // CURLINFO_OS_ERRNO of a failed connect
    int status = 0;      // of the last status line seen, 0 when none
    bool headComplete = false;
    bool stoppedBySink = false;
    bool cancelled = false;  // the stop token ended it
    std::map<std::string, std::string> headers;
};

// Sends one request and reports how it ended; throws nothing for network
// failures (the caller maps curlCode and osErrno), only when libcurl cannot
// make a handle at all.
CurlHopResult curlHop(const CurlHopRequest& request, const CurlHopOptions& options, CurlHopSink& sink,
                      std::stop_token stop);

// Resolves a Location value against the URL it came from; none when it does
// not resolve or itself carries a fragment or user.
std::optional<Url> resolveLocation(const Url& from, const std::string& location);

// The decimal value of a Content-Length header, none when it is not one.
std::optional<long long> declaredLength(const std::map<std::string, std::string>& headers);

}  // namespace murnvale
