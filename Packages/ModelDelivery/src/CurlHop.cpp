// The single libcurl exchange: handle set-up, header parsing and the
// callbacks that hand the response to the caller's sink.
#include "murnvale/modeldelivery/CurlHop.h"

#include <curl/curl.h>

#include <cctype>
#include <mutex>
#include <stdexcept>

namespace murnvale {

namespace {

// Bytes go through unsigned char because std::tolower is undefined for negative values, which a
// plain char above 0x7F can be.
std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Returns a view into the caller's text, so the result must not outlive it. CR and LF are stripped
// only at the end, where a raw header line carries them; a line of nothing but blanks and line
// endings comes back empty.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

// Larger reads mean fewer callbacks for big bodies.
constexpr long kReceiveBuffer = 512 * 1024;

// curl_global_init must run before other libcurl use, and call_once makes concurrent first hops
// wait until it has finished.
void globalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// State of one hop, reached by libcurl through the raw pointer set as callback data, so it must
// stay at one address until curl_easy_perform returns. A callback that ends the transfer sets a
// flag in result first, because the curl code alone does not say who ended it.
struct Exchange {
    CurlHopSink& sink;
    std::stop_token stop;
    CurlHopResult result;

    static std::size_t onHeader(char* buffer, std::size_t size, std::size_t count, void* self) {
        return static_cast<Exchange*>(self)->header(std::string_view(buffer, size * count));
    }
    static std::size_t onBody(char* buffer, std::size_t size, std::size_t count, void* self) {
        return static_cast<Exchange*>(self)->body(buffer, size * count);
    }
    // libcurl also calls this while no data arrives, so a stop request ends a stalled or still
    // connecting transfer that would never reach body(). A non-zero return aborts the transfer.
    static int onProgress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
        auto* x = static_cast<Exchange*>(self);
        if (x->stop.stop_requested()) {
            x->result.cancelled = true;
            return 1;
        }
        return 0;
    }

    std::size_t header(std::string_view line) {
        if (line.starts_with("HTTP/")) {
            // A new header block: informational responses come before the final one.
            result.headers.clear();
            result.headComplete = false;
            result.status = 0;
            // The status is built digit by digit: "HTTP/1.1 206 Partial Content" gives 2, 20, then
            // 206. Without a space it stays 0.
            auto space = line.find(' ');
            if (space != std::string_view::npos)
                for (std::size_t i = space + 1; i < line.size() && std::isdigit(static_cast<unsigned char>(line[i])); ++i)
                    result.status = result.status * 10 + (line[i] - '0');
            return line.size();
        }
        // The blank line closes a header block. Below 200 the block is interim and the sink is not
        // told; otherwise the sink sees status and headers before any body byte and may refuse the
        // body. Returning 0 for a non-empty line makes libcurl fail the transfer.
        if (trim(line).empty()) {
            if (result.status < 200) return line.size();
            result.headComplete = true;
            if (!sink.head(result.status, result.headers)) {
                result.stoppedBySink = true;
                return 0;
            }
            return line.size();
        }
        auto colon = line.find(':');
        if (colon != std::string_view::npos)
            result.headers[lower(trim(line.substr(0, colon)))] = std::string(trim(line.substr(colon + 1)));
        return line.size();
    }

    // The stop token is checked before the sink, so no bytes are handed over once a stop is seen.
    // Any return other than n tells libcurl the write failed.
    std::size_t body(const char* buffer, std::size_t n) {
        if (stop.stop_requested()) {
            result.cancelled = true;
            return 0;
        }
        if (!sink.body(buffer, n)) {
            result.stoppedBySink = true;
            return 0;
        }
        return n;
    }
};

// One easy handle per thread, reset before each hop. The handle keeps its
// open connections, TLS sessions and parsed CA store, so a later hop to the
// same service skips the connect and the handshake (libcurl matches a kept
// connection on host, port, connect-to entries and TLS settings, and drops
// one that was cut short), and never parses the system's bundle again.
struct ThreadHandle {
    CURL* curl = nullptr;
    bool busy = false;
    ~ThreadHandle() {
        if (curl) curl_easy_cleanup(curl);
    }
};

// Lends the thread's kept handle to one hop and owns that hop's header and connect-to lists. If
// the kept handle is already in use, the hop gets a handle of its own, which is destroyed with it.
// curl stays null when libcurl cannot make one, so the caller must check.
struct EasyHandle {
    CURL* curl = nullptr;
    bool borrowed = false;
    curl_slist* headers = nullptr;
    curl_slist* connectTo = nullptr;
    EasyHandle() {
        thread_local ThreadHandle kept;
        if (!kept.busy) {
            // curl_easy_reset clears the options, including the last hop's callback pointers, but
            // keeps live connections and the session cache.
            if (!kept.curl) kept.curl = curl_easy_init();
            else curl_easy_reset(kept.curl);
            if (kept.curl) {
                kept.busy = true;
                curl = kept.curl;
                borrowed = true;
                owner = &kept;
                return;
            }
        }
        curl = curl_easy_init();  // a hop inside a hop's callback
    }
    ~EasyHandle() {
        if (borrowed) {
            // Nothing of this hop may outlive it in the kept handle.
            curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
            curl_easy_setopt(curl, CURLOPT_CONNECT_TO, nullptr);
            owner->busy = false;
        } else if (curl) {
            curl_easy_cleanup(curl);
        }
        // Freed last, since libcurl does not copy these lists and the handle must stop pointing at
        // them first. Freeing a null list is harmless.
        curl_slist_free_all(headers);
        curl_slist_free_all(connectTo);
    }
    EasyHandle(const EasyHandle&) = delete;
    EasyHandle& operator=(const EasyHandle&) = delete;

private:
    ThreadHandle* owner = nullptr;
};

}  // namespace

