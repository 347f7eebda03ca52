// Connections, frames, peer checks and lifetime of the agent's socket.
#include "AgentSocketServer.h"

#include <asio.hpp>

#include <array>
#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

#include "murnvale/platformmac/AgentFrame.h"
#include "murnvale/platformmac/PeerIdentity.h"
#include "murnvale/sharedprotocol/Logging.h"

namespace murnvale::agentservice {

namespace {

using Socket = asio::local::stream_protocol::socket;
using Clock = std::chrono::steady_clock;
auto log() { return logging::category("AgentService"); }

}  // namespace

// Replies come from other threads, possibly after the loop is gone: they go
// through this route, which the server closes before it ends.
struct ReplyRoute {
    std::mutex mutex;
    asio::io_context* io = nullptr;
};

class Connection;

struct AgentSocketServer::State : std::enable_shared_from_this<AgentSocketServer::State> {
    State(IndexAgentProtocol& service, AgentServerOptions options)
        : service(service), options(std::move(options)), acceptor(io), lifetime(io), signals(io),
          acceptPause(io), refusalWindow(io), starvedRetry(io), acceptRetry(io), checks(kPendingChecks),
          route(std::make_shared<ReplyRoute>()) {
        route->io = &io;
    }

    IndexAgentProtocol& service;
    AgentServerOptions options;
    asio::io_context io;
    asio::local::stream_protocol::acceptor acceptor;
    asio::steady_timer lifetime;
    asio::signal_set signals;
    asio::steady_timer acceptPause;
    std::chrono::milliseconds nextPause{0};
    std::chrono::steady_clock::time_point lastPauseEnded{};
    asio::steady_timer refusalWindow;
    bool refusalWindowOpen = false;
    // Refusals since the last logged line, by reason.
    std::map<std::string, std::uint64_t> unlogged;
    // Checks that found no descriptor to open their files with, waiting to run again.
    struct Starved {
        std::shared_ptr<Socket> socket;
        PeerCredentials peer;
        Clock::time_point deadline;
    };
    std::deque<Starved> starved;
    asio::steady_timer starvedRetry;
    bool starvedRetryArmed = false;
    // Checks that found no descriptor, waiting or running again; the acceptor
    // is not re-armed while there are any: a new socket would take their descriptors.
    std::size_t starving = 0;
    bool acceptWaits = false;
    bool accepting = false;
    asio::steady_timer acceptRetry;
    bool acceptRetryArmed = false;
    Clock::time_point lastStarvedLog{};
    Clock::time_point lastAcceptWaitLog{};
    // Request bytes handed to the service and not yet answered, of every connection.
    std::size_t held = 0;
    // Connections whose next payload waits for room, in the order they
    // stopped; held here, as no read of theirs is pending to keep them.
    std::deque<std::shared_ptr<Connection>> blocked;
    // One thread per connection that may wait for its check, so one slow
    // check never holds up another. Not the coordinator's utility pool: a
    // flood of peers must not delay indexing.
    asio::thread_pool checks;
    ExecutableDigests digests;
    std::shared_ptr<ReplyRoute> route;
    std::map<Connection*, std::weak_ptr<Connection>> connections;
    // Sockets whose peer is being checked; closed too when the server ends.
    std::set<std::shared_ptr<Socket>> checking;
    std::size_t active = 0;
    bool stopped = false;
    std::atomic<std::uint64_t> accepted{0};
    std::atomic<std::uint64_t> refused{0};
    std::atomic<std::uint64_t> starvedChecks{0};

