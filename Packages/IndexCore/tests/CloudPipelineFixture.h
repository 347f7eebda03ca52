// A coordinator with a loaded word-hash model and cloud sources seeded
// through the real index, for the cloud embedding run and its attachment
// branches: small media made by the ffmpeg CLI, a hand-written PDF, a shot
// analysis the test decides, an injected clock, battery and heat.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <fstream>
#include <sstream>

#include "murnvale/fileparsers/testing/Ffmpeg.h"
#include "murnvale/fileparsers/testing/PdfFile.h"
#include "../src/CloudWorkPipeline.h"
#include "WorkAssetCopy.h"
#include "CoordinatorFixture.h"
#include "murnvale/fileparsers/ImageDecoding.h"
#include "murnvale/sharedprotocol/Cancellation.h"
#include "murnvale/sharedprotocol/Sha256.h"
#include "murnvale/storage/testing/IndexProbe.h"
#include "murnvale/storage/WorkItems.h"
#include "murnvale/storage/WorkMedia.h"

// Tests built on this fixture seed the index directly, run the cloud embedding work and read back
// what it stored. SetUp creates a coordinator whose battery and heat callbacks read fields of the
// fixture, then loads the model. Sources and items go in through the storage API under one shared
// sync epoch, without coordinator requests. runWork drives the executor until the run ends, and
// the probe then finds media chunks by ids of the form item:space:key. Gates on the runtime can
// hold an encode, and TearDown opens them so that a run is not left waiting.
extern char** environ;

namespace murnvale::indexcore::test {

inline const std::string kSpace(testing::WordHashRuntime::kDefaultSpaceID);

// A PDF of `pages` pages, each filled with its own grey, with a correct cross-reference table.
inline std::string pdfDocument(int pages) {
    // The references rely on position: the first string is object 1, the catalog, and the second
    // is object 2, the page tree. Page i is then object 3 + 2i and its content stream 4 + 2i, so
    // two pages give Kids 3 and 5 with streams 4 and 6. Pushing in another order would break these
    // links.
    std::vector<std::string> objects;
    objects.push_back("<< /Type /Catalog /Pages 2 0 R >>");
    std::string kids;
    for (int i = 0; i < pages; ++i) kids += std::to_string(3 + 2 * i) + " 0 R ";
    objects.push_back("<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages) + " >>");
    for (int i = 0; i < pages; ++i) {
        objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 120 160] /Contents " + std::to_string(4 + 2 * i) +
                          " 0 R >>");
        std::string content = "0." + std::to_string(2 + 3 * i) + " g 10 10 100 140 re f";
        // The length counts the content alone; the line breaks after "stream" and before
        // "endstream" are not part of it.
        objects.push_back("<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content +
                          "\nendstream");
    }
    return murnvale::testing::pdfFile(objects);
}

