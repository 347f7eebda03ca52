// The direct road at full pages: a Drive-style listing of 100 pages of 100
// rows (about 1 KB each) from the loopback TLS fake through list(), every row
// made an item and offered to the snapshot builder, then replayed through
// validatedSnapshot(); in the same run curl fetches the same 100 URLs, each
// on a new connection. Reported: pages/s of both and their ratio (target
// >= 0.8), and peak RSS growth for 2,000 and 10,000 rows minus what the rows
// themselves hold (target: within 16 MiB).
#include <chrono>
#include <filesystem>
#include <iostream>

#include "BenchFake.h"
#include "murnvale/connectorcore/NativeContentClient.h"

using namespace murnvale;

namespace {

constexpr int kRowsPerPage = 100;
const std::string kHost = "drive.bench";

std::string page(int index, int pages) {
    static const std::string description(900, 'd');
    std::string out = R"({"files":[)";
    for (int i = 0; i < kRowsPerPage; ++i) {
        if (i) out += ",";
        out += fmt::format(R"({{"id":"file-{}-{}","name":"Document {} {}","mimeType":"text/plain",)"
                           R"("modifiedTime":"2025-03-01T00:00:00Z","description":"{}"}})",
                           index, i, index, i, description);
    }
    out += "]";
    if (index + 1 < pages) out += fmt::format(R"(,"nextPageToken":"p{}")", index + 1);
    return out + "}";
}

testsupport::Reply serve(const testsupport::ServedRequest& r) {
    testsupport::Reply reply;
    // "/drive/v3/files?pages=N[&pageToken=pK]" or "/curl/K"
    if (r.target.starts_with("/curl/")) {
        reply.body = page(std::stoi(r.target.substr(6)), 100);
        return reply;
    }
    int pages = 100, index = 0;
    if (auto at = r.target.find("pages="); at != std::string::npos) pages = std::stoi(r.target.substr(at + 6));
    if (auto at = r.target.find("pageToken=p"); at != std::string::npos) index = std::stoi(r.target.substr(at + 11));
    reply.body = page(index, pages);
    return reply;
}

void benchmark_parse(const std::string& body) {
    volatile std::size_t n = json::parse(body).size();
    (void)n;
}

struct Run {
    double seconds = 0, listSeconds = 0;
    long listGrowthKiB = 0, growthKiB = 0;
    std::size_t itemBytes = 0, items = 0;
};

std::size_t bytesOf(const CloudWorkItem& item) {
    std::size_t n = sizeof(CloudWorkItem) + item.id.capacity() + item.collectionID.capacity() +
                    item.title.capacity() + item.version.capacity();
    for (const auto& c : item.chunks) n += sizeof(ParsedChunk) + c.text.capacity() + c.locator.label.capacity();
    return n;
}

Run readListing(const WorkplaceTransportOptions& options, int pages, const std::filesystem::path& parent) {
    ConnectorEndpoints endpoints = ConnectorEndpoints::defaults();
    endpoints.apiOrigins[NativePlatform::googleDrive] = *Url::parse("https://" + kHost);
    NativeContentOptions o;
    o.endpoints = endpoints;
    o.syncParent = parent;
    NativeCredential credential(NativePlatform::googleDrive, "conn", "me", "token", std::nullopt,
                                Date::now().addingSeconds(3600), {});
    NativeContentClient client(credential, std::make_shared<WorkplaceURLTransport>(options), o);
    CloudWorkSource source("src", "google-drive", "Drive", *Url::parse("https://service.bench"), "conn",
                           {WorkCollection("root", "Root")});
    source.execution = ConnectorExecution::device;

    Run run;
    long base = connectorbench::peakRssKiB();
    auto start = std::chrono::steady_clock::now();
    auto rows = client.list("drive/v3/files", {{"pages", std::to_string(pages)}}, "files");
    run.listSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    run.listGrowthKiB = connectorbench::peakRssKiB() - base;
    NativeSnapshotBuilder builder({}, {}, {}, parent);
    for (auto& held : rows) {
        json::Value row = std::move(held);  // each row freed once it is an item, as a reader would
        builder.add(client.item(nativeString(row, "id"), "root", nativeString(row, "name"), WorkContentKind::file,
                                "v1", row.value("description", "")));
    }
    rows = {};
    NativeSnapshotResult result = std::move(builder).result();
    CloudWorkSnapshot snapshot = result.takeValidatedSnapshot(source);
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    run.growthKiB = connectorbench::peakRssKiB() - base;
    run.items = snapshot.items.size();
    for (const auto& item : snapshot.items) run.itemBytes += bytesOf(item);
    result.cleanUp();
    return run;
}

}  // namespace