    void accept();
    // accept() unless checks wait for descriptors or too few are left;
    // otherwise the acceptor waits, and resumeAccepting() looks again.
    void acceptNext();
    void resumeAccepting();
    void waitToAccept();
    // Calls `then` after kStarvedCheckRetry, unless `armed` says it is due already.
    void lookAgain(asio::steady_timer& timer, bool& armed, void (State::*then)());
    // Whether `count` more descriptors could be opened now (probed and closed at once).
    bool descriptorsFree(std::size_t count);
    // What must stay free before another connection is taken: the rest of the
    // agent's share and the files of every check that may run.
    std::size_t headroom() const { return kDescriptorHeadroom + kCheckDescriptors * (checking.size() + 1); }
    void pauseAccepting(const asio::error_code& error);
    // Logs a refused connection (or a failed accept: `counted` false) once per burst.
    void refuse(std::optional<pid_t> pid, const std::string& reason, bool counted = true);
    void closeRefusalWindow();
    // `again`: the check of this socket starved before.
    void check(std::shared_ptr<Socket> socket, PeerCredentials peer, Clock::time_point deadline, bool again = false);
    void checked(std::shared_ptr<Socket> socket, PeerCredentials peer, Clock::time_point deadline, bool again,
                 PeerVerdict verdict);
    void starve(std::shared_ptr<Socket> socket, PeerCredentials peer, Clock::time_point deadline);
    // A descriptor may have come free: starved checks run again.
    void retryStarved();
    void admit(std::shared_ptr<Socket> socket);
    void closed(Connection* connection);
    // Whether a payload of `length` may be read for a connection holding `own` bytes.
    bool roomFor(std::size_t own, std::size_t length) const {
        return (own == 0 || own + length <= kConnectionHeldBytes) && (held == 0 || held + length <= kTotalHeldBytes);
    }
    // A held request was answered: blocked connections may read again.
    void release(std::size_t bytes);
    void waitForClients(std::chrono::milliseconds delay);
    void shutdown();
};

class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(std::shared_ptr<AgentSocketServer::State> server, Socket socket)
        : server_(std::move(server)), socket_(std::move(socket)) {}

    void start() { readHeader(); }

    void close() {
        if (closed_) return;
        closed_ = true;
        waiting_.reset();
        asio::error_code ignored;
        socket_.close(ignored);
        outbox_.clear();
        server_->closed(this);
    }

    // Reads the payload that waited for room, if there is room now; true when
    // this connection waits no more.
    bool resume() {
        if (closed_ || !waiting_) return true;
        if (!server_->roomFor(held_, waiting_->length)) return false;
        auto header = *waiting_;
        waiting_.reset();
        readPayload(header);
        return true;
    }

    void answered(std::size_t bytes) { held_ -= bytes; }

    void queueReply(std::uint64_t id, const Bytes& payload) {
        if (closed_) return;
        std::vector<std::uint8_t> frame;
        // Our own replies stay far below the frame's 4 GiB; an overflow would be a bug.
        auto header = agentframe::encodeHeader({id, static_cast<std::uint32_t>(payload.size())});
        frame.reserve(header.size() + payload.size());
        frame.insert(frame.end(), header.begin(), header.end());
        frame.insert(frame.end(), payload.begin(), payload.end());
        outbox_.push_back(std::move(frame));
        if (!writing_) writeNext();
    }

private:
    void readHeader() {
        asio::async_read(socket_, asio::buffer(header_), [self = shared_from_this()](asio::error_code ec, std::size_t) {
            if (ec) return self->close();
            auto header = agentframe::decodeHeader(self->header_);
            if (!header) {
                log()->warn("frame with a bad magic; connection closed");
                return self->close();
            }
            if (header->length >= agentframe::kRequestLimitBytes) return self->drain(header->id, header->length);
            if (self->server_->roomFor(self->held_, header->length)) return self->readPayload(*header);
            self->waiting_ = *header;
            self->server_->blocked.push_back(self);
        });
    }

    // Reads past an oversized request through one fixed buffer, then answers empty.
    void drain(std::uint64_t id, std::size_t left) {
        if (!drainBuffer_) drainBuffer_ = std::make_unique<std::uint8_t[]>(agentframe::kDrainPieceBytes);
        auto piece = std::min(left, agentframe::kDrainPieceBytes);
        asio::async_read(socket_, asio::buffer(drainBuffer_.get(), piece),
                         [self = shared_from_this(), id, left](asio::error_code ec, std::size_t n) {
                             if (ec) return self->close();
                             if (left - n > 0) return self->drain(id, left - n);
                             self->queueReply(id, {});
                             self->readHeader();
                         });
    }

    // The bytes count as held from here until the service answers.
    void readPayload(agentframe::Header header) {
        held_ += header.length;
        server_->held += header.length;
        auto payload = std::make_shared<Bytes>();
        payload->resize(header.length);
        asio::async_read(socket_, asio::buffer(payload->data(), payload->size()),
                         [self = shared_from_this(), payload, id = header.id](asio::error_code ec, std::size_t) {
                             if (ec) {
                                 self->answered(payload->size());
                                 self->server_->release(payload->size());
                                 return self->close();
                             }
                             self->dispatch(id, std::move(*payload));
                             self->readHeader();
                         });
    }

