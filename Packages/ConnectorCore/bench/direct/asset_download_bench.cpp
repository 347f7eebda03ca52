// One large attachment through NativeAssetTransport from the loopback TLS
// fake, against curl -o /dev/null on the same URL in the same run. Reported:
// MiB/s of both and their ratio (target >= 0.8), and the growth of RSS while
// 64 MiB and 256 MiB stream to disk (target: under 16 MiB each, within 8 MiB
// of each other, since at most one write buffer is held).
#include <chrono>
#include <cstring>
#include <filesystem>
#include <iostream>

#include "BenchFake.h"
#include "murnvale/connectorcore/NativeAssetTransport.h"

using namespace murnvale;

namespace {

const std::string kHost = "files.bench";
constexpr std::int64_t kMiB = 1024 * 1024;

testsupport::Reply serve(const testsupport::ServedRequest& r) {
    testsupport::Reply reply;
    reply.source = [](std::int64_t, std::size_t n, char* out) { std::memset(out, 'a', n); };
    reply.sourceLength = std::stoll(r.target.substr(1)) * kMiB;
    return reply;
}

struct Run {
    double seconds = 0;
    long growthKiB = 0;
};

Run download(const WorkplaceTransportOptions& options, const ConnectorEndpoints& endpoints, int mib,
             const std::filesystem::path& to) {
    long base = connectorbench::peakRssKiB();
    auto start = std::chrono::steady_clock::now();
    NativeAssetTransport(NativePlatform::dropbox, options, endpoints)
        .download(WorkplaceRequest(*Url::parse(fmt::format("https://{}/{}", kHost, mib))), to);
    Run run{std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
            connectorbench::peakRssKiB() - base};
    std::filesystem::remove(to);
    return run;
}

}  // namespace

int main() {
    connectorbench::ChildFake fake({kHost}, serve, "asset_download_bench-ca.pem");
    if (!fake.ok()) {
        std::cerr << "cannot start the fake\n";
        return 1;
    }
    const WorkplaceTransportOptions options = fake.transportOptions();
    ConnectorEndpoints endpoints = ConnectorEndpoints::defaults();
    endpoints.apiOrigins[NativePlatform::dropbox] = *Url::parse("https://" + kHost);
    auto file = std::filesystem::temp_directory_path() / ("asset_download_bench-" + std::to_string(::getpid()));

    Run warm = download(options, endpoints, 1, file);  // libraries and first buffers in place
    (void)warm;
    Run at64 = download(options, endpoints, 64, file);
    Run at256 = download(options, endpoints, 256, file);
    double theirs = fake.curlSeconds({fmt::format("https://{}/256", kHost)});

    double ours = 256 / at256.seconds;
    std::cout << fmt::format("NativeAssetTransport: {:.0f} MiB/s for 256 MiB\n", ours);
    if (theirs > 0)
        std::cout << fmt::format("curl -o /dev/null: {:.0f} MiB/s\nratio: {:.2f} (target >= 0.8)\n", 256 / theirs,
                                 ours / (256 / theirs));
    else
        std::cout << "curl: not run\n";
    std::cout << fmt::format("peak RSS growth: {:.1f} MiB at 64 MiB, {:.1f} MiB at 256 MiB "
                             "(target: under 16 MiB, within 8 MiB of each other)\n",
                             at64.growthKiB / 1024.0, at256.growthKiB / 1024.0);
    return 0;
}
