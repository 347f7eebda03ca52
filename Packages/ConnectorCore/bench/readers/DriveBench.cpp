// Google Drive: a first sync with downloads on of a tree of 21 folders and
// 1,500 files (PDFs, Docs, Sheets), then an unchanged second sync with the
// first one's items and cache. Reported: the requests of each (target for
// the second: 1 + the number of folders, no export or download) and times.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>

#include <fmt/format.h>

#include "ReaderBench.h"
#include "murnvale/connectorcore/NativeContentClient.h"
#include "murnvale/modeldelivery/testing/ReleaseServer.h"

using namespace murnvale;
namespace fs = std::filesystem;

namespace {

// Syncs a made-up Drive tree twice through NativeContentClient and checks how many requests the
// second sync costs. serve() answers from the request target alone and keeps no state, so both
// syncs meet the same tree. run() puts it behind a loopback TLS server, hands the first snapshot's
// items and asset ids to the second, and takes the difference of the server's running request
// count. The exit code rests on that count, not on the times.
constexpr int kTop = 10;
constexpr int kFiles = 75;  // in each folder below root
constexpr const char* kFolder = "application/vnd.google-apps.folder";

// The version is a constant 3, so a later listing shows the reader no change in any row.
std::string row(const std::string& id, const std::string& mime) {
    return fmt::format(R"({{"id":"{}","name":"{}","mimeType":"{}","version":"3","trashed":false,)"
                       R"("webViewLink":"https://drive.example/{}","capabilities":{{"canDownload":true}},"size":"1024"}})",
                       id, id, mime, id);
}

// root (R0) -> F0..F9 -> each one subfolder Fn-s; the leaves hold the files.
testsupport::Reply serve(const testsupport::ServedRequest& r) {
    testsupport::Reply reply;
    const std::string& t = r.target;
    auto q = t.find("q=%27");
    if (t.starts_with("/drive/v3/files?") && q != std::string::npos) {
        // The folder id stands between two encoded quotes. In "/drive/v3/files?q=%27F3%27" q is
        // 16, the id starts at 21 and the closing quote is at 23, so the length is 23 - 16 - 5 = 2
        // and the folder is "F3".
        std::string folder = t.substr(q + 5, t.find("%27", q + 5) - q - 5);
        std::vector<std::string> rows;
        if (folder == "R0") {
            for (int i = 0; i < kTop; ++i) rows.push_back(row(fmt::format("F{}", i), kFolder));
        } else {
            // The trailing "s" ends the tree: F3 lists F3s, but F3s lists no further folder.
            // Without this test the nesting would never stop. Both levels list files, which gives
            // 20 x 75 = 1,500.
            if (!folder.ends_with("s")) rows.push_back(row(folder + "s", kFolder));
            for (int i = 0; i < kFiles; ++i) {
                // Remainders 0 to 2 are PDFs, 3 a Doc and 4 a Sheet, so a folder's 75 files are
                // 45, 15 and 15.
                const char* mime = i % 5 < 3 ? "application/pdf"
                                   : i % 5 == 3 ? "application/vnd.google-apps.document"
                                                : "application/vnd.google-apps.spreadsheet";
                rows.push_back(row(fmt::format("{}-{}", folder, i), mime));
            }
        }
        std::string body = R"({"files":[)";
        for (std::size_t i = 0; i < rows.size(); ++i) body += (i ? "," : "") + rows[i];
        reply.body = body + "]}";
    } else if (t.starts_with("/drive/v3/files/root?")) {
        reply.body = fmt::format(R"({{"id":"R0","mimeType":"{}"}})", kFolder);
    } else if (t.find("/export?") != std::string::npos) {
        reply.body = t.find("mimeType=text%2Fplain") != std::string::npos ? "Exported text of a document" : "xlsx";
    } else if (t.find("alt=media") != std::string::npos) {
        // The length matches the size of 1024 that row() announces.
        reply.body = std::string(1024, 'p');
    } else {
        reply.status = 404;
    }
    return reply;
}

int run() {
    const std::string host = readerbench::host(NativePlatform::googleDrive);
    auto certificates = testsupport::TestCertificates::make(std::vector<std::string>{host});
    testsupport::LoopbackServer server(serve, &certificates);
    const fs::path scratch = fs::temp_directory_path() / fmt::format("readers-bench-drive-{}", ::getpid());
    fs::create_directories(scratch);
    // The temporary stream closes at the end of this statement, so the certificate is on disk
    // before the client can need it.
    std::ofstream(scratch / "ca.pem") << certificates.caPem;
    WorkplaceTransportOptions transport;
    transport.caFile = scratch / "ca.pem";
    // curl's connect-to form: requests for the bench host on port 443 go to the loopback port,
    // while the URL keeps the host name that the certificate was made for.
    transport.connectTo = {fmt::format("{}:443:127.0.0.1:{}", host, server.port())};
    NativeContentOptions options;
    options.endpoints = readerbench::benchEndpoints();
    options.syncParent = scratch / "handover";
    NativeContentClient client(NativeCredential(NativePlatform::googleDrive, "conn-1", "Bench", "token", std::nullopt,
                                                Date::fromUnixSeconds(4'000'000'000), {}),
                               std::make_shared<WorkplaceURLTransport>(transport), options);
    const std::vector<WorkCollection> root{WorkCollection("root", "My Drive")};

    auto start = std::chrono::steady_clock::now();
    auto first = client.snapshot(root, true, {}, {});
    double firstSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The server's count runs on across both syncs, so it must be read here, before the second one
    // starts.
    const std::size_t firstRequests = server.requestCount();
    std::set<std::string> cached;
    for (const auto& [id, path] : first.assets) cached.insert(id);
    first.cleanUp();

    start = std::chrono::steady_clock::now();
    auto second = client.snapshot(root, true, first.items, cached);
    double secondSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const std::size_t secondRequests = server.requestCount() - firstRequests;
    second.cleanUp();
    fs::remove_all(scratch);

    // The root, ten folders and their ten subfolders make 21. With one request to resolve "root"
    // and one listing each, the target is 22, and a lower count fails as well as a higher one.
    const int folders = 1 + 2 * kTop;
    std::cout << fmt::format("first sync: {} items, {} attached, {} requests, {:.2f} s\n", first.items.size(),
                             cached.size(), firstRequests, firstSeconds);
    std::cout << fmt::format("unchanged second sync: {} requests (target 1 + {} folders = {}), {:.2f} s\n",
                             secondRequests, folders, 1 + folders, secondSeconds);
    return secondRequests == static_cast<std::size_t>(1 + folders) ? 0 : 1;
}

const readerbench::Register registered("google-drive", run);

}  // namespace
