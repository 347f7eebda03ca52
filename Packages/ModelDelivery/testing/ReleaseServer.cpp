// The loopback HTTP(S) server of the tests and the bench.
#include "murnvale/modeldelivery/testing/ReleaseServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <random>
#include <stdexcept>

#include <fmt/format.h>

namespace testsupport {

namespace {

// Limits the socket waits of a connection as a whole, not each one singly. serve() grants a fresh
// span after every kept-alive reply.
constexpr auto kConnectionDeadline = std::chrono::seconds(60);
// How long a kept-alive connection waits for its next request.
constexpr auto kKeepAliveIdle = std::chrono::seconds(10);

std::string lower(std::string s) {
    // The cast to unsigned char matters: tolower is undefined for negative values, which a plain
    // char above 127 can be.
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string trim(std::string s) {
    while (!s.empty() && (s.back() == ' ' || s.back() == '\r' || s.back() == '\t')) s.pop_back();
    std::size_t i = 0;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    return s.substr(i);
}

// One connection, plain or TLS.
struct Conn {
    int fd;
    SSL* ssl = nullptr;
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::now() + kConnectionDeadline;

    // Waits until the socket reports one of the events, or returns false once the deadline has
    // passed or poll fails. A wait is cut into slices of at most 1000 ms, so 60 s left means poll
    // is called again after each quiet second; an interrupting signal also just repeats the loop.
    bool waitFor(short events) {
        while (true) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd p{fd, events, 0};
            int rc = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
            if (rc > 0) return true;
            if (rc < 0 && errno != EINTR) return false;
        }
    }
    // Returns the byte count, 0 when the peer closed in an orderly way, and -1 on an error or a
    // passed deadline. serve() ends the connection on both 0 and -1.
    long read(char* buffer, std::size_t n) {
        if (ssl) {
            // Bytes that OpenSSL has already decrypted no longer show up in poll on the socket, so
            // waiting while some are pending could block although data is there.
            if (SSL_pending(ssl) == 0 && !waitFor(POLLIN)) return -1;
            int r = SSL_read(ssl, buffer, static_cast<int>(n));
            return r > 0 ? r : (SSL_get_error(ssl, r) == SSL_ERROR_ZERO_RETURN ? 0 : -1);
        }
        if (!waitFor(POLLIN)) return -1;
        return ::recv(fd, buffer, n, 0);
    }
    // A send may take only part of the data, so the loop advances until all n bytes are out. False
    // means the rest was not sent and the connection is of no more use.
    bool write(const char* data, std::size_t n) {
        while (n > 0) {
            long w;
            if (ssl) {
                w = SSL_write(ssl, data, static_cast<int>(n));
            } else {
                if (!waitFor(POLLOUT)) return false;
                w = ::send(fd, data, n, MSG_NOSIGNAL);
            }
            if (w <= 0) return false;
            data += w;
            n -= static_cast<std::size_t>(w);
        }
        return true;
    }
    // Waits up to `ms`, returning early when the peer closes or the server stops.
    void stallFor(std::chrono::milliseconds ms, const std::atomic<bool>& stopping) {
        auto until = std::chrono::steady_clock::now() + ms;
        while (std::chrono::steady_clock::now() < until && !stopping) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 50) > 0) {
                // A readable socket means either data or a close. Peeking tells them apart without
                // consuming the byte, so a client that sends more does not end the stall, while a
                // closed or reset connection does.
                char c;
                if (::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) <= 0) return;
            }
        }
    }
};

std::string pemOfCert(X509* x) {
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(b, x);
    char* data = nullptr;
    long n = BIO_get_mem_data(b, &data);
    // The memory belongs to the BIO, so it is copied before BIO_free.
    std::string out(data, static_cast<std::size_t>(n));
    BIO_free(b);
    return out;
}

std::string pemOfKey(EVP_PKEY* k) {
    BIO* b = BIO_new(BIO_s_mem());
    // No cipher is given, so the key is written unencrypted and the LoopbackServer constructor can
    // load it without a password.
    PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    long n = BIO_get_mem_data(b, &data);
    std::string out(data, static_cast<std::size_t>(n));
    BIO_free(b);
    return out;
}

