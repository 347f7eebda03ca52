// agent_pressure_bench: the real test agent process under two kinds of
// pressure, with this executable as its trusted client, each in a throw-away
// home.
//
// Flood: the agent runs at `prlimit --nofile=128` and 140 trusted clients
// connect at once, each sending "status" and holding its connection for
// kFloodHold after its answer, so that the agent runs out of descriptors.
// Every one must be answered once descriptors free (none refused), and the
// agent's log must stay short (lines per second, in the busiest second).
//
// Pipelining: 200 "search" requests of about 4 MB each are written on one
// connection without waiting, while a second connection asks "status" every
// 50 ms. Figures: the agent's resident memory at its peak over idle, the
// replies received (all 200, one each), and the second connection's waits.
//
// Prints the figures and exits 1 when one misses its target.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "BenchHome.h"
#include "murnvale/platformmac/AgentFrame.h"
#include "murnvale/sharedprotocol/Base64.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace agentframe = murnvale::agentframe;

extern char** environ;

namespace {

constexpr int kFloodClients = 140;
constexpr const char* kFloodLimit = "--nofile=128";
constexpr auto kFloodHold = 500ms;
constexpr int kPipelined = 200;
constexpr std::size_t kQueryBytes = 4'000'000;  // below the 4 MiB request limit with the JSON around it
constexpr long kRssBudgetKiB = 150 * 1024;
constexpr double kStatusBudgetMs = 100;
constexpr int kLogLinesPerSecondBudget = 10;

double millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// A throw-away home with the agent started in it; the agent is killed at the end.
struct AgentWorld {
    std::string root;
    std::string log;
    pid_t agent = -1;

