// murnvale-index-bench --cloud: the cloud embedding run on a generated
// source. A google-drive source run on the device gets 2,000 text chunks
// and 20 attachments (five-page PDFs, images, a 65 s WAV, two 30 s MP4s with
// three cuts), all stored through the request handler with the actions the
// application sends; then the run indexes everything while a "search" is
// sent every 100 ms. Last, a 256 MiB attachment is cached and the peak
// resident size is watched while the run writes its private copy.
//
// A reported failure holds the run off for 60 s; the bench clock jumps over
// that wait so that the figures measure work, not the retry delay.
#include <fcntl.h>
#include <openssl/rand.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <random>
#include <set>
#include <thread>

#include "BenchDriver.h"
#include "IndexContext.h"
#include "murnvale/fileparsers/testing/Ffmpeg.h"
#include "murnvale/fileparsers/testing/PdfFile.h"
#include "murnvale/sharedprotocol/AgentRequests.h"
#include "murnvale/sharedprotocol/Sha256.h"
#include "murnvale/storage/IndexDatabase.h"
#include "murnvale/storage/testing/IndexProbe.h"
#include "murnvale/storage/WorkMedia.h"

// Times the cloud run in fixed stages: set up folders, runtime and coordinator, pause, store the
// source, index everything, copy one large attachment, tear down. The bench thread sends requests
// and polls, and hops onto the coordinator's executor for database counts, coordinator state and
// the clock offset. Pausing before each storing stage keeps the work from starting ahead of its
// timing. Copies are watched from outside, through the files in the data folder's CloudPreviews.
// An error reply to a storing, pause or resume request ends the bench by exception.
extern char** environ;