// Adds one extension from its textual form. The certificate must already hold its public key,
// since the value "hash" for the subject key identifier is computed from it; makeCert() sets the
// key for that reason.
void addExtension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext) throw std::runtime_error("bad extension");
    X509_add_ext(cert, ext, -1);
    // X509_add_ext stores a copy, so the original is still ours to free.
    X509_EXTENSION_free(ext);
}

// Builds an unsigned certificate that the caller owns. Signing is left to the caller because a
// signature covers the extensions, which are added afterwards.
X509* makeCert(EVP_PKEY* key, const std::string& cn, X509* issuer, EVP_PKEY* issuerKey, long serial) {
    X509* x = X509_new();
    // The field counts from zero, so 2 stands for X.509 version 3, the one that allows extensions.
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
    // Valid from an hour ago, which tolerates small clock differences, until a day from now.
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 86400);
    X509_set_pubkey(x, key);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
    // Without an issuer the certificate names itself, which makes it a root.
    X509_set_issuer_name(x, X509_get_subject_name(issuer ? issuer : x));
    return x;
}

}  // namespace

TestCertificates TestCertificates::make(const std::string& host) {
    return make(std::vector<std::string>{host});
}

// Creates a fresh root and one server certificate signed by it, covering every host in the list.
// The list must not be empty, because its first entry becomes the common name.
TestCertificates TestCertificates::make(const std::vector<std::string>& hosts) {
    std::string names;
    // Two hosts a.test and b.test give "DNS:a.test,DNS:b.test", the list form the subject
    // alternative name extension expects.
    for (const auto& h : hosts) names += (names.empty() ? "DNS:" : ",DNS:") + h;
    const std::string& host = hosts.front();
    EVP_PKEY* caKey = EVP_EC_gen("P-256");
    EVP_PKEY* serverKey = EVP_EC_gen("P-256");
    X509* ca = makeCert(caKey, "Murnvale Test CA", nullptr, caKey, 1);
    addExtension(ca, ca, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(ca, ca, NID_key_usage, "critical,keyCertSign,cRLSign");
    addExtension(ca, ca, NID_subject_key_identifier, "hash");
    // Signed only after its last extension; a later change would break the signature.
    X509_sign(ca, caKey, EVP_sha256());
    X509* leaf = makeCert(serverKey, host, ca, caKey, 2);
    addExtension(leaf, ca, NID_basic_constraints, "critical,CA:FALSE");
    addExtension(leaf, ca, NID_subject_alt_name, names.c_str());
    addExtension(leaf, ca, NID_ext_key_usage, "serverAuth");
    X509_sign(leaf, caKey, EVP_sha256());
    // The root's private key is not handed out, so no further certificate can be issued under this
    // root once the function returns.
    TestCertificates out{pemOfCert(ca), pemOfCert(leaf), pemOfKey(serverKey)};
    X509_free(ca);
    X509_free(leaf);
    EVP_PKEY_free(caKey);
    EVP_PKEY_free(serverKey);
    return out;
}

// Binds, listens and loads the certificate before the accept thread starts, so the port is known
// and connections are queued by the time the constructor returns. A null tls means plain HTTP.
LoopbackServer::LoopbackServer(Handler handler, const TestCertificates* tls) : handler_(std::move(handler)) {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd_ < 0) throw std::runtime_error("socket");
    int one = 1;
    ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose a free port, which getsockname reads back below; servers can
    // thus run side by side.
    addr.sin_port = 0;
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listenFd_, 64) != 0)
        throw std::runtime_error("bind/listen");
    socklen_t len = sizeof addr;
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    if (tls) {
        // SSL_write to a client that hung up would raise SIGPIPE; plain sends use MSG_NOSIGNAL.
        ::signal(SIGPIPE, SIG_IGN);
        tls_ = SSL_CTX_new(TLS_server_method());
        BIO* cb = BIO_new_mem_buf(tls->serverCertPem.data(), static_cast<int>(tls->serverCertPem.size()));
        X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
        BIO* kb = BIO_new_mem_buf(tls->serverKeyPem.data(), static_cast<int>(tls->serverKeyPem.size()));
        EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
        SSL_CTX_use_certificate(tls_, cert);
        SSL_CTX_use_PrivateKey(tls_, key);
        // The context holds its own references to certificate and key, so the local ones are
        // released here.
        X509_free(cert);
        EVP_PKEY_free(key);
        BIO_free(cb);
        BIO_free(kb);
    }
    // Started last, because the thread reads listenFd_ and tls_ without a lock.
    acceptor_ = std::thread([this] { acceptLoop(); });
}

