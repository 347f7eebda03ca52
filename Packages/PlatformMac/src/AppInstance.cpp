// The single-instance socket of the application: a small listener thread and
// the forwarding client.
#include "murnvale/platformmac/AppInstance.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "murnvale/platformmac/AgentFrame.h"
#include "murnvale/platformmac/Paths.h"
#include "murnvale/platformmac/PeerIdentity.h"
#include "murnvale/sharedprotocol/Logging.h"

namespace murnvale {

namespace {

// Lets a later start of the application hand its URLs to the instance already running. The
// listener holds the socket lock and serves clients one after another on its own thread, while the
// client connects, writes newline-terminated URLs, shuts down its sending side and waits for a
// one-byte acknowledgement. Each end checks that the other runs as the same user before any URL is
// passed on. On destruction a pipe wakes the thread, which is joined before its descriptors are
// closed.
constexpr char kAcknowledgement = '1';

int remainingMilliseconds(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // A passed deadline must become 0, since poll takes a negative timeout as waiting forever.
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Waits for `events` on the socket until the deadline.
bool waitFor(int socket, short events, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        pollfd p{socket, events, 0};
        // The remaining time is computed anew each round, so interrupting signals cannot stretch
        // the wait.
        int rc = ::poll(&p, 1, remainingMilliseconds(deadline));
        // Hang-ups and errors also count as ready; the recv that follows then reports what
        // happened.
        if (rc > 0) return true;
        if (rc == 0 || errno != EINTR) return false;
    }
}

}  // namespace

std::vector<std::string> splitForwardedURLs(const std::string& message) {
    std::vector<std::string> urls;
    std::size_t start = 0;
    while (start <= message.size()) {
        auto end = message.find('\n', start);
        if (end == std::string::npos) end = message.size();
        // Empty pieces are skipped, so "a\n\nb\n" yields just a and b, and an empty message yields
        // no URLs.
        if (end > start) urls.push_back(message.substr(start, end - start));
        start = end + 1;
    }
    return urls;
}

std::unique_ptr<AppInstanceListener> AppInstanceListener::acquire(const AgentSocketLocation& location,
                                                                  Delivery delivery) {
    auto owner = AgentSocketOwner::acquire(location, kAppSocketName);
    // A null result means that another process holds the lock; other failures surface as
    // exceptions.
    if (!owner) return nullptr;
    return std::unique_ptr<AppInstanceListener>(new AppInstanceListener(std::move(*owner), std::move(delivery)));
}

AppInstanceListener::AppInstanceListener(AgentSocketOwner owner, Delivery delivery)
    : owner_(std::move(owner)), delivery_(std::move(delivery)) {
    listening_ = owner_.takeListeningSocket();
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
    // Started last because run() uses the listening socket and the pipe straight away.
    thread_ = std::thread([this] { run(); });
}

AppInstanceListener::~AppInstanceListener() {
    char byte = 0;
    [[maybe_unused]] auto n = ::write(wake_[1], &byte, 1);
    // The join also waits for a client being served, including its delivery callback, so a
    // callback that waits for this destructor would deadlock.
    if (thread_.joinable()) thread_.join();
    // Done while owner_ still holds the lock, so the file of a successor cannot be removed by
    // mistake.
    owner_.removeSocketFile();
    ::close(listening_);
    ::close(wake_[0]);
    ::close(wake_[1]);
}

void AppInstanceListener::run() {
    for (;;) {
        pollfd fds[2] = {{listening_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // Checked before the socket, so that shutdown wins when both are ready.
        if (fds[1].revents) return;
        if (!(fds[0].revents & POLLIN)) continue;
        // The client is non-blocking so that a recv after a misleading poll result returns EAGAIN
        // instead of hanging the thread.
        int client = ::accept4(listening_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (client < 0) continue;
        serve(client);
        ::close(client);
    }
}

void AppInstanceListener::serve(int client) {
    auto log = logging::category("AppActions");
    auto peer = peerCredentials(client);
    if (!peer || peer->uid != ::geteuid()) {
        ++refused_;
        log->warn("refused a forwarded start of another user");
        return;
    }
    std::string message;
    // One deadline covers the whole message, so a client sending a byte at a time gains no extra
    // time.
    auto deadline = std::chrono::steady_clock::now() + kReadTimeout;
    char buffer[1024];
    for (;;) {
        if (!waitFor(client, POLLIN, deadline)) {
            ++refused_;
            log->warn("a forwarded start sent no whole message");
            return;
        }
        auto n = ::recv(client, buffer, sizeof buffer, 0);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n < 0) {
            ++refused_;
            return;
        }
        // The message carries no length; the end of the stream marks its end, which is why the
        // client shuts down its sending side.
        if (n == 0) break;
        message.append(buffer, static_cast<std::size_t>(n));
        // Checked after every read, so the text held never exceeds the limit by more than one
        // buffer.
        if (message.size() > kMessageLimitBytes) {
            ++refused_;
            log->warn("refused a forwarded start over {} bytes", kMessageLimitBytes);
            return;
        }
    }
    ::send(client, &kAcknowledgement, 1, MSG_NOSIGNAL);
    // Runs on the listener thread after the acknowledgement, so the client learns that the message
    // was received, not that the URLs were handled. A message without URLs still triggers a call
    // with an empty list.
    delivery_(splitForwardedURLs(message));
}

ForwardResult forwardToRunningInstance(const AgentSocketLocation& location, const std::vector<std::string>& urls) {
    std::string message;
    for (const auto& url : urls) {
        // A newline inside a URL would split it in two at the receiver, so such a URL is dropped
        // and the others still go.
        if (url.find('\n') != std::string::npos) continue;
        message += url;
        message += '\n';
    }
    if (message.size() > AppInstanceListener::kMessageLimitBytes) return ForwardResult::refused;
    auto folderError = checkAgentSocketFolder(location.folder);
    // Without the folder there can be no socket in it, so this counts as no instance rather than a
    // refusal.
    if (folderError == std::errc::no_such_file_or_directory) return ForwardResult::noInstance;
    if (folderError) return ForwardResult::refused;
    auto path = paths::appending(location.folder, kAppSocketName);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) return ForwardResult::refused;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return ForwardResult::refused;
    // Closes the socket on every return path below.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    // ENOENT means there is no socket file, and ECONNREFUSED that nobody listens behind it, as
    // after a crash; both tell the caller that no instance is running.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        return errno == ENOENT || errno == ECONNREFUSED ? ForwardResult::noInstance : ForwardResult::refused;
    auto peer = peerCredentials(fd);
    if (!peer || peer->uid != ::geteuid()) return ForwardResult::refused;
    if (!agentframe::sendAll(fd, std::span(reinterpret_cast<const std::uint8_t*>(message.data()), message.size())))
        return ForwardResult::refused;
    ::shutdown(fd, SHUT_WR);
    auto deadline = std::chrono::steady_clock::now() + AppInstanceListener::kReadTimeout * 2;
    char ack = 0;
    while (waitFor(fd, POLLIN, deadline)) {
        auto n = ::recv(fd, &ack, 1, 0);
        if (n < 0 && errno == EINTR) continue;
        // A connection closed without the acknowledgement byte, as the listener does when it
        // rejects a message, counts as refused.
        return n == 1 && ack == kAcknowledgement ? ForwardResult::delivered : ForwardResult::refused;
    }
    return ForwardResult::refused;
}

}  // namespace murnvale