    void dispatch(std::uint64_t id, Bytes request) {
        std::weak_ptr<Connection> weak = shared_from_this();
        std::weak_ptr<AgentSocketServer::State> server = server_;
        auto route = server_->route;
        auto size = request.size();
        server_->service.request(std::move(request), [weak, server, route, id, size](Bytes reply) {
            std::lock_guard lock(route->mutex);
            if (!route->io) return;
            asio::post(*route->io, [weak, server, id, size, reply = std::move(reply)] {
                auto connection = weak.lock();
                if (connection) {
                    connection->answered(size);
                    connection->queueReply(id, reply);
                }
                if (auto state = server.lock()) state->release(size);
            });
        });
    }

    void writeNext() {
        writing_ = true;
        asio::async_write(socket_, asio::buffer(outbox_.front()), [self = shared_from_this()](asio::error_code ec, std::size_t) {
            if (ec) return self->close();
            if (self->closed_) return;
            self->outbox_.pop_front();
            if (self->outbox_.empty()) self->writing_ = false;
            else self->writeNext();
        });
    }

    std::shared_ptr<AgentSocketServer::State> server_;
    Socket socket_;
    agentframe::HeaderBytes header_{};
    std::unique_ptr<std::uint8_t[]> drainBuffer_;
    std::deque<std::vector<std::uint8_t>> outbox_;
    // Request bytes of this connection that the service holds.
    std::size_t held_ = 0;
    // A header whose payload waits until the held bytes leave room for it.
    std::optional<agentframe::Header> waiting_;
    bool writing_ = false;
    bool closed_ = false;
};

void AgentSocketServer::State::accept() {
    // One accept at a time: the pause timers and a resume may all ask for one.
    if (accepting) return;
    accepting = true;
    acceptor.async_accept([self = shared_from_this()](asio::error_code ec, Socket socket) {
        self->accepting = false;
        if (self->stopped) return;
        if (ec) {
            if (ec == asio::error::operation_aborted) return;
            // Out of descriptors: the connection stays queued, and retrying at once would spin.
            if (ec == asio::error::no_descriptors || ec.value() == ENFILE || ec == asio::error::no_buffer_space ||
                ec == asio::error::no_memory)
                return self->pauseAccepting(ec);
            self->refuse(std::nullopt, "accept failed: " + ec.message(), false);
            return self->accept();
        }
        auto peer = peerCredentials(socket.native_handle());
        if (!peer || peer->uid != ::getuid()) {
            self->refuse(peer ? std::optional<pid_t>(peer->pid) : std::nullopt,
                         peer ? "another user" : "no peer credentials");
        } else if (self->checking.size() >= kPendingChecks) {
            self->refuse(peer->pid, "too many connections waiting for their check");
        } else {
            self->check(std::make_shared<Socket>(std::move(socket)), *peer, Clock::now() + kCheckBound);
        }
        self->acceptNext();
    });
}

bool AgentSocketServer::State::descriptorsFree(std::size_t count) {
    std::vector<int> probes;
    while (probes.size() < count) {
        int fd = ::fcntl(acceptor.native_handle(), F_DUPFD_CLOEXEC, 0);
        if (fd < 0) break;
        probes.push_back(fd);
    }
    bool enough = probes.size() == count;
    for (int fd : probes) ::close(fd);
    return enough;
}

void AgentSocketServer::State::acceptNext() {
    if (starving == 0 && descriptorsFree(headroom())) return accept();
    auto now = Clock::now();
    if (!acceptWaits && now - lastAcceptWaitLog >= kRefusalLogWindow) {
        lastAcceptWaitLog = now;
        if (starving > 0) log()->warn("accept paused while {} peer checks wait for a descriptor", starving);
        else log()->warn("accept paused: fewer than {} descriptors left", headroom());
    }
    acceptWaits = true;
    waitToAccept();
}

