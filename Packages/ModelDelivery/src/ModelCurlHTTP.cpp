// The model-delivery transport over the shared libcurl hop: purpose checks,
// our own redirect loop, byte limits as the head and the body arrive.
#include "murnvale/modeldelivery/ModelHTTP.h"

#include "murnvale/modeldelivery/CurlHop.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <functional>

#include "murnvale/sharedprotocol/Logging.h"
#include "murnvale/sharedprotocol/Text.h"

namespace murnvale {

namespace {

// Sends a model-delivery request hop by hop through curlHop and returns the final response in
// memory. send validates the request before anything goes out, then gives each hop a fresh
// HopSink. The sink's head and body callbacks keep the status, headers and data, and return false
// to stop the transfer when a redirect is to be followed or the limit is exceeded. send then reads
// the sink's flags before the curl result, because a stop by the sink can also show up as a curl
// error. A redirect target passes the same address check as the first URL.
std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Sizes are compared first, which also keeps the three-iterator std::equal from reading past the
// end of b. The casts to unsigned char matter because std::tolower is undefined for negative char
// values.
bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

void invalid() { throw ModelDownloadError(ModelDownloadError::Kind::invalidResponse); }

// The scheme is matched exactly, with one space. With two spaces after "Bearer" the check fails,
// since the second one is left in the token and validToken refuses it.
bool bearerValid(const std::optional<std::string>& authorization) {
    constexpr std::string_view prefix = "Bearer ";
    if (!authorization || !std::string_view(*authorization).starts_with(prefix)) return false;
    return ModelCurlHTTP::validToken(std::string_view(*authorization).substr(prefix.size()));
}

bool isRedirectStatus(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Groups curl's codes by what the user can be told; a code not listed becomes unknown, but send
// passes the number and curl's text along with it.
TransportErrorCode mapCurlCode(CURLcode rc) {
    switch (rc) {
    case CURLE_OPERATION_TIMEDOUT: return TransportErrorCode::timedOut;
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR: return TransportErrorCode::networkConnectionLost;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_USE_SSL_FAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT: return TransportErrorCode::secureConnectionFailed;
    case CURLE_COULDNT_RESOLVE_HOST: return TransportErrorCode::cannotFindHost;
    case CURLE_COULDNT_CONNECT: return TransportErrorCode::cannotConnectToHost;
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT: return TransportErrorCode::badURL;
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM: return TransportErrorCode::badServerResponse;
    case CURLE_ABORTED_BY_CALLBACK: return TransportErrorCode::cancelled;
    default: return TransportErrorCode::unknown;
    }
}

const std::shared_ptr<spdlog::logger>& logger() {
    // Never destroyed: a detached worker may still log while the process exits.
    static const auto& log = *new std::shared_ptr<spdlog::logger>(logging::category("ModelDownload"));
    return log;
}

// What one hop of our redirect loop keeps of the response.
struct HopSink final : CurlHopSink {
    std::size_t limit = 0;
    // Decides whether a 3xx with this Location is followed; null when no redirect may be.
    std::function<std::optional<Url>(const std::string&)> follow;

    int status = 0;
    std::map<std::string, std::string> headers;
    std::string data;
    std::optional<Url> redirectTo;
    bool overLimit = false;

    // The redirect is decided before the length check, so the declared size of a redirect that
    // will be followed is not held against the limit.
    bool head(int s, const std::map<std::string, std::string>& h) override {
        status = s;
        headers = h;
        if (follow && isRedirectStatus(status)) {
            if (auto it = headers.find("location"); it != headers.end()) {
                redirectTo = follow(it->second);
                // The body of a redirect we follow is never read.
                if (redirectTo) return false;
            }
        }
        if (auto declared = declaredLength(headers)) {
            if (static_cast<unsigned long long>(*declared) > limit) {
                logger()->error("Rejected download response: status={} declaredBytes={} limit={}", status,
                                *declared, limit);
                overLimit = true;
                return false;
            }
            // Reserved only after the check above, so a declared length cannot ask for more than
            // limit.
            data.reserve(static_cast<std::size_t>(*declared));
        }
        return true;
    }

    bool body(const char* buffer, std::size_t n) override {
        // The sum is checked before appending, which covers responses without a declared length.
        // With limit 1000 and 900 bytes held, a chunk of 100 fits exactly, while 101 stops the
        // transfer and none of that chunk is kept.
        if (data.size() + n > limit) {
            logger()->error("Rejected oversized download body: status={} receivedBytes={} limit={}", status,
                            data.size() + n, limit);
            overLimit = true;
            return false;
        }
        data.append(buffer, n);
        return true;
    }
};

}  // namespace

// ---------------------------------------------------------------- values

std::optional<std::string> ModelHTTPRequest::header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (iequals(k, name)) return v;
    return std::nullopt;
}

// Removing first leaves one entry per name whatever its case: setting "range" replaces an existing
// "Range" and places it last.
void ModelHTTPRequest::setHeader(std::string_view name, std::string value) {
    removeHeader(name);
    headers.emplace_back(std::string(name), std::move(value));
}

void ModelHTTPRequest::removeHeader(std::string_view name) {
    std::erase_if(headers, [&](const auto& h) { return iequals(h.first, name); });
}

ModelHTTPResponse::ModelHTTPResponse(int s, const std::map<std::string, std::string>& h, std::string d)
    : status(s), data(std::move(d)) {
    // Names that differ only in case merge, and the last in map order wins: from "ETag" and "etag"
    // the value of "etag" stays, as capitals sort first.
    for (const auto& [k, v] : h) headers[lower(k)] = v;
}

std::optional<std::string> ModelHTTPResponse::header(std::string_view name) const {
    auto it = headers.find(std::string(name));
    if (it == headers.end()) return std::nullopt;
    return it->second;
}

// ---------------------------------------------------------------- checks

bool ModelCurlHTTP::isAllowedDownloadURL(const Url& url, const std::set<std::string>& hosts, const AddressPolicy& policy) {
    if (!url.host()) return false;
    std::string host = lower(*url.host());
    if (host.empty()) return false;
    const std::string& text = url.absoluteString();
    // Plain HTTP needs the policy flag and the literal loopback address; the name localhost fails.
    // Such a URL may use any port, 8080 for instance, but its host must still be listed in hosts.
    bool loopback = policy.allowLoopbackHTTP && text.starts_with("http:") && host == "127.0.0.1";
    if (!text.starts_with("https:") && !loopback) return false;
    // Compared with the lower-cased host, so an entry of hosts containing capitals would never
    // match.
    if (!hosts.count(host)) return false;
    if (!loopback && url.port() && *url.port() != 443) return false;
    if (url.userInfo() || url.fragment()) return false;
    return true;
}

// Accepts 1 to 16383 printable ASCII characters without spaces. Control characters such as CR and
// LF fall below 0x21, so a token cannot end its header line early.
bool ModelCurlHTTP::validToken(std::string_view token) {
    if (token.empty() || token.size() >= 16384) return false;
    return std::all_of(token.begin(), token.end(), [](char c) {
        auto b = static_cast<unsigned char>(c);
        return b >= 0x21 && b <= 0x7E;
    });
}

void ModelCurlHTTP::validate(const ModelHTTPRequest& request, const ModelHTTPRequestPurpose& purpose,
                             const std::set<std::string>& hosts, const AddressPolicy& policy) {
    if (!isAllowedDownloadURL(request.url, hosts, policy)) invalid();
    switch (purpose.kind) {
    case ModelHTTPRequestPurpose::Kind::accountSession:
        if (!purpose.url || !(request.url == *purpose.url)) invalid();
        if (request.url.path() != "/download-session" || request.url.query()) invalid();
        if (request.method != "POST" || request.header("Range")) invalid();
        if (!bearerValid(request.header("Authorization"))) invalid();
        break;
    case ModelHTTPRequestPurpose::Kind::downloadFile:
        if (!purpose.url || !(request.url == *purpose.url) || request.url.query()) invalid();
        if (request.method != "GET") invalid();
        if (!bearerValid(request.header("Authorization"))) invalid();
        break;
    case ModelHTTPRequestPurpose::Kind::publicFile:
        // A token is refused here rather than dropped, because this is the one purpose whose
        // requests may be redirected to another host.
        if (request.header("Authorization") || request.method != "GET") invalid();
        break;
    }
}

// ---------------------------------------------------------------- sending

ModelCurlHTTP::ModelCurlHTTP(std::set<std::string> allowedHosts, ModelTransportOptions options)
    : allowedHosts_(std::move(allowedHosts)), options_(std::move(options)) {}

// The limit applies to each hop's body on its own. The final response may carry an error status or
// a 3xx that was not followed, so callers must check it.
ModelHTTPResponse ModelCurlHTTP::send(const ModelHTTPRequest& original, std::size_t limit,
                                      const ModelHTTPRequestPurpose& purpose, std::stop_token stop) {
    validate(original, purpose, allowedHosts_, options_.addresses);
    ModelHTTPRequest request = original;
    if (!request.header("User-Agent")) request.setHeader("User-Agent", std::string(kUserAgent));
    const auto firstRange = original.header("Range");
    const bool allowsRedirects = purpose.kind == ModelHTTPRequestPurpose::Kind::publicFile;
    CurlHopOptions hopOptions;
    hopOptions.idleTimeout = options_.idleTimeout;
    hopOptions.totalTimeout = options_.totalTimeout;
    hopOptions.caFile = options_.caFile;
    hopOptions.connectTo = options_.connectTo;
    hopOptions.allowPlainHTTP = options_.addresses.allowLoopbackHTTP;

    for (int hops = 0;; ++hops) {
        if (stop.stop_requested()) throw OperationCancelled();
        HopSink sink;
        sink.limit = limit;
        // Once hops reaches kMaxRedirects, follow stays empty and a further 3xx is returned as the
        // response. With a maximum of 2, say, hops 0 and 1 may redirect and hop 2 is the last.
        if (allowsRedirects && hops < kMaxRedirects) {
            sink.follow = [&](const std::string& location) -> std::optional<Url> {
                auto next = resolveLocation(request.url, location);
                if (!next || !isAllowedDownloadURL(*next, allowedHosts_, options_.addresses)) return std::nullopt;
                return next;
            };
        }
        CurlHopRequest hopRequest{&request.url, request.method == "POST" ? "POST" : "GET", &request.headers,
                                  &request.body};
        CurlHopResult hop;
        try {
            hop = curlHop(hopRequest, hopOptions, sink, stop);
        } catch (const std::runtime_error&) {
            throw TransportError(TransportErrorCode::unknown, CURLE_FAILED_INIT);
        }
        auto rc = static_cast<CURLcode>(hop.curlCode);
        if (sink.overLimit) throw ModelDownloadError(ModelDownloadError::Kind::invalidRange);
        if (hop.cancelled) throw TransportError(TransportErrorCode::cancelled, CURLE_ABORTED_BY_CALLBACK);
        // A curl error is expected when the sink stopped the transfer to follow a redirect;
        // otherwise it is a failure.
        if (rc != CURLE_OK && !(hop.stoppedBySink && sink.redirectTo))
            throw TransportError(mapCurlCode(rc), rc, curl_easy_strerror(rc));
        if (hop.status == 0 || !hop.headComplete) invalid();

        if (!sink.redirectTo) return ModelHTTPResponse(hop.status, hop.headers, std::move(sink.data));

        ModelHTTPRequest next(*sink.redirectTo);
        next.method = "GET";
        next.headers = request.headers;
        next.removeHeader("Authorization");
        // Each hop asks for the range of the original request, so a resumed download keeps its
        // offset across redirects.
        if (firstRange) next.setHeader("Range", *firstRange);
        else next.removeHeader("Range");
        next.setHeader("Accept-Encoding", "identity");
        request = std::move(next);
    }
}

}  // namespace murnvale