LoopbackServer::~LoopbackServer() {
    // The workers create their SSL objects from tls_, so they must have ended before the context
    // is freed.
    stop();
    if (tls_) SSL_CTX_free(tls_);
}

void LoopbackServer::stop() {
    // The exchange lets only the first call do the work, so an explicit stop() followed by the
    // destructor does not join or close twice.
    if (stopping_.exchange(true)) return;
    // The acceptor goes first: once it has ended, no new worker can be added to the list taken
    // below.
    if (acceptor_.joinable()) acceptor_.join();
    std::vector<std::thread> workers;
    {
        std::lock_guard lock(mutex_);
        workers.swap(workers_);
    }
    // Joined without holding mutex_, since a worker still needs it to log its request and to fetch
    // the handler; joining under the lock could deadlock.
    for (auto& w : workers) w.join();
    ::close(listenFd_);
}

std::vector<ServedRequest> LoopbackServer::requests() const {
    std::lock_guard lock(mutex_);
    return log_;
}

std::size_t LoopbackServer::requestCount() const {
    std::lock_guard lock(mutex_);
    return log_.size();
}

void LoopbackServer::setHandler(Handler handler) {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
}

// Returns a copy, so the handler runs without the lock. A setHandler() call during a request takes
// effect from the next one.
Handler LoopbackServer::handler() const {
    std::lock_guard lock(mutex_);
    return handler_;
}

void LoopbackServer::acceptLoop() {
    while (!stopping_) {
        pollfd p{listenFd_, POLLIN, 0};
        // The 50 ms limit is what lets the loop notice stopping_ when no client connects.
        if (::poll(&p, 1, 50) <= 0) continue;
        int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        // Counts connections, including those whose TLS handshake later fails and which therefore
        // never reach the request log.
        accepted_.fetch_add(1);
        std::lock_guard lock(mutex_);
        workers_.emplace_back([this, fd] { serve(fd); });
    }
}

