// MurnvaleTestClient: the stand-in for the application in the agent's tests.
// It connects the way the application does (agent checked first, started
// when absent), then relays raw bytes: stdin to the socket and the socket to
// stdout, so a test can write any frame and read exactly what came back.
//
//   MurnvaleTestClient --agent <executable> [--agent-arg <argument>]...
//                      [--no-agent-check] [--no-start]
//
// --no-agent-check connects without checking the agent (to test the agent's
// own refusal from a peer that would fail the check anyway).
// Exit codes: 0 after the socket closed, 2 when no connection was made.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "murnvale/platformmac/AgentConnector.h"

namespace {

bool writeAll(int fd, const char* data, std::size_t size, bool socket) {
    while (size > 0) {
        auto n = socket ? ::send(fd, data, size, MSG_NOSIGNAL) : ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

int connectUnchecked(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) return -1;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

int main(int argc, char** argv) {
    murnvale::AgentConnectorOptions options;
    bool check = true;
    for (int i = 1; i < argc; ++i) {
        std::string_view a = argv[i];
        if (a == "--agent" && i + 1 < argc) options.agentExecutable = argv[++i];
        else if (a == "--agent-arg" && i + 1 < argc) options.agentArguments.push_back(argv[++i]);
        else if (a == "--no-agent-check") check = false;
        else if (a == "--no-start") options.startAgentWhenAbsent = false;
        else return 64;
    }
    int fd = -1;
    if (check) {
        try {
            fd = murnvale::agentclient::connect(options).socket;
        } catch (const std::exception&) {
            return 2;
        }
    } else {
        fd = connectUnchecked(options.location.socketPath);
    }
    if (fd < 0) return 2;

    char buffer[65536];
    pollfd fds[2] = {{0, POLLIN, 0}, {fd, POLLIN, 0}};
    bool inputOpen = true;
    while (true) {
        fds[0].fd = inputOpen ? 0 : -1;
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return 1;
        }
        if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) {
            auto n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return 0;  // the agent closed
            if (!writeAll(1, buffer, static_cast<std::size_t>(n), false)) return 1;
        }
        if (inputOpen && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
            auto n = ::read(0, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return 0;  // the test is done with us: closing ends the connection
            if (!writeAll(fd, buffer, static_cast<std::size_t>(n), true)) return 0;
        }
    }
}