int main() {
    connectorbench::ChildFake fake({kHost}, serve, "connector_direct_bench-ca.pem");
    if (!fake.ok()) {
        std::cerr << "cannot start the fake\n";
        return 1;
    }
    const WorkplaceTransportOptions options = fake.transportOptions();
    auto parent = std::filesystem::temp_directory_path() / ("connector_direct_bench-" + std::to_string(::getpid()));
    std::filesystem::create_directory(parent);
    std::filesystem::permissions(parent, std::filesystem::perms::owner_all);

    // Each listing in a child of its own, so that one peak does not hide the other.
    auto measured = [&](int pages) {
        int fds[2];
        Run run;
        if (::pipe(fds) != 0) return run;
        pid_t child = ::fork();
        if (child == 0) {
            ::close(fds[0]);
            Run r = readListing(options, pages, parent);
            _exit(::write(fds[1], &r, sizeof r) == sizeof r ? 0 : 1);
        }
        ::close(fds[1]);
        if (::read(fds[0], &run, sizeof run) != sizeof run) run = Run{};
        ::close(fds[0]);
        ::waitpid(child, nullptr, 0);
        return run;
    };
    Run small = measured(20);
    Run full = measured(100);
    std::vector<std::string> urls;
    for (int i = 0; i < 100; ++i) urls.push_back(fmt::format("https://{}/curl/{}", kHost, i));
    double theirs = fake.curlSeconds(urls);
    // The transport alone on the same URLs, to tell transfer from reading.
    auto transport = std::make_shared<WorkplaceURLTransport>(options);
    auto began = std::chrono::steady_clock::now();
    for (const auto& u : urls) transport->data(WorkplaceRequest(*Url::parse(u)), {});
    double transferOnly = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    began = std::chrono::steady_clock::now();
    for (int i = 0; i < 100; ++i) benchmark_parse(page(i, 100));
    double parseOnly = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    std::filesystem::remove_all(parent);

    double ours = 100 / full.seconds;
    std::cout << fmt::format("direct listing pages/s: {:.1f} ({} items through the builder and the replay)\n", ours,
                             full.items);
    if (theirs > 0)
        std::cout << fmt::format("curl pages/s: {:.1f}\nratio: {:.2f} (target >= 0.8)\n", 100 / theirs,
                                 ours / (100 / theirs));
    else
        std::cout << "curl: not run\n";
    std::cout << fmt::format("of which list(): {:.2f} s of {:.2f} s; transport alone {:.2f} s, parsing alone {:.2f} s\n",
                             full.listSeconds, full.seconds, transferOnly, parseOnly);
    // What the rows themselves hold at the peak: the parsed rows while they
    // are listed, then the read's items and the snapshot's copy of them.
    for (const auto& [rows, run] : {std::pair{2000, small}, std::pair{10000, full}}) {
        double items = static_cast<double>(run.itemBytes) / 1048576.0;
        double listed = run.listGrowthKiB / 1024.0;
        double held = std::max(listed, 2 * items);
        std::cout << fmt::format("peak RSS growth at {} rows: {:.1f} MiB (listing alone {:.1f} MiB, items {:.1f} MiB); "
                                 "beyond the rows held: {:.1f} MiB (target: within 16 MiB)\n",
                                 rows, run.growthKiB / 1024.0, listed, items, run.growthKiB / 1024.0 - held);
    }
    return 0;
}
