// A real HTTP(S) server on 127.0.0.1 for the transport, downloader and
// connector tests and benches: ephemeral port, one thread per connection, a
// request log, Range support, routing by Host for several fake services
// behind one certificate, and the faults a server can show (short bodies,
// lying lengths, stalls, drips, endless bodies, redirects, statuses).
// Connections are bounded by a deadline and the server stops cleanly in its
// destructor.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "murnvale/modeldelivery/DownloadSession.h"
#include "murnvale/modeldelivery/EmbeddingRelease.h"

namespace testsupport {

struct ServedRequest {
    std::string method;
    std::string target;  // path and query as sent
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
    std::optional<std::string> header(const std::string& name) const {
        auto it = headers.find(name);
        if (it == headers.end()) return std::nullopt;
        return it->second;
    }
};

// Body bytes of [offset, offset + length) of some content.
using BodySource = std::function<void(std::int64_t offset, std::size_t length, char* out)>;

struct Reply {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // A large body read from `source` instead of `body`.
    BodySource source;
    std::int64_t sourceOffset = 0;
    std::int64_t sourceLength = 0;

    // Faults.
    std::optional<std::int64_t> declaredLength;  // Content-Length other than the body's
    bool omitContentLength = false;              // body ends when the connection closes
    std::optional<std::int64_t> sendOnly;        // close after this many body bytes
    std::chrono::milliseconds stall{0};          // wait before the body (after sendOnly bytes, if set)
    // The body in pieces of dripBytes, one every dripInterval.
    std::chrono::milliseconds dripInterval{0};
    std::size_t dripBytes = 1;
    // `body` repeated until the client hangs up or the connection's deadline
    // passes; no Content-Length is sent.
    bool endless = false;

    std::int64_t bodyLength() const { return source ? sourceLength : static_cast<std::int64_t>(body.size()); }
};

using Handler = std::function<Reply(const ServedRequest&)>;

// A CA and a server certificate for one host name, made at run time.
struct TestCertificates {
    std::string caPem;
    std::string serverCertPem;
    std::string serverKeyPem;
    static TestCertificates make(const std::string& host);
    // One certificate naming every host, for several fake services on one server.
    static TestCertificates make(const std::vector<std::string>& hosts);
};

// The host a request names, without its port, in lower case.
std::string requestHost(const ServedRequest& request);
// Sends each request to the handler of its Host; unknown hosts get a 421.
Handler routeByHost(std::map<std::string, Handler> handlers);

class LoopbackServer {
public:
    explicit LoopbackServer(Handler handler, const TestCertificates* tls = nullptr);
    // Off by default: every answer then closes its connection. On, a plain
    // answer keeps the connection for the client's next request, as real
    // services do; an answer with a fault still closes it.
    void setKeepAlive(bool on) { keepAlive_ = on; }
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    int port() const { return port_; }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::vector<ServedRequest> requests() const;
    std::size_t requestCount() const;
    // Connections accepted so far.
    std::size_t connectionCount() const { return accepted_.load(); }
    void setHandler(Handler handler);
    void stop();

private:
    void acceptLoop();
    void serve(int fd);
    Handler handler() const;

    mutable std::mutex mutex_;
    Handler handler_;
    std::vector<ServedRequest> log_;
    int listenFd_ = -1;
    int port_ = 0;
    SSL_CTX* tls_ = nullptr;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> keepAlive_{false};
    std::atomic<std::size_t> accepted_{0};
    std::thread acceptor_;
    std::vector<std::thread> workers_;
};

// ---- generated releases ----

struct ServedFile {
    std::string name;
    std::string bytes;                 // small files
    std::filesystem::path path;        // large files, read with pread
    std::int64_t size = 0;
    std::string sha256;
};

std::string sha256Hex(std::string_view bytes);
std::string randomBytes(std::size_t n, std::uint32_t seed);
ServedFile memoryFile(std::string name, std::string bytes);
// A file of random bytes on disk; its digest is computed while writing.
ServedFile diskFile(std::string name, const std::filesystem::path& path, std::int64_t size, std::uint32_t seed);

// The files as a student-layout release at `base` (model "embeddinggemma-2", revision `revision`).
murnvale::EmbeddingModelRelease makeRelease(const std::string& base, const std::vector<ServedFile>& files,
                                            const std::string& revision = "r2");
// The session the model service would give for `release`.
murnvale::DownloadSession sessionFor(const murnvale::EmbeddingModelRelease& release, const std::string& token,
                                     double expiresAtMs);

// A Range-aware answer for one file: 206 for "bytes=a-b", 200 without Range.
Reply serveRange(const ServedFile& file, const ServedRequest& request);
// Finds the file a GET names under the release path; none when unknown.
const ServedFile* fileFor(const std::vector<ServedFile>& files, const ServedRequest& request);

}  // namespace testsupport