namespace murnvale::bench {

namespace {

using indexcore::IndexCoordinator;

constexpr const char* kSourceID = "bench-drive";  // not-localized
constexpr int kTextItems = 250;
constexpr int kChunksPerItem = 8;
// 256 x 1024 x 1024 bytes, small enough for the 32-bit size fields that writeLargeWav fills in.
constexpr std::int64_t kLargeAttachment = 268'435'456;  // the largest attachment the agent takes
constexpr auto kGiveUp = std::chrono::minutes(30);

// Plain lower-case words: writePdf puts them between parentheses without escaping, and the
// searches use two of them, river and harbour.
const char* const kWords[] = {"river",  "mountain", "ledger",  "invoice", "harbour", "lantern", "orchard", "quartz",
                              "meadow", "signal",   "copper",  "falcon",  "glacier", "tundra",  "violet",  "marble",
                              "canyon", "ember",    "willow",  "beacon",  "prairie", "cobalt",  "summit",  "archive",
                              "compass", "harvest", "thunder", "velvet",  "saffron", "island",  "meridian"};

// Takes the raw generator output modulo the list size instead of a library distribution, so a
// given seed yields the same text with every standard library.
std::string sentence(std::mt19937& rng, int words) {
    std::string out;
    for (int i = 0; i < words; ++i) {
        if (i) out += ' ';
        out += kWords[rng() % std::size(kWords)];
    }
    out += '.';
    return out;
}

void ffmpeg(std::vector<std::string> args, const fs::path& output) {
    if (!murnvale::testing::runFfmpeg(std::move(args), output))
        throw std::runtime_error("ffmpeg failed for " + output.string());  // not-localized
}

// A PDF of `pages` pages with one line of text each.
void writePdf(const fs::path& path, int pages, std::mt19937& rng) {
    // Objects are referred to by position, counted from 1: catalog 1, page tree 2, font 3. The
    // page tree stays empty until all pages have their numbers.
    std::vector<std::string> objects{"<< /Type /Catalog /Pages 2 0 R >>", "",
                                     "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"};
    std::string kids;
    for (int p = 0; p < pages; ++p) {
        std::string content = "BT /F1 18 Tf 72 700 Td (" + sentence(rng, 8) + ") Tj ET";
        objects.push_back("<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream");
        // The count is read before the push, so it still names the content stream just added;
        // after the push it names the page. The first page gets content 4 and page 5, the second 6
        // and 7, and five pages end with Kids 5, 7, 9, 11 and 13.
        objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 3 0 R >> "
                          ">> /Contents " +
                          std::to_string(objects.size()) + " 0 R >>");
        kids += std::to_string(objects.size()) + " 0 R ";
    }
    objects[1] = "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages) + " >>";
    const std::string out = murnvale::testing::pdfFile(objects);
    std::ofstream(path, std::ios::binary) << out;
}

// A silent 16 kHz mono WAV of exactly `size` bytes, written in blocks.
void writeLargeWav(const fs::path& path, std::int64_t size) {
    auto le32 = [](std::string& s, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
    };
    std::string header = "RIFF";
    // This size leaves out the first 8 bytes, the data size further down the whole 44-byte header.
    // For 268,435,456 bytes the fields hold 268,435,448 and 268,435,412.
    le32(header, static_cast<std::uint32_t>(size - 8));
    header += "WAVEfmt ";
    le32(header, 16);
    // The length is given because the literal contains zero bytes; as a plain C string it would
    // end after the first byte.
    header += std::string("\x01\x00\x01\x00", 4);  // PCM, mono
    le32(header, 16000);
    // Bytes per second: 16,000 frames of 2 bytes.
    le32(header, 32000);
    header += std::string("\x02\x00\x10\x00", 4);  // 2-byte frames of 16 bits
    header += "data";
    le32(header, static_cast<std::uint32_t>(size - 44));
    std::ofstream out(path, std::ios::binary);
    out << header;
    std::string block(1 << 20, '\0');
    // The last write is cut to what is left: at 256 MiB, 255 full blocks and one of 1,048,532
    // bytes, since the header takes 44.
    for (std::int64_t left = size - static_cast<std::int64_t>(header.size()); left > 0;) {
        auto n = static_cast<std::size_t>(std::min<std::int64_t>(left, static_cast<std::int64_t>(block.size())));
        out.write(block.data(), static_cast<std::streamsize>(n));
        left -= static_cast<std::int64_t>(n);
    }
}

std::string fileDigest(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    Sha256 hash;
    std::vector<char> block(1 << 20);
    while (in) {
        in.read(block.data(), static_cast<std::streamsize>(block.size()));
        // The final read usually comes up short; gcount tells how much of the block is new, so
        // bytes left from the previous read are not hashed again.
        hash.update(block.data(), static_cast<std::size_t>(in.gcount()));
    }
    return hash.hexDigest();
}

struct Attachment {
    std::string remoteID;
    fs::path file;
};

// The 20 attachments of the source, in `folder`.
std::vector<Attachment> makeAttachments(const fs::path& folder, std::mt19937& rng) {
    std::vector<Attachment> out;
    for (int i = 0; i < 8; ++i) {
        fs::path file = folder / ("report-" + std::to_string(i) + ".pdf");
        writePdf(file, 5, rng);
        out.push_back({"pdf-" + std::to_string(i), file});
    }
    for (int i = 0; i < 9; ++i) {
        char colour[8];
        std::snprintf(colour, sizeof colour, "%06x", static_cast<unsigned>(rng() & 0xFFFFFF));
        fs::path file = folder / ("photo-" + std::to_string(i) + (i % 2 ? ".png" : ".jpg"));
        ffmpeg({"-f", "lavfi", "-i",
                "testsrc2=size=640x480:rate=1,drawbox=x=" + std::to_string(20 * i) + ":y=40:w=120:h=120:color=0x" +
                    colour,
                "-frames:v", "1"},
               file);
        out.push_back({"image-" + std::to_string(i), file});
    }
    fs::path talk = folder / "talk.wav";
    ffmpeg({"-f", "lavfi", "-i", "sine=frequency=320:duration=65:sample_rate=16000", "-ac", "1"}, talk);
    out.push_back({"audio-0", talk});
    for (int i = 0; i < 2; ++i) {
        // Four solid scenes of 7.5 s: three cuts.
        std::vector<std::string> args;
        // Inputs are numbered in the order given: the colours become 0 to 3 and the tone added
        // next becomes 4, which the concat filter and the 4:a mapping rely on. Four scenes of 7.5
        // s match the tone's 30 s.
        for (const char* c : {"red", "green", "blue", "white"})
            args.insert(args.end(), {"-f", "lavfi", "-i", std::string("color=c=") + c + ":size=320x240:rate=25:duration=7.5"});
        args.insert(args.end(), {"-f", "lavfi", "-i", "sine=frequency=440:duration=30", "-filter_complex",
                                 "[0:v][1:v][2:v][3:v]concat=n=4:v=1:a=0[v]", "-map", "[v]", "-map", "4:a", "-c:v",
                                 "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest"});
        fs::path file = folder / ("clip-" + std::to_string(i) + ".mp4");
        ffmpeg(args, file);
        out.push_back({"video-" + std::to_string(i), file});
    }
    return out;
}

CloudWorkItem attachmentItem(const Attachment& a) {
    // The item carries no text chunks of its own. Size and digest are computed from the file as it
    // is now, so it must be complete and stay unchanged until it has been cached.
    CloudWorkItem item(a.remoteID, "c", a.file.filename().string(), WorkContentKind::file, "v1", std::nullopt,
                       std::nullopt, std::nullopt, std::nullopt, WorkContentAvailability::content, {});
    item.asset = CloudWorkAsset("asset-" + a.remoteID, a.file.filename().string(),
                                static_cast<std::int64_t>(fs::file_size(a.file)), fileDigest(a.file));
    return item;
}

// Names of the preview copies now in the folder (temporary ones start with ".").
std::vector<fs::path> previewCopies(const fs::path& folder) {
    std::vector<fs::path> out;
    // With the error code, a folder that does not exist yet gives an empty list instead of an
    // exception.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec))
        if (e.path().filename().string().rfind('.', 0) != 0) out.push_back(e.path());
    return out;
}

// Holds the state of one bench run. The coordinator's clock refers back to this object, so it must
// stay in place while the driver is alive.
class CloudBench {
public:
    explicit CloudBench(const CloudBenchOptions& options) : options_(options) {}