void AgentSocketServer::State::resumeAccepting() {
    if (!acceptWaits || stopped) return;
    if (starving > 0 || !descriptorsFree(headroom())) return waitToAccept();
    acceptWaits = false;
    accept();
}

void AgentSocketServer::State::waitToAccept() { lookAgain(acceptRetry, acceptRetryArmed, &State::resumeAccepting); }

void AgentSocketServer::State::lookAgain(asio::steady_timer& timer, bool& armed, void (State::*then)()) {
    if (armed) return;
    armed = true;
    timer.expires_after(kStarvedCheckRetry);
    timer.async_wait([self = shared_from_this(), &armed, then](asio::error_code ec) {
        armed = false;
        if (ec || self->stopped) return;
        ((*self).*then)();
    });
}

void AgentSocketServer::State::pauseAccepting(const asio::error_code& error) {
    // A few accepts between two pauses do not start the pauses over: at the
    // limit each freed descriptor is taken at once and the next accept fails again.
    auto now = std::chrono::steady_clock::now();
    bool recent = now - lastPauseEnded < 2 * kLongestAcceptPause;
    nextPause = recent ? std::min(nextPause * 2, kLongestAcceptPause) : kFirstAcceptPause;
    log()->warn("accept paused for {} ms: {}", nextPause.count(), error.message());
    acceptPause.expires_after(nextPause);
    acceptPause.async_wait([self = shared_from_this()](asio::error_code ec) {
        if (ec || self->stopped) return;
        self->lastPauseEnded = std::chrono::steady_clock::now();
        self->acceptNext();
    });
}

// The socket, if any, is closed by its owner going out of scope; only the log is decided here.
void AgentSocketServer::State::refuse(std::optional<pid_t> pid, const std::string& reason, bool counted) {
    if (counted) ++refused;
    if (refusalWindowOpen) {
        ++unlogged[reason];
        return;
    }
    if (pid) log()->warn("connection from pid {} refused: {}", *pid, reason);
    else log()->warn("connection refused: {}", reason);
    refusalWindowOpen = true;
    refusalWindow.expires_after(kRefusalLogWindow);
    refusalWindow.async_wait([self = shared_from_this()](asio::error_code ec) {
        if (ec || self->stopped) return;
        self->closeRefusalWindow();
    });
}

void AgentSocketServer::State::closeRefusalWindow() {
    if (unlogged.empty()) {
        refusalWindowOpen = false;
        return;
    }
    std::uint64_t total = 0;
    std::string reasons;
    for (const auto& [reason, count] : unlogged) {
        total += count;
        reasons += (reasons.empty() ? "" : "; ") + reason + ": " + std::to_string(count);
    }
    unlogged.clear();
    log()->warn("{} more connections refused ({})", total, reasons);
    // A flood that goes on is summed again after the next window.
    refusalWindow.expires_after(kRefusalLogWindow);
    refusalWindow.async_wait([self = shared_from_this()](asio::error_code ec) {
        if (ec || self->stopped) return;
        self->closeRefusalWindow();
    });
}

void AgentSocketServer::State::check(std::shared_ptr<Socket> socket, PeerCredentials peer,
                                     Clock::time_point deadline, bool again) {
    checking.insert(socket);
    asio::post(checks, [self = shared_from_this(), socket, peer, deadline, again] {
        auto verdict = verifyPeer(peer, self->options.trustedClient, self->digests, deadline);
        asio::post(self->io, [self, socket, peer, deadline, again, verdict] {
            self->checked(socket, peer, deadline, again, verdict);
        });
    });
}

void AgentSocketServer::State::checked(std::shared_ptr<Socket> socket, PeerCredentials peer,
                                       Clock::time_point deadline, bool again, PeerVerdict verdict) {
    if (stopped) {
        checking.erase(socket);
        return;
    }
    // No verdict yet: the peer waits, as it would for a slow check.
    if (verdict == PeerVerdict::outOfDescriptors && Clock::now() < deadline) {
        if (!again) ++starving;
        return starve(socket, peer, deadline);
    }
    if (again) --starving;
    checking.erase(socket);
    if (verdict == PeerVerdict::trusted) {
        admit(socket);
    } else {
        refuse(peer.pid, describe(verdict));
        asio::error_code ignored;
        socket->close(ignored);
        retryStarved();
    }
    resumeAccepting();
}

