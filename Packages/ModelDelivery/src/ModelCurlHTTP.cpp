// The model-delivery transport on libcurl: purpose checks, our own redirect
// loop, byte limits in the header and write callbacks, cancellation through
// the progress callback.
//
// Never VERBOSE and no debug callback: both would print the Authorization
// header. No Accept-Encoding option either, so bodies arrive exactly as sent.
#include "murnvale/modeldelivery/ModelHTTP.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <mutex>

#include "murnvale/sharedprotocol/Logging.h"
#include "murnvale/sharedprotocol/Text.h"

namespace murnvale {

namespace {

std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

void invalid() { throw ModelDownloadError(ModelDownloadError::Kind::invalidResponse); }

bool bearerValid(const std::optional<std::string>& authorization) {
    constexpr std::string_view prefix = "Bearer ";
    if (!authorization || !std::string_view(*authorization).starts_with(prefix)) return false;
    return ModelCurlHTTP::validToken(std::string_view(*authorization).substr(prefix.size()));
}

bool isRedirectStatus(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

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
    static const auto log = logging::category("ModelDownload");
    return log;
}

constexpr long kReceiveBuffer = 512 * 1024;

void globalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// One hop: one easy handle, one response.
struct Hop {
    std::size_t limit = 0;
    std::stop_token stop;
    // Decides whether a 3xx with this Location is followed; null when no redirect may be.
    std::function<std::optional<Url>(const std::string&)> follow;

    int status = 0;
    std::map<std::string, std::string> headers;
    std::string data;
    std::optional<Url> redirectTo;
    bool headComplete = false;
    bool cancelled = false;
    bool overLimit = false;
    bool redirectAbort = false;

    static std::size_t onHeader(char* buffer, std::size_t size, std::size_t count, void* self) {
        return static_cast<Hop*>(self)->header(std::string_view(buffer, size * count));
    }
    static std::size_t onBody(char* buffer, std::size_t size, std::size_t count, void* self) {
        return static_cast<Hop*>(self)->body(buffer, size * count);
    }
    static int onProgress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
        auto* hop = static_cast<Hop*>(self);
        if (hop->stop.stop_requested()) {
            hop->cancelled = true;
            return 1;
        }
        return 0;
    }

    std::size_t header(std::string_view line) {
        if (line.starts_with("HTTP/")) {
            // A new header block: informational responses come before the final one.
            headers.clear();
            headComplete = false;
            redirectTo.reset();
            auto space = line.find(' ');
            status = 0;
            if (space != std::string_view::npos)
                for (std::size_t i = space + 1; i < line.size() && std::isdigit(static_cast<unsigned char>(line[i])); ++i)
                    status = status * 10 + (line[i] - '0');
            return line.size();
        }
        if (trim(line).empty()) {
            if (status < 200) return line.size();
            headComplete = true;
            if (follow && isRedirectStatus(status)) {
                if (auto it = headers.find("location"); it != headers.end()) {
                    redirectTo = follow(it->second);
                    if (redirectTo) return line.size();
                }
            }
            if (auto it = headers.find("content-length"); it != headers.end()) {
                std::string_view v = trim(it->second);
                long long declared = 0;
                bool ok = !v.empty();
                for (char c : v) {
                    if (!std::isdigit(static_cast<unsigned char>(c)) || declared > (1LL << 50)) {
                        ok = false;
                        break;
                    }
                    declared = declared * 10 + (c - '0');
                }
                if (ok && static_cast<unsigned long long>(declared) > limit) {
                    logger()->error("Rejected download response: status={} declaredBytes={} limit={}", status,
                                    declared, limit);
                    overLimit = true;
                    return 0;
                }
                if (ok) data.reserve(static_cast<std::size_t>(declared));
            }
            return line.size();
        }
        auto colon = line.find(':');
        if (colon != std::string_view::npos) headers[lower(trim(line.substr(0, colon)))] = std::string(trim(line.substr(colon + 1)));
        return line.size();
    }

    std::size_t body(const char* buffer, std::size_t n) {
        if (stop.stop_requested()) {
            cancelled = true;
            return 0;
        }
        if (redirectTo) {
            // The body of a redirect we follow is never read.
            redirectAbort = true;
            return 0;
        }
        if (data.size() + n > limit) {
            logger()->error("Rejected oversized download body: status={} receivedBytes={} limit={}",
                            headComplete ? status : 0, data.size() + n, limit);
            overLimit = true;
            return 0;
        }
        data.append(buffer, n);
        return n;
    }
};

struct EasyHandle {
    CURL* curl = curl_easy_init();
    curl_slist* headers = nullptr;
    curl_slist* connectTo = nullptr;
    ~EasyHandle() {
        curl_slist_free_all(headers);
        curl_slist_free_all(connectTo);
        if (curl) curl_easy_cleanup(curl);
    }
};

// Resolves a Location value against the URL it came from.
std::optional<Url> resolve(const Url& from, const std::string& location) {
    CURLU* u = curl_url();
    if (!u) return std::nullopt;
    std::optional<Url> out;
    char* text = nullptr;
    if (curl_url_set(u, CURLUPART_URL, from.absoluteString().c_str(), 0) == CURLUE_OK &&
        curl_url_set(u, CURLUPART_URL, location.c_str(), 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_URL, &text, 0) == CURLUE_OK && text) {
        // A fragment or user in the Location itself is refused by the address check.
        auto raw = Url::parse(location);
        if (raw && (raw->fragment() || raw->userInfo())) {
            curl_free(text);
            curl_url_cleanup(u);
            return std::nullopt;
        }
        out = Url::parse(text);
    }
    if (text) curl_free(text);
    curl_url_cleanup(u);
    return out;
}

}  // namespace