// Runs one request and blocks until it ends. A failed transfer is not thrown but reported through
// curlCode and the flags; only a missing handle throws here. request.url must not be null, while a
// null body or headers counts as empty.
CurlHopResult curlHop(const CurlHopRequest& request, const CurlHopOptions& options, CurlHopSink& sink,
                      std::stop_token stop) {
    globalInit();
    EasyHandle easy;
    if (!easy.curl) throw std::runtime_error("libcurl cannot make a handle");
    CURL* c = easy.curl;
    Exchange exchange{sink, stop, {}};
    const std::string& url = request.url->absoluteString();
    // Plain http needs both the option and an http address. Otherwise the protocol list holds
    // https alone, and libcurl refuses an http URL before connecting.
    bool plain = options.allowPlainHTTP && url.starts_with("http:");
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, plain ? "http" : "https");
    // A redirect reaches the sink as an ordinary 3xx response, leaving the decision about the next
    // address to the caller.
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    // Keeps libcurl from using signals for time-outs, which is unsuitable when several threads run
    // transfers.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(c, CURLOPT_NOPROXY, "127.0.0.1");
    curl_easy_setopt(c, CURLOPT_BUFFERSIZE, kReceiveBuffer);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, static_cast<long>(options.idleTimeout.count()));
    // Under one byte per second for the whole idle time-out ends the transfer as timed out.
    // CURLOPT_TIMEOUT below caps the entire hop, however steadily data flows; libcurl reads zero
    // there as no cap.
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(options.idleTimeout.count()));
    curl_easy_setopt(c, CURLOPT_TIMEOUT, static_cast<long>(options.totalTimeout.count()));
    if (options.caFile) {
        curl_easy_setopt(c, CURLOPT_CAINFO, options.caFile->c_str());
        // A test's bundle may be rewritten under the same name: read it every time.
        curl_easy_setopt(c, CURLOPT_CA_CACHE_TIMEOUT, 0L);
    }
    for (const auto& entry : options.connectTo) easy.connectTo = curl_slist_append(easy.connectTo, entry.c_str());
    if (easy.connectTo) curl_easy_setopt(c, CURLOPT_CONNECT_TO, easy.connectTo);

    static const std::string kEmpty;
    // libcurl keeps only a pointer to POST data, so the body must live until the transfer ends;
    // the static empty string covers a request without one.
    const std::string& body = request.body ? *request.body : kEmpty;
    if (request.method == "GET") {
        curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    } else {
        curl_easy_setopt(c, CURLOPT_POST, 1L);
        // The explicit size lets a body contain NUL bytes, as libcurl would otherwise measure it
        // with strlen.
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
        // Other methods take the POST set-up, body included, and change only the verb on the
        // request line.
        if (request.method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    if (request.headers)
        for (const auto& [name, value] : *request.headers)
            easy.headers = curl_slist_append(easy.headers, (name + ": " + value).c_str());
    // An empty value removes the Expect header libcurl may add to larger uploads, avoiding a wait
    // for a 100 response before the body is sent.
    easy.headers = curl_slist_append(easy.headers, "Expect:");
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, easy.headers);

    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &Exchange::onHeader);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &exchange);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &Exchange::onBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &exchange);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &Exchange::onProgress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &exchange);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);

    CURLcode rc = curl_easy_perform(c);
    exchange.result.curlCode = rc;
    long osErrno = 0;
    // Must be read before the handle is reset or reused.
    curl_easy_getinfo(c, CURLINFO_OS_ERRNO, &osErrno);
    exchange.result.osErrno = osErrno;
    return std::move(exchange.result);
}

std::optional<Url> resolveLocation(const Url& from, const std::string& location) {
    CURLU* u = curl_url();
    if (!u) return std::nullopt;
    std::optional<Url> out;
    char* text = nullptr;
    if (curl_url_set(u, CURLUPART_URL, from.absoluteString().c_str(), 0) == CURLUE_OK &&
        curl_url_set(u, CURLUPART_URL, location.c_str(), 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_URL, &text, 0) == CURLUE_OK && text) {
        auto raw = Url::parse(location);
        if (!(raw && (raw->fragment() || raw->userInfo()))) out = Url::parse(text);
    }
    if (text) curl_free(text);
    curl_url_cleanup(u);
    return out;
}

// Expects lower-case names, as Exchange::header stores them. None means absent, empty or not
// purely digits, so "-1" and "12, 12" both give none, whereas "0" gives zero.
std::optional<long long> declaredLength(const std::map<std::string, std::string>& headers) {
    auto it = headers.find("content-length");
    if (it == headers.end()) return std::nullopt;
    std::string_view v = trim(it->second);
    if (v.empty()) return std::nullopt;
    long long declared = 0;
    for (char ch : v) {
        // The bound is tested before each multiplication, so the largest result is about ten times
        // 2^50, well inside a long long.
        if (!std::isdigit(static_cast<unsigned char>(ch)) || declared > (1LL << 50)) return std::nullopt;
        declared = declared * 10 + (ch - '0');
    }
    return declared;
}

}  // namespace murnvale
