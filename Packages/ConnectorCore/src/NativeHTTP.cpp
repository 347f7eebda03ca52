// Direct requests: URL building, the origin rule, GET retries with back-off,
// and the classification of refusals (Linear, GitHub, Gmail and Drive have
// rules of their own ahead of the status rule).
#include "murnvale/connectorcore/NativeHTTP.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <set>

#include <fmt/format.h>

#include "murnvale/sharedprotocol/Cancellation.h"
#include "murnvale/sharedprotocol/Json.h"
#include "murnvale/sharedprotocol/Localization.h"

namespace murnvale {

namespace {

// The cast to unsigned char is needed because std::tolower is undefined for negative values, which
// a plain char can hold for bytes from 0x80 up.
std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Works byte by byte: letters, digits and - . _ ~ stay, and each other byte becomes % and two
// capital hex digits. A space turns into %20, not +, and a two-byte UTF-8 "é" into %C3%A9.
std::string escapeQuery(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (unsigned char c : s) {
        if (std::isalnum(c) && c < 0x80) out += static_cast<char>(c);
        else if (c == '-' || c == '.' || c == '_' || c == '~') out += static_cast<char>(c);
        else out += fmt::format("%{:02X}", c);
    }
    return out;
}

// The text of a URL up to (not including) its path: scheme and authority.
std::string_view prefixOf(const Url& u) {
    // The result is a view, not a copy; nativeURL copies it into its own string while the base URL
    // is still alive.
    const std::string& t = u.absoluteString();
    auto scheme = t.find("://");
    if (scheme == std::string::npos) return {};
    auto pathAt = t.find_first_of("/?#", scheme + 3);
    return std::string_view(t).substr(0, pathAt == std::string::npos ? t.size() : pathAt);
}

// A missing body, one over the limit, broken JSON and JSON that is not an object all give nullopt.
// check() then falls back to the status rule, so a malformed error body never hides the status
// behind a parse error.
std::optional<json::Value> readBody(const std::string* body) {
    if (!body || body->size() > NativeHTTP::kExaminedBodyLimit) return std::nullopt;
    try {
        json::Value v = json::parse(*body);
        if (!v.is_object()) return std::nullopt;
        return v;
    } catch (...) {
        return std::nullopt;
    }
}

// An empty array passes, and a single element that is not an object rejects the whole array.
// Callers can therefore use find() on the elements without testing them again.
bool arrayOfObjects(const json::Value& v) {
    return v.is_array() && std::all_of(v.begin(), v.end(), [](const json::Value& e) { return e.is_object(); });
}

// The reasons of a Google error body; none when "error" is not an object.
std::optional<std::set<std::string>> googleReasons(const json::Value& top) {
    // nullopt and an empty set mean different things to check(): nullopt skips the service's rule,
    // while an empty set still lets the Drive rule look at "details".
    auto e = top.find("error");
    if (e == top.end() || !e->is_object()) return std::nullopt;
    std::set<std::string> reasons;
    auto errors = e->find("errors");
    if (errors != e->end() && arrayOfObjects(*errors))
        for (const auto& x : *errors)
            if (auto r = x.find("reason"); r != x.end() && r->is_string()) reasons.insert(r->get<std::string>());
    return reasons;
}

// A missing member or one that is not a string is simply no match; nothing is thrown.
bool stringIs(const json::Value& obj, const char* key, std::string_view want) {
    auto it = obj.find(key);
    return it != obj.end() && it->is_string() && it->get_ref<const std::string&>() == want;
}

// A missing URL or host is no match. With caseless, only the response's host is lowered, and the
// origin's host is compared as it stands.
bool hostIs(const WorkplaceResponse& r, const Url& origin, bool caseless = false) {
    if (!r.url || !r.url->host() || !origin.host()) return false;
    return caseless ? lower(*r.url->host()) == *origin.host() : *r.url->host() == *origin.host();
}

// Failures to reach the host or keep the connection, which data() tries again for a GET. Other
// codes, cancelled among them, go straight to the caller.
bool isRetriedNetworkCode(TransportErrorCode code) {
    switch (code) {
    case TransportErrorCode::timedOut:
    case TransportErrorCode::cannotFindHost:
    case TransportErrorCode::cannotConnectToHost:
    case TransportErrorCode::networkConnectionLost:
    case TransportErrorCode::dnsLookupFailed:
    case TransportErrorCode::notConnectedToInternet: return true;
    default: return false;
    }
}

[[noreturn]] void invalidResponse() { throw NativeConnectorError(NativeConnectorError::Kind::invalidResponse); }

}  // namespace

Url nativeURL(const Url& base, std::string_view path, const std::map<std::string, std::string>& query) {
    std::string_view basePath = base.path();
    while (!basePath.empty() && basePath.front() == '/') basePath.remove_prefix(1);
    while (!basePath.empty() && basePath.back() == '/') basePath.remove_suffix(1);
    std::string joined = "/";
    joined += basePath;
    if (!basePath.empty() && !path.empty()) joined += "/";
    joined += path;
    std::string text(prefixOf(base));
    text += joined;
    // A given query replaces the base's own, which survives only when the map is empty. The base's
    // fragment is kept in both cases.
    if (!query.empty()) {
        // std::map orders names by byte.
        text += "?";
        bool first = true;
        for (const auto& [k, v] : query) {
            if (!first) text += "&";
            first = false;
            text += escapeQuery(k) + "=" + escapeQuery(v);
        }
    } else if (base.query()) {
        text += "?" + *base.query();
    }
    if (base.fragment()) text += "#" + *base.fragment();
    auto u = Url::parse(text);
    if (!u) invalidResponse();
    return *u;
}

bool NativeHTTP::safeURL(const Url& url, const Url& origin) {
    if (!url.absoluteString().starts_with("https:")) return false;
    auto h1 = url.host() ? std::optional(lower(*url.host())) : std::nullopt;
    auto h2 = origin.host() ? std::optional(lower(*origin.host())) : std::nullopt;
    if (h1 != h2) return false;
    if (url.port().value_or(443) != origin.port().value_or(443)) return false;
    return !url.userInfo() && !url.fragment();
}

// A missing or unreadable header counts as 60 seconds, and the result is held between 30 and 3600:
// "5" waits 30, "7200" waits 3600.
double NativeHTTP::retryDelay(const WorkplaceResponse& response) {
    double v = connectortime::parseNumber(response.header("Retry-After").value_or("")).value_or(60);
    // Must come before the clamp: comparisons with NaN are false, so std::max and std::min would
    // both pass it through.
    if (std::isnan(v)) v = 30;
    return std::min(std::max(v, 30.0), 3600.0);
}

// Returns only for a 2xx status and throws otherwise. The service rules run first because some 403
// answers mean throttling, which data() waits out, while a plain permissionDenied ends the
// request.
void NativeHTTP::check(const WorkplaceResponse& r, const std::string* body, const ConnectorEndpoints& endpoints) {
    using E = NativeConnectorError;
    const int status = r.status;
    const std::string path = r.url ? r.url->path() : std::string();
    // Linear answers its GraphQL endpoint with 400/403 and names the cause in the codes.
    if ((status == 400 || status == 403) && hostIs(r, endpoints.apiOrigin(NativePlatform::linear)) &&
        path == "/graphql") {
        if (auto top = readBody(body)) {
            std::set<std::string> codes;
            if (auto errors = top->find("errors"); errors != top->end() && arrayOfObjects(*errors))
                for (const auto& e : *errors)
                    if (auto ext = e.find("extensions"); ext != e.end() && ext->is_object())
                        if (auto c = ext->find("code"); c != ext->end() && c->is_string())
                            codes.insert(c->get<std::string>());
            // The codes are collected before they are judged, so a sign-in failure wins over a
            // rate limit wherever each stands in the list. Other codes fall through to the status
            // rule.
            if (codes.contains("UNAUTHENTICATED") || codes.contains("AUTHENTICATION_ERROR"))
                throw E(E::Kind::accessDenied);
            if (codes.contains("RATELIMITED") || codes.contains("RATE_LIMITED")) throw E::throttled(retryDelay(r));
        }
    }
    if (status == 403 && hostIs(r, endpoints.apiOrigin(NativePlatform::github))) {
        // Without Retry-After, an exhausted quota waits the default 60 seconds of retryDelay().
        if (r.header("X-RateLimit-Remaining") == std::optional<std::string>("0") || r.header("Retry-After"))
            throw E::throttled(retryDelay(r));
    }
    if (status == 403 && hostIs(r, endpoints.apiOrigin(NativePlatform::gmail))) {
        if (auto top = readBody(body)) {
            if (auto reasons = googleReasons(*top)) {
                // The daily limit counts as throttling here, whereas the Drive rule below reports
                // it as a configuration error.
                if (reasons->contains("rateLimitExceeded") || reasons->contains("userRateLimitExceeded") ||
                    reasons->contains("dailyLimitExceeded"))
                    throw E::throttled(retryDelay(r));
                if (reasons->contains("accessNotConfigured"))
                    throw E::configuration(L10n::string("Gmail 连接尚未配置完成，请联系软件提供方启用 Gmail API。"));
            }
        }
    }
    if (status == 403 && hostIs(r, endpoints.apiOrigin(NativePlatform::googleDrive), true) &&
        path.starts_with("/drive/v3/")) {
        if (auto top = readBody(body)) {
            if (auto reasons = googleReasons(*top)) {
                // googleReasons() returned a set, so "error" is known to be an object and the
                // lookup adds nothing to the body.
                const auto& error = (*top)["error"];
                bool disabled = false;
                if (auto details = error.find("details"); details != error.end() && arrayOfObjects(*details))
                    for (const auto& d : *details) {
                        auto meta = d.find("metadata");
                        // All conditions must hold within one entry of "details"; SERVICE_DISABLED
                        // for a different service does not count.
                        if (stringIs(d, "@type", endpoints.errorInfoType) && stringIs(d, "domain", endpoints.errorDomain) &&
                            stringIs(d, "reason", "SERVICE_DISABLED") && meta != d.end() && meta->is_object() &&
                            stringIs(*meta, "service", endpoints.driveService))
                            disabled = true;
                    }
                // A disabled service is tested first, so a body that also names a rate limit is
                // not retried.
                if (disabled || reasons->contains("accessNotConfigured")) throw E(E::Kind::googleDriveDisabled);
                if (reasons->contains("exportSizeLimitExceeded")) throw E(E::Kind::limit);
                if (reasons->contains("rateLimitExceeded") || reasons->contains("userRateLimitExceeded"))
                    throw E::throttled(retryDelay(r));
                if (reasons->contains("dailyLimitExceeded"))
                    throw E::configuration(L10n::string(
                        "Google Drive 连接的每日请求配额已用完，请稍后重试或联系软件提供方。无需重新授权。"));
            }
        }
    }
    if (status >= 200 && status <= 299) return;
    switch (status) {
    case 401: throw E(E::Kind::accessDenied);
    case 403: throw E(E::Kind::permissionDenied);
    case 404: throw E(E::Kind::notFound);
    case 429: throw E::throttled(retryDelay(r));
    default: throw E::http(status);
    }
}

// Only GET is repeated, since a POST may have taken effect before its answer was lost. The loop
// ends by return or throw, after at most kMaxTries attempts.
std::string NativeHTTP::data(const Url& url, const Url& origin, const std::optional<std::string>& token,
                             const std::string& method, const std::optional<std::string>& body,
                             const std::map<std::string, std::string>& headers, std::stop_token stop) const {
    // Tested before the request is built, so the bearer token is not sent to a URL outside the
    // origin.
    if (!safeURL(url, origin)) invalidResponse();
    if (stop.stop_requested()) throw OperationCancelled();
    WorkplaceRequest request(url);
    request.timeout = std::chrono::seconds(60);
    request.method = method;
    request.body = body;
    if (token) request.setHeader("Authorization", "Bearer " + *token);
    for (const auto& [k, v] : headers) request.setHeader(k, v);

    for (int n = 0;; ++n) {
        double wait = 0;
        try {
            if (stop.stop_requested()) throw OperationCancelled();
            auto result = transport_->data(request, stop);
            // The response's URL is tested as well, because a redirect may have led elsewhere;
            // this happens before the body is examined.
            if (!result.response.url || !safeURL(*result.response.url, origin)) invalidResponse();
            check(result.response, &result.body, endpoints_);
            if (result.body.size() > kBodyLimit) throw NativeConnectorError(NativeConnectorError::Kind::limit);
            // The body is a member of a local, which return does not move by itself; without
            // std::move it would be copied.
            return std::move(result.body);
        } catch (const NativeConnectorError& e) {
            if (method != "GET" || n == kMaxTries - 1 || stop.stop_requested()) throw;
            // Throttling waits the time from retryDelay(); the listed 5xx statuses wait 1, 2, 4
            // seconds and so on, doubling with n.
            if (e.kind() == NativeConnectorError::Kind::throttled) wait = e.seconds();
            else if (e.kind() == NativeConnectorError::Kind::http &&
                     (e.status() == 500 || e.status() == 502 || e.status() == 503 || e.status() == 504))
                wait = std::ldexp(1.0, n);
            else throw;
        } catch (const TransportError& e) {
            if (method != "GET" || n == kMaxTries - 1 || stop.stop_requested() || !isRetriedNetworkCode(e.code()))
                throw;
            wait = std::ldexp(1.0, n);
        }
        // Stands outside the try block, so whatever the sleeper throws leaves data() instead of
        // being retried.
        sleeper_->sleep(std::chrono::duration<double>(wait), stop);
    }
}

}  // namespace murnvale
