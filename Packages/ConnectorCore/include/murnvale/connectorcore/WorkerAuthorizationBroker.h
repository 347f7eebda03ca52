// The client of the maker's authorization service, which connects a direct
// service in the browser and hands over its tokens: the providers it can
// connect, one attempt per connection bound to a proof key, the attempt's
// outcome and the wait for it, withdrawal, the renewal of a brokered
// credential, and the browser's return URL into the application.
//
// Every answer is checked field by field (ids, origins, times, token sizes)
// before anything is returned. A broker is an immutable value; its calls
// block the caller's thread and stop on its stop_token. No Authorization
// header is ever sent to this service.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "murnvale/connectorcore/ConnectorTime.h"
#include "murnvale/connectorcore/NativeHTTP.h"
#include "murnvale/connectorcore/ProofKey.h"

namespace murnvale {

class WorkerAuthorizationError : public std::exception {
public:
    enum class Kind { denied, cancelled, expired, unavailable, exchangeFailed, providerConfiguration };
    explicit WorkerAuthorizationError(Kind kind) : kind_(kind) {}
    Kind kind() const { return kind_; }
    std::string errorDescription() const;
    const char* what() const noexcept override;
    friend bool operator==(const WorkerAuthorizationError& a, const WorkerAuthorizationError& b) {
        return a.kind_ == b.kind_;
    }

private:
    Kind kind_;
    mutable std::string shown_;
};

// Why the wait pauses: the user is still in the browser, a transient failure
// is being ridden out, or the service asked to slow down.
enum class WorkerAuthorizationWait { browser, reconnecting, rateLimited };

struct WorkerAuthorizationSession {
    std::string id;
    NativePlatform platform = NativePlatform::googleDrive;
    Url browserURL;
    Date expiresAt;
    double pollInterval = 0;
};

struct WorkerProviderAvailability {
    NativePlatform platform = NativePlatform::googleDrive;
    bool available = false;
    friend bool operator==(const WorkerProviderAvailability&, const WorkerProviderAvailability&) = default;
};

struct WorkerAuthorizationOptions {
    std::shared_ptr<Sleeper> sleeper = std::make_shared<SystemSleeper>();
    Clock now = Date::now;
};

class WorkerAuthorizationBroker {
public:
    static constexpr std::size_t kMaxProviders = 100;
    static constexpr double kMaxAttemptSeconds = 660;
    static constexpr std::size_t kMaxAccessToken = 16'384;
    static constexpr std::size_t kMaxRefreshToken = 8'192;
    static constexpr std::size_t kMaxRefreshTicket = 2'048;
    static constexpr double kMaxTokenLifetime = 31'622'400;

    // Throws NativeConnectorError::configuration unless the base URL is https
    // with a host, without user, password, query or fragment, path "" or "/".
    WorkerAuthorizationBroker(Url baseURL, std::shared_ptr<WorkplaceTransport> transport,
                              WorkerAuthorizationOptions options = {});

    const Url& baseURL() const { return baseURL_; }

    std::vector<WorkerProviderAvailability> providers(std::stop_token stop = {}) const;
    WorkerAuthorizationSession start(NativePlatform platform, const ProofKey& proof, std::stop_token stop = {}) const;
    // None while the attempt is pending.
    std::optional<NativeCredential> result(const WorkerAuthorizationSession& session, const ProofKey& proof,
                                           std::stop_token stop = {}) const;
    void cancel(const WorkerAuthorizationSession& session, const ProofKey& proof, std::stop_token stop = {}) const;
    NativeCredential refresh(const NativeCredential& credential, std::stop_token stop = {}) const;

    // Polls until a credential arrives, the attempt ends or its time runs
    // out, reporting the reason before every pause.
    NativeCredential waitForResult(const WorkerAuthorizationSession& session, const ProofKey& proof,
                                   const std::function<void(WorkerAuthorizationWait)>& onWait,
                                   std::stop_token stop = {}) const;

    // The attempt id of exactly murnvale://oauth/callback?session=<id>.
    static std::optional<std::string> callbackSessionID(const Url& url);
    // 43 bytes of A-Z, a-z, 0-9, "-" or "_".
    static bool validID(std::string_view id);
    // Whether a failed result request is worth repeating.
    static bool retryablePollError(const std::exception_ptr& error);

private:
    json::Value post(const std::string& path, const json::Value& body, std::stop_token stop) const;
    NativeCredential credential(const json::Value& answer, NativePlatform platform,
                                const NativeCredential* previous) const;

    Url baseURL_;
    std::shared_ptr<WorkplaceTransport> transport_;
    WorkerAuthorizationOptions options_;
    NativeHTTP http_;
};

// Seconds since 2001 of the platform date library's distant future, 4001-01-01 00:00:00 UTC.
inline constexpr Date kDistantFuture{63'113'904'000.0};

// "name=value" pairs of a URL's query, both percent-decoded; a pair without
// "=" has no value; no query gives an empty list. None when an escape is broken.
std::optional<std::vector<std::pair<std::string, std::optional<std::string>>>> queryItems(const Url& url);

}  // namespace murnvale
