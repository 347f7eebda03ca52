// Attachment downloads: the host rule, one hop per redirect with the token
// dropped on a change of host, and a streamed body under 256 MiB.
#include "NativeFields.h"
#include "murnvale/connectorcore/NativeAssetTransport.h"

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <system_error>

#include "murnvale/connectorcore/NativeHTTP.h"
#include "murnvale/connectorcore/NativeSyncStorage.h"
#include "murnvale/modeldelivery/CurlHop.h"
#include "murnvale/sharedprotocol/Cancellation.h"

namespace murnvale {

namespace {

using nativefields::lowerASCII;

// Downloads one attachment into a file and follows redirects itself. For each URL, download runs
// one curlHop with a fresh AssetSink, whose head decides between a redirect, a refusal and a body
// to store, and whose body passes the bytes through a buffer to the file. The sink keeps its
// failures in error, and download rethrows them once the hop has ended. The host rule in allowed
// is applied to each redirect target before it is followed, and again in head before a file is
// created.
std::optional<std::string> lowerHost(const Url& u) {
    return u.host() ? std::optional(lowerASCII(*u.host())) : std::nullopt;
}

bool isRedirect(int status) { return status == 301 || status == 302 || status == 303 || status == 307 || status == 308; }

[[noreturn]] void fail(NativeConnectorError::Kind kind) { throw NativeConnectorError(kind); }

// One hop: a redirect's head, a refusal's head, or the body into the file.
struct AssetSink final : CurlHopSink {
    // Borrowed from download, which changes request.url only after the hop is over.
    const Url& url;
    const std::filesystem::path& destination;
    NativePlatform platform;
    const ConnectorEndpoints& endpoints;
    AssetSink(const Url& u, const std::filesystem::path& d, NativePlatform p, const ConnectorEndpoints& e)
        : url(u), destination(d), platform(p), endpoints(e) {}

    int status = 0;
    std::map<std::string, std::string> headers;
    std::exception_ptr error;
    bool redirect = false;
    // Stays -1 until head has created the file. The destructor closes it when a hop fails;
    // download resets it to -1 after closing it itself, so it is not closed twice.
    int fd = -1;
    // Bytes accepted so far, including those still waiting in the buffer.
    std::int64_t received = 0;
    std::string buffer;

    ~AssetSink() override {
        if (fd >= 0) ::close(fd);
    }

    bool head(int s, const std::map<std::string, std::string>& h) override {
        status = s;
        headers = h;
        // A redirect status without a Location header goes on to NativeHTTP::check like any other
        // answer.
        if (isRedirect(s) && h.contains("location")) {
            redirect = true;
            return false;
        }
        try {
            // The checks come before the file is created, so a refused answer creates none.
            if (!NativeAssetTransport::allowed(url, platform, endpoints)) fail(NativeConnectorError::Kind::invalidResponse);
            WorkplaceResponse response{s, url, h};
            NativeHTTP::check(response, nullptr, endpoints);
            // Ends an oversized download before any byte is stored; body still counts, since the
            // header may be absent.
            if (auto declared = declaredLength(h); declared && *declared > NativeAssetTransport::kLimit)
                fail(NativeConnectorError::Kind::limit);
            try {
                fd = NativeSyncStorage::createPrivateFile(destination);
            } catch (const std::system_error&) {
                fail(NativeConnectorError::Kind::invalidResponse);
            }
        } catch (...) {
            error = std::current_exception();
            return false;
        }
        buffer.reserve(NativeAssetTransport::kWriteBuffer);
        return true;
    }

    bool body(const char* data, std::size_t n) override {
        if (received + static_cast<std::int64_t>(n) > NativeAssetTransport::kLimit) {
            // What fits is kept, as if taken byte by byte up to the limit.
            std::size_t fits = static_cast<std::size_t>(NativeAssetTransport::kLimit - received);
            append(data, fits);
            // Needed here because download flushes only after a hop that ended without an error.
            if (!error) flush();
            if (!error) error = std::make_exception_ptr(NativeConnectorError(NativeConnectorError::Kind::limit));
            return false;
        }
        received += static_cast<std::int64_t>(n);
        append(data, n);
        return !error;
    }

    void append(const char* data, std::size_t n) {
        while (n > 0 && !error) {
            // Never takes more than the room left, so the buffer reaches kWriteBuffer exactly and
            // is then flushed; a larger chunk takes several rounds.
            std::size_t take = std::min(n, NativeAssetTransport::kWriteBuffer - buffer.size());
            buffer.append(data, take);
            data += take;
            n -= take;
            if (buffer.size() == NativeAssetTransport::kWriteBuffer) flush();
        }
    }

