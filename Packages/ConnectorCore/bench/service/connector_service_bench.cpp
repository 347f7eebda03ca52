// The service road at full pages: the loopback TLS fake serves 100 change
// pages of 500 items (about 6 KB of text each); ServiceSyncConnector pages
// through them with the executor over the real client and transport, and in
// the same run curl fetches the same bodies, each on a new connection.
// Reported: pages/s of both and their ratio (target >= 0.8), and the growth
// of peak RSS after 20 and after 100 pages (target: within 16 MiB, since
// each body is freed once decoded). The fake runs in a child process so that
// its own buffers are not counted.
#include <chrono>
#include <iostream>

#include <fmt/format.h>

#include "BenchFake.h"
#include "murnvale/connectorcore/SyncConnector.h"

using namespace murnvale;
using testsupport::Reply;
using testsupport::ServedRequest;

namespace {

constexpr int kPages = 100;
constexpr int kItems = 500;
const std::string kHost = "svc.bench";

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

}  // namespace

int main() {
    connectorbench::ChildFake fake({kHost}, serve, "connector_service_bench-ca.pem");
    if (!fake.ok()) {
        std::cerr << "cannot start the fake\n";
        return 1;
    }

    const WorkplaceTransportOptions options = fake.transportOptions();
    WorkplaceClient client(*Url::parse("https://" + kHost), std::make_shared<WorkplaceURLTransport>(options));
    CloudCredential credential{"conn", "notion", "me", "bench-token", "bench-refresh", Date::now().addingSeconds(3600)};
    CloudWorkSource source("src", "notion", "N", *Url::parse("https://" + kHost), "conn", {WorkCollection("a", "A")});
    source.syncEpoch = "gen";

    long baseline = connectorbench::peakRssKiB();
    long at20 = 0;
    std::size_t items = 0;
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kPages; ++i) {
        ConnectorExecutor executor(std::make_unique<ServiceSyncConnector>(source, credential, client));
        auto page = executor.changes({connectorScope(source), source.cursor}).workPage();
        items += page.items.size();
        source.cursor = page.nextCursor;
        if (i + 1 == 20) at20 = connectorbench::peakRssKiB() - baseline;
    }
    double ours = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    long at100 = connectorbench::peakRssKiB() - baseline;
    // The transport alone on the same bodies, to tell transfer from decoding.
    auto transport = std::make_shared<WorkplaceURLTransport>(options);
    start = std::chrono::steady_clock::now();
    for (int i = 0; i < kPages; ++i)
        transport->data(WorkplaceRequest(*Url::parse(fmt::format("https://{}/curl/{}", kHost, i))), {});
    double transferOnly = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::vector<std::string> urls;
    for (int i = 0; i < kPages; ++i) urls.push_back(fmt::format("https://{}/curl/{}", kHost, i));
    double theirs = fake.curlSeconds(urls);

    double oursRate = kPages / ours;
    bool met = true;
    std::cout << fmt::format("connector pages/s: {:.1f} ({} items); transport alone: {:.1f}\n", oursRate, items,
                             kPages / transferOnly);
    if (theirs > 0) {
        double curlRate = kPages / theirs;
        std::cout << fmt::format("curl pages/s: {:.1f}\nratio: {:.2f} (target >= 0.8)\n", curlRate, oursRate / curlRate);
        met = oursRate / curlRate >= 0.8;
    } else {
        std::cout << "curl: not run\n";
    }
    std::cout << fmt::format("peak RSS growth: {:.1f} MiB after 20 pages, {:.1f} MiB after 100 (target: within 16 MiB)\n",
                             at20 / 1024.0, at100 / 1024.0);
    return met && at20 <= 16 * 1024 && at100 <= 16 * 1024 ? 0 : 1;
}