// ---------------------------------------------------------------- values

std::optional<std::string> ModelHTTPRequest::header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (iequals(k, name)) return v;
    return std::nullopt;
}

void ModelHTTPRequest::setHeader(std::string_view name, std::string value) {
    removeHeader(name);
    headers.emplace_back(std::string(name), std::move(value));
}

void ModelHTTPRequest::removeHeader(std::string_view name) {
    std::erase_if(headers, [&](const auto& h) { return iequals(h.first, name); });
}

ModelHTTPResponse::ModelHTTPResponse(int s, const std::map<std::string, std::string>& h, std::string d)
    : status(s), data(std::move(d)) {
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
    bool loopback = policy.allowLoopbackHTTP && text.starts_with("http:") && host == "127.0.0.1";
    if (!text.starts_with("https:") && !loopback) return false;
    if (!hosts.count(host)) return false;
    if (!loopback && url.port() && *url.port() != 443) return false;
    if (url.userInfo() || url.fragment()) return false;
    return true;
}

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
        if (request.header("Authorization") || request.method != "GET") invalid();
        break;
    }
}

// ---------------------------------------------------------------- sending

ModelCurlHTTP::ModelCurlHTTP(std::set<std::string> allowedHosts, ModelTransportOptions options)
    : allowedHosts_(std::move(allowedHosts)), options_(std::move(options)) {
    globalInit();
}

ModelHTTPResponse ModelCurlHTTP::send(const ModelHTTPRequest& original, std::size_t limit,
                                      const ModelHTTPRequestPurpose& purpose, std::stop_token stop) {
    validate(original, purpose, allowedHosts_, options_.addresses);
    ModelHTTPRequest request = original;
    if (!request.header("User-Agent")) request.setHeader("User-Agent", std::string(kUserAgent));
    const auto firstRange = original.header("Range");
    const bool allowsRedirects = purpose.kind == ModelHTTPRequestPurpose::Kind::publicFile;

    for (int hops = 0;; ++hops) {
        if (stop.stop_requested()) throw OperationCancelled();
        Hop hop;
        hop.limit = limit;
        hop.stop = stop;
        if (allowsRedirects && hops < kMaxRedirects) {
            hop.follow = [&](const std::string& location) -> std::optional<Url> {
                auto next = resolve(request.url, location);
                if (!next || !isAllowedDownloadURL(*next, allowedHosts_, options_.addresses)) return std::nullopt;
                return next;
            };
        }

        EasyHandle easy;
        if (!easy.curl) throw TransportError(TransportErrorCode::unknown, CURLE_FAILED_INIT);
        CURL* c = easy.curl;
        bool plainLoopback = request.url.absoluteString().starts_with("http:");
        curl_easy_setopt(c, CURLOPT_URL, request.url.absoluteString().c_str());
        curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, plainLoopback ? "http" : "https");
        curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
        curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
        curl_easy_setopt(c, CURLOPT_FRESH_CONNECT, 1L);
        curl_easy_setopt(c, CURLOPT_NOPROXY, "127.0.0.1");
        // Larger reads mean fewer callbacks for the 8 MiB ranges.
        curl_easy_setopt(c, CURLOPT_BUFFERSIZE, kReceiveBuffer);
        curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, static_cast<long>(options_.idleTimeout.count()));
        curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(options_.idleTimeout.count()));
        curl_easy_setopt(c, CURLOPT_TIMEOUT, static_cast<long>(options_.totalTimeout.count()));
        if (options_.caFile) curl_easy_setopt(c, CURLOPT_CAINFO, options_.caFile->c_str());
        for (const auto& entry : options_.connectTo) easy.connectTo = curl_slist_append(easy.connectTo, entry.c_str());
        if (easy.connectTo) curl_easy_setopt(c, CURLOPT_CONNECT_TO, easy.connectTo);

        if (request.method == "POST") {
            curl_easy_setopt(c, CURLOPT_POST, 1L);
            curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
            curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
        } else {
            curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
        }
        for (const auto& [name, value] : request.headers)
            easy.headers = curl_slist_append(easy.headers, (name + ": " + value).c_str());
        easy.headers = curl_slist_append(easy.headers, "Expect:");
        curl_easy_setopt(c, CURLOPT_HTTPHEADER, easy.headers);

        curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &Hop::onHeader);
        curl_easy_setopt(c, CURLOPT_HEADERDATA, &hop);
        curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &Hop::onBody);
        curl_easy_setopt(c, CURLOPT_WRITEDATA, &hop);
        curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &Hop::onProgress);
        curl_easy_setopt(c, CURLOPT_XFERINFODATA, &hop);
        curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);

        CURLcode rc = curl_easy_perform(c);
        if (hop.overLimit) throw ModelDownloadError(ModelDownloadError::Kind::invalidRange);
        if (hop.cancelled) throw TransportError(TransportErrorCode::cancelled, CURLE_ABORTED_BY_CALLBACK);
        if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && hop.redirectAbort))
            throw TransportError(mapCurlCode(rc), rc, curl_easy_strerror(rc));
        if (hop.status == 0 || !hop.headComplete) invalid();

        if (!hop.redirectTo) return ModelHTTPResponse(hop.status, hop.headers, std::move(hop.data));

        ModelHTTPRequest next(*hop.redirectTo);
        next.method = "GET";
        next.headers = request.headers;
        next.removeHeader("Authorization");
        if (firstRange) next.setHeader("Range", *firstRange);
        else next.removeHeader("Range");
        next.setHeader("Accept-Encoding", "identity");
        request = std::move(next);
    }
}

}  // namespace murnvale
