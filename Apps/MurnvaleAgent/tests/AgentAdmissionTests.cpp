// Admission under pressure, with real processes: a same-user stranger
// flooding the socket while the agent runs under a small descriptor limit,
// an agent out of descriptors, and peers running huge executables. The
// trusted client must get in and be answered meanwhile, the agent must not
// spin, and its log must stay short.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "AgentProcessHarness.h"
#include "murnvale/platformmac/AgentFrame.h"
#include "murnvale/sharedprotocol/testing/Patience.h"

namespace murnvale::agenttest {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using murnvale::testing::waitUntil;

constexpr const char* kStatus = R"({"action":"status"})";
constexpr const char* kNotReady = R"({"error":"索引代理尚未初始化"})";
constexpr const char* kPrlimit = "/usr/bin/prlimit";

std::size_t lineCount(const std::string& path) {
    std::ifstream in(path);
    std::size_t lines = 0;
    for (std::string line; std::getline(in, line);) ++lines;
    return lines;
}

std::string fileText(const std::string& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// User and system time of a process, in seconds.
double cpuSeconds(pid_t pid) {
    const std::string text = fileText("/proc/" + std::to_string(pid) + "/stat");
    auto close = text.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    // After the name: state is field 3; utime and stime are fields 14 and 15.
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) stime = std::stoull(field);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// CPU the process spends over `window`, as a share of one core.
double cpuShare(pid_t pid, std::chrono::milliseconds window) {
    double before = cpuSeconds(pid);
    std::this_thread::sleep_for(window);
    return (cpuSeconds(pid) - before) / std::chrono::duration<double>(window).count();
}

sockaddr_un socketAddress(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    return address;
}

// A non-blocking connect; -1 when the backlog is full or the socket is gone.
int connectNow(const sockaddr_un& address) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A child of this (untrusted) test binary that, for `duration`, keeps opening
// `count` connections, holds them without a byte and opens them again. It
// makes only system calls after the fork.
pid_t startFlood(const std::string& socketPath, int count, std::chrono::milliseconds duration) {
    auto address = socketAddress(socketPath);
    std::vector<int> fds(static_cast<std::size_t>(count), -1);
    pid_t pid = ::fork();
    if (pid != 0) return pid;
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
    timespec start{}, now{}, pause{0, 1'000'000};
    ::clock_gettime(CLOCK_MONOTONIC, &start);
    auto elapsedMs = [&] {
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        return (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1'000'000;
    };
    while (elapsedMs() < duration.count()) {
        for (int i = 0; i < count && elapsedMs() < duration.count();) {
            int fd = connectNow(address);
            if (fd < 0) {
                ::nanosleep(&pause, nullptr);  // the backlog is full: the agent is behind
                continue;
            }
            fds[static_cast<std::size_t>(i++)] = fd;
        }
        for (int& fd : fds)
            if (fd >= 0) ::close(std::exchange(fd, -1));
    }
    ::_exit(0);
}

int waitForChild(pid_t pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string selfExecutable() { return fs::read_symlink("/proc/self/exe").string(); }

// A runnable copy of `source` grown to `size` bytes with a hole: the loader
// ignores bytes past the program's segments, and the hole takes no disk.
std::string hugeCopy(const std::string& source, const std::string& path, std::uintmax_t size, char last = '\0') {
    fs::create_directories(fs::path(path).parent_path());
    fs::copy_file(source, path);
    fs::resize_file(path, size - 1);
    std::ofstream(path, std::ios::app | std::ios::binary) << last;
    fs::permissions(path, fs::perms::owner_all);
    return path;
}

constexpr std::uintmax_t k20GiB = 20ull << 30;

TEST(AgentAdmission, AFloodOfPendingStrangersNeitherSpinsNorFillsTheLog) {
    AgentHome home;
    auto log = home.root + "/agent.log";
    auto agent = home.startAgentThrough({kPrlimit, "--nofile=256"}, {}, log);
    ASSERT_TRUE(agent.running());
    auto before = lineCount(log);

    pid_t flood = startFlood(home.socketPath(), 1000, 4s);
    ASSERT_GT(flood, 0);
    std::this_thread::sleep_for(1s);  // the flood is under way
    auto asked = Clock::now();
    auto client = home.connect({}, {"--no-agent-check", "--no-start"});
    EXPECT_EQ(client.call(1, kStatus), kNotReady);
    auto answered = Clock::now() - asked;
    EXPECT_LT(answered, 2s) << "the trusted client waited behind the flood";
    std::printf("trusted client answered after %.0f ms during the flood\n",
                std::chrono::duration<double, std::milli>(answered).count());
    EXPECT_EQ(waitForChild(flood), 0);

    std::this_thread::sleep_for(2s);
    double share = cpuShare(agent.pid(), 1s);
    EXPECT_LT(share, 0.1) << "the agent keeps working after the flood";
    auto added = lineCount(log) - before;
    EXPECT_LT(added, 100u) << "one line per refused connection";
    std::printf("log grew by %zu lines; %.1f%% of a core after the flood\n", added, share * 100);
    EXPECT_EQ(client.call(2, kStatus), kNotReady) << "the admitted client stays";
    EXPECT_TRUE(agent.running());
}

TEST(AgentAdmission, OutOfDescriptorsTheAcceptorPausesAndResumesByItself) {
    AgentHome home;
    auto log = home.root + "/agent.log";
    // This test process is the trusted client: its own connections are admitted and fill the table.
    auto agent = home.startAgentThrough({kPrlimit, "--nofile=64"}, selfExecutable(), log);
    ASSERT_TRUE(agent.running());
    auto address = socketAddress(home.socketPath());
    // The turned-away ones stay open here too: room for them beyond a small default limit.
    rlimit own{};
    ::getrlimit(RLIMIT_NOFILE, &own);
    if (own.rlim_cur < 2048) {
        own.rlim_cur = std::min<rlim_t>(own.rlim_max, 2048);
        ::setrlimit(RLIMIT_NOFILE, &own);
    }
    // Every admitted connection is held, so the agent's table only fills; the
    // ones it turns away while too many wait for their check are replaced
    // until it runs out, however slowly the machine checks them.
    std::vector<int> held;
    ASSERT_TRUE(waitUntil(
        [&] {
            if (fileText(log).find("accept paused") != std::string::npos) return true;
            if (held.size() < 1000)
                if (int fd = connectNow(address); fd >= 0) held.push_back(fd);
            return false;
        },
        60s))
        << "the agent never ran out of descriptors with " << held.size() << " connections\n"
        << fileText(log).substr(0, 2000);
    std::this_thread::sleep_for(1s);
    auto before = lineCount(log);
    double share = cpuShare(agent.pid(), 2s);
    auto added = lineCount(log) - before;
    EXPECT_LT(share, 0.2) << "accept retried at once";
    EXPECT_LE(added, 10u) << "one line per pause";

    auto ask = [](int fd, std::uint64_t id) {
        auto frame = frameBytes(id, kStatus);
        if (::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(frame.size())) return false;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 20'000) != 1) return false;
        agentframe::HeaderBytes header{};
        return ::recv(fd, header.data(), header.size(), MSG_WAITALL) == static_cast<ssize_t>(header.size());
    };
    EXPECT_TRUE(ask(held.front(), 1)) << "an admitted connection is never closed to make room";
    // Room again: a new connection is admitted without anyone's help.
    for (std::size_t i = 1; i < held.size(); ++i) ::close(held[i]);
    // The closed ones still queued are accepted first and may fill the check
    // queue, so an early newcomer can be turned away: a later one must get in.
    std::uint64_t id = 2;
    EXPECT_TRUE(waitUntil(
        [&] {
            int fresh = connectNow(address);
            if (fresh < 0) return false;
            bool answered = ask(fresh, id++);
            ::close(fresh);
            return answered;
        },
        30s))
        << "the acceptor did not resume";
    ::close(held.front());
}

// More trusted clients than the agent has descriptors. They come one after
// the other and hold their connections until the agent has run out; then
// the answered ones leave one at a time, so that descriptors come free
// singly, as on a busy desktop. A check must never fail for want of a
// descriptor of its own: every client is answered in the end, none refused.
TEST(AgentAdmission, TrustedClientsOutOfDescriptorsWaitInsteadOfBeingRefused) {
    AgentHome home;
    auto log = home.root + "/agent.log";
    auto agent = home.startAgentThrough({kPrlimit, "--nofile=48"}, selfExecutable(), log);
    ASSERT_TRUE(agent.running());
    auto address = socketAddress(home.socketPath());
    constexpr int kClients = 60;
    std::vector<pollfd> waiting;
    std::vector<int> answered;  // still connected
    int refused = 0;
    // Takes what the waiting clients got: an answer (kept) or the end (a refusal).
    auto collect = [&](int timeoutMs) {
        if (::poll(waiting.data(), waiting.size(), timeoutMs) <= 0) return;
        for (auto& client : waiting) {
            if (client.revents == 0) continue;
            agentframe::HeaderBytes header{};
            if (::recv(client.fd, header.data(), header.size(), MSG_WAITALL) == static_cast<ssize_t>(header.size())) {
                answered.push_back(client.fd);
            } else {
                ++refused;
                ::close(client.fd);
            }
            client.fd = -1;
        }
        std::erase_if(waiting, [](const pollfd& p) { return p.fd < 0; });
    };
    auto outOfDescriptors = [&] { return fileText(log).find("accept paused") != std::string::npos; };
    for (int i = 0; i < kClients; ++i) {
        int fd = -1;
        ASSERT_TRUE(waitUntil([&] { return (fd = connectNow(address)) >= 0; }, 30s)) << "the backlog never drained";
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        auto frame = frameBytes(static_cast<std::uint64_t>(i + 1), kStatus);
        ASSERT_EQ(::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL), static_cast<ssize_t>(frame.size()));
        waiting.push_back({fd, POLLIN, 0});
        // Until this one is through, unless the agent is out of descriptors.
        ASSERT_TRUE(waitUntil([&] {
            collect(20);
            return waiting.empty() || outOfDescriptors();
        }));
    }
    ASSERT_TRUE(outOfDescriptors()) << "the agent never ran out of descriptors";
    auto settled = waitUntil(
        [&] {
            if (!answered.empty()) {
                ::close(answered.back());
                answered.pop_back();
            }
            collect(100);
            return waiting.empty();
        },
        120s);
    EXPECT_TRUE(settled) << waiting.size() << " clients neither answered nor refused";
    EXPECT_EQ(refused, 0) << "trusted clients refused for the agent's own want of descriptors";
    auto text = fileText(log);
    for (const char* wrong : {"no trusted executable installed", "process gone or replaced", "executable unreadable"})
        EXPECT_EQ(text.find(wrong), std::string::npos) << text.substr(0, 2000);
    for (int fd : answered) ::close(fd);
    for (auto& client : waiting) ::close(client.fd);
    EXPECT_TRUE(agent.running());
}

TEST(AgentAdmission, HugeExecutablesAreRefusedAtOnceOrWithinTheBound) {
    AgentHome home;
    // Another size than the trusted client: refused without reading a byte.
    auto huge = hugeCopy(clientExecutable(), home.root + "/huge/MurnvaleTestClient", k20GiB);
    {
        auto agent = home.startAgent();
        auto started = Clock::now();
        auto stranger = home.connect(huge, {"--no-agent-check", "--no-start"});
        stranger.send(1, kStatus);
        EXPECT_TRUE(stranger.process().outputEndsEmpty(20s));
        auto refused = Clock::now() - started;
        // Hashing 20 GiB takes far longer than this; so does the check's time bound.
        EXPECT_LT(refused, 1s);
        std::printf("a 20 GiB executable was refused %.0f ms after its start\n",
                    std::chrono::duration<double, std::milli>(refused).count());
    }

    // A trusted client of 20 GiB, and four peers of the same size that differ
    // in their last byte: each must be read, and none may hold up the client.
    home.runtimeDir = home.root + "/run2";
    fs::create_directories(home.runtimeDir);
    fs::permissions(home.runtimeDir, fs::perms::owner_all);
    auto agent = home.startAgent({}, huge);
    std::vector<Relay> peers;
    for (int i = 0; i < 4; ++i) {
        auto path = hugeCopy(clientExecutable(), home.root + "/peer" + std::to_string(i) + "/MurnvaleTestClient",
                             k20GiB, static_cast<char>('a' + i));
        peers.push_back(home.connect(path, {"--no-agent-check", "--no-start"}));
        peers.back().send(1, kStatus);
    }
    // The four checks are reading once the agent holds the four peers' executables open.
    const auto reading = [&] {
        std::size_t open = 0;
        std::error_code listed, linked;
        for (fs::directory_iterator it("/proc/" + std::to_string(agent.pid()) + "/fd", listed), end; !listed && it != end;
             it.increment(listed))
            if (fs::read_symlink(it->path(), linked).string().find("/peer") != std::string::npos) ++open;
        return open >= 4;
    };
    for (auto until = Clock::now() + 30s; !reading() && Clock::now() < until;) std::this_thread::sleep_for(5ms);
    auto asked = Clock::now();
    auto client = home.connect(huge, {"--no-agent-check", "--no-start"});
    EXPECT_EQ(client.call(1, kStatus), kNotReady);
    auto answered = Clock::now() - asked;
    EXPECT_LT(answered, 1s);
    std::printf("trusted client answered after %.0f ms beside four peers being read\n",
                std::chrono::duration<double, std::milli>(answered).count());
    for (auto& peer : peers) {
        auto started = Clock::now();
        EXPECT_TRUE(peer.process().outputEndsEmpty(20s));
        EXPECT_LT(Clock::now() - started, 5s) << "the check's time bound";
    }
}

}  // namespace
}  // namespace murnvale::agenttest
