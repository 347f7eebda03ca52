// Connecting to the agent, checking it, starting it, and matching replies.
#include "murnvale/platformmac/AgentConnector.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <deque>
#include <functional>

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "murnvale/platformmac/AgentFrame.h"
#include "murnvale/platformmac/Paths.h"
#include "murnvale/sharedprotocol/Logging.h"
#include "murnvale/sharedprotocol/MurnvaleError.h"

// Reaches the agent over a Unix socket, starts it when nobody answers there, and matches framed
// replies to requests by id. connect() repeats connectOnce(), which hands out a socket only after
// the peer has passed verifyPeer, and launches the executable through ChildStarter while the
// socket is absent. AgentConnection then owns the socket: enqueue() puts a waiter in pending_ and
// writes the frame, and the reader thread takes the waiter out and completes it. Taking a waiter
// out under pendingMutex_ decides who answers it, so a reply and a shutdown cannot both complete
// one request.
extern char** environ;

namespace murnvale {

namespace {

constexpr const char* kNotConnected = "索引代理尚未连接";
constexpr const char* kDisconnected = "本地服务已断开，重新连接后即可继续搜索。";
constexpr const char* kTimedOut = "请求超时，请查看索引状态";
// Between attempts while a started agent comes up.
constexpr std::chrono::milliseconds kRetryPause{20};
// A started agent that found another one holding the lock (one that was
// just ending) exits at once; then, after this pause, start it again.
constexpr std::chrono::milliseconds kRestartPause{100};

auto log() { return logging::category("AgentClient"); }

// One thread that lives as long as the process starts every agent: the
// parent-death signal follows the thread that forked, not the process.
class ChildStarter {
public:
    static ChildStarter& shared() {
        static ChildStarter* starter = new ChildStarter();  // never destroyed: its thread runs to exit
        return *starter;
    }

    // Blocks until the worker has forked and exec has succeeded or failed. An exception from
    // forkAndExec travels through the future and is thrown again here.
    pid_t start(std::vector<std::string> argv) {
        std::packaged_task<pid_t()> task([argv = std::move(argv)] { return forkAndExec(argv); });
        auto result = task.get_future();
        {
            std::lock_guard lock(mutex_);
            jobs_.push_back(std::move(task));
        }
        wake_.notify_one();
        return result.get();
    }

    // True once the child has ended (reaped here or by the periodic reaping).
    bool exited(pid_t pid) {
        // A pid no longer in children_ counts as ended, because reap() may have collected it
        // first; asking the kernel again could hit a reused number. A waitpid error also counts as
        // ended.
        std::lock_guard lock(childrenMutex_);
        auto it = std::find(children_.begin(), children_.end(), pid);
        if (it == children_.end()) return true;
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == 0) return false;
        children_.erase(it);
        return true;
    }

private:
    ChildStarter() { std::thread([this] { run(); }).detach(); }

    void run() {
        while (true) {
            std::unique_lock lock(mutex_);
            // Wakes at least once a second even without jobs, so that ended children do not stay
            // zombies.
            wake_.wait_for(lock, std::chrono::seconds(1), [this] { return !jobs_.empty(); });
            while (!jobs_.empty()) {
                auto job = std::move(jobs_.front());
                jobs_.pop_front();
                // Unlocked while the job runs, so other callers can queue theirs during a slow
                // fork.
                lock.unlock();
                job();
                lock.lock();
            }
            lock.unlock();
            reap();
        }
    }

    // Only our own children, so the rest of the program's waits are untouched.
    void reap() {
        std::lock_guard lock(childrenMutex_);
        for (auto it = children_.begin(); it != children_.end();) {
            int status = 0;
            auto r = ::waitpid(*it, &status, WNOHANG);
            it = (r == 0) ? std::next(it) : children_.erase(it);
        }
    }

