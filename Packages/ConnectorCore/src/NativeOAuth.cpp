// Token refresh for the three kinds of direct credential, single-flight per
// connection and refresh token, and the Notion token broker.
#include "NativeFields.h"
#include "murnvale/connectorcore/NativeOAuth.h"

#include <cmath>
#include <condition_variable>

#include <fmt/format.h>

#include "murnvale/connectorcore/NativeText.h"
#include "murnvale/connectorcore/WorkerAuthorizationBroker.h"
#include "murnvale/sharedprotocol/Cancellation.h"
#include "murnvale/sharedprotocol/Sha256.h"
#include "murnvale/sharedprotocol/Uuid.h"

namespace murnvale {

namespace {

using nativefields::member;
using nativefields::textAt;
using nativefields::lowerASCII;

using Kind = NativeConnectorError::Kind;

[[noreturn]] void fail(Kind kind) { throw NativeConnectorError(kind); }

// Rethrows the error only to learn its type. The pointer must not be null, which run() ensures by
// asking only about a finished flight without a result.
bool wasCancelled(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const OperationCancelled&) {
        return true;
    } catch (const TransportError& e) {
        return e.code() == TransportErrorCode::cancelled;
    } catch (...) {
        return false;
    }
}

}  // namespace

// ---------------------------------------------------------------- single flight

struct RefreshFlights::Flight {
    // These fields are read and written under the mutex of RefreshFlights. Once done is true,
    // either result or error is set, not both.
    bool done = false;
    std::optional<NativeCredential> result;
    std::exception_ptr error;
    // The _any variant is needed because std::condition_variable has no wait that takes a stop
    // token.
    std::condition_variable_any cv;
};

// A function-local static gives one instance per process, created on first use even when threads
// race. NativeOAuth objects that were given no flights share it.
std::shared_ptr<RefreshFlights> RefreshFlights::shared() {
    static const auto flights = std::make_shared<RefreshFlights>();
    return flights;
}

// The first caller for a key performs the refresh, and callers arriving meanwhile wait for its
// outcome. Three simultaneous calls with one key thus send one refresh, and all three get the same
// credential or the same error.
NativeCredential RefreshFlights::run(const std::string& key, const std::function<NativeCredential()>& refresh,
                                     const std::function<bool(const NativeCredential&)>& usable, std::stop_token stop) {
    for (;;) {
        std::shared_ptr<Flight> flight;
        bool leader = false;
        {
            std::unique_lock lock(mutex_);
            // A caller still holding the old refresh token gets the credential already bought with
            // it. usable runs with the mutex held, so it must not call back into run(). An entry
            // that is no longer usable is passed over and a new flight starts.
            for (const auto& [k, credential] : spent_)
                if (k == key && usable(credential)) return credential;
            auto it = active_.find(key);
            if (it == active_.end()) {
                flight = std::make_shared<Flight>();
                // Registered before the lock is released, so the next caller with this key finds
                // the flight and does not start a second one.
                active_.emplace(key, flight);
                leader = true;
            } else {
                flight = it->second;
                // Waiting releases the mutex, which the leader needs to publish its outcome. The
                // local shared_ptr keeps the flight alive after the leader has erased it from
                // active_.
                flight->cv.wait(lock, stop, [&] { return flight->done; });
                // The wait ends with done still false only when this caller's own stop was
                // requested; the leader's refresh goes on undisturbed.
                if (!flight->done) throw OperationCancelled();
                if (flight->result) return *flight->result;
                // A refresh its own caller stopped says nothing about ours: try again.
                if (wasCancelled(flight->error)) continue;
                std::rethrow_exception(flight->error);
            }
        }
        (void)leader;
        std::optional<NativeCredential> result;
        std::exception_ptr error;
        // Runs without the mutex, so refreshes for other keys can proceed. Every exception is
        // caught here because the flight must still be finished below; otherwise the key would
        // stay active and its waiters would hang.
        try {
            result = refresh();
        } catch (...) {
            error = std::current_exception();
        }
        {
            std::lock_guard lock(mutex_);
            // Leaving active_ and entering spent_ happen under one lock, so after a success no
            // caller can find the key in neither place and refresh again.
            active_.erase(key);
            flight->done = true;
            flight->result = result;
            flight->error = error;
            if (result) {
                // Keeps one entry per key with the newest at the back, so pop_front() drops the
                // oldest. Failures are not remembered, and the next call after one tries afresh.
                std::erase_if(spent_, [&](const auto& e) { return e.first == key; });
                spent_.emplace_back(key, *result);
                while (spent_.size() > kRemembered) spent_.pop_front();
            }
        }
        flight->cv.notify_all();
        if (error) std::rethrow_exception(error);
        return *result;
    }
}

// ---------------------------------------------------------------- refresh

NativeOAuth::NativeOAuth(std::shared_ptr<WorkplaceTransport> transport, NativeOAuthOptions options)
    : transport_(std::move(transport)), options_(std::move(options)),
      http_(transport_, options_.sleeper, options_.endpoints) {
    if (!options_.flights) options_.flights = RefreshFlights::shared();
}

