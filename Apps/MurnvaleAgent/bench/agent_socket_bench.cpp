// agent_socket_bench: the agent's socket path measured against the real test
// agent process. This bench is its own trusted client: the connector starts
// MurnvaleAgentTest with --trusted-client naming this executable, in a
// throw-away home, with model loads held so a load can stay in flight.
//
// Figures: "status" round trip p99 when idle and while a held model load and
// a scan are in flight; connect-and-check with the digests cached; and the
// agent's resident memory growth while it drains an announced 1 GiB request.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "BenchHome.h"
#include "murnvale/platformmac/AgentConnector.h"
#include "murnvale/platformmac/AgentFrame.h"
#include "murnvale/sharedprotocol/Base64.h"

namespace fs = std::filesystem;
using murnvale::AgentConnection;
using murnvale::AgentConnectorOptions;
using murnvale::Bytes;

namespace {

struct World {
    std::string root;
    std::string gate;
    AgentConnectorOptions options;
    std::shared_ptr<AgentConnection> connection;

    World() {
        root = murnvale::bench::throwAwayHome("/tmp/murnvale-agentbench-XXXXXX");
        for (auto d : {"/docs", "/model"}) fs::create_directories(root + d);
        for (int i = 0; i < 50; ++i) std::ofstream(root + "/docs/note" + std::to_string(i) + ".txt") << "words " << i;
        gate = root + "/release-loads";
        options.location = murnvale::AgentSocketLocation::standard();
        options.agentExecutable = std::string(MURNVALE_AGENT_BINARY_DIR) + "/MurnvaleAgentTest";
        options.agentArguments = {"--trusted-client", fs::read_symlink("/proc/self/exe").string(),
                                  "--hold-model-loads-until", gate};
        options.digests = std::make_shared<murnvale::ExecutableDigests>();
        connection = AgentConnection::open(options);
        Bytes key(std::string(32, '\x11'));
        call(R"({"action":"initialize","bootstrapKey":")" + murnvale::base64Encode(key) + "\"}");
    }
    ~World() {
        std::ofstream(gate) << "go";
        connection.reset();
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }

    std::string call(const std::string& json) {
        auto reply = connection->call(Bytes(json), std::chrono::seconds(120));
        return std::string(reply.begin(), reply.end());
    }
};

World& world() {
    static World* w = new World();
    return *w;
}

double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1));
    return values[index];
}

void statusRoundTrips(benchmark::State& state) {
    world();  // started and keyed outside the timing
    std::vector<double> millis;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(world().call(R"({"action":"status"})"));
        millis.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    state.counters["p50_ms"] = percentile(millis, 0.50);
    state.counters["p99_ms"] = percentile(millis, 0.99);
}

void BM_StatusIdle(benchmark::State& state) { statusRoundTrips(state); }
BENCHMARK(BM_StatusIdle)->Iterations(2000)->Unit(benchmark::kMicrosecond);

void BM_StatusDuringLoadAndScan(benchmark::State& state) {
    auto& w = world();
    // The load waits at the gate for the whole run; the scan is queued beside it.
    auto load = w.connection->send(Bytes(R"({"action":"loadModel","path":")" + w.root + "/model\"}"));
    w.call(R"({"action":"addRoot","root":{"id":"bench","path":")" + w.root + "/docs\"}}");
    statusRoundTrips(state);
    std::ofstream(w.gate) << "go";
    load.reply.wait();
}
BENCHMARK(BM_StatusDuringLoadAndScan)->Iterations(2000)->Unit(benchmark::kMicrosecond);

void BM_ConnectAndCheckCached(benchmark::State& state) {
    auto options = world().options;
    options.startAgentWhenAbsent = false;
    std::vector<double> millis;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        auto connection = AgentConnection::open(options);
        // The first reply also proves the agent's own check of us is done.
        benchmark::DoNotOptimize(connection->call(Bytes(R"({"action":"status"})"), std::chrono::seconds(30)));
        millis.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    state.counters["p50_ms"] = percentile(millis, 0.50);
    state.counters["p99_ms"] = percentile(millis, 0.99);
}
BENCHMARK(BM_ConnectAndCheckCached)->Iterations(300)->Unit(benchmark::kMicrosecond);

long residentKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    return -1;
}

void BM_DrainAnnouncedGiB(benchmark::State& state) {
    auto& w = world();
    auto options = w.options;
    options.startAgentWhenAbsent = false;
    constexpr std::uint32_t kAnnounced = 1u << 30;
    std::vector<char> piece(1 << 20, ' ');
    for (auto _ : state) {
        auto verified = murnvale::agentclient::connect(options);
        // Warm the connection (and the agent's drain buffer) before measuring.
        auto warm = murnvale::agentframe::encodeHeader({1, 1});
        ::send(verified.socket, warm.data(), warm.size(), MSG_NOSIGNAL);
        ::send(verified.socket, " ", 1, MSG_NOSIGNAL);
        murnvale::agentframe::HeaderBytes reply{};
        ::recv(verified.socket, reply.data(), reply.size(), MSG_WAITALL);
        auto before = residentKiB(verified.agent);
        auto header = murnvale::agentframe::encodeHeader({2, kAnnounced});
        ::send(verified.socket, header.data(), header.size(), MSG_NOSIGNAL);
        for (std::uint32_t sent = 0; sent < kAnnounced; sent += static_cast<std::uint32_t>(piece.size()))
            ::send(verified.socket, piece.data(), piece.size(), MSG_NOSIGNAL);
        auto got = ::recv(verified.socket, reply.data(), reply.size(), MSG_WAITALL);
        auto after = residentKiB(verified.agent);
        auto decoded = murnvale::agentframe::decodeHeader(reply);
        if (got != 16 || !decoded || decoded->id != 2 || decoded->length != 0) state.SkipWithError("no empty reply");
        state.counters["rss_growth_KiB"] = static_cast<double>(after - before);
        ::close(verified.socket);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kAnnounced);
}
BENCHMARK(BM_DrainAnnouncedGiB)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