// Runs on a thread of its own for one connection: read a request, log it, ask the handler for a
// reply, send it, and either loop for the next request or close. Which faults the reply asks for
// decides the branch taken after the head has been sent.
void LoopbackServer::serve(int fd) {
    Conn conn{fd};
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (tls_) {
        conn.ssl = SSL_new(tls_);
        SSL_set_fd(conn.ssl, fd);
        // After a failed handshake SSL_shutdown must not be called, so this path cleans up by
        // itself instead of using finish.
        if (SSL_accept(conn.ssl) != 1) {
            SSL_free(conn.ssl);
            ::close(fd);
            return;
        }
    }
    auto finish = [&] {
        if (conn.ssl) {
            SSL_shutdown(conn.ssl);
            SSL_free(conn.ssl);
        }
        ::shutdown(fd, SHUT_RDWR);
        ::close(fd);
    };

    std::string raw;  // bytes read and not yet taken by a request
    char buffer[16384];
    while (true) {
        // Request head, bounded to 64 KiB, then a body of at most 2 MiB.
        std::size_t headEnd;
        while ((headEnd = raw.find("\r\n\r\n")) == std::string::npos) {
            long n = conn.read(buffer, sizeof buffer);
            if (n <= 0 || raw.size() > 65536) return finish();
            raw.append(buffer, static_cast<std::size_t>(n));
        }
        ServedRequest request;
        std::string head = raw.substr(0, headEnd);
        std::size_t lineEnd = head.find("\r\n");
        std::string first = head.substr(0, lineEnd);
        // Splits at the first and the last space. For "GET /a HTTP/1.1" these are at 3 and 6, so
        // the target is the 2 characters from position 4. A line with fewer than two spaces closes
        // the connection without a reply.
        auto s1 = first.find(' '), s2 = first.rfind(' ');
        if (s1 == std::string::npos || s2 == s1) return finish();
        request.method = first.substr(0, s1);
        request.target = first.substr(s1 + 1, s2 - s1 - 1);
        std::size_t at = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
        while (at < head.size()) {
            auto e = head.find("\r\n", at);
            std::string line = head.substr(at, e == std::string::npos ? std::string::npos : e - at);
            // A line without a colon is skipped. Names are stored in lower case, which is why
            // lookups such as "content-length" are written that way; a repeated name keeps the
            // last value.
            auto colon = line.find(':');
            if (colon != std::string::npos)
                request.headers[lower(trim(line.substr(0, colon)))] = trim(line.substr(colon + 1));
            if (e == std::string::npos) break;
            at = e + 2;
        }
        // Reading the head may have brought in part of the body as well, so what follows the blank
        // line counts towards Content-Length.
        request.body = raw.substr(headEnd + 4);
        raw.clear();
        if (auto cl = request.header("content-length")) {
            std::size_t want = std::stoul(*cl);
            if (want > 2 * 1024 * 1024) return finish();
            while (request.body.size() < want) {
                long n = conn.read(buffer, sizeof buffer);
                if (n <= 0) return finish();
                request.body.append(buffer, static_cast<std::size_t>(n));
            }
            // Surplus bytes are the start of the next request on a kept-alive connection. They go
            // back into raw, where the next round looks first.
            if (keepAlive_ && request.body.size() > want) {
                raw = request.body.substr(want);
                request.body.resize(want);
            }
        }
        {
            // Logged before the handler runs and with the lock released again, so a handler may
            // call requestCount() and finds its own request included.
            std::lock_guard lock(mutex_);
            log_.push_back(request);
        }
        Reply reply = handler()(request);
        // Only a plain answer leaves the connection open; every fault ends it.
        const bool again = keepAlive_ && !reply.omitContentLength && !reply.endless && !reply.sendOnly &&
                           !reply.declaredLength && reply.stall.count() == 0 && reply.dripInterval.count() == 0 &&
                           lower(request.header("connection").value_or("")) != "close";

        std::string out = fmt::format("HTTP/1.1 {} Status\r\n", reply.status);
        for (const auto& [k, v] : reply.headers) out += k + ": " + v + "\r\n";
        // declaredLength replaces the true length, so the header can promise more or less than is
        // sent. With no length at all, closing the connection marks the end of the body.
        if (!reply.omitContentLength && !reply.endless)
            out += fmt::format("Content-Length: {}\r\n", reply.declaredLength.value_or(reply.bodyLength()));
        out += again ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
        if (!conn.write(out.data(), out.size())) return finish();

        std::int64_t length = reply.bodyLength();
        // With sendOnly 10 and a body of 100 bytes the head still announces 100, so the client
        // sees a transfer cut short.
        std::int64_t toSend = reply.sendOnly ? std::min(*reply.sendOnly, length) : length;
        // Sends the half-open range from..to of the body. A reply with a source is fetched in
        // pieces of at most 256 KiB, so a large file is never held in memory as a whole.
        auto sendBody = [&](std::int64_t from, std::int64_t to) {
            if (!reply.source) return conn.write(reply.body.data() + from, static_cast<std::size_t>(to - from));
            std::vector<char> chunk(256 * 1024);
            for (std::int64_t off = from; off < to;) {
                auto n = static_cast<std::size_t>(
                    std::min<std::int64_t>(static_cast<std::int64_t>(chunk.size()), to - off));
                reply.source(reply.sourceOffset + off, n, chunk.data());
                if (!conn.write(chunk.data(), n)) return false;
                off += static_cast<std::int64_t>(n);
            }
            return true;
        };
        if (again) {
            if (!sendBody(0, toSend)) return finish();
            // The next request on this connection: wait while the server runs.
            conn.deadline = std::chrono::steady_clock::now() + kConnectionDeadline;
            // The wait is skipped when the next request has already arrived, either in raw or
            // inside OpenSSL, where poll could not see it.
            if (raw.empty() && !(conn.ssl && SSL_pending(conn.ssl) > 0)) {
                bool readable = false;
                for (auto idleUntil = std::chrono::steady_clock::now() + kKeepAliveIdle;
                     !stopping_ && !readable && std::chrono::steady_clock::now() < idleUntil;) {
                    pollfd p{fd, POLLIN, 0};
                    // Short slices again, so stop() need not sit out the idle time. A hang-up also
                    // counts as readable; the next read then reports it.
                    readable = ::poll(&p, 1, 50) > 0;
                }
                if (!readable) return finish();
            }
            continue;
        }
        // Comes before the other stall on purpose: here the pause follows the partial body, while
        // without sendOnly it falls between head and body.
        if (reply.sendOnly) {
            if (!sendBody(0, toSend)) return finish();
            if (reply.stall.count() > 0) conn.stallFor(reply.stall, stopping_);
            return finish();
        }
        if (reply.stall.count() > 0) conn.stallFor(reply.stall, stopping_);
        if (reply.endless) {
            // Repeats the body until the server stops, the deadline passes or the client goes
            // away. An empty body is excluded, as it would loop without sending anything.
            while (!stopping_ && std::chrono::steady_clock::now() < conn.deadline && !reply.body.empty())
                if (!conn.write(reply.body.data(), reply.body.size())) break;
            return finish();
        }
        if (reply.dripInterval.count() > 0) {
            // At least 1, since a step of 0 would never advance. With 10 bytes to send and a step
            // of 4 the pieces are 0-4, 4-8 and 8-10, each followed by the pause.
            std::size_t step = std::max<std::size_t>(1, reply.dripBytes);
            for (std::int64_t off = 0; off < toSend && !stopping_; off += static_cast<std::int64_t>(step)) {
                if (!sendBody(off, std::min<std::int64_t>(toSend, off + static_cast<std::int64_t>(step)))) break;
                conn.stallFor(reply.dripInterval, stopping_);
            }
            return finish();
        }
        sendBody(0, toSend);
        return finish();
    }
}

