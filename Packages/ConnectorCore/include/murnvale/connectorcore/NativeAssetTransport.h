// One attachment download of the direct road: the body streamed to a file
// under a hard size limit, only from hosts the service is known to serve
// content from, following at most 10 redirects itself (over the shared
// libcurl hop, which never follows one) and never letting the access token
// follow a redirect to another host.
//
// A transport serves one download on the caller's thread; it holds no state
// beyond its service and options. A partly written file is left for the
// caller, whose per-sync folder is removed as a whole.
#pragma once

#include <cstdint>
#include <filesystem>
#include <stop_token>

#include "murnvale/connectorcore/NativeConnection.h"
#include "murnvale/connectorcore/WorkplaceTransport.h"

namespace murnvale {

class NativeAssetTransport {
public:
    static constexpr std::int64_t kLimit = 268'435'456;
    static constexpr std::size_t kWriteBuffer = 65'536;
    static constexpr int kMaxRedirects = 10;

    explicit NativeAssetTransport(NativePlatform platform, WorkplaceTransportOptions options = {},
                                  ConnectorEndpoints endpoints = ConnectorEndpoints::defaults());

    // On success `destination` (made anew, 0600) holds the whole body. Throws
    // invalidResponse, limit, the status check's error (a refused or 11th
    // redirect as http with its status), TransportError and std::system_error.
    void download(const WorkplaceRequest& request, const std::filesystem::path& destination,
                  std::stop_token stop = {}) const;

    // https, no user, password or fragment, port absent or 443, and the
    // service's API host or one of its content hosts (any letter case).
    static bool allowed(const Url& url, NativePlatform platform,
                        const ConnectorEndpoints& endpoints = ConnectorEndpoints::defaults());

private:
    NativePlatform platform_;
    WorkplaceTransportOptions options_;
    ConnectorEndpoints endpoints_;
};

}  // namespace murnvale