    json::Value run() {
        data_ = options_.data ? fs::path(*options_.data) : temporaryFolder("murnvale-cloud-bench-");
        files_ = temporaryFolder("murnvale-cloud-bench-files-");  // 0700: the hand-over folder
        model_ = temporaryFolder("murnvale-cloud-bench-model-");
        BenchRuntime runtime = makeBenchRuntime(options_.runtime, model_);

        Bytes key(32);
        if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) throw std::runtime_error("no random key");
        IndexCoordinator::Options o;
        o.directory = data_;
        o.key = key;
        o.localSourceHome = std::getenv("HOME") ? std::getenv("HOME") : "/root";
        o.runtime = runtime.runtime;
        o.handOverFolder = files_;
        // Real time plus an offset that skipRetryDelay moves forward: the coordinator sees a wait
        // as over, while durations measured with the steady Clock stay true.
        o.clock = [this] { return Date::now().addingSeconds(clockOffset_); };
        driver_.emplace(std::move(o));
        if (auto error = driver_->loadModel(runtime)) throw std::runtime_error("loadModel: " + *error);
        space_ = waitFor(runtime.runtime->spaceID()).value_or("");

        // A fixed seed repeats the data from run to run. The generator is shared, so changing what
        // makeAttachments draws also changes the text that storeSource writes afterwards.
        std::mt19937 rng(17);
        std::vector<Attachment> attachments = makeAttachments(files_, rng);
        expect(send(requests::pause()), "pause");  // nothing starts before everything is stored
        storeSource(attachments, rng);

        json::Value out = json::Value::object();
        out["runtime"] = json::Value(options_.runtime);
        indexEverything(out, static_cast<std::int64_t>(attachments.size()));
        materializeLarge(out);

        // The driver goes before the folders it works in are removed. Cleanup errors land in ec
        // and do not cost the figures.
        driver_.reset();
        std::error_code ec;
        if (!options_.data) fs::remove_all(data_, ec);
        fs::remove_all(files_, ec);
        fs::remove_all(model_, ec);
        return out;
    }

private:
    AgentResponse send(AgentRequest request) { return driver_->send(std::move(request)); }
    static void expect(const AgentResponse& reply, const std::string& what) {
        if (reply.error) throw std::runtime_error(what + ": " + *reply.error);
    }