// Without a refresh token there is nothing to share between callers, so the call goes directly to
// refreshOnce(). Otherwise platform, connection and refresh token form the key, and a credential
// with a new refresh token gets a flight of its own.
NativeCredential NativeOAuth::refresh(const NativeCredential& c, std::stop_token stop) const {
    if (!c.refreshToken || c.refreshToken->empty()) return refreshOnce(c, stop);
    Sha256 key;
    key.update(native::rawValue(c.platform));
    // The zero byte separates the parts, so that "ab" with "c" and "a" with "bc" give different
    // keys. The explicit length is needed because "\0" read as a C string is empty.
    key.update(std::string_view("\0", 1));
    key.update(c.connectionID);
    key.update(std::string_view("\0", 1));
    key.update(*c.refreshToken);
    // The clock is read each time a remembered credential is tested, not once at the start: one
    // with 59 seconds left is refused, one with 60 is handed out.
    const Clock now = options_.now;
    return options_.flights->run(
        key.hexDigest(), [&] { return refreshOnce(c, stop); },
        // A remembered credential is handed out only while it is not about to expire.
        [&](const NativeCredential& bought) { return bought.expiresAt.secondsSince(now()) >= 60; }, stop);
}

// The broker version picks the route. Without one, Notion goes through its own broker and other
// platforms to the provider's token endpoint; version 1 with a broker URL goes to the worker
// broker, and other combinations are refused.
NativeCredential NativeOAuth::refreshOnce(const NativeCredential& c, std::stop_token stop) const {
    if (!c.brokerVersion) {
        if (!c.refreshToken || c.refreshToken->empty()) fail(Kind::accessDenied);
        if (c.platform == NativePlatform::notion)
            return NotionAuthorizationBroker(c.configuration, transport_, options_).refresh(c, stop);
        return token(c.platform, c.configuration, {{"grant_type", "refresh_token"}, {"refresh_token", *c.refreshToken}},
                     c, stop);
    }
    if (*c.brokerVersion != 1 || !c.configuration.brokerURL) fail(Kind::invalidResponse);
    WorkerAuthorizationBroker broker(*c.configuration.brokerURL, transport_,
                                     WorkerAuthorizationOptions{options_.sleeper, options_.now});
    return broker.refresh(c, stop);
}

// Only values are escaped, so names must be plain, such as grant_type. The fields code = "a b" and
// state = "x" give "code=a%20b&state=x".
std::string formBody(const std::map<std::string, std::string>& fields) {
    std::string out;
    for (const auto& [name, value] : fields) {
        if (!out.empty()) out += "&";
        out += name + "=";
        for (unsigned char c : value) {
            if ((c < 0x80 && std::isalnum(c)) || c == '-' || c == '.' || c == '_' || c == '~') out += static_cast<char>(c);
            else out += fmt::format("%{:02X}", c);
        }
    }
    return out;
}

// Serves both the code exchange, which passes no previous credential, and the refresh, which
// passes the old one. Being a POST, the request is sent once and not retried by data().
NativeCredential NativeOAuth::token(NativePlatform platform, const NativeAppConfiguration& configuration,
                                    std::map<std::string, std::string> fields,
                                    const std::optional<NativeCredential>& previous, std::stop_token stop) const {
    // Comes before the tenant is placed in the URL path, which nativeURL() does without escaping.
    configuration.validate(platform);
    const auto& e = options_.endpoints;
    std::optional<Url> endpoint;
    switch (platform) {
    case NativePlatform::googleDrive: endpoint = nativeURL(e.googleTokenOrigin, "token", {}); break;
    case NativePlatform::outlook:
    case NativePlatform::teams:
        endpoint = nativeURL(e.microsoftLoginOrigin, configuration.tenant + "/oauth2/v2.0/token", {});
        break;
    case NativePlatform::zoom: endpoint = nativeURL(e.zoomOAuthOrigin, "oauth/token", {}); break;
    default: fail(Kind::invalidResponse);
    }
    fields["client_id"] = configuration.clientID;
    if (platform == NativePlatform::outlook || platform == NativePlatform::teams)
        fields["scope"] = std::string(native::scope(platform));
    std::string answer;
    try {
        // The endpoint is passed as its own origin, so the answer must come from the same host and
        // port.
        answer = http_.data(*endpoint, *endpoint, std::nullopt, "POST", formBody(fields),
                            {{"Content-Type", "application/x-www-form-urlencoded"}}, stop);
    } catch (const NativeConnectorError& err) {
        // OAuth token endpoints answer an expired or revoked grant with 400, which check() reports
        // only as a plain HTTP error; here it becomes a denial.
        if (err.kind() == Kind::http && err.status() == 400) fail(Kind::accessDenied);
        throw;
    }
    json::Value top = json::parse(answer);
    if (!top.is_object()) fail(Kind::invalidResponse);
    return credential(top, platform, configuration, previous, options_.now());
}