    static pid_t forkAndExec(const std::vector<std::string>& argv) {
        // Everything the child needs is made before fork: after it, only
        // async-signal-safe calls.
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        int devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        if (devNull < 0) throw std::system_error(errno, std::generic_category(), "open /dev/null");
        int report[2];
        // The pipe tells a failed exec from a successful one. Its write end is close-on-exec:
        // success closes it and the parent reads 0 bytes, failure sends errno. The child closes
        // every other descriptor from 3 up around it: with report[1] at 7, that is 3 to 6 and 8
        // onwards.
        if (::pipe2(report, O_CLOEXEC) != 0) {
            int err = errno;
            ::close(devNull);
            throw std::system_error(err, std::generic_category(), "pipe");
        }
        // Taken before the fork so the child can compare. A parent that died before prctl took
        // effect would never trigger the death signal; the changed getppid() reveals that case.
        const pid_t parent = ::getpid();
        pid_t pid = ::fork();
        if (pid == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (::getppid() != parent) ::_exit(127);  // the parent is already gone
            // The signal mask survives exec, so a signal blocked in this thread would stay blocked
            // in the agent, SIGTERM included.
            sigset_t none;
            sigemptyset(&none);
            ::sigprocmask(SIG_SETMASK, &none, nullptr);
            ::dup2(devNull, 0);
            ::dup2(devNull, 1);
            ::close_range(3, static_cast<unsigned>(report[1]) - 1, 0);
            ::close_range(static_cast<unsigned>(report[1]) + 1, ~0u, 0);
            ::execve(args[0], args.data(), environ);
            int err = errno;
            [[maybe_unused]] auto ignored = ::write(report[1], &err, sizeof err);
            ::_exit(127);
        }
        // Saved at once, since the closes below may overwrite errno.
        int forkError = errno;
        ::close(devNull);
        ::close(report[1]);
        if (pid < 0) {
            ::close(report[0]);
            throw std::system_error(forkError, std::generic_category(), "fork");
        }
        // The parent has closed its own write end by now; otherwise this read would never see the
        // end of the pipe after a successful exec.
        int childError = 0;
        ssize_t n;
        do {
            n = ::read(report[0], &childError, sizeof childError);
        } while (n < 0 && errno == EINTR);
        ::close(report[0]);
        // A full int means exec failed. The child is reaped here because it never enters
        // children_, where reap() would find it.
        if (n == static_cast<ssize_t>(sizeof childError)) {
            ::waitpid(pid, nullptr, 0);
            throw std::system_error(childError, std::generic_category(), "exec");
        }
        std::lock_guard lock(shared().childrenMutex_);
        shared().children_.push_back(pid);
        return pid;
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::packaged_task<pid_t()>> jobs_;
    // Guards children_, as mutex_ guards jobs_. The two are never held together, so they need no
    // locking order.
    std::mutex childrenMutex_;
    std::vector<pid_t> children_;
};

}  // namespace

AgentConnectorOptions AgentConnectorOptions::forInstallation() {
    AgentConnectorOptions o;
    // This one path is both what gets started and what a peer's executable is compared with. A
    // folder "/opt/m" gives "/opt/m/MurnvaleAgent".
    o.agentExecutable = paths::appending(ownExecutableFolder(), "MurnvaleAgent");
    return o;
}

namespace agentclient {

// Makes one attempt. Absent means that starting an agent may help, refused that the caller must
// give up. The out parameters are written only on connected, and the caller then owns the socket.
ConnectResult connectOnce(const AgentConnectorOptions& options, int& socket, pid_t& agent) {
    if (auto folder = checkAgentSocketFolder(options.location.folder)) {
        if (folder == std::errc::no_such_file_or_directory) return ConnectResult::absent;
        log()->warn("agent socket folder refused: {}", folder.message());
        return ConnectResult::refused;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The terminating zero must fit too: with Linux's 108-byte sun_path, the longest path accepted
    // has 107 characters.
    if (options.location.socketPath.size() >= sizeof address.sun_path) return ConnectResult::refused;
    std::memcpy(address.sun_path, options.location.socketPath.c_str(), options.location.socketPath.size() + 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return ConnectResult::refused;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        int err = errno;
        ::close(fd);
        // ENOENT means no socket file, ECONNREFUSED one that nobody listens on any more. Both call
        // for a start; an error such as EACCES does not.
        return (err == ENOENT || err == ECONNREFUSED) ? ConnectResult::absent : ConnectResult::refused;
    }
    auto digests = options.digests ? options.digests : std::make_shared<ExecutableDigests>();
    auto peer = peerCredentials(fd);
    auto verdict = peer ? verifyPeer(*peer, options.agentExecutable, *digests) : PeerVerdict::noCredentials;
    if (verdict != PeerVerdict::trusted) {
        log()->warn("agent refused before sending: {}", describe(verdict));
        ::close(fd);
        return ConnectResult::refused;
    }
    socket = fd;
    agent = peer->pid;
    return ConnectResult::connected;
}

// The executable path also becomes argv[0]. The child still gets SIGTERM when this process ends,
// through the death signal set in forkAndExec.
pid_t startDetachedChild(const std::string& executable, const std::vector<std::string>& arguments) {
    std::vector<std::string> argv{executable};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return ChildStarter::shared().start(std::move(argv));
}

VerifiedSocket connect(const AgentConnectorOptions& given) {
    auto options = given;
    // One cache for all attempts of this call, so a retry need not hash the same executable again.
    if (!options.digests) options.digests = std::make_shared<ExecutableDigests>();
    const auto deadline = std::chrono::steady_clock::now() + options.startTimeout;
    std::optional<std::chrono::steady_clock::time_point> lastStart;
    pid_t started = 0;
    while (true) {
        VerifiedSocket out;
        switch (connectOnce(options, out.socket, out.agent)) {
            case ConnectResult::connected: return out;
            case ConnectResult::refused: throw MurnvaleError(kNotConnected);
            case ConnectResult::absent: break;
        }
        auto now = std::chrono::steady_clock::now();
        // The deadline is looked at only after an absent attempt, so even a zero timeout tries the
        // socket once.
        if (!options.startAgentWhenAbsent || now >= deadline) throw MurnvaleError(kNotConnected);
        // A slow start is waited for, never doubled.
        if (!lastStart || (now - *lastStart >= kRestartPause && ChildStarter::shared().exited(started))) {
            try {
                started = startDetachedChild(options.agentExecutable, options.agentArguments);
            } catch (const std::system_error& e) {
                log()->error("agent could not be started: {}", e.code().message());
                throw MurnvaleError(kNotConnected);
            }
            // Holds the time from before the start. If the child exits after 30 ms, the loop keeps
            // trying the socket about every 20 ms and starts another only once 100 ms have passed;
            // while the child runs, no second one is started.
            lastStart = now;
        }
        std::this_thread::sleep_for(kRetryPause);
    }
}

}  // namespace agentclient

std::shared_ptr<AgentConnection> AgentConnection::open(const AgentConnectorOptions& options) {
    auto verified = agentclient::connect(options);
    return std::shared_ptr<AgentConnection>(new AgentConnection(verified.socket, verified.agent));
}

AgentConnection::AgentConnection(int socket, pid_t agent) : socket_(socket), agentPid_(agent) {
    // Started in the body, when the members that readLoop() uses are already initialised.
    reader_ = std::thread([this] { readLoop(); });
}

AgentConnection::~AgentConnection() {
    // The order matters: close() shuts the socket down, which wakes the reader; the join waits for
    // it; only then is the descriptor released, so its number cannot be reused under a running
    // read. The last reference must not be dropped on the reader thread, which cannot join itself.
    close();
    if (reader_.joinable()) reader_.join();
    ::close(socket_);
}

void AgentConnection::close() {
    // Only the first caller shuts the socket down. The descriptor stays valid for threads still
    // using it.
    if (open_.exchange(false)) ::shutdown(socket_, SHUT_RDWR);
    fail();
}

// Takes all waiters and the close handler under the lock but runs them after it, so a callback may
// send or call onClose() without deadlock. Calling it again is harmless: the map is empty and
// closeReported_ lets the handler go out once.
void AgentConnection::fail() {
    std::map<std::uint64_t, Waiter> waiting;
    std::function<void()> closed;
    std::shared_ptr<ExecutorLifetime> closedExecutor;
    {
        std::lock_guard lock(pendingMutex_);
        waiting.swap(pending_);
        if (!closeReported_) {
            closeReported_ = true;
            closed = std::move(closeHandler_);
            closedExecutor = std::move(closeExecutor_);
        }
    }
    for (auto& [id, waiter] : waiting)
        complete(std::move(waiter), {}, std::make_exception_ptr(MurnvaleError(kDisconnected)));
    if (closed) deliver(closedExecutor, std::move(closed));
}

void AgentConnection::deliver(const std::shared_ptr<ExecutorLifetime>& executor, std::function<void()> job) {
    // Without an executor the job runs on the calling thread: the reader, or whoever called
    // close() or send().
    if (executor) executor->post(std::move(job));
    else job();
}

void AgentConnection::complete(Waiter waiter, Bytes reply, std::exception_ptr error) {
    if (waiter.promise) {
        if (error) waiter.promise->set_exception(error);
        else waiter.promise->set_value(std::move(reply));
        return;
    }
    if (!waiter.callback) return;
    deliver(waiter.executor, [callback = std::move(waiter.callback), reply = std::move(reply), error]() mutable {
        callback(std::move(reply), error);
    });
}

// Before the end, a later handler replaces an earlier one. After it, the handler is delivered at
// once instead of being lost.
void AgentConnection::onClose(std::function<void()> handler, std::shared_ptr<ExecutorLifetime> executor) {
    {
        std::lock_guard lock(pendingMutex_);
        if (!closeReported_) {
            closeHandler_ = std::move(handler);
            closeExecutor_ = std::move(executor);
            return;
        }
    }
    if (handler) deliver(executor, std::move(handler));
}

std::uint64_t AgentConnection::enqueue(const Bytes& request, Waiter waiter) {
    if (request.size() > UINT32_MAX) throw std::length_error("agent request too large for a frame");
    std::uint64_t id;
    bool ended;
    {
        std::lock_guard lock(pendingMutex_);
        id = nextID_++;
        // Read under the lock that fail() takes, and open_ is cleared before fail() runs. So
        // either the end is seen here, or fail() still finds the new waiter; none is left hanging.
        ended = !open_.load();
        if (!ended) pending_.emplace(id, std::move(waiter));
    }
    if (ended) {
        complete(std::move(waiter), {}, std::make_exception_ptr(MurnvaleError(kDisconnected)));
        return id;
    }
    auto header = agentframe::encodeHeader({id, static_cast<std::uint32_t>(request.size())});
    bool written;
    {
        // Header and payload go out under one lock, or frames of concurrent senders would mix. It
        // is not pendingMutex_, so a blocked write does not stop the reader from handing out
        // replies.
        std::lock_guard lock(writeMutex_);
        written = agentframe::sendAll(socket_, header) && agentframe::sendAll(socket_, request);
    }
    // A partly written frame leaves the stream unusable. close() fails every waiter, this one
    // included, so the caller learns of it there and still gets an id.
    if (!written) close();
    return id;
}

AgentConnection::PendingReply AgentConnection::send(const Bytes& request) {
    PendingReply out;
    Waiter waiter;
    waiter.promise.emplace();
    out.reply = waiter.promise->get_future();
    out.id = enqueue(request, std::move(waiter));
    return out;
}

std::uint64_t AgentConnection::send(const Bytes& request, ReplyCallback done,
                                    std::shared_ptr<ExecutorLifetime> executor) {
    Waiter waiter;
    waiter.callback = std::move(done);
    waiter.executor = std::move(executor);
    // The callback may run before this returns, so it cannot rely on the caller having the id yet.
    return enqueue(request, std::move(waiter));
}

// Must not be called on the reader thread, as from a callback without an executor: the reply could
// not be read until the timeout. A lost connection is thrown by get().
Bytes AgentConnection::call(const Bytes& request, std::chrono::milliseconds timeout) {
    auto pending = send(request);
    if (pending.reply.wait_for(timeout) != std::future_status::ready) {
        abandon(pending.id);
        throw MurnvaleError(kTimedOut);
    }
    return pending.reply.get();
}

void AgentConnection::abandon(std::uint64_t id) {
    std::lock_guard lock(pendingMutex_);
    // An unknown or already answered id is ignored. A callback dropped here is never called.
    pending_.erase(id);
}

void AgentConnection::readLoop() {
    std::vector<std::uint8_t> drain;
    while (open_.load()) {
        agentframe::HeaderBytes raw{};
        if (!agentframe::receiveAll(socket_, raw)) break;
        auto header = agentframe::decodeHeader(raw);
        // Checked before the payload buffer is sized, so a bad header cannot cause a huge
        // allocation.
        if (!header || header->length > agentframe::kReplyLimitBytes) {
            log()->warn("agent reply refused: {}", header ? "over the size limit" : "bad frame");
            break;
        }
        std::optional<Waiter> waiter;
        {
            std::lock_guard lock(pendingMutex_);
            if (auto it = pending_.find(header->id); it != pending_.end()) {
                waiter.emplace(std::move(it->second));
                pending_.erase(it);
            }
        }
        if (!waiter) {
            // A late reply to an abandoned request: read past it.
            drain.resize(agentframe::kDrainPieceBytes);
            // The skipped payload must be consumed to the last byte, or its rest would be read as
            // the next header. A length of two and a half pieces takes three reads.
            std::size_t left = header->length;
            bool ok = true;
            while (left > 0 && ok) {
                auto piece = std::min(left, drain.size());
                ok = agentframe::receiveAll(socket_, std::span(drain.data(), piece));
                left -= piece;
            }
            if (!ok) break;
            continue;
        }
        Bytes payload;
        payload.resize(header->length);
        if (!agentframe::receiveAll(socket_, payload)) {
            // This waiter has already left pending_, so fail() would miss it; it is completed
            // here.
            complete(std::move(*waiter), {}, std::make_exception_ptr(MurnvaleError(kDisconnected)));
            break;
        }
        complete(std::move(*waiter), std::move(payload), nullptr);
    }
    // Cleared before fail(), as enqueue() relies on.
    open_.store(false);
    ::shutdown(socket_, SHUT_RDWR);
    fail();
}

}  // namespace murnvale