    explicit AgentWorld(const std::vector<std::string>& prefix) {
        root = murnvale::bench::throwAwayHome("/tmp/murnvale-pressure-XXXXXX");
        log = root + "/agent.log";
        std::vector<std::string> argv = prefix;
        argv.push_back(std::string(MURNVALE_AGENT_BINARY_DIR) + "/MurnvaleAgentTest");
        argv.push_back("--trusted-client");
        argv.push_back(fs::read_symlink("/proc/self/exe").string());
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        if (::posix_spawn(&agent, args[0], &actions, nullptr, args.data(), environ) != 0) agent = -1;
        posix_spawn_file_actions_destroy(&actions);
        auto deadline = Clock::now() + 30s;
        while (!fs::exists(socketPath()) && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
    }
    ~AgentWorld() {
        if (agent > 0) {
            ::kill(agent, SIGKILL);
            ::waitpid(agent, nullptr, 0);
        }
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }
    std::string socketPath() const { return root + "/run/murnvale/agent.sock"; }

    // The agent process itself (prlimit execs it, so the pid is the same).
    long residentKiB(const char* field = "VmRSS:") const {
        std::ifstream status("/proc/" + std::to_string(agent) + "/status");
        for (std::string line; std::getline(status, line);)
            if (line.rfind(field, 0) == 0) return std::strtol(line.c_str() + std::strlen(field), nullptr, 10);
        return -1;
    }
};

int connectTo(const std::string& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool sendAll(int fd, const void* data, std::size_t size) {
    const auto* p = static_cast<const char*>(data);
    while (size > 0) {
        auto n = ::send(fd, p, size, MSG_NOSIGNAL);
        if (n <= 0) return false;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool sendFrame(int fd, std::uint64_t id, const std::string& payload) {
    auto header = agentframe::encodeHeader({id, static_cast<std::uint32_t>(payload.size())});
    return sendAll(fd, header.data(), header.size()) && sendAll(fd, payload.data(), payload.size());
}

bool readAll(int fd, void* data, std::size_t size, std::chrono::milliseconds timeout) {
    auto* p = static_cast<char*>(data);
    auto deadline = Clock::now() + timeout;
    while (size > 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd poller{fd, POLLIN, 0};
        if (left <= 0 || ::poll(&poller, 1, static_cast<int>(left)) != 1) return false;
        auto n = ::recv(fd, p, size, 0);
        if (n <= 0) return false;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

std::optional<std::pair<std::uint64_t, std::string>> readFrame(int fd, std::chrono::milliseconds timeout) {
    agentframe::HeaderBytes raw{};
    if (!readAll(fd, raw.data(), raw.size(), timeout)) return std::nullopt;
    auto header = agentframe::decodeHeader(raw);
    if (!header) return std::nullopt;
    std::string payload(header->length, '\0');
    if (!readAll(fd, payload.data(), payload.size(), timeout)) return std::nullopt;
    return std::make_pair(header->id, payload);
}

// The most log lines stamped with the same second, and the lines in all.
std::pair<int, int> busiestLogSecond(const std::string& path, std::size_t skipLines) {
    std::ifstream in(path);
    std::map<std::string, int> perSecond;
    int total = 0;
    std::size_t index = 0;
    for (std::string line; std::getline(in, line); ++index) {
        if (index < skipLines) continue;
        ++total;
        // "[2026-12-19 13:22:01.123] ...": the stamp up to the second.
        perSecond[line.size() > 20 && line[0] == '[' ? line.substr(1, 19) : "?"]++;
    }
    int most = 0;
    for (const auto& [second, count] : perSecond) most = std::max(most, count);
    return {most, total};
}

std::size_t lineCount(const std::string& path) {
    std::ifstream in(path);
    std::size_t lines = 0;
    for (std::string line; std::getline(in, line);) ++lines;
    return lines;
}

bool flood() {
    AgentWorld world({"/usr/bin/prlimit", kFloodLimit});
    if (world.agent <= 0 || !fs::exists(world.socketPath())) {
        std::printf("flood: the agent did not start\n");
        return false;
    }
    std::this_thread::sleep_for(500ms);  // the agent is idle before the flood
    auto before = lineCount(world.log);
    std::atomic<int> answered{0}, refused{0}, unconnected{0};
    std::mutex mutex;
    std::vector<double> waits;
    std::vector<std::thread> clients;
    auto started = Clock::now();
    for (int i = 0; i < kFloodClients; ++i) {
        clients.emplace_back([&, i] {
            auto asked = Clock::now();
            int fd = connectTo(world.socketPath());
            if (fd < 0) {
                ++unconnected;
                return;
            }
            auto reply = sendFrame(fd, static_cast<std::uint64_t>(i + 1), R"({"action":"status"})")
                             ? readFrame(fd, 60s)
                             : std::nullopt;
            auto answeredAt = Clock::now();
            if (reply) std::this_thread::sleep_for(kFloodHold);
            ::close(fd);
            if (!reply || reply->first != static_cast<std::uint64_t>(i + 1)) {
                ++refused;
                return;
            }
            ++answered;
            std::lock_guard lock(mutex);
            waits.push_back(millis(answeredAt - asked));
        });
    }
    for (auto& client : clients) client.join();
    auto elapsed = millis(Clock::now() - started);
    std::this_thread::sleep_for(1500ms);  // summed refusal lines come a window later
    auto [busiest, lines] = busiestLogSecond(world.log, before);
    std::sort(waits.begin(), waits.end());
    std::printf("flood: %d trusted clients at prlimit %s: %d answered, %d refused, %d not connected in %.0f ms; "
                "longest wait %.0f ms; log %d lines, at most %d in one second\n",
                kFloodClients, kFloodLimit, answered.load(), refused.load(), unconnected.load(), elapsed,
                waits.empty() ? 0.0 : waits.back(), lines, busiest);
    return answered == kFloodClients && busiest <= kLogLinesPerSecondBudget;
}

bool pipelining() {
    AgentWorld world({});
    int main = world.agent > 0 ? connectTo(world.socketPath()) : -1;
    if (main < 0) {
        std::printf("pipelining: the agent did not start\n");
        return false;
    }
    murnvale::Bytes key(std::string(32, '\x11'));
    sendFrame(main, 1, R"({"action":"initialize","bootstrapKey":")" + murnvale::base64Encode(key) + "\"}");
    auto ready = readFrame(main, 60s);
    if (!ready || ready->second.find("ready") == std::string::npos) {
        std::printf("pipelining: initialize failed: %s\n", ready ? ready->second.c_str() : "no reply");
        return false;
    }
    std::string query;
    for (int i = 0; query.size() < kQueryBytes; ++i) query += "word" + std::to_string(i % 5000) + " ";
    query.resize(kQueryBytes);
    const std::string search = R"({"action":"search","query":")" + query + "\"}";
    sendFrame(main, 2, search);  // one alone first: what a single one costs is part of idle
    auto single = Clock::now();
    auto first = readFrame(main, 120s);
    if (!first) {
        std::printf("pipelining: no reply to a single search\n");
        return false;
    }
    std::printf("pipelining: a single search took %.0f ms and answered %.200s\n", millis(Clock::now() - single),
                first->second.c_str());
    std::this_thread::sleep_for(1s);
    long idle = world.residentKiB();

    std::atomic<bool> done{false};
    std::atomic<long> peak{idle};
    std::thread sampler([&] {
        while (!done) {
            peak = std::max(peak.load(), world.residentKiB());
            std::this_thread::sleep_for(5ms);
        }
    });
    int side = connectTo(world.socketPath());
    if (side < 0) return false;
    std::vector<double> statusWaits;
    std::thread status([&] {
        for (std::uint64_t id = 1; !done; ++id) {
            auto asked = Clock::now();
            if (!sendFrame(side, id, R"({"action":"status"})") || !readFrame(side, 60s)) break;
            statusWaits.push_back(millis(Clock::now() - asked));
            std::this_thread::sleep_for(50ms);
        }
    });
    auto started = Clock::now();
    std::thread writer([&] {
        for (int i = 0; i < kPipelined; ++i) sendFrame(main, static_cast<std::uint64_t>(100 + i), search);
    });
    // A query this long is refused as too long: an answer all the same, of its own request.
    std::multiset<std::uint64_t> ids;
    int empty = 0, refusals = 0;
    for (int i = 0; i < kPipelined; ++i) {
        auto reply = readFrame(main, 300s);
        if (!reply) break;
        ids.insert(reply->first);
        if (reply->second.empty()) ++empty;
        else if (reply->second.find("\"error\"") != std::string::npos) ++refusals;
    }
    auto elapsed = millis(Clock::now() - started);
    done = true;
    writer.join();
    status.join();
    sampler.join();
    long after = world.residentKiB();
    bool everyOnce = ids.size() == kPipelined && std::set<std::uint64_t>(ids.begin(), ids.end()).size() == kPipelined;
    std::sort(statusWaits.begin(), statusWaits.end());
    double longest = statusWaits.empty() ? 1e9 : statusWaits.back();
    double median = statusWaits.empty() ? 0 : statusWaits[statusWaits.size() / 2];
    std::printf("pipelining: %d searches of %zu bytes on one connection in %.0f ms: %zu replies (%s), %d empty, "
                "%d with an error; RSS idle %ld MiB, peak %ld MiB (+%ld MiB), after %ld MiB; %zu status calls on a second "
                "connection meanwhile: median %.1f ms, longest %.1f ms\n",
                kPipelined, search.size(), elapsed, ids.size(), everyOnce ? "one per request" : "NOT one each",
                empty, refusals, idle / 1024, peak.load() / 1024, (peak.load() - idle) / 1024, after / 1024, statusWaits.size(),
                median, longest);
    ::close(side);
    ::close(main);
    return everyOnce && empty == 0 && peak.load() - idle <= kRssBudgetKiB && longest <= kStatusBudgetMs;
}

}  // namespace

int main(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);
    std::string only = argc > 1 ? argv[1] : "";
    bool ok = true;
    if (only.empty() || only == "flood") ok = flood() && ok;
    if (only.empty() || only == "pipelining") ok = pipelining() && ok;
    return ok ? 0 : 1;
}
