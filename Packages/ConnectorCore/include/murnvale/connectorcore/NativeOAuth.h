// Renewing a direct credential, by the kind it is: through the maker's
// authorization service (broker version 1), through a Notion token broker,
// or with the refresh-token grant at the provider's token endpoint; and the
// pieces of the provider's own authorization-code flow with a proof key and
// a loopback redirect.
//
// Refreshes of one connection and refresh token are single-flight: a call
// that arrives while one is under way shares its outcome, and a later call
// with the spent token gets the credential it bought without sending it
// again (rotating tokens are good for one use). The memory of spent tokens is
// bounded, in memory only, and keeps digests rather than tokens.
//
// Values; calls block the caller's thread and stop on its stop_token.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "murnvale/connectorcore/ConnectorTime.h"
#include "murnvale/connectorcore/NativeHTTP.h"
#include "murnvale/connectorcore/ProofKey.h"

namespace murnvale {

// Refreshes under way and the credentials recently bought with spent tokens,
// keyed by a digest of the service, connection id and refresh token.
class RefreshFlights {
public:
    static constexpr std::size_t kRemembered = 64;
    static std::shared_ptr<RefreshFlights> shared();

    // The credential of `key`'s one refresh: the one under way, one bought
    // with the spent token before, or `refresh()` run here. `usable` decides
    // whether a remembered credential may still be handed out.
    NativeCredential run(const std::string& key, const std::function<NativeCredential()>& refresh,
                         const std::function<bool(const NativeCredential&)>& usable, std::stop_token stop);

private:
    struct Flight;
    std::mutex mutex_;
    std::map<std::string, std::shared_ptr<Flight>> active_;
    std::deque<std::pair<std::string, NativeCredential>> spent_;
};

struct NativeOAuthOptions {
    std::shared_ptr<Sleeper> sleeper = std::make_shared<SystemSleeper>();
    Clock now = Date::now;
    ConnectorEndpoints endpoints = ConnectorEndpoints::defaults();
    // The process's one table unless a test brings its own.
    std::shared_ptr<RefreshFlights> flights;
};

struct NotionBrokerSession {
    std::string id;
    Url browserURL;
};

class NativeOAuth {
public:
    static constexpr std::size_t kMaxAccessToken = 16'384;
    static constexpr std::size_t kMaxRefreshToken = 8'192;

    explicit NativeOAuth(std::shared_ptr<WorkplaceTransport> transport, NativeOAuthOptions options = {});

    // A fresh credential for the stored one; throws NativeConnectorError,
    // WorkerAuthorizationError or the transport's errors.
    NativeCredential refresh(const NativeCredential& credential, std::stop_token stop = {}) const;

    // The provider's sign-in page for googleDrive, outlook, teams or zoom.
    Url authorizationURL(NativePlatform platform, const NativeAppConfiguration& configuration, const Url& redirect,
                         const std::string& state, const ProofKey& proof) const;
    // The code of the browser's redirect back to `redirect` with `state`.
    static std::string callbackCode(const Url& received, const Url& redirect, const std::string& state);
    NativeCredential exchange(NativePlatform platform, const NativeAppConfiguration& configuration,
                              const std::string& code, const Url& redirect, const ProofKey& proof,
                              std::stop_token stop = {}) const;

    // A credential from a token answer.
    static NativeCredential credential(const json::Value& answer, NativePlatform platform,
                                       const NativeAppConfiguration& configuration,
                                       const std::optional<NativeCredential>& previous, Date now);

    const NativeOAuthOptions& options() const { return options_; }
    const std::shared_ptr<WorkplaceTransport>& transport() const { return transport_; }

private:
    NativeCredential refreshOnce(const NativeCredential& credential, std::stop_token stop) const;
    NativeCredential token(NativePlatform platform, const NativeAppConfiguration& configuration,
                           std::map<std::string, std::string> fields, const std::optional<NativeCredential>& previous,
                           std::stop_token stop) const;

    std::shared_ptr<WorkplaceTransport> transport_;
    NativeOAuthOptions options_;
    NativeHTTP http_;
};

class NotionAuthorizationBroker {
public:
    NotionAuthorizationBroker(NativeAppConfiguration configuration, std::shared_ptr<WorkplaceTransport> transport,
                              NativeOAuthOptions options = {});

    NotionBrokerSession start(const ProofKey& proof, std::stop_token stop = {}) const;
    std::optional<NativeCredential> result(const NotionBrokerSession& session, const ProofKey& proof,
                                           std::stop_token stop = {}) const;
    NativeCredential refresh(const NativeCredential& credential, std::stop_token stop = {}) const;

private:
    json::Value post(const std::string& path, const json::Value& body, std::stop_token stop) const;

    NativeAppConfiguration configuration_;
    NativeOAuthOptions options_;
    NativeHTTP http_;
};

// The form body of a token request: fields sorted by name, values with all
// but the unreserved bytes escaped.
std::string formBody(const std::map<std::string, std::string>& fields);

}  // namespace murnvale
