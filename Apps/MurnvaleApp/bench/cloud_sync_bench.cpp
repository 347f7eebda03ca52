// cloud_sync_bench: sync runs of one service source through the real store,
// client and executor against the loopback TLS fake of the connection
// service, with a scripted agent on a real socket (so the agent costs next
// to nothing):
//   (a) 100 pages of 500 items of ~6 KB text: the time per page (request,
//       checks, encoding, round trip to the agent) against a plain nlohmann
//       parse plus dump of the same page; target at most 3x;
//   (b) the RSS growth over that run (the peak is printed too); target under
//       4 pages' size;
//   (c) 8 attachments of 64 MiB, streamed to their files and checked against
//       their SHA-256; target within 2x of `openssl speed sha256` over the
//       same bytes.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <nlohmann/json.hpp>

#include "murnvale/connectorcore/testing/OpensslSpeed.h"
#include "murnvale/sharedprotocol/AgentActions.h"
#include "murnvale/sharedprotocol/Sha256.h"
#include "support/CloudWorkFixture.h"

using namespace murnvale;
using namespace murnvale::app;
using namespace murnvale::app::testing;
using Steady = std::chrono::steady_clock;

namespace {

constexpr int kPages = 100;
constexpr int kItems = 500;
// At 500 items this makes 3,000,000 bytes of text a page, so a page is a little over 3 MB once the
// JSON around it is added.
constexpr std::size_t kItemText = 6000;
constexpr int kAttachments = 8;
// Must stay a whole multiple of the 1 MiB attachmentBlock(): the expected digest is taken over
// whole blocks, 64 of them here.
constexpr std::int64_t kAttachmentBytes = 64ll * 1024 * 1024;

double secondsSince(Steady::time_point start) { return std::chrono::duration<double>(Steady::now() - start).count(); }

// A value equal to the target still passes. The result is returned so that main can fold it into
// its exit status.
bool report(const char* what, double value, double target, const char* unit) {
    const bool met = value <= target;
    std::printf("%-58s %10.2f %s (target <= %.2f) %s\n", what, value, unit, target, met ? "ok" : "MISSED");
    return met;
}

// kB from /proc/self/status.
long statusKB(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    // The field is matched at the start of a line, so callers pass it with its colon, as in
    // "VmRSS:". strtol skips the padding after it and stops before the unit. A field that isn't
    // found gives 0.
    while (std::getline(in, line))
        if (line.rfind(field, 0) == 0) return std::strtol(line.c_str() + std::strlen(field), nullptr, 10);
    return 0;
}

// On Linux, writing 5 here sets VmHWM back to the current RSS. The temporary stream is flushed and
// closed at the end of the statement, so the reset is done on return. A failed write goes
// unreported, and VmHWM then still covers the time before the run.
void resetPeakRss() { std::ofstream("/proc/self/clear_refs") << "5"; }

// The items of every page, encoded once: the pages differ only in their cursors.
std::string itemsJson() {
    std::string words;
    for (int w = 0; words.size() < kItemText; ++w) words += "harbour tide lamp keeper " + std::to_string(w) + " ";
    // The loop overshoots, so the text is cut to the exact length. It is plain ASCII, so the cut
    // can't split a character.
    words.resize(kItemText);
    nlohmann::json items = nlohmann::json::array();
    // Ids run from item-0 to item-499 and recur on each page. The nested braces make "chunks" an
    // array holding one object, whose "locator" is an object too.
    for (int i = 0; i < kItems; ++i)
        items.push_back({{"id", "item-" + std::to_string(i)}, {"collectionID", "c1"}, {"title", "Page " + std::to_string(i)},
                         {"kind", "page"}, {"version", "v1"}, {"availability", "content"},
                         {"chunks", {{{"text", words}, {"locator", {{"label", "Body"}}}}}}});
    return items.dump();
}

// The page is spliced together as text, so serving one doesn't encode 500 items again. Nothing is
// escaped: ids, epoch and cursors must hold no quotes or backslashes, and `items` must already be
// a JSON array. With no `previous`, the previousCursor field is left out altogether.
std::string pageJson(const std::string& items, const std::string& source, const std::string& epoch,
                     const std::optional<std::string>& previous, const std::string& next, bool more) {
    std::string out = R"({"sourceID":")" + source + R"(","syncEpoch":")" + epoch + "\"";
    if (previous) out += R"(,"previousCursor":")" + *previous + "\"";
    out += R"(,"nextCursor":")" + next + R"(","hasMore":)" + (more ? "true" : "false");
    out += R"(,"items":)" + items + R"(,"deletedIDs":[]})";
    return out;
}