// Both the providers' answers and the Notion broker's are turned into credentials here, so the
// checks on type, lifetime and size hold for each route.
NativeCredential NativeOAuth::credential(const json::Value& a, NativePlatform platform,
                                         const NativeAppConfiguration& configuration,
                                         const std::optional<NativeCredential>& previous, Date now) {
    std::string access = nativeString(a, "access_token");
    auto type = textAt(a, "token_type");
    if (!type || lowerASCII(*type) != "bearer") fail(Kind::invalidResponse);
    std::optional<double> lifetime;
    // Only a JSON number counts. The text "3600" is treated as no lifetime, which fails for other
    // platforms and gives Notion the default of one hour.
    if (const auto* v = member(a, "expires_in"); v && v->is_number()) lifetime = v->get<double>();
    else if (platform == NativePlatform::notion) lifetime = 3600;
    if (!lifetime || !std::isfinite(*lifetime) || *lifetime <= 0) fail(Kind::invalidResponse);
    Date expires = now.addingSeconds(*lifetime);
    // With neither a lifetime nor a refresh token, a Notion token could not be renewed, so it is
    // marked as not expiring. If a refresh token is present, the one-hour default stands.
    if (platform == NativePlatform::notion && !member(a, "expires_in") && !member(a, "refresh_token"))
        expires = kDistantFuture;
    std::optional<std::string> refreshToken = textAt(a, "refresh_token");
    // Tokens this large would reach the vault and every header.
    if (access.size() > kMaxAccessToken || (refreshToken && refreshToken->size() > kMaxRefreshToken))
        fail(Kind::invalidResponse);
    // A provider may leave the refresh token out when the old one remains valid; keeping it gives
    // the next refresh something to send.
    if (!refreshToken && previous) refreshToken = previous->refreshToken;
    // A refresh keeps the connection's ID and account name, while a first sign-in draws a new ID.
    return NativeCredential(platform, previous ? previous->connectionID : uuid::random(),
                            previous ? previous->accountName : native::name(platform), access, refreshToken, expires,
                            configuration);
}

// ---------------------------------------------------------------- Notion broker

NotionAuthorizationBroker::NotionAuthorizationBroker(NativeAppConfiguration configuration,
                                                     std::shared_ptr<WorkplaceTransport> transport,
                                                     NativeOAuthOptions options)
    : configuration_(std::move(configuration)), options_(std::move(options)),
      http_(std::move(transport), options_.sleeper, options_.endpoints) {}

json::Value NotionAuthorizationBroker::post(const std::string& path, const json::Value& body, std::stop_token stop) const {
    // Validation comes first because the next line dereferences brokerURL without a test of its
    // own.
    configuration_.validate(NativePlatform::notion);
    const Url& base = *configuration_.brokerURL;
    std::string answer = http_.data(nativeURL(base, path, {}), base, std::nullopt, "POST", json::dump(body),
                                    {{"Content-Type", "application/json"}}, stop);
    json::Value top = json::parse(answer);
    if (!top.is_object()) fail(Kind::invalidResponse);
    return top;
}

NotionBrokerSession NotionAuthorizationBroker::start(const ProofKey& proof, std::stop_token stop) const {
    // Only the challenge is sent now; the verifier follows in result(), which ties the two calls
    // to the same proof key.
    json::Value a = post("sessions", {{"challenge", proof.challenge()}}, stop);
    auto url = Url::parse(nativeString(a, "browserURL"));
    const auto& api = options_.endpoints.apiOrigin(NativePlatform::notion);
    // The broker's answer decides which page the browser opens, so it is held to the Notion host
    // and the exact authorize path.
    if (!url || !url->absoluteString().starts_with("https:") || url->host() != api.host() ||
        url->path() != "/v1/oauth/authorize" || url->userInfo())
        fail(Kind::invalidResponse);
    return {nativeString(a, "id"), *url};
}

std::optional<NativeCredential> NotionAuthorizationBroker::result(const NotionBrokerSession& session,
                                                                  const ProofKey& proof, std::stop_token stop) const {
    json::Value a = post("result", {{"id", session.id}, {"verifier", proof.verifier()}}, stop);
    auto state = textAt(a, "state");
    // nullopt means the user has not finished yet and the caller may ask again. A missing or
    // different state, or an authorized one without a token object, is a denial.
    if (state == std::optional<std::string>("pending")) return std::nullopt;
    const auto* token = member(a, "token");
    if (state != std::optional<std::string>("authorized") || !token || !token->is_object()) fail(Kind::accessDenied);
    return NativeOAuth::credential(*token, NativePlatform::notion, configuration_, std::nullopt, options_.now());
}

NativeCredential NotionAuthorizationBroker::refresh(const NativeCredential& c, std::stop_token stop) const {
    json::Value a = post("refresh", {{"refresh_token", c.refreshToken.value_or("")}}, stop);
    // Here the answer itself holds the token fields, whereas result() finds them under "token".
    return NativeOAuth::credential(a, NativePlatform::notion, configuration_, c, options_.now());
}

}  // namespace murnvale