// A file that cannot be opened yields an empty string and no test failure.
inline std::string readAll(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Runs ffmpeg (stdin, stdout and stderr on /dev/null) to make `output`.
inline void ffmpeg(std::vector<std::string> args, const fs::path& output) {
    // A fatal assertion returns from this helper alone, so the caller goes on and reads whatever
    // is at the output path; the failure is still recorded.
    ASSERT_TRUE(murnvale::testing::runFfmpeg(std::move(args), output)) << output;
}

struct Rgb {
    double r = 0, g = 0, b = 0;
};

// An image with one or two samples per pixel has no separate colour channels, so its first sample
// counts as red, green and blue alike: a grey of 80 gives 80, 80, 80. The image needs at least one
// pixel, since the sums are divided by the pixel count.
inline Rgb meanColour(const DecodedImage& image) {
    Rgb sum;
    const std::size_t n = image.samples();
    for (std::uint32_t y = 0; y < image.height; ++y)
        for (std::uint32_t x = 0; x < image.width; ++x) {
            const std::uint8_t* p = image.row(y) + x * n;
            sum.r += p[0];
            sum.g += p[n > 2 ? 1 : 0];
            sum.b += p[n > 2 ? 2 : 0];
        }
    // Converting the width first makes the product a double, which cannot wrap as a 32-bit product
    // could.
    const double count = static_cast<double>(image.width) * image.height;
    return {sum.r / count, sum.g / count, sum.b / count};
}

class CloudPipelineTest : public CoordinatorTest {
protected:
    void SetUp() override {
        CoordinatorTest::SetUp();
        ::setenv("MV_FFMPEG_EXECUTABLE", "/usr/bin/ffmpeg", 1);
        ::setenv("MV_FFPROBE_EXECUTABLE", "/usr/bin/ffprobe", 1);
        ::setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);  // where prepared media live
        fs::create_directories(root / "cache");
        fs::create_directories(root / "fixtures");
        auto o = options();
        // Both callbacks read the fields when they are called, so a test can change battery or
        // heat after the coordinator exists.
        o.onBattery = [this] { return battery; };
        o.thermalState = [this] { return heat; };
        coordinator = IndexCoordinator::create(executor, std::move(o));
        AgentRequest load("loadModel");
        load.path = (root / "model").string();
        // A fatal failure in SetUp keeps googletest from running the test body, so a test can
        // count on a loaded model.
        ASSERT_FALSE(send(std::move(load)).error);
        ASSERT_TRUE(coordinator->state().semanticReady);
    }

    void TearDown() override {
        // A test that ended early may leave a gate closed with an encode waiting behind it.
        // Without opening the gates first, the wait below would use up its whole patience.
        for (auto key : {"encodeText", "encodeImage", "encodeAudio", "encodeVideo"}) runtime->open(key);
        executor.runUntil([&] { return !running(); }, kPatience);
        CoordinatorTest::TearDown();
    }

    storage::IndexDatabase& db() { return coordinator->database(); }
    storage::testing::IndexProbe inspect() { return storage::testing::IndexProbe(db()); }
    // A test may have reset the coordinator; that counts as not running, so TearDown can still
    // ask.
    bool running() { return coordinator && coordinator->cloudIndexing().running(); }

    // Starts a run (when the conditions allow) and lets it end.
    void runWork() {
        // If begin() starts nothing, running() is already false and the wait returns at once, so
        // tests of a held-back run can call this too. The last step drains what is still queued on
        // the executor.
        coordinator->cloudIndexing().begin();
        ASSERT_TRUE(executor.runUntil([&] { return !running(); }, kPatience));
        executor.runUntilIdle();
    }

    // A source of `provider` with one collection "c", synced now.
    void addSource(const std::string& id, std::optional<ConnectorExecution> execution = std::nullopt,
                   const std::string& provider = "google-drive") {
        CloudWorkSource s(id, provider, id, *Url::parse("https://example.com"), "conn", {WorkCollection("c", "Folder")});
        // addItem commits its pages under this same epoch, so the two literals must stay equal.
        s.syncEpoch = "e";
        s.execution = execution;
        s.lastSync = now;
        // Saving directly keeps the fields as set here; an "addWorkSource" request would drop the
        // last sync time.
        db().workItems().saveWorkSource(s);
    }
    CloudWorkSource source(const std::string& id) {
        for (auto& s : db().workItems().workSources())
            if (s.id == id) return s;
        // A function that returns a value cannot use a fatal assertion, so the failure is recorded
        // and the caller gets an empty source.
        ADD_FAILURE() << "no source " << id;
        return {};
    }

    // Stores an item (its text as chunks) and, with a file name, caches `attachment` for it; its local id.
    std::string addItem(const std::string& sourceID, const std::string& remoteID, const std::string& title,
                        std::vector<std::string> texts = {}, const std::string& filename = "",
                        const std::string& attachment = "", const std::string& version = "v1") {
        std::vector<ParsedChunk> chunks;
        for (auto& t : texts) chunks.push_back(ParsedChunk{t, Locator("正文"), std::nullopt});
        CloudWorkItem item(remoteID, "c", title, WorkContentKind::file, version, std::nullopt, std::nullopt,
                           std::nullopt, std::nullopt, WorkContentAvailability::content, std::move(chunks));
        // Size and digest come from the same bytes that are cached below, so the attachment
        // matches what the item announces. Without a file name the attachment argument is ignored.
        Bytes bytes(attachment);
        if (!filename.empty())
            item.asset = CloudWorkAsset("asset-" + remoteID, filename, static_cast<std::int64_t>(bytes.size()),
                                        Sha256::hexDigestOf(bytes.view()));
        // The source is read again for each item because the page must name the cursor stored now
        // as the one it continues.
        CloudWorkSource s = source(sourceID);
        db().workItems().commitWorkPage(CloudWorkPage(sourceID, "e", s.cursor, std::nullopt, false, {item}, {}));
        std::string id = localID(sourceID, remoteID);
        if (!filename.empty()) db().workMedia().cacheWorkAsset(sourceID, remoteID, bytes, false, 1 << 30);
        return id;
    }
    std::string localID(const std::string& sourceID, const std::string& remoteID) {
        auto id = inspect().workItemID(sourceID, remoteID);
        if (!id) ADD_FAILURE() << "no item " << remoteID;
        return id.value_or("");
    }

    // Media keys of an item in the word-hash space, in id order.
    std::vector<std::string> mediaKeys(const std::string& itemID) {
        // For an item "i1" and the key "page-0" the id is "i1:", the space, then ":page-0";
        // cutting the prefix leaves "page-0". Ids that start otherwise are left out.
        std::string prefix = itemID + ":" + kSpace + ":";
        std::vector<std::string> keys;
        for (const auto& id : inspect().embeddedWorkChunkIDs(itemID))
            if (id.rfind(prefix, 0) == 0) keys.push_back(id.substr(prefix.size()));
        return keys;
    }
    Locator mediaLocator(const std::string& itemID, const std::string& key) {
        auto locator = inspect().workChunkLocator(itemID + ":" + kSpace + ":" + key);
        if (!locator) {
            ADD_FAILURE() << "no chunk " << key;
            return {};
        }
        return *locator;
    }
    std::vector<float> mediaVector(const std::string& itemID, const std::string& key) {
        return inspect().workChunkVector(itemID + ":" + kSpace + ":" + key);
    }
    // Text pieces that have a vector of the word-hash space.
    std::int64_t embeddedTexts() { return inspect().embeddedWorkTexts(kSpace); }
    std::vector<std::string> pending() { return db().workMedia().pendingWorkMedia(kSpace); }
    std::int64_t cachedAttachments() { return inspect().cachedAttachmentCount(); }

    // Stores a media chunk as an earlier pass would have.
    void storeMediaChunk(const std::string& itemID, const std::string& key, Locator locator,
                         const std::string& version = "v1") {
        ParsedChunk chunk{"", std::move(locator), std::nullopt};
        // The vector is derived from the key and not from media, so a test can tell a chunk that
        // was left alone from one encoded again.
        chunk.embedding = testing::WordHashRuntime::textVector(key);
        db().workMedia().publishWorkMediaChunk(itemID, version, key, kSpace, chunk);
    }

    std::vector<std::string> previewCopies() {
        std::vector<std::string> names;
        // With an error code, a missing folder gives an empty list instead of an exception. The
        // names come in no specified order.
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(data / "CloudPreviews", ec)) names.push_back(e.path().filename());
        return names;
    }
    std::string lastError() { return coordinator->state().lastError.value_or(""); }
    // The private copy of an item's cached attachment, made on the coordinator.
    fs::path materialize(const std::string& itemID) {
        auto done = start(executor, copyWorkAsset(coordinator->context(), itemID, {}, UtilityLane::cloud));
        EXPECT_TRUE(executor.runUntil([&] { return done.isReady(); }, kPatience));
        return done.take();
    }

    void analyzeShots(std::function<VideoShotAnalysis(const fs::path&, std::stop_token)> analyze) {
        seam->analyzeWorkShots = std::move(analyze);
    }
    // The shots given, frames at 24 per second over the whole video.
    static VideoShotAnalysis stubAnalysis(std::vector<VideoShot> shots, double duration) {
        std::vector<double> times;
        // The end itself is left out: 6 seconds give 144 frames, from 0 to 143/24.
        for (int i = 0; i < duration * 24; ++i) times.push_back(i / 24.0);
        return VideoShotAnalysis(std::move(shots), std::move(times), 24);
    }
    void solidShots(int* calls = nullptr) {
        // The cuts at 2 and 4 seconds match those of colourVideo(). The hook keeps the pointer, so
        // the counter must outlive the runs that may call it.
        analyzeShots([calls](const fs::path&, std::stop_token) {
            if (calls) ++*calls;
            return stubAnalysis({{0, 2}, {2, 4}, {4, 6}}, 6);
        });
    }

    // A call of `key` waiting at its gate goes through; the next one waits again.
    void releaseOne(const std::string& key) {
        // A call should already be waiting here; with none, the wait is satisfied at once and the
        // gate may close with nothing let through.
        runtime->open(key);
        ASSERT_TRUE(waitUntil([&] { return !runtime->isWaiting(key); })) << key;
        runtime->close(key);
    }

    fs::path fixture(const std::string& name) { return root / "fixtures" / name; }
    // Red, green and blue shots of 2 s each, a key frame every half second.
    std::string colourVideo() {
        auto out = fixture("colours.mp4");
        // The video is encoded once per fixture folder, and later calls read the same file. Lime
        // is ffmpeg's full green, 00FF00, while its "green" is a darker shade.
        if (!fs::exists(out))
            ffmpeg({"-f", "lavfi", "-i", "color=c=red:s=320x180:r=24:d=2", "-f", "lavfi", "-i",
                    "color=c=lime:s=320x180:r=24:d=2", "-f", "lavfi", "-i", "color=c=blue:s=320x180:r=24:d=2",
                    "-filter_complex", "[0:v][1:v][2:v]concat=n=3:v=1:a=0[v]", "-map", "[v]", "-c:v", "libx264",
                    "-preset", "veryfast", "-pix_fmt", "yuv420p", "-g", "12"},
                   out);
        return readAll(out);
    }
    std::string tone(const std::string& name, double seconds, std::vector<std::string> codec = {}) {
        auto out = fixture(name);
        std::vector<std::string> args{"-f", "lavfi", "-i",
                                      "sine=frequency=440:sample_rate=8000:duration=" + std::to_string(seconds),
                                      "-ac", "1"};
        // Codec arguments come after the input, so ffmpeg applies them to the output.
        args.insert(args.end(), codec.begin(), codec.end());
        ffmpeg(args, out);
        return readAll(out);
    }
    std::string png() {
        auto out = fixture("picture.png");
        ffmpeg({"-f", "lavfi", "-i", "color=c=orange:s=32x24", "-frames:v", "1"}, out);
        return readAll(out);
    }

    bool battery = false;
    ThermalState heat = ThermalState::nominal;
};

}  // namespace murnvale::indexcore::test