void AgentSocketServer::State::starve(std::shared_ptr<Socket> socket, PeerCredentials peer,
                                      Clock::time_point deadline) {
    ++starvedChecks;
    starved.push_back({std::move(socket), peer, deadline});
    auto now = Clock::now();
    if (now - lastStarvedLog >= kRefusalLogWindow) {
        lastStarvedLog = now;
        log()->warn("peer check of pid {} waits: no descriptor left ({} waiting)", peer.pid, starved.size());
    }
    lookAgain(starvedRetry, starvedRetryArmed, &State::retryStarved);
}

void AgentSocketServer::State::retryStarved() {
    auto waiting = std::move(starved);
    starved.clear();
    // Still in `checking`: check() inserts them again.
    for (auto& s : waiting) check(std::move(s.socket), s.peer, s.deadline, true);
}

void AgentSocketServer::State::release(std::size_t bytes) {
    held -= bytes;
    // resume() only starts a read: the list does not change under the loop.
    for (auto it = blocked.begin(); it != blocked.end();) {
        if ((*it)->resume()) it = blocked.erase(it);
        else ++it;
    }
}

void AgentSocketServer::State::admit(std::shared_ptr<Socket> socket) {
    ++accepted;
    ++active;
    lifetime.cancel();
    auto connection = std::make_shared<Connection>(shared_from_this(), std::move(*socket));
    connections.emplace(connection.get(), connection);
    connection->start();
}

void AgentSocketServer::State::closed(Connection* connection) {
    if (connections.erase(connection) == 0) return;
    if (!stopped) {
        retryStarved();
        resumeAccepting();
    }
    if (--active == 0 && !stopped) waitForClients(options.lingerAfterLastClient);
}

void AgentSocketServer::State::waitForClients(std::chrono::milliseconds delay) {
    lifetime.expires_after(delay);
    lifetime.async_wait([self = shared_from_this()](asio::error_code ec) {
        if (ec || self->stopped || self->active > 0) return;
        log()->info("no clients left; stopping");
        self->shutdown();
    });
}

void AgentSocketServer::State::shutdown() {
    if (stopped) return;
    stopped = true;
    {
        std::lock_guard lock(route->mutex);
        route->io = nullptr;
    }
    asio::error_code ignored;
    acceptor.close(ignored);
    lifetime.cancel();
    acceptPause.cancel();
    refusalWindow.cancel();
    starvedRetry.cancel();
    acceptRetry.cancel();
    starved.clear();
    signals.cancel(ignored);
    for (auto& socket : checking) socket->close(ignored);
    checking.clear();
    auto open = std::move(connections);
    for (auto& [raw, weak] : open)
        if (auto c = weak.lock()) c->close();
    blocked.clear();
    io.stop();
}

AgentSocketServer::AgentSocketServer(int listeningSocket, IndexAgentProtocol& service, AgentServerOptions options)
    : state_(std::make_shared<State>(service, std::move(options))) {
    state_->acceptor.assign(asio::local::stream_protocol(), listeningSocket);
}

AgentSocketServer::~AgentSocketServer() {
    stop();
    state_->checks.join();
    // Handlers still queued hold the state; release them with the loop.
    state_->io.restart();
    state_->io.poll();
}

void AgentSocketServer::run() {
    auto& s = *state_;
    if (s.options.handleStopSignals) {
        s.signals.add(SIGINT);
        s.signals.add(SIGTERM);
        s.signals.async_wait([state = state_](asio::error_code ec, int signal) {
            if (ec) return;
            log()->info("stopping on signal {}", signal);
            state->shutdown();
        });
    }
    asio::post(s.io, [state = state_] {
        state->waitForClients(state->options.waitForFirstClient);
        state->accept();
    });
    s.io.run();
}

void AgentSocketServer::stop() {
    asio::post(state_->io, [state = state_] { state->shutdown(); });
    // A loop that is not running (or already stopped) still ends its state here.
    if (state_->io.stopped()) {
        std::lock_guard lock(state_->route->mutex);
        state_->route->io = nullptr;
    }
}

AgentSocketServer::Counters AgentSocketServer::counters() const {
    return {state_->accepted.load(), state_->refused.load(), state_->starvedChecks.load()};
}

}  // namespace murnvale::agentservice
