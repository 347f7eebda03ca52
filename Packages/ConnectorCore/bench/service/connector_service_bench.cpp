// The service road at full pages: the loopback TLS fake serves 100 change
// pages of 500 items (about 6 KB of text each); ServiceSyncConnector pages
// through them with the executor over the real client and transport, and in
// the same run curl fetches the same bodies, each on a new connection.
// Reported: pages/s of both and their ratio (target >= 0.8), and the growth
// of peak RSS after 20 and after 100 pages (target: within 16 MiB, since
// each body is freed once decoded). The fake runs in a child process so that
// its own buffers are not counted.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>

#include <fmt/format.h>

#include "murnvale/connectorcore/SyncConnector.h"
#include "murnvale/modeldelivery/testing/ReleaseServer.h"

extern char** environ;

using namespace murnvale;
using testsupport::Reply;
using testsupport::ServedRequest;

namespace {

constexpr int kPages = 100;
constexpr int kItems = 500;
const std::string kHost = "svc.bench";

long peakRssKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    return 0;
}

// One page's body, made on demand so the server holds no pages.
std::string pageBody(int index) {
    static const std::string text(6000, 'w');
    std::string out = fmt::format(R"({{"sourceID":"src","syncEpoch":"gen","hasMore":{},"nextCursor":"c{}",)",
                                  index + 1 < kPages, index + 1);
    if (index > 0) out += fmt::format(R"("previousCursor":"c{}",)", index);
    out += R"("deletedIDs":[],"items":[)";
    for (int i = 0; i < kItems; ++i) {
        if (i) out += ",";
        out += fmt::format(R"({{"id":"item-{}-{}","collectionID":"a","title":"T","kind":"page","version":"v1",)"
                           R"("availability":"content","chunks":[{{"text":"{}","locator":{{"label":"body"}}}}]}})",
                           index, i, text);
    }
    return out + "]}";
}

Reply serve(const ServedRequest& r) {
    Reply reply;
    if (r.target == "/v1/workplace/changes") {
        auto request = json::parse(r.body);
        int index = request.contains("cursor") ? std::stoi(request["cursor"].get<std::string>().substr(1)) : 0;
        reply.body = pageBody(index);
    } else if (r.target.starts_with("/curl/")) {
        reply.body = pageBody(std::stoi(r.target.substr(6)));
    } else {
        reply.status = 404;
    }
    return reply;
}

double curlSeconds(const std::string& ca, int port) {
    std::vector<std::string> args{"curl", "-s", "--cacert", ca, "--connect-to",
                                  fmt::format("{}:443:127.0.0.1:{}", kHost, port)};
    for (int i = 0; i < kPages; ++i) {
        args.push_back("-o");
        args.push_back("/dev/null");
        args.push_back(fmt::format("https://{}/curl/{}", kHost, i));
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

// The fake in a child process; returns its pid and port.
std::pair<pid_t, int> startServer(const testsupport::TestCertificates& certificates) {
    int fds[2];
    if (::pipe(fds) != 0) return {-1, 0};
    pid_t child = ::fork();
    if (child == 0) {
        ::close(fds[0]);
        testsupport::LoopbackServer server(serve, &certificates);
        int port = server.port();
        if (::write(fds[1], &port, sizeof port) != sizeof port) _exit(1);
        while (true) ::pause();  // until the parent ends it
    }
    ::close(fds[1]);
    int port = 0;
    if (child < 0 || ::read(fds[0], &port, sizeof port) != sizeof port) port = 0;
    ::close(fds[0]);
    return {child, port};
}

}  // namespace

int main() {
    auto certificates = testsupport::TestCertificates::make(kHost);
    const std::string ca = "connector_service_bench-ca.pem";
    std::ofstream(ca) << certificates.caPem;
    auto [child, port] = startServer(certificates);
    if (child <= 0 || port == 0) {
        std::cerr << "cannot start the fake\n";
        return 1;
    }

    WorkplaceTransportOptions options;
    options.caFile = ca;
    options.connectTo = {fmt::format("{}:443:127.0.0.1:{}", kHost, port)};
    WorkplaceClient client(*Url::parse("https://" + kHost), std::make_shared<WorkplaceURLTransport>(options));
    CloudCredential credential{"conn", "notion", "me", "bench-token", "bench-refresh", Date::now().addingSeconds(3600)};
    CloudWorkSource source("src", "notion", "N", *Url::parse("https://" + kHost), "conn", {WorkCollection("a", "A")});
    source.syncEpoch = "gen";

    long baseline = peakRssKiB();
    long at20 = 0;
    std::size_t items = 0;
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kPages; ++i) {
        ConnectorExecutor executor(std::make_unique<ServiceSyncConnector>(source, credential, client));
        auto page = executor.changes({connectorScope(source), source.cursor}).workPage();
        items += page.items.size();
        source.cursor = page.nextCursor;
        if (i + 1 == 20) at20 = peakRssKiB() - baseline;
    }
    double ours = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    long at100 = peakRssKiB() - baseline;
    // The transport alone on the same bodies, to tell transfer from decoding.
    auto transport = std::make_shared<WorkplaceURLTransport>(options);
    start = std::chrono::steady_clock::now();
    for (int i = 0; i < kPages; ++i)
        transport->data(WorkplaceRequest(*Url::parse(fmt::format("https://{}/curl/{}", kHost, i))), {});
    double transferOnly = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    double theirs = curlSeconds(ca, port);
    ::kill(child, SIGTERM);
    ::waitpid(child, nullptr, 0);
    std::remove(ca.c_str());

    double oursRate = kPages / ours;
    std::cout << fmt::format("connector pages/s: {:.1f} ({} items); transport alone: {:.1f}\n", oursRate, items,
                             kPages / transferOnly);
    if (theirs > 0) {
        double curlRate = kPages / theirs;
        std::cout << fmt::format("curl pages/s: {:.1f}\nratio: {:.2f} (target >= 0.8)\n", curlRate, oursRate / curlRate);
    } else {
        std::cout << "curl: not run\n";
    }
    std::cout << fmt::format("peak RSS growth: {:.1f} MiB after 20 pages, {:.1f} MiB after 100 (target: within 16 MiB)\n",
                             at20 / 1024.0, at100 / 1024.0);
    return 0;
}