    void flush() {
        std::size_t done = 0;
        while (done < buffer.size()) {
            // A write may take only part of the buffer, so done marks where the next one starts;
            // an interrupted write is repeated.
            ssize_t w = ::write(fd, buffer.data() + done, buffer.size() - done);
            if (w < 0) {
                if (errno == EINTR) continue;
                error = std::make_exception_ptr(std::system_error(errno, std::generic_category(), "download"));
                return;
            }
            done += static_cast<std::size_t>(w);
        }
        buffer.clear();
    }
};

}  // namespace

NativeAssetTransport::NativeAssetTransport(NativePlatform platform, WorkplaceTransportOptions options,
                                           ConnectorEndpoints endpoints)
    : platform_(platform), options_(std::move(options)), endpoints_(std::move(endpoints)) {}

bool NativeAssetTransport::allowed(const Url& url, NativePlatform platform, const ConnectorEndpoints& endpoints) {
    // The text itself must begin with lower-case "https:", whatever scheme() returns.
    if (url.scheme() != "https" || !url.absoluteString().starts_with("https:")) return false;
    if (url.userInfo() || url.fragment()) return false;
    if (url.port() && *url.port() != 443) return false;
    if (!url.host() || url.host()->empty()) return false;
    const std::string host = lowerASCII(*url.host());
    if (auto api = lowerHost(endpoints.apiOrigin(platform)); api && host == *api) return true;
    auto entries = endpoints.contentHosts.find(platform);
    if (entries == endpoints.contentHosts.end()) return false;
    for (const auto& entry : entries->second) {
        // An entry with a leading dot covers subdomains only: ".zoom.us" admits "files.zoom.us"
        // but neither "zoom.us" nor "notzoom.us". Other entries must match the whole host.
        if (entry.starts_with(".") ? host.size() > entry.size() && host.ends_with(entry) : host == entry) return true;
    }
    return false;
}

void NativeAssetTransport::download(const WorkplaceRequest& original, const std::filesystem::path& destination,
                                    std::stop_token stop) const {
    CurlHopOptions hop;
    // The same limits are handed to each hop, so a chain of redirects may take longer in total
    // than one hop may.
    hop.idleTimeout = std::chrono::seconds(30);
    hop.totalTimeout = std::chrono::seconds(600);
    hop.caFile = options_.caFile;
    hop.connectTo = options_.connectTo;
    const auto startHost = lowerHost(original.url);
    // A working copy, because following a redirect changes the URL and may remove a header.
    WorkplaceRequest request = original;
    for (int redirects = 0;; ++redirects) {
        if (stop.stop_requested()) throw OperationCancelled();
        AssetSink sink(request.url, destination, platform_, endpoints_);
        CurlHopRequest hopRequest{&request.url, request.method, &request.headers,
                                  request.body ? &*request.body : nullptr};
        CurlHopResult result = curlHop(hopRequest, hop, sink, stop);
        // Writes the last, partly filled buffer of a complete body. It may set sink.error, so it
        // must come before the check below.
        if (sink.fd >= 0 && !sink.error && !result.stoppedBySink && !result.cancelled && result.curlCode == 0)
            sink.flush();
        // Comes before the curl result, since a sink that stops the hop also makes the transfer
        // end early and its own reason is the more exact one.
        if (sink.error) std::rethrow_exception(sink.error);
        if (sink.redirect) {
            auto next = resolveLocation(request.url, sink.headers.at("location"));
            // The count starts at 0, so at most kMaxRedirects redirects are followed.
            bool follow = redirects < kMaxRedirects && next && allowed(*next, platform_, endpoints_);
            if (!follow) {
                // A redirect that is not followed is reported by its own status, unless the
                // redirecting host is itself outside the rule.
                if (!allowed(request.url, platform_, endpoints_)) fail(NativeConnectorError::Kind::invalidResponse);
                throw NativeConnectorError::http(sink.status);
            }
            request.url = *next;
            // Compared with the first host, not the previous one. Once removed, the header stays
            // away even if a later redirect leads back to the first host.
            if (lowerHost(*next) != startHost)
                std::erase_if(request.headers, [](const auto& h) { return lowerASCII(h.first) == "authorization"; });
            continue;
        }
        if (result.cancelled) throw TransportError(TransportErrorCode::cancelled, result.curlCode);
        if (result.curlCode != 0) throw TransportError(workplaceTransportCode(result.curlCode, result.osErrno), result.curlCode);
        if (!result.headComplete || sink.fd < 0) fail(NativeConnectorError::Kind::invalidResponse);
        if (::close(sink.fd) != 0) {
            // A failed close after every write succeeded loses nothing we can tell.
        }
        sink.fd = -1;
        return;
    }
}

}  // namespace murnvale