// Gives the Host header in lower case and without its port: "Example.test:8443" becomes
// "example.test" and "[::1]:8080" becomes "::1". The brackets are handled first because the
// address itself contains colons. A missing header gives an empty string.
std::string requestHost(const ServedRequest& request) {
    std::string host = lower(request.header("host").value_or(""));
    if (!host.empty() && host.front() == '[') {
        auto close = host.find(']');
        return close == std::string::npos ? host : host.substr(1, close - 1);
    }
    if (auto colon = host.rfind(':'); colon != std::string::npos) host.resize(colon);
    return host;
}

// The keys must be in lower case and without a port, as requestHost() returns them. An unknown
// host gets 421, Misdirected Request, so a wrongly addressed request shows up as a status.
Handler routeByHost(std::map<std::string, Handler> handlers) {
    return [handlers = std::move(handlers)](const ServedRequest& request) {
        auto it = handlers.find(requestHost(request));
        if (it == handlers.end()) {
            Reply reply;
            reply.status = 421;
            return reply;
        }
        return it->second(request);
    };
}

// ---------------------------------------------------------------- releases

std::string sha256Hex(std::string_view bytes) {
    unsigned char md[32];
    unsigned int n = 0;
    EVP_Digest(bytes.data(), bytes.size(), md, &n, EVP_sha256(), nullptr);
    std::string out;
    for (unsigned i = 0; i < n; ++i) out += fmt::format("{:02x}", md[i]);
    return out;
}

// The same n and seed give the same bytes on every run. Eight bytes come from each draw and the
// tail takes one draw per byte: 11 bytes use one draw for the first 8 and three more for the rest.
std::string randomBytes(std::size_t n, std::uint32_t seed) {
    std::mt19937_64 rng(seed);
    std::string out(n, '\0');
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        auto v = rng();
        std::memcpy(out.data() + i, &v, 8);
    }
    for (; i < n; ++i) out[i] = static_cast<char>(rng());
    return out;
}

ServedFile memoryFile(std::string name, std::string bytes) {
    ServedFile f;
    f.name = std::move(name);
    f.size = static_cast<std::int64_t>(bytes.size());
    f.sha256 = sha256Hex(bytes);
    // Moved last, because the size and the digest above are read from it.
    f.bytes = std::move(bytes);
    return f;
}

// Writes the file in blocks and hashes them as they go, so its size is not limited by memory. For
// a size divisible by 8 the content equals randomBytes() with the same seed.
ServedFile diskFile(std::string name, const std::filesystem::path& path, std::int64_t size, std::uint32_t seed) {
    ServedFile f;
    f.name = std::move(name);
    f.path = path;
    f.size = size;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error("cannot create served file");
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    std::mt19937_64 rng(seed);
    std::vector<std::uint64_t> block(1 << 17);  // 1 MiB
    for (std::int64_t written = 0; written < size;) {
        for (auto& v : block) v = rng();
        // The last block is cut to what remains: 1.5 MiB is written as 1048576 and then 524288
        // bytes.
        auto n = static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(block.size() * 8), size - written));
        EVP_DigestUpdate(ctx, block.data(), n);
        if (::write(fd, block.data(), n) != static_cast<ssize_t>(n)) throw std::runtime_error("write");
        written += static_cast<std::int64_t>(n);
    }
    ::close(fd);
    unsigned char md[32];
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx, md, &n);
    EVP_MD_CTX_free(ctx);
    for (unsigned i = 0; i < n; ++i) f.sha256 += fmt::format("{:02x}", md[i]);
    return f;
}