    // Fetched again for each page and each cached file, because those requests carry the source's
    // current state, including the sync epoch and the cursor left by the previous page.
    CloudWorkSource storedSource() {
        auto sources = send(requests::workSources()).workSources.value_or(std::vector<CloudWorkSource>{});
        for (auto& s : sources)
            if (s.id == kSourceID) return s;
        throw std::runtime_error("the bench source is gone");  // not-localized
    }

    void cache(const Attachment& a) {
        AgentRequest request = requests::cacheWorkAsset(storedSource(), a.remoteID, a.file.string());
        expect(send(request), "cacheWorkAsset " + a.remoteID);
    }

    // The page states the cursor it starts from and the one it leads to; the last page of a series
    // leads to none.
    void applyPage(std::vector<CloudWorkItem> items, bool hasMore) {
        CloudWorkSource source = storedSource();
        AgentRequest request = requests::applyWorkPage(CloudWorkPage(
            kSourceID, source.syncEpoch, source.cursor, hasMore ? std::optional<std::string>(uuidLike()) : std::nullopt,
            hasMore, std::move(items), {}));
        expect(send(request), "applyWorkPage");
    }
    // A counter, not a UUID: cursor-1, cursor-2 and so on, enough to make the cursors differ
    // within a run.
    std::string uuidLike() { return "cursor-" + std::to_string(++cursors_); }

    // The source, its text items (one page) and its attachment items (a second page), then the bytes.
    void storeSource(const std::vector<Attachment>& attachments, std::mt19937& rng) {
        // The order below follows what each step refers to: the source exists before asset search
        // is enabled or a page applied, and an attachment's item before its bytes are cached. The
        // collection id must match the one given to the items.
        CloudWorkSource source(kSourceID, "google-drive", "Bench Drive", *Url::parse("https://drive.example.com"),
                               "bench-connection", {WorkCollection("c", "Shared")});
        source.execution = ConnectorExecution::device;
        expect(send(requests::addWorkSource(source)), "addWorkSource");
        expect(send(requests::enableWorkAssetSearch(kSourceID)), "enableWorkAssetSearch");

        std::vector<CloudWorkItem> texts;
        for (int i = 0; i < kTextItems; ++i) {
            std::vector<ParsedChunk> chunks;
            for (int c = 0; c < kChunksPerItem; ++c) {
                std::string text;
                while (text.size() < 240) text += (text.empty() ? "" : " ") + sentence(rng, 10);
                // Sentences are added until 240 characters are reached. The longest ten-word
                // sentence has 90 (ten words of 8, nine spaces, a full stop), so the text ends
                // between 240 and 330, under the cap of 380.
                chunks.push_back(ParsedChunk{text.substr(0, 380), Locator("正文"), std::nullopt});
            }
            texts.emplace_back("doc-" + std::to_string(i), "c", "Document " + std::to_string(i),
                               WorkContentKind::file, "v1", std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                               WorkContentAvailability::content, std::move(chunks));
        }
        applyPage(std::move(texts), true);
        std::vector<CloudWorkItem> files;
        for (const auto& a : attachments) files.push_back(attachmentItem(a));
        applyPage(std::move(files), false);
        for (const auto& a : attachments) cache(a);
        // The baseline for progress and throughput, counted while the run is still paused.
        textChunks_ = pendingText();
    }

    // ---- observations on the executor ----

