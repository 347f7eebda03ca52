// The account-service client: requests through the libcurl hop, the answer
// limits and the failure mapping.
#include "murnvale/accountcore/ValdruneAPI.h"

#include <curl/curl.h>

#include <thread>

#include "murnvale/modeldelivery/CurlHop.h"
#include "murnvale/sharedprotocol/Cancellation.h"
#include "murnvale/sharedprotocol/Logging.h"

namespace murnvale {

namespace {

std::shared_ptr<spdlog::logger> logger() { return logging::category("AccountAPI"); }

// Collects the body, refusing it at the first byte over the limit.
class AnswerSink final : public CurlHopSink {
public:
    // Every status is let through, because the body of an error answer is needed too: errorCode
    // reads the failure code from it.
    bool head(int, const std::map<std::string, std::string>&) override { return true; }
    bool body(const char* data, std::size_t size) override {
        // The size is checked before appending, so bytes never grows past the limit; a body of
        // exactly kMaxAnswerBytes is still accepted.
        if (bytes.size() + size > ValdruneAPI::kMaxAnswerBytes) {
            // Tells request() that the transfer ended because of the size and not because of the
            // network.
            tooLarge = true;
            return false;
        }
        bytes.append(data, size);
        return true;
    }
    std::string bytes;
    bool tooLarge = false;
};

// The "error" code of an error answer, at the top or under "detail".
std::string errorCode(const std::string& body) {
    // A body that is not JSON, or has no string code in either place, gives an empty code, and
    // failure() then decides from the status alone.
    try {
        auto v = json::parse(body);
        if (!v.is_object()) return {};
        if (auto e = v.find("error"); e != v.end() && e->is_string()) return e->get<std::string>();
        if (auto d = v.find("detail"); d != v.end() && d->is_object())
            if (auto e = d->find("error"); e != d->end() && e->is_string()) return e->get<std::string>();
    } catch (const std::exception&) {
    }
    return {};
}

// The last key of a decoding path ("user.id" -> "id").
std::string lastKey(const std::string& path) {
    auto dot = path.find_last_of('.');
    std::string key = dot == std::string::npos ? path : path.substr(dot + 1);
    // An array index is cut off as well, so "user.roles[2]" gives "roles".
    if (auto bracket = key.find('['); bracket != std::string::npos) key = key.substr(0, bracket);
    return key;
}

template <class T>
T decodeAnswer(const std::string& body) {
    // Whatever goes wrong while parsing or decoding is logged and leaves as invalidResponse, so
    // callers handle one error. The log lines carry at most the name of a missing field, never the
    // body, which can hold tokens.
    try {
        const json::Value value = json::parse(body);
        const json::Path root;
        return T::fromJson(json::ObjectReader(value, root));
    } catch (const json::Error& e) {
        if (e.problem() == "required key is missing")
            logger()->error("Account response missing field: {}", lastKey(e.path()));
        else
            logger()->error("Account response failed schema validation");
    } catch (const std::exception&) {
        logger()->error("Account response failed schema validation");
    }
    throw AccountError(AccountError::invalidResponse);
}

// The wrapped shape of the "auth/me" answer, {"user": {...}}; userNow also accepts the bare user.
struct Envelope {
    AccountUser user;
    static Envelope fromJson(const json::ObjectReader& in) { return {in.required<AccountUser>("user")}; }
    void toJson(json::ObjectWriter& out) const { out.required("user", user); }
};

struct LogoutAnswer {
    bool success = false;
    static LogoutAnswer fromJson(const json::ObjectReader& in) { return {in.required<bool>("success")}; }
    void toJson(json::ObjectWriter& out) const { out.required("success", success); }
};

json::Value body(std::initializer_list<std::pair<const char*, std::string>> fields) {
    json::Value v = json::Value::object();
    for (const auto& [k, value] : fields) v[k] = value;
    return v;
}

}  // namespace

ValdruneAPI::ValdruneAPI(ValdruneAPIOptions options, AccountSettings settings)
    : state_(std::make_shared<State>(State{std::move(options), std::move(settings)})) {
    // Refused settings do not make construction fail. They are logged once here, and each later
    // request then throws a network error before anything is sent.
    if (state_->settings.refused()) logger()->error("Account service address refused");
}

// The status is looked at first for 401 and 429, so a 401 carrying "invalid_session" is still
// unauthorized. Otherwise a known code wins over the status: 400 with "pending" gives pending.
// Without a known code, 503 becomes network and 404 becomes invalidResponse.
AccountError ValdruneAPI::failure(int status, const std::string& code) {
    if (status == 401) return AccountError::unauthorized;
    if (status == 429) return AccountError::rateLimited;
    static const std::pair<const char*, AccountError::Case> kCodes[] = {
        {"pending", AccountError::pending},
        {"expired", AccountError::expired},
        {"invalid_verifier", AccountError::invalidVerifier},
        {"invalid_session", AccountError::invalidSession},
        {"already_used", AccountError::alreadyUsed},
        {"session_changed", AccountError::sessionChanged},
        {"managed_session_required", AccountError::migrationRequired},
    };
    for (const auto& [c, result] : kCodes)
        if (code == c) return result;
    return status >= 500 ? AccountError::network : AccountError::invalidResponse;
}

// Sends one request and returns the body of a 2xx answer; all other outcomes throw. singleUse
// marks calls that spend something the service accepts once, a session's exchange or a refresh
// token. For those, a failure that may have come after the service acted is reported as uncertain,
// so the caller does not take the old token for still usable.
std::string ValdruneAPI::request(const std::string& path, const std::optional<json::Value>& body,
                                 const std::optional<std::string>& accessToken, bool singleUse,
                                 std::stop_token stop) const {
    const auto& settings = state_->settings;
    if (settings.refused()) throw AccountError(AccountError::network);
    std::string base = settings.apiBase->absoluteString();
    // Paths are passed without a leading slash, so the base has to end in exactly one for the two
    // to join.
    if (!base.ends_with('/')) base += '/';
    auto url = Url::parse(base + path);
    if (!url) throw AccountError(AccountError::network);

    std::vector<std::pair<std::string, std::string>> headers{{"Accept", ""}};
    std::string payload;
    if (body) {
        payload = json::dump(*body);
        headers.emplace_back("Content-Type", "application/json");
    }
    if (accessToken) headers.emplace_back("Authorization", "Bearer " + *accessToken);

    CurlHopRequest hop;
    hop.url = &*url;
    // The presence of a body picks the method, which is why "auth/me", called without one, goes
    // out as GET.
    hop.method = body ? "POST" : "GET";
    hop.headers = &headers;
    hop.body = body ? &payload : nullptr;
    const auto& o = state_->options;
    CurlHopOptions options;
    options.idleTimeout = o.idleTimeout;
    // Two limits cover the whole transfer, and the shorter one applies.
    options.totalTimeout = std::min(o.totalTimeout, o.requestTimeout);
    options.caFile = o.caFile;
    options.connectTo = o.connectTo;

    AnswerSink sink;
    CurlHopResult result = curlHop(hop, options, sink, stop);
    // Cancellation is tested first, because an aborted transfer can also carry a curl error that
    // would otherwise be reported as a network failure. A stop that arrives after a complete
    // answer still discards it.
    if (result.cancelled || stop.stop_requested()) throw OperationCancelled();
    // This has to come before the curlCode test: refusing the body aborts the transfer, and an
    // oversized answer would otherwise pass for a transport failure.
    if (sink.tooLarge) throw AccountError(AccountError::invalidResponse);
    if (result.curlCode != CURLE_OK) {
        AccountError error = AccountError::network;
        const int code = result.curlCode;
        // With these three codes no connection was made, so the service cannot have seen the token
        // and even a single-use call is a plain network error. A timeout or a broken connection
        // leaves that open and gives uncertain when singleUse is set.
        const bool neverSent =
            code == CURLE_COULDNT_RESOLVE_HOST || code == CURLE_COULDNT_RESOLVE_PROXY || code == CURLE_COULDNT_CONNECT;
        if (!neverSent && singleUse) error = AccountError::uncertain;
        logger()->error("Account transport failed: path={} code={} category={}", path, code,
                        AccountError::name(error.kind()));
        throw error;
    }
    if (!result.headComplete || result.status < 100) throw AccountError(AccountError::invalidResponse);
    if (result.status >= 200 && result.status <= 299) return std::move(sink.bytes);

    // A 5xx can come after the service has already used up the token, so a single-use call gets
    // uncertain without looking at the code. The same 503 for createSessionNow goes through
    // failure() and becomes network.
    AccountError error = singleUse && result.status >= 500 ? AccountError(AccountError::uncertain)
                                                           : failure(result.status, errorCode(sink.bytes));
    // Pending is the normal answer while the user has not finished in the browser, so it is thrown
    // but not logged as an error.
    if (error.kind() != AccountError::pending)
        logger()->error("Account request failed: path={} status={} category={}", path, result.status,
                        AccountError::name(error.kind()));
    throw error;
}

DesktopSession ValdruneAPI::createSessionNow(const std::string& challenge, std::stop_token stop) const {
    auto answer = request("auth/desktop/session",
                          body({{"code_challenge", challenge},
                                {"code_challenge_method", "S256"},
                                {"session_mode", "managed"},
                                {"app_id", "orlivo"}}),
                          std::nullopt, false, stop);
    auto session = decodeAnswer<DesktopSession>(answer);
    // The login address comes from the service, so it is checked against the allowed hosts before
    // the session is handed out.
    session.validate(state_->settings.allowedLoginHosts);
    return session;
}

AuthTokens ValdruneAPI::exchangeNow(const std::string& sessionID, const std::string& verifier,
                                    std::stop_token stop) const {
    // Sent as single use because the service accepts a session's exchange once: if the answer is
    // lost, a repeat may be told "already_used".
    auto answer = request("auth/desktop/token", body({{"session_id", sessionID}, {"code_verifier", verifier}}),
                          std::nullopt, true, stop);
    auto tokens = decodeAnswer<AuthTokens>(answer);
    tokens.validate();
    // Tokens that are well formed but belong to another session are rejected.
    if (tokens.sessionID != sessionID) throw AccountError(AccountError::invalidSession);
    return tokens;
}

AuthTokens ValdruneAPI::refreshNow(const std::string& refreshToken, std::stop_token stop) const {
    auto answer =
        request("auth/desktop/refresh", body({{"refresh_token", refreshToken}}), std::nullopt, true, stop);
    // The answer carries a new refresh token that replaces the one sent, so the caller has to keep
    // the returned tokens.
    auto tokens = decodeAnswer<AuthTokens>(answer);
    tokens.validate();
    return tokens;
}

AccountUser ValdruneAPI::userNow(const std::string& accessToken, std::stop_token stop) const {
    auto answer = request("auth/me", std::nullopt, accessToken, false, stop);
    // This first parse only looks for the "user" key. Its errors are dropped because decodeAnswer
    // parses the same text again and does the logging and throwing.
    bool enveloped = false;
    try {
        auto v = json::parse(answer);
        enveloped = v.is_object() && v.contains("user");
    } catch (const std::exception&) {
    }
    AccountUser user = enveloped ? decodeAnswer<Envelope>(answer).user : decodeAnswer<AccountUser>(answer);
    user.validate();
    return user;
}

void ValdruneAPI::logoutNow(const std::string& refreshToken, std::stop_token stop) const {
    auto answer =
        request("auth/desktop/logout", body({{"refresh_token", refreshToken}}), std::nullopt, false, stop);
    // A 2xx answer is not enough: "success": false also counts as a failed logout.
    if (!decodeAnswer<LogoutAnswer>(answer).success) throw AccountError(AccountError::invalidResponse);
}

template <class T, class F>
Deferred<T> ValdruneAPI::later(F&& call) {
    Deferred<T> result;
    // The request blocks, so it runs on a detached thread while the caller already holds result.
    // The thread owns the callable, so nothing in it may refer to the caller's stack.
    std::thread([result, call = std::forward<F>(call)]() mutable { completeWith(result, call); }).detach();
    return result;
}

Deferred<DesktopSession> ValdruneAPI::createSession(std::string challenge, std::stop_token stop) {
    // Copying *this copies the shared pointer to the state, so the options and settings stay alive
    // even if this object is destroyed during the request. The other calls below do the same.
    return later<DesktopSession>([self = *this, challenge, stop] { return self.createSessionNow(challenge, stop); });
}
Deferred<AuthTokens> ValdruneAPI::exchange(std::string sessionID, std::string verifier, std::stop_token stop) {
    return later<AuthTokens>(
        [self = *this, sessionID, verifier, stop] { return self.exchangeNow(sessionID, verifier, stop); });
}
Deferred<AuthTokens> ValdruneAPI::refresh(std::string refreshToken, std::stop_token stop) {
    return later<AuthTokens>([self = *this, refreshToken, stop] { return self.refreshNow(refreshToken, stop); });
}
Deferred<AccountUser> ValdruneAPI::user(std::string accessToken, std::stop_token stop) {
    return later<AccountUser>([self = *this, accessToken, stop] { return self.userNow(accessToken, stop); });
}
Deferred<void> ValdruneAPI::logout(std::string refreshToken, std::stop_token stop) {
    return later<void>([self = *this, refreshToken, stop] { self.logoutNow(refreshToken, stop); });
}

}  // namespace murnvale