// A missing cursor and one that isn't a string both give "", which the change handler in main
// takes as a request for the first page.
std::string cursorOf(const json::Value& body) {
    auto it = body.find("cursor");
    return it != body.end() && it->is_string() ? it->get<std::string>() : "";
}

// Every attachment repeats this block: the fake service only copies bytes.
const std::string& attachmentBlock() {
    static const std::string block = [] {
        std::string b(1 << 20, '\0');
        // The cast keeps the low eight bits of the shifted product: byte 0 is 0 and byte 1 is
        // 0xBB.
        for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<char>((i * 2654435761u) >> 13);
        return b;
    }();
    return block;
}

}  // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QCoreApplication application(argc, argv);
    bool met = true;
    std::printf("cloud_sync_bench\n");

    // ---- (a) and (b): 100 pages.
    {
        TemporaryFolder scratch;
        CloudWorkServices extra;
        extra.downloadParent = scratch.path() / "handover";
        CloudWorkFixture f(std::move(extra));
        f.parkSyncs = false;
        const CloudWorkSource source = f.stored("bench");
        const std::string items = itemsJson();
        // Built like page 2, with a previous cursor and more to come. It serves both as the
        // yardstick's input and as the page size for (b); the served pages differ from it by a few
        // bytes at most.
        const std::string sample = pageJson(items, source.id, source.syncEpoch, std::string("p1"), "p2", true);

        // The yardstick: a plain parse and dump of one page, best of 5.
        double baseline = 1e9;
        for (int i = 0; i < 5; ++i) {
            const auto start = Steady::now();
            auto parsed = nlohmann::json::parse(sample);
            auto dumped = parsed.dump();
            // The time is read while `parsed` and `dumped` still exist, so freeing them isn't
            // counted.
            baseline = std::min(baseline, secondsSince(start));
            if (dumped.empty()) return 2;
        }

        f.service.onChanges([&](const json::Value& body) {
            const std::string at = cursorOf(body);
            // Cursors are "p" and the number of the last page served. No cursor gives page 1, "p1"
            // gives 2, and "p99" gives 100, where page < kPages is false and hasMore ends the run.
            const int page = at.empty() ? 1 : std::stoi(at.substr(1)) + 1;
            return WorkplaceFake::answerJson(pageJson(items, source.id, source.syncEpoch,
                                                at.empty() ? std::nullopt : std::optional(at),
                                                "p" + std::to_string(page), page < kPages));
        });
        std::size_t applied = 0;
        f.answer = [&](const AgentRequest& r) -> std::optional<ScriptedReply> {
            if (agent::actionNamed(r.action) != AgentAction::applyWorkPage) return std::nullopt;
            ++applied;
            // Requests piling up in the fake agent would otherwise show as RSS growth in (b).
            f.s.agent.clearRequests();  // the fake agent keeps nothing of the pages
            return std::nullopt;
        };
        pumpFor(std::chrono::milliseconds(50));
        const long before = statusKB("VmRSS:");
        // This has to follow the yardstick, whose parsed page would otherwise count towards the
        // peak.
        resetPeakRss();
        const auto start = Steady::now();
        f.cloud->scheduler().sync(source);
        // Exit status 2 means the run gave no usable measurement, as opposed to 1 for a missed
        // target.
        if (!pumpUntil([&] { return f.cloud->scheduler().syncTasks().empty(); }, std::chrono::minutes(10))) return 2;
        const double total = secondsSince(start);
        const long peak = statusKB("VmHWM:");
        pumpFor(std::chrono::milliseconds(200));
        const long after = statusKB("VmRSS:");
        // A sync that stopped early would look fast, so its time counts only if all 100 pages
        // reached the agent.
        if (applied != static_cast<std::size_t>(kPages)) {
            std::printf("applied %zu pages, expected %d\n", applied, kPages);
            return 2;
        }
        const double perPage = total / kPages;
        std::printf("page: %.2f MiB; parse plus dump %.2f ms; run %.2f s\n", sample.size() / 1048576.0,
                    baseline * 1e3, total);
        met &= report("(a) per page, in parse-plus-dump units", perPage / baseline, 3, "x");
        const double page = static_cast<double>(sample.size());
        std::printf("RSS %ld kB before, %ld kB after, peak %ld kB (%.1f pages above the start)\n", before, after, peak,
                    static_cast<double>(peak - before) * 1024 / page);
        // The status figures are in kB, hence the 1024. With a page of 3,100,000 bytes, growth of
        // 10,000 kB is 10,240,000 / 3,100,000, or about 3.3 pages. An RSS that shrank gives a
        // negative figure and passes.
        met &= report("(b) RSS growth over the run, in pages", static_cast<double>(after - before) * 1024 / page, 4,
                      "pages");
    }

    // ---- (c): 8 attachments of 64 MiB.
    {
        TemporaryFolder scratch;
        CloudWorkServices extra;
        extra.downloadParent = scratch.path() / "handover";
        CloudWorkFixture f(std::move(extra));
        f.parkSyncs = false;
        CloudWorkSource source = f.stored("bench");
        // Set on this local copy, which is the one handed to sync() below.
        source.downloadAssets = true;
        Sha256 hash;
        const std::string& block = attachmentBlock();
        // Hashes the block 64 times, the same bytes the service's reply produces, so one digest
        // holds for all eight attachments.
        for (std::int64_t at = 0; at < kAttachmentBytes; at += static_cast<std::int64_t>(block.size()))
            hash.update(block.data(), block.size());
        const std::string digest = hash.hexDigest();
        std::vector<CloudWorkItem> missing;
        for (int i = 0; i < kAttachments; ++i) {
            CloudWorkItem item;
            item.id = "item-" + std::to_string(i);
            item.asset = CloudWorkAsset("att-" + std::to_string(i), "video.bin", kAttachmentBytes, digest);
            missing.push_back(item);
        }
        f.answer = [&](const AgentRequest& r) -> std::optional<ScriptedReply> {
            if (agent::actionNamed(r.action) != AgentAction::workAssets) return std::nullopt;
            AgentResponse reply = f.s.agent.standardReply(r);
            reply.workItems = missing;
            return ScriptedReply(reply);
        };
        f.service.onAsset([](const json::Value&) {
            testsupport::Reply reply;
            // Fills any range on demand, so no 64 MiB body is ever built. The offset wraps at the
            // block size and a range crossing the block's end is copied in pieces: offset
            // 1,048,570 with length 10 takes 6 bytes from the end, then 4 from the start.
            reply.source = [](std::int64_t offset, std::size_t length, char* out) {
                const std::string& block = attachmentBlock();
                while (length > 0) {
                    const std::size_t at = static_cast<std::size_t>(offset) % block.size();
                    const std::size_t n = std::min(length, block.size() - at);
                    std::memcpy(out, block.data() + at, n);
                    out += n;
                    offset += static_cast<std::int64_t>(n);
                    length -= n;
                }
            };
            reply.sourceLength = kAttachmentBytes;
            return reply;
        });
        const auto start = Steady::now();
        f.cloud->scheduler().sync(source);
        if (!pumpUntil([&] { return f.cloud->scheduler().syncTasks().empty(); }, std::chrono::minutes(10))) return 2;
        const double took = secondsSince(start);
        // The time counts only if each attachment was handed to the agent and no source state was
        // sent.
        if (f.s.agent.count("cacheWorkAsset") != static_cast<std::size_t>(kAttachments) ||
            f.s.agent.count("setWorkSourceState") != 0) {
            std::printf("attachments not all handed over\n");
            return 2;
        }
        // Measured after the downloads have ended, so the two don't compete for the processor.
        const double rate = murnvale::testing::opensslSha256Rate({.evp = false, .seconds = 2});
        const double bytes = static_cast<double>(kAttachmentBytes) * kAttachments;
        std::printf("attachments: %.0f MiB in %.2f s; openssl sha256 %.0f MB/s\n", bytes / 1048576.0, took,
                    rate / 1e6);
        if (rate > 0) {
            // bytes / rate is the time openssl would need for all 536,870,912 bytes. At 500 MB/s
            // that is about 1.07 s, so a run of 1.6 s scores about 1.5.
            met &= report("(c) 8 x 64 MiB, in openssl sha256 units", took / (bytes / rate), 2, "x");
        } else {
            std::printf("    openssl speed: did not run\n");
            // Without a rate there is nothing to compare with, and the bench fails rather than
            // passing unmeasured.
            met = false;
        }
    }
    return met ? 0 : 1;
}