    std::int64_t pendingText() {
        std::int64_t n = 0;
        // onExecutor returns after the body has run, so the body may write to a local by
        // reference.
        driver_->onExecutor([&] {
            n = storage::testing::IndexProbe(driver_->coordinator().database()).unembeddedWorkTexts(space_);
        });
        return n;
    }
    std::int64_t mediaChunks() {
        std::int64_t n = 0;
        driver_->onExecutor([&] {
            n = storage::testing::IndexProbe(driver_->coordinator().database()).embeddedWorkMedia();
        });
        return n;
    }
    // Every attachment still waiting for its media pass.
    std::int64_t pendingMedia() {
        std::set<std::string> seen;
        // Each query leaves out the ids already seen, and an empty batch ends the loop. It runs as
        // one task, so no other executor work comes between the batches.
        driver_->onExecutor([&] {
            for (;;) {
                auto batch = driver_->coordinator().database().workMedia().pendingWorkMedia(space_, seen);
                if (batch.empty()) break;
                seen.insert(batch.begin(), batch.end());
            }
        });
        return static_cast<std::int64_t>(seen.size());
    }
    // A failure the run reported: counted, cleared, and its retry delay skipped.
    void skipRetryDelay() {
        driver_->onExecutor([&] {
            auto& c = driver_->coordinator();
            if (!c.state().lastError) return;
            // Clearing the error below keeps one failure from being counted again at the next
            // poll. The jump of 61 s is one more than the hold-off.
            ++failures_;
            lastFailure_ = *c.state().lastError;
            c.context().setLastError(std::nullopt);
            clockOffset_ += 61;
        });
    }
    bool videoBeingIndexed() {
        for (const auto& p : previewCopies(data_ / "CloudPreviews"))
            if (p.extension() == ".mp4") return true;
        return false;
    }

