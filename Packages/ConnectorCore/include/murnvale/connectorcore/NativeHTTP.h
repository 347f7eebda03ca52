// The direct road's HTTP layer: request URLs built from an origin, the
// same-origin rule every request and answer must pass, bounded retries of
// GET requests, and the classification of each refusal into a
// NativeConnectorError, service by service.
//
// Only GET is retried (at most five tries; 500/502/503/504, throttling and
// the transient network failures); waits go through the injected Sleeper.
// Calls block the caller's thread and may run at once over one transport.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "murnvale/connectorcore/ConnectorTime.h"
#include "murnvale/connectorcore/NativeConnection.h"
#include "murnvale/connectorcore/WorkplaceTransport.h"

namespace murnvale {

// base + relative path (already escaped) + the query sorted by name, every
// byte but the unreserved ones escaped; an empty query keeps the base's.
Url nativeURL(const Url& base, std::string_view path, const std::map<std::string, std::string>& query);

class NativeHTTP {
public:
    static constexpr std::size_t kBodyLimit = 16 * 1024 * 1024;
    static constexpr int kMaxTries = 5;
    static constexpr std::size_t kExaminedBodyLimit = 65536;

    NativeHTTP(std::shared_ptr<WorkplaceTransport> transport, std::shared_ptr<Sleeper> sleeper,
               ConnectorEndpoints endpoints = ConnectorEndpoints::defaults())
        : transport_(std::move(transport)), sleeper_(std::move(sleeper)), endpoints_(std::move(endpoints)) {}

    // The body of a 2xx answer. Throws NativeConnectorError, the transport's
    // errors unchanged, or OperationCancelled.
    std::string data(const Url& url, const Url& origin, const std::optional<std::string>& token,
                     const std::string& method = "GET", const std::optional<std::string>& body = std::nullopt,
                     const std::map<std::string, std::string>& headers = {}, std::stop_token stop = {}) const;

    static bool safeURL(const Url& url, const Url& origin);
    // Returns for an accepted response, else throws the case it stands for.
    static void check(const WorkplaceResponse& response, const std::string* body,
                      const ConnectorEndpoints& endpoints = ConnectorEndpoints::defaults());
    // Retry-After in seconds, 60 when unusable, within 30...3,600.
    static double retryDelay(const WorkplaceResponse& response);

    const ConnectorEndpoints& endpoints() const { return endpoints_; }

private:
    std::shared_ptr<WorkplaceTransport> transport_;
    std::shared_ptr<Sleeper> sleeper_;
    ConnectorEndpoints endpoints_;
};

}  // namespace murnvale
