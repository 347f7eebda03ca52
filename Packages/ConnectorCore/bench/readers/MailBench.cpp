// Outlook mail streamed into a snapshot file: a folder of 2,000 and then one
// of 20,000 messages of 4 KB, every tenth with a 64 KB file attachment,
// downloads on. Reported: CPU per message (target under 0.2 ms) and the peak
// RSS after each run (target: within 10 MiB of each other, since the
// mailbox is never held).
#include <chrono>
#include <filesystem>
#include <iostream>

#include "BenchFake.h"
#include "ReaderBench.h"
#include "murnvale/connectorcore/NativeContentClient.h"

using namespace murnvale;

namespace {

// Measures what it costs NativeContentClient to stream an Outlook folder into a snapshot file, and
// whether memory grows with the folder's size. The folder name carries its message count, as in
// "n2000", so serve() can build any page from the request alone. readFolder() syncs one such
// folder and returns its figures. run() does this for a small warm-up folder, then for 2,000 and
// 20,000 messages, and compares the last two.
constexpr int kPage = 50;

std::string messageID(int i) { return fmt::format("AAMkADAwATM0MDAAMS1iNTcwLWI2NTEtMDACLTAwCgBGAAADbench{:010}", i); }

// Pages of "n<count>" folders, attachment lists and attachment bytes.
testsupport::Reply serve(const testsupport::ServedRequest& r) {
    testsupport::Reply reply;
    const std::string folders = "/v1.0/me/mailFolders/n";
    if (r.target.starts_with(folders)) {
        // stoi stops at the first character that is not a digit, so "2000/messages?..." gives
        // 2000.
        int count = std::stoi(r.target.substr(folders.size()));
        auto skipAt = r.target.find("%24skip=");
        // The 8 is the length of "%24skip="; the first request has no such parameter and starts at
        // message 0.
        int skip = skipAt == std::string::npos ? 0 : std::stoi(r.target.substr(skipAt + 8));
        static const std::string body(4096, 'w');
        std::string page = R"({"value":[)";
        for (int i = skip; i < std::min(skip + kPage, count); ++i) {
            // Three neighbours share a conversation, and every tenth message claims an attachment:
            // message 30 is in conv10 and has one, message 31 is in conv10 too and has none.
            page += fmt::format(
                R"({}{{"id":"{}","subject":"Message {}","body":{{"contentType":"text","content":"{}"}},)"
                R"("from":{{"emailAddress":{{"address":"sender@example.com"}}}},"conversationId":"conv{}",)"
                R"("lastModifiedDateTime":"2025-03-01T10:00:00Z","webLink":"https://outlook.example/{}",)"
                R"("hasAttachments":{}}})",
                i == skip ? "" : ",", messageID(i), i, body, i / 3, i, i % 10 == 0 ? "true" : "false");
        }
        page += "]";
        // The link is left out on the last page, which ends the paging: with 2,000 messages, skip
        // 1900 links to 1950, and 1950 + 50 is not below 2000.
        if (skip + kPage < count)
            page += fmt::format(R"(,"@odata.nextLink":"https://{}/v1.0/me/mailFolders/n{}/messages?%24skip={}")",
                                readerbench::host(NativePlatform::outlook), count, skip + kPage);
        reply.body = page + "}";
    } else if (r.target.ends_with("/$value")) {
        // As many bytes as the attachment list below announces.
        reply.body = std::string(65536, 'a');
    } else if (r.target.find("/attachments?") != std::string::npos) {
        reply.body = R"({"value":[{"id":"a","name":"report.pdf","contentType":"application/pdf","size":65536,)"
                     R"("isInline":false,"@odata.type":"#microsoft.graph.fileAttachment"}]})";
    } else {
        reply.status = 404;
    }
    return reply;
}

struct Figures {
    double seconds = 0;
    double cpu = 0;
    // A high-water mark of the whole process, not of one run, so it can't fall between runs.
    long peakKiB = 0;
    std::int64_t items = 0;
};

// The caller's client is reused, so connection and buffers may carry over between runs. CPU is
// taken as a difference around the call, but the peak is read as it stands. The attachment count
// comes from the snapshot's assets, and its directory is removed only after the figures are taken.
Figures readFolder(const NativeContentClient& client, int count) {
    CloudWorkSource source("S", "outlook-mail", "Mail", client.apiOrigin(), "conn-1",
                           {WorkCollection("n" + std::to_string(count), "Inbox")});
    source.execution = ConnectorExecution::device;
    source.downloadAssets = true;
    const double cpu = readerbench::cpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    auto made = client.outlookSnapshotFile(source, {}, {});
    Figures f;
    f.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    f.cpu = readerbench::cpuSeconds() - cpu;
    f.peakKiB = connectorbench::peakRssKiB();
    f.items = static_cast<std::int64_t>(made.assets.size());
    std::filesystem::remove_all(made.temporaryDirectory);
    return f;
}

int run() {
    const std::string host = readerbench::host(NativePlatform::outlook);
    // The fake runs in a child process, so its CPU time and page buffers stay out of this
    // process's figures.
    connectorbench::ChildFake fake({host}, serve, "connector_readers_bench-mail-ca.pem", /*keepAlive=*/true);
    if (!fake.ok()) return 1;
    NativeContentOptions options;
    options.endpoints = readerbench::benchEndpoints();
    options.syncParent = std::filesystem::temp_directory_path() / fmt::format("readers-bench-{}", ::getpid());
    NativeCredential credential(NativePlatform::outlook, "conn-1", "Bench", "token", std::nullopt,
                                Date::fromUnixSeconds(4'000'000'000), NativeAppConfiguration{"client", "common", {}});
    NativeContentClient client(credential, std::make_shared<WorkplaceURLTransport>(fake.transportOptions()), options);
    readFolder(client, 100);  // libraries, TLS and first buffers in place
    // The smaller folder must go first: after the large one, its peak would already include the
    // large run's and the difference would tell nothing.
    Figures small = readFolder(client, 2'000);
    Figures large = readFolder(client, 20'000);
    std::filesystem::remove_all(options.syncParent);
    // CPU seconds become milliseconds per message: 3 s over 20,000 messages is 0.15 ms.
    for (const auto& [n, f] : {std::pair{2'000, small}, std::pair{20'000, large}})
        std::cout << fmt::format("{} messages ({} attachments fetched): {:.1f} s, CPU {:.3f} ms per message "
                                 "(target < 0.2), peak RSS {:.1f} MiB\n",
                                 n, f.items, f.seconds, 1000 * f.cpu / n, f.peakKiB / 1024.0);
    std::cout << fmt::format("peak RSS difference: {:.1f} MiB (target < 10)\n",
                             (large.peakKiB - small.peakKiB) / 1024.0);
    // Both folder sizes must meet the CPU target and the peaks must lie close together; wall time
    // is printed but not judged.
    const bool met = 1000 * small.cpu / 2'000 < 0.2 && 1000 * large.cpu / 20'000 < 0.2 &&
                     (large.peakKiB - small.peakKiB) / 1024.0 < 10;
    return met ? 0 : 1;
}

const readerbench::Register registered("outlook", run);

}  // namespace