    // Resumes and lets the run index everything, searching every 100 ms.
    void indexEverything(json::Value& out, std::int64_t attachments) {
        std::vector<double> latency, videoLatency;
        auto began = Clock::now();
        // Set when the count of unembedded text first drops. The time is split there: what came
        // before counts as attachment work, what follows as text.
        std::optional<Clock::time_point> textBegan;
        expect(send(requests::resume()), "resume");
        auto nextSearch = Clock::now();
        for (;;) {
            send(requests::status());  // each status starts the run when it may
            skipRetryDelay();
            std::int64_t left = pendingText();
            if (!textBegan && left < textChunks_) textBegan = Clock::now();
            // Text decides the end; attachments still pending at this point are counted as passed
            // over after the loop.
            if (left == 0) break;
            if (Clock::now() - began > kGiveUp) throw std::runtime_error("the cloud run did not finish");
            if (Clock::now() >= nextSearch) {
                // Advances from the planned time, not from now: after a search of 250 ms the
                // missed ones follow in the next passes, one per pass, so slow searches do not
                // thin out the samples.
                nextSearch += std::chrono::milliseconds(100);
                bool video = videoBeingIndexed();
                auto t = Clock::now();
                driver_->search("river harbour");  // not-localized
                double ms = seconds(Clock::now() - t) * 1000;
                latency.push_back(ms);
                if (video) videoLatency.push_back(ms);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        auto ended = Clock::now();
        double total = seconds(ended - began);
        double attachmentSeconds = seconds(textBegan.value_or(ended) - began);
        // If text starts at 40 s and the run ends at 90 s, attachments get 40 s and text 50 s, and
        // 2,000 chunks give 40 per second. Without a recorded start both spans fall back to the
        // whole time.
        double textSeconds = seconds(ended - textBegan.value_or(began));
        std::int64_t passedOver = pendingMedia();

        out["cloudChunks"] = json::Value(textChunks_);
        out["attachments"] = json::Value(attachments);
        out["attachmentsIndexed"] = json::Value(attachments - passedOver);
        out["mediaChunks"] = json::Value(mediaChunks());
        out["reportedFailures"] = json::Value(failures_);
        if (!lastFailure_.empty()) out["lastFailure"] = json::Value(lastFailure_);
        out["cloudSeconds"] = json::Value(total);
        out["attachmentSeconds"] = json::Value(attachmentSeconds);
        out["textSeconds"] = json::Value(textSeconds);
        out["cloudChunksPerSecond"] = json::Value(textSeconds > 0 ? static_cast<double>(textChunks_) / textSeconds : 0.0);
        out["attachmentsPerSecond"] =
            json::Value(attachmentSeconds > 0 ? static_cast<double>(attachments) / attachmentSeconds : 0.0);
        out["searchDuringCloudRunMilliseconds"] = latencySummary(latency);
        out["searchDuringVideoMilliseconds"] = latencySummary(videoLatency);
    }

    // Caches a 256 MiB attachment while paused, then watches the peak resident
    // size from the resume until the run's private copy is complete, with a
    // "search" every 20 ms meanwhile.
    void materializeLarge(json::Value& out) {
        // Paused so that neither the copy nor its memory use begins before the baseline is taken.
        expect(send(requests::pause()), "pause");
        Attachment large{"large-0", files_ / "recording.wav"};
        writeLargeWav(large.file, kLargeAttachment);
        applyPage({attachmentItem(large)}, false);
        cache(large);
        fs::remove(large.file);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));

        const std::int64_t before = processMemory("VmRSS");
        // Restarted while the run is still paused: done later, the peak could miss part of the
        // copy, and without it VmHWM would still hold an earlier maximum.
        if (!resetPeakMemory()) throw std::runtime_error("cannot reset the peak resident size");  // not-localized
        expect(send(requests::resume()), "resume");
        send(requests::status());
        auto began = Clock::now();
        // Stays empty when no complete copy appears within 120 s; the copy figures then come out
        // as null.
        std::optional<double> copySeconds;
        std::int64_t peakAtCopy = 0;
        // Read by the searcher thread while this thread clears it. searchLatency needs no lock
        // because this thread reads it only after the join.
        std::atomic<bool> copying{true};
        std::vector<double> searchLatency;
        std::thread searcher([&] {
            while (copying) {
                auto sent = Clock::now();
                driver_->search("river harbour");  // not-localized
                searchLatency.push_back(seconds(Clock::now() - sent) * 1000);
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
        while (Clock::now() - began < std::chrono::seconds(120)) {
            bool complete = false;
            for (const auto& p : previewCopies(data_ / "CloudPreviews")) {
                std::error_code ec;
                // A copy that vanishes between the listing and the size query yields -1 and so
                // does not match.
                if (p.extension() == ".wav" && static_cast<std::int64_t>(fs::file_size(p, ec)) == kLargeAttachment)
                    complete = true;
            }
            if (complete) {
                // Read at once, before later steps of the run can raise the peak further. It
                // covers the whole process, the searches included.
                peakAtCopy = processMemory("VmHWM");
                copySeconds = seconds(Clock::now() - began);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        copying = false;
        searcher.join();
        expect(send(requests::pause()), "pause");
        // The run stops at its next check and removes the copy.
        for (auto until = Clock::now() + std::chrono::seconds(120);
             !previewCopies(data_ / "CloudPreviews").empty() && Clock::now() < until;)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        skipRetryDelay();

        out["largeAttachmentBytes"] = json::Value(kLargeAttachment);
        out["searchDuringLargeCopyMilliseconds"] = latencySummary(searchLatency);
        out["largeAttachmentCopySeconds"] = copySeconds ? json::Value(*copySeconds) : json::Value(nullptr);
        out["largeAttachmentRSSBeforeBytes"] = json::Value(before);
        out["largeAttachmentPeakRSSGrowthBytes"] = copySeconds ? json::Value(peakAtCopy - before) : json::Value(nullptr);
        // Growth in units of the attachment's size: 64 MiB gives 0.25, and 1 means as much memory
        // as the whole attachment.
        out["largeAttachmentPeakRSSGrowthCopies"] =
            copySeconds ? json::Value(static_cast<double>(peakAtCopy - before) / static_cast<double>(kLargeAttachment))
                        : json::Value(nullptr);
    }

    CloudBenchOptions options_;
    fs::path data_, files_, model_;
    std::optional<BenchDriver> driver_;
    std::string space_;
    double clockOffset_ = 0;  // read and written on the executor only
    std::int64_t textChunks_ = 0;
    std::int64_t failures_ = 0;
    std::string lastFailure_;
    int cursors_ = 0;
};

}  // namespace

json::Value runCloudBench(const CloudBenchOptions& options) { return CloudBench(options).run(); }

}  // namespace murnvale::bench