// Describes the given files as a release, with sizes and digests taken from the files themselves
// so that both agree. The base must be a parsable URL, as the result is dereferenced unchecked.
murnvale::EmbeddingModelRelease makeRelease(const std::string& base, const std::vector<ServedFile>& files,
                                            const std::string& revision) {
    std::vector<murnvale::EmbeddingArtifact> artifacts;
    for (const auto& f : files) artifacts.push_back({f.name, f.size, f.sha256});
    return murnvale::EmbeddingModelRelease{"embeddinggemma-2",
                                           "EmbeddingGemma 2 Student",
                                           "2",
                                           revision,
                                           "embeddinggemma-2",
                                           *murnvale::Url::parse(base),
                                           "embeddinggemma-2/" + revision,
                                           artifacts,
                                           "cos0995-v4-a6-t6-h16-f32aux"};
}

// Builds the session answer that matches the release, copying model, scheme, total size and file
// list from it. With makeRelease() and revision "r2", a file "a" gets the path
// "embeddinggemma-2/r2/a".
murnvale::DownloadSession sessionFor(const murnvale::EmbeddingModelRelease& release, const std::string& token,
                                     double expiresAtMs) {
    murnvale::DownloadSession s;
    s.model = release.model;
    s.version = release.revision;
    s.scheme = release.scheme;
    s.url = release.filesURL();
    s.token = token;
    s.expiresAt = expiresAtMs;
    s.size = release.size();
    for (const auto& a : release.artifacts)
        s.files.push_back({a.filename, release.path + "/" + a.filename, a.size, a.sha256, "application/octet-stream"});
    return s;
}

Reply serveRange(const ServedFile& file, const ServedRequest& request) {
    Reply reply;
    // Both ends are inclusive, as in the Range header. Without that header they span the whole
    // file; an empty file gives to = -1 and thus a length of 0.
    std::int64_t from = 0, to = file.size - 1;
    auto range = request.header("range");
    if (range) {
        // Only the form with both ends is understood: "bytes=2-5" of a 10-byte file gives 206 with
        // 4 bytes, while "bytes=2-" fills one number only and gets 416.
        if (std::sscanf(range->c_str(), "bytes=%ld-%ld", &from, &to) != 2 || from > to || to >= file.size) {
            reply.status = 416;
            return reply;
        }
        reply.status = 206;
        reply.headers.push_back({"Content-Range", fmt::format("bytes {}-{}/{}", from, to, file.size)});
    }
    if (file.path.empty()) {
        reply.body = file.bytes.substr(static_cast<std::size_t>(from), static_cast<std::size_t>(to - from + 1));
    } else {
        // Copied into the lambda, which runs after this function has returned and must not depend
        // on the caller's file.
        auto path = file.path;
        reply.source = [path](std::int64_t off, std::size_t n, char* out) {
            int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            ssize_t got = fd >= 0 ? ::pread(fd, out, n, off) : -1;
            if (fd >= 0) ::close(fd);
            // A failed or short read sends zeros, so the response keeps its announced length and
            // the damage shows in the content instead.
            if (got != static_cast<ssize_t>(n)) std::memset(out, 0, n);
        };
        // The sender counts from 0 within the range and adds this offset; a range from 1000
        // therefore starts reading at byte 1000 of the file.
        reply.sourceOffset = from;
        reply.sourceLength = to - from + 1;
    }
    return reply;
}

// Matches on the last path component alone, so "/embeddinggemma-2/r2/config.json" finds
// "config.json" whatever the folders are. The pointer refers into files and lasts only as long as
// that vector is unchanged; null means no match.
const ServedFile* fileFor(const std::vector<ServedFile>& files, const ServedRequest& request) {
    auto slash = request.target.rfind('/');
    std::string name = slash == std::string::npos ? request.target : request.target.substr(slash + 1);
    for (const auto& f : files)
        if (f.name == name) return &f;
    return nullptr;
}

}  // namespace testsupport
