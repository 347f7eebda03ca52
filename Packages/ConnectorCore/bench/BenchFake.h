// The loopback TLS fake of the connector benches in a child process (so that
// its buffers are not counted in our RSS), curl on the same URLs, and peak RSS.
#pragma once

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "murnvale/connectorcore/WorkplaceTransport.h"
#include "murnvale/modeldelivery/testing/ReleaseServer.h"

extern char** environ;

namespace connectorbench {

inline long peakRssKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    return 0;
}

inline long rssKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return 0;
}

class ChildFake {
public:
    // `keepAlive`: connections stay open between answers, as a real service's do.
    ChildFake(const std::vector<std::string>& hosts, testsupport::Handler handler, const std::string& caFile,
              bool keepAlive = false)
        : certificates_(testsupport::TestCertificates::make(hosts)), ca_(caFile) {
        std::ofstream(ca_) << certificates_.caPem;
        int fds[2];
        if (::pipe(fds) != 0) return;
        child_ = ::fork();
        if (child_ == 0) {
            ::close(fds[0]);
            testsupport::LoopbackServer server(std::move(handler), &certificates_);
            server.setKeepAlive(keepAlive);
            int port = server.port();
            if (::write(fds[1], &port, sizeof port) != sizeof port) _exit(1);
            while (true) ::pause();
        }
        ::close(fds[1]);
        if (child_ < 0 || ::read(fds[0], &port_, sizeof port_) != sizeof port_) port_ = 0;
        ::close(fds[0]);
        for (const auto& h : hosts) connectTo_.push_back(fmt::format("{}:443:127.0.0.1:{}", h, port_));
    }
    ~ChildFake() {
        if (child_ > 0) {
            ::kill(child_, SIGTERM);
            ::waitpid(child_, nullptr, 0);
        }
        std::remove(ca_.c_str());
    }
    bool ok() const { return child_ > 0 && port_ != 0; }
    // Options of a transport that reaches the fake's hosts.
    murnvale::WorkplaceTransportOptions transportOptions() const {
        murnvale::WorkplaceTransportOptions o;
        o.caFile = ca_;
        o.connectTo = connectTo_;
        return o;
    }
    const std::vector<std::string>& connectTo() const { return connectTo_; }
    const std::string& ca() const { return ca_; }

    // Seconds curl takes for the URLs, each on a new connection, bodies to /dev/null; negative on failure.
    double curlSeconds(const std::vector<std::string>& urls) const {
        std::vector<std::string> args{"curl", "-s", "--cacert", ca_};
        for (const auto& c : connectTo_) {
            args.push_back("--connect-to");
            args.push_back(c);
        }
        for (const auto& u : urls) {
            args.push_back("-o");
            args.push_back("/dev/null");
            args.push_back(u);
        }
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        auto start = std::chrono::steady_clock::now();
        pid_t pid = 0;
        if (posix_spawnp(&pid, "curl", nullptr, nullptr, argv.data(), environ) != 0) return -1;
        int status = 0;
        waitpid(pid, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }

private:
    testsupport::TestCertificates certificates_;
    std::string ca_;
    pid_t child_ = -1;
    int port_ = 0;
    std::vector<std::string> connectTo_;
};

}  // namespace connectorbench
