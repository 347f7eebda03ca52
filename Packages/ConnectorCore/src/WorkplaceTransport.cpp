// The standard transport on the shared libcurl hop, the buffered default of
// download(), and the connection-service road's error texts.
#include "murnvale/connectorcore/WorkplaceTransport.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "murnvale/modeldelivery/CurlHop.h"
#include "murnvale/sharedprotocol/Localization.h"
#include "murnvale/sharedprotocol/Logging.h"
#include "murnvale/sharedprotocol/Sha256.h"
#include "murnvale/sharedprotocol/Sha256Pipe.h"

namespace murnvale {

namespace {

// Compares ASCII header names without regard to case. The cast to unsigned char matters because
// std::tolower is undefined for negative values, which a plain char above 0x7F can be.
bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

const std::shared_ptr<spdlog::logger>& logger() {
    // Never destroyed: a detached worker may still log while the process exits.
    static const auto& log = *new std::shared_ptr<spdlog::logger>(logging::category("Connector"));
    return log;
}

// Host, path and status: nothing else of a request may reach the log.
void logExchange(std::string_view what, const Url& url, int status) {
    logger()->debug("{} {} {} {}", what, url.host().value_or(""), url.path(), status);
}

// The total time is a parameter and not read from the options here, because data() passes
// dataTimeout and download() passes downloadTimeout. The other settings are shared by both.
CurlHopOptions hopOptions(const WorkplaceTransportOptions& o, std::chrono::seconds total) {
    CurlHopOptions h;
    h.idleTimeout = o.idleTimeout;
    h.totalTimeout = total;
    h.caFile = o.caFile;
    h.connectTo = o.connectTo;
    return h;
}

// Cancellation is tested before the curl code, so a stopped request reports cancelled whatever
// code the hop ended with.
[[noreturn]] void throwHopFailure(const CurlHopResult& hop) {
    if (hop.cancelled) throw TransportError(TransportErrorCode::cancelled, hop.curlCode);
    throw TransportError(workplaceTransportCode(hop.curlCode, hop.osErrno), hop.curlCode);
}

// Closes the descriptor on each way out, including a throw. Code that closes it earlier must set
// fd back to -1, or the destructor would close a number that may by then belong to another file.
struct FileCloser {
    int fd = -1;
    ~FileCloser() {
        if (fd >= 0) ::close(fd);
    }
};

// A new file at `path`, 0600, never through a link; an existing file goes first.
int createExclusive(const std::filesystem::path& path) {
    ::unlink(path.c_str());
    // O_EXCL makes the open fail if something takes the name again after the unlink, so an
    // existing file is never opened and written over.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    // The umask can strip bits from the mode given to open: with a umask of 0200 the file would
    // start as 0400. fchmod sets 0600 whatever the umask is.
    if (fd >= 0 && ::fchmod(fd, 0600) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// write may take less than asked, so the loop goes on from where it stopped: of 10 bytes with 6
// taken, data moves on by 6 and 4 remain. When it returns false, errno still holds the write's
// error, and callers must read it before any other call.
bool writeAll(int fd, const char* data, std::size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd, data, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

}  // namespace

// Folds curl's result codes into the few cases callers tell apart. A code without a case of its
// own becomes unknown, so a new distinction needs a new case here.
TransportErrorCode workplaceTransportCode(int curlCode, long osErrno) {
    switch (curlCode) {
    case 28: return TransportErrorCode::timedOut;
    case 5:
    case 6: return TransportErrorCode::cannotFindHost;
    case 7:
        // A failed connection counts as being offline only when the system error says that the
        // network or host is unreachable. With ECONNREFUSED, for example, the result is
        // cannotConnectToHost.
        return osErrno == ENETUNREACH || osErrno == EHOSTUNREACH ? TransportErrorCode::notConnectedToInternet
                                                                 : TransportErrorCode::cannotConnectToHost;
    case 16:
    case 18:
    case 52:
    case 55:
    case 56:
    case 92: return TransportErrorCode::networkConnectionLost;
    case 35:
    case 60: return TransportErrorCode::secureConnectionFailed;
    case 42: return TransportErrorCode::cancelled;
    default: return TransportErrorCode::unknown;
    }
}

// ---------------------------------------------------------------- values

std::optional<std::string> WorkplaceRequest::header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (iequals(k, name)) return v;
    return std::nullopt;
}

void WorkplaceRequest::setHeader(std::string_view name, std::string value) {
    // Removes each spelling of the name before adding, so setting "content-type" replaces
    // "Content-Type" and leaves one entry. The new entry goes to the end of the list, whatever
    // place the old one had.
    std::erase_if(headers, [&](const auto& h) { return iequals(h.first, name); });
    headers.emplace_back(std::string(name), std::move(value));
}

std::optional<std::string> WorkplaceResponse::header(std::string_view name) const {
    // Only the name asked for is lowered, so the map's keys must already be in lower case; a key
    // stored as "Retry-After" would not be found.
    auto it = headers.find(lower(name));
    if (it == headers.end()) return std::nullopt;
    return it->second;
}

WorkplaceClientError WorkplaceClientError::throttled(double seconds) {
    WorkplaceClientError e(Kind::throttled);
    e.seconds_ = seconds;
    return e;
}

WorkplaceClientError WorkplaceClientError::http(int status) {
    WorkplaceClientError e(Kind::http);
    e.status_ = status;
    return e;
}

std::string WorkplaceClientError::errorDescription() const {
    switch (kind_) {
    case Kind::throttled:
        // The cast drops the fraction, so a wait of 2.9 seconds is shown as 2.
        return L10n::tr(LocalizedText::make("服务请求过于频繁，将在约 ", static_cast<std::int64_t>(seconds_), " 秒后重试"));
    case Kind::http: return L10n::tr(LocalizedText::make("连接服务暂时不可用（HTTP ", status_, "）"));
    case Kind::invalidService: return L10n::string("连接服务需要有效的 HTTPS 地址");
    case Kind::invalidResponse: return L10n::string("连接服务返回的数据不符合协议，请检查服务版本");
    case Kind::authorizationRequired: return L10n::string("来源授权已失效，请重新授权");
    case Kind::tooLarge: return L10n::string("云端响应超过处理上限，请缩小同步范围");
    }
    return {};
}

const char* WorkplaceClientError::what() const noexcept {
    try {
        // The text is kept in the object because the caller gets only a pointer. That pointer
        // holds until what() is called again or the error is destroyed. Building the text may
        // throw, which a noexcept function must not let out, hence the fixed fallback.
        shown_ = errorDescription();
    } catch (...) {
        return "connection service error";
    }
    return shown_.c_str();
}

// ---------------------------------------------------------------- default download

WorkplaceDownload WorkplaceTransport::download(const WorkplaceRequest& request,
                                               const std::filesystem::path& destination, std::int64_t limit,
                                               std::stop_token stop) {
    // This default holds the whole body in memory, and the limit is checked only after data()
    // returns. A transport that must handle large files overrides it, as WorkplaceURLTransport
    // does.
    Result result = data(request, stop);
    if (static_cast<std::int64_t>(result.body.size()) > limit)
        throw WorkplaceClientError(WorkplaceClientError::Kind::tooLarge);
    auto aside = destination;
    // += appends to the name without a separator, so "a/clip.mp4" becomes "a/clip.mp4.partial".
    // Being in the same folder, it can be renamed over the destination in one step, and a reader
    // of that name never meets a half-written file.
    aside += ".partial";
    FileCloser file{createExclusive(aside)};
    if (file.fd < 0 || !writeAll(file.fd, result.body.data(), result.body.size())) {
        // errno is saved first because unlink may overwrite it.
        int err = errno;
        ::unlink(aside.c_str());
        throw std::system_error(err, std::generic_category(), "download");
    }
    ::close(file.fd);
    // Marks the descriptor as closed, so that FileCloser does not close the same number again.
    file.fd = -1;
    if (::rename(aside.c_str(), destination.c_str()) != 0) {
        int err = errno;
        ::unlink(aside.c_str());
        throw std::system_error(err, std::generic_category(), "download");
    }
    return {std::move(result.response), static_cast<std::int64_t>(result.body.size()),
            Sha256::hexDigestOf(result.body)};
}

// ---------------------------------------------------------------- standard transport

namespace {

// Collects a body in memory up to kDataLimit. Returning false from head() or body() stops the
// transfer, and tooLarge tells data() why.
struct MemorySink final : CurlHopSink {
    std::string received;
    bool tooLarge = false;
    bool head(int, const std::map<std::string, std::string>& headers) override {
        // The declared length is compared as unsigned, so a negative one turns into a huge number
        // and is refused too. What passes is at most kDataLimit, which also bounds the reserve
        // below.
        if (auto declared = declaredLength(headers);
            declared && static_cast<unsigned long long>(*declared) > WorkplaceURLTransport::kDataLimit) {
            tooLarge = true;
            return false;
        } else if (declared) {
            received.reserve(static_cast<std::size_t>(*declared));
        }
        return true;
    }
    bool body(const char* data, std::size_t n) override {
        // The bytes are counted even when a length was declared, since a response may declare none
        // or send more than it said.
        if (received.size() + n > WorkplaceURLTransport::kDataLimit) {
            tooLarge = true;
            return false;
        }
        received.append(data, n);
        return true;
    }
};

// Writes a body straight to a file while it is hashed. The destination is held by reference and
// must outlive the sink. The members used by the pipe's writer, fd and writeErrno, are declared
// before the pipe, so they exist before it starts and until after it is destroyed.
struct FileSink final : CurlHopSink {
    const std::filesystem::path& destination;
    std::int64_t limit;
    FileSink(const std::filesystem::path& d, std::int64_t l) : destination(d), limit(l) {}

    int status = 0;
    bool tooLarge = false;
    bool cannotCreate = false;
    int fd = -1;
    int writeErrno = 0;  // set by the pipe's writer before it reports failed()
    std::int64_t received = 0;
    // curl's thread only copies each piece in; the pipe writes it to the file
    // and hashes it on two threads beside the transfer while the next fills.
    Sha256Pipe pipe{WorkplaceURLTransport::kWriteBuffer, WorkplaceURLTransport::kWritePieces,
                    [this](const char* data, std::size_t n) {
                        if (writeAll(fd, data, n)) return true;
                        writeErrno = errno;
                        return false;
                    }};
    char* room = nullptr;
    std::size_t filled = 0;

    ~FileSink() override {
        pipe.finish();  // no write may follow the close
        if (fd >= 0) ::close(fd);
    }

    bool head(int s, const std::map<std::string, std::string>& headers) override {
        status = s;
        // Any status but 200 stops here, before createExclusive() would remove a file already at
        // the destination. An error page therefore never replaces it.
        if (status != 200) return false;
        if (auto declared = declaredLength(headers); declared && *declared > limit) {
            tooLarge = true;
            return false;
        }
        fd = createExclusive(destination);
        if (fd < 0) {
            cannotCreate = true;
            return false;
        }
        return true;
    }
    bool body(const char* data, std::size_t n) override {
        // Writes happen on another thread, so a full disk shows up only here, at the next piece of
        // data, or in finish().
        if (pipe.failed()) return false;
        if (received + static_cast<std::int64_t>(n) > limit) {
            tooLarge = true;
            return false;
        }
        received += static_cast<std::int64_t>(n);
        // Cuts curl's chunks into pieces of fixed size. With a piece size of 100 and 70 bytes
        // filled, a chunk of 50 gives 30 to the current piece, which is committed, and 20 to a new
        // one.
        while (n > 0) {
            if (!room) room = pipe.room();
            std::size_t take = std::min(n, pipe.pieceSize() - filled);
            std::memcpy(room + filled, data, take);
            filled += take;
            data += take;
            n -= take;
            if (filled == pipe.pieceSize()) commit(true);
        }
        return true;
    }
    // Hands the piece being filled to the writer and the hasher.
    void commit(bool more) {
        // Nothing is held when no bytes came or when the last chunk filled its piece exactly, so
        // there is nothing to hand over.
        if (!room) return;
        pipe.commit(filled, more);
        room = nullptr;
        filled = 0;
    }
    // Every write done, with the last piece when the transfer ended well;
    // false when one failed.
    bool finish(bool complete) {
        // After a broken transfer the partly filled piece is dropped. The pipe is still finished,
        // so that no writer is running when the result is read. The destructor finishes it once
        // more, so that call must stand being repeated.
        if (complete) commit(false);
        pipe.finish();
        return !pipe.failed();
    }
};

}  // namespace

// Returns any complete response, whatever its status: a 404 comes back as a result and not as an
// error, and judging it is up to the caller.
WorkplaceTransport::Result WorkplaceURLTransport::data(const WorkplaceRequest& request, std::stop_token stop) {
    if (stop.stop_requested()) throw TransportError(TransportErrorCode::cancelled, 42);
    MemorySink sink;
    // The hop request only points into the caller's request, which must stay alive and unchanged
    // until curlHop() returns. A request without a body passes null.
    CurlHopRequest hopRequest{&request.url, request.method, &request.headers, request.body ? &*request.body : nullptr};
    CurlHopResult hop = curlHop(hopRequest, hopOptions(options_, options_.dataTimeout), sink, stop);
    // Asked before the hop's own outcome, so that a transfer the sink stopped is reported as too
    // large and not as a transport failure.
    if (sink.tooLarge) {
        logExchange("refused oversized response", request.url, hop.status);
        throw WorkplaceClientError(WorkplaceClientError::Kind::tooLarge);
    }
    if (hop.cancelled || hop.curlCode != 0) {
        logger()->debug("request failed {} {} curl={}", request.url.host().value_or(""), request.url.path(),
                        hop.curlCode);
        throwHopFailure(hop);
    }
    if (!hop.headComplete || hop.status == 0) throw WorkplaceClientError(WorkplaceClientError::Kind::invalidResponse);
    logExchange(request.method, request.url, hop.status);
    WorkplaceResponse response{hop.status, request.url, std::move(hop.headers)};
    return {std::move(sink.received), std::move(response)};
}

// Streams to the destination under its final name, without a partial file beside it. When this
// throws after the file was created, the file stays there and the caller has to remove it.
WorkplaceDownload WorkplaceURLTransport::download(const WorkplaceRequest& request,
                                                  const std::filesystem::path& destination, std::int64_t limit,
                                                  std::stop_token stop) {
    if (stop.stop_requested()) throw TransportError(TransportErrorCode::cancelled, 42);
    FileSink sink(destination, limit);
    CurlHopRequest hopRequest{&request.url, request.method, &request.headers, request.body ? &*request.body : nullptr};
    CurlHopResult hop = curlHop(hopRequest, hopOptions(options_, options_.downloadTimeout), sink, stop);
    logExchange("download " + request.method, request.url, hop.status);
    // An open fd means that head() accepted the response. The tail is written only if the transfer
    // ran to its end, and a failed write is reported before all other outcomes, because it also
    // makes body() stop the transfer. This must come before hexDigest(), which needs the finished
    // pipe.
    if (sink.fd >= 0 && !sink.finish(!hop.stoppedBySink && !hop.cancelled && hop.curlCode == 0))
        throw std::system_error(sink.writeErrno, std::generic_category(), "download");
    if (sink.cannotCreate) throw WorkplaceClientError(WorkplaceClientError::Kind::invalidResponse);
    if (sink.tooLarge) throw WorkplaceClientError(WorkplaceClientError::Kind::tooLarge);
    // The sink stops the hop on such a status, so the status is looked at before the hop's
    // failure; otherwise a 404 could surface as a lost connection. 401 and 403 ask for a new
    // authorization, and the others keep their number.
    if (hop.headComplete && sink.status != 200) {
        if (sink.status == 401 || sink.status == 403)
            throw WorkplaceClientError(WorkplaceClientError::Kind::authorizationRequired);
        throw WorkplaceClientError::http(sink.status);
    }
    if (hop.cancelled || hop.curlCode != 0) throwHopFailure(hop);
    if (!hop.headComplete) throw WorkplaceClientError(WorkplaceClientError::Kind::invalidResponse);
    return {WorkplaceResponse{hop.status, request.url, std::move(hop.headers)}, sink.received,
            sink.pipe.hexDigest()};
}

}  // namespace murnvale
