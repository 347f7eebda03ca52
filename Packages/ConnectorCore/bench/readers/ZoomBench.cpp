// Zoom transcripts with downloads off: one of exactly 2 MiB, one a byte
// longer and one of 128 MiB. Only the first may be read and indexed; the
// size is known before reading, so the large one never enters memory.
// Reported: which were indexed and the peak RSS growth of the read.
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <iostream>

#include "BenchFake.h"
#include "ReaderBench.h"
#include "murnvale/connectorcore/NativeContentClient.h"

using namespace murnvale;

namespace {

// Shows which Zoom transcripts the reader indexes around a 2 MiB limit, and how much memory the
// sync takes. This table drives both halves of serve(): the recordings list announces each size,
// and the download path serves a body of exactly that length. run() takes one snapshot of the
// month through NativeContentClient, then prints each file item's state and the growth of peak
// RSS. The sizes are the limit itself, one byte more, and 64 times the limit.
const std::vector<std::pair<std::string, std::int64_t>> kTranscripts{
    {"exact", 2'097'152}, {"over", 2'097'153}, {"large", 128 * 1024 * 1024}};

// The listing puts all transcripts in separate meetings, and each download URL ends in the
// transcript's name, which the loop below matches against the whole target. An unknown path gets
// 404.
testsupport::Reply serve(const testsupport::ServedRequest& r) {
    testsupport::Reply reply;
    const std::string host = readerbench::host(NativePlatform::zoom);
    if (r.target.starts_with("/v2/users/me/recordings?")) {
        std::string body = R"({"meetings":[)";
        for (std::size_t i = 0; i < kTranscripts.size(); ++i)
            body += fmt::format(
                R"({}{{"uuid":"m{}","topic":"Meeting {}","start_time":"2024-02-05T10:00:00Z","recording_files":[)"
                R"({{"id":"{}","recording_type":"audio_transcript","file_extension":"VTT","status":"completed",)"
                R"("file_size":{},"download_url":"https://{}/rec/{}"}}]}})",
                i ? "," : "", i, i, kTranscripts[i].first, kTranscripts[i].second, host, kTranscripts[i].first);
        reply.body = body + "]}";
        return reply;
    }
    for (const auto& [name, size] : kTranscripts)
        if (r.target == "/rec/" + name) {
            // The body is filled in piece by piece as the server asks for it, so even the 128 MiB
            // transcript is never built as one string. The offset is ignored because every byte is
            // the same.
            reply.source = [](std::int64_t, std::size_t n, char* out) { std::memset(out, 'w', n); };
            reply.sourceLength = size;
            return reply;
        }
    reply.status = 404;
    return reply;
}

int run() {
    const std::string host = readerbench::host(NativePlatform::zoom);
    connectorbench::ChildFake fake({host}, serve, "connector_readers_bench-zoom-ca.pem");
    if (!fake.ok()) return 1;
    NativeContentOptions options;
    options.endpoints = readerbench::benchEndpoints();
    options.syncParent = std::filesystem::temp_directory_path() / fmt::format("readers-bench-zoom-{}", ::getpid());
    NativeContentClient client(NativeCredential(NativePlatform::zoom, "conn-1", "Bench", "token", std::nullopt,
                                                Date::fromUnixSeconds(4'000'000'000), {}),
                               std::make_shared<WorkplaceURLTransport>(fake.transportOptions()), options);
    // Read once the fake and the client exist, so that their start-up memory is not counted as
    // growth.
    const long base = connectorbench::peakRssKiB();
    const auto start = std::chrono::steady_clock::now();
    // The collection names the month that the served meetings fall in, and false turns downloads
    // off.
    auto result = client.snapshot({WorkCollection("2024-02", "2024-02")}, false, {}, {});
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Taken before the results are printed, so the formatting below adds nothing to it.
    const long growth = connectorbench::peakRssKiB() - base;
    for (const auto& item : result.items) {
        // Items of other kinds are passed over, since only the file items stand for transcripts
        // here.
        if (item.kind != WorkContentKind::file) continue;
        std::size_t bytes = 0;
        // Sums bytes over the item's chunks, as one transcript's text may be split among several.
        for (const auto& c : item.chunks) bytes += c.text.size();
        std::cout << fmt::format("transcript {}: {}\n", item.id,
                                 item.availability == WorkContentAvailability::content
                                     ? fmt::format("indexed, {} bytes of text", bytes)
                                     : std::string("metadata only, not read"));
    }
    result.cleanUp();
    std::filesystem::remove_all(options.syncParent);
    std::cout << fmt::format("{:.2f} s; peak RSS growth {:.1f} MiB (the 2 MiB text and its chunks; "
                             "reading the 128 MiB file would add 128)\n",
                             seconds, growth / 1024.0);
    // The figures are for reading and are not judged; the section returns non-zero only when the
    // fake can't start.
    return 0;
}

// Registration happens before main walks the sections. Names must be unique, since emplace keeps
// the first entry and drops a later one of the same name.
const readerbench::Register registered("zoom", run);

}  // namespace
