// What the run makes of cached attachments: pages, images, audio segments,
// video shots with their screenshots, document text, the private copies in
// "CloudPreviews" and their clearing.
#include <sys/stat.h>

#include "CloudPipelineFixture.h"
#include "murnvale/sharedprotocol/MurnvaleError.h"
#include "murnvale/storage/WorkMedia.h"
#include "murnvale/storage/WorkVideo.h"

namespace murnvale::indexcore::test {

namespace {

// Checks the form only: 36 characters, dashes at 8, 13, 18 and 23, and digits or capitals A to F
// elsewhere. Lower-case hex is refused; version and variant digits are not looked at.
bool isUpperUUID(const std::string& s) {
    if (s.size() != 36) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? s[i] != '-' : !((s[i] >= '0' && s[i] <= '9') || (s[i] >= 'A' && s[i] <= 'F'))) return false;
    }
    return true;
}

// Uses lstat, so a symbolic link is judged itself and not by its target. A missing path gives 0,
// which fails a comparison with 0600 or 0700.
mode_t modeOf(const fs::path& p) {
    struct stat st;
    return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

}  // namespace

TEST_F(CloudPipelineTest, AudioIsEmbeddedInThirtySecondSegments) {
    struct Case {
        const char* file;
        double seconds;
        std::vector<std::string> codec;
        std::vector<std::pair<double, double>> segments;
    };
    // 75 seconds give two full segments and a last one of 15 seconds; a file shorter than 30
    // seconds gives a single segment that ends with it.
    std::vector<Case> cases{
        {"tone.wav", 75, {}, {{0, 30}, {30, 60}, {60, 75}}},
        // Read only through its prepared WAV copy.
        {"tone.ogg", 3, {"-c:a", "libvorbis"}, {{0, 3}}},
    };
    addSource("drive");
    for (const auto& c : cases) {
        std::string id = addItem("drive", c.file, c.file, {}, c.file, tone(c.file, c.seconds, c.codec));
        runWork();
        EXPECT_EQ(lastError(), "") << c.file;
        std::vector<std::string> keys;
        for (std::size_t i = 0; i < c.segments.size(); ++i) {
            std::string key = "audio-" + std::to_string(i);
            keys.push_back(key);
            Locator l = mediaLocator(id, key);
            EXPECT_EQ(l.label, "音频片段");
            // A missing time becomes -1, which is far outside the tolerance of every expected
            // value, so it fails the check instead of throwing.
            EXPECT_NEAR(l.start.value_or(-1), c.segments[i].first, 0.05) << c.file << " " << key;
            EXPECT_NEAR(l.end.value_or(-1), c.segments[i].second, 0.05) << c.file << " " << key;
        }
        EXPECT_EQ(mediaKeys(id), keys) << c.file;
    }
    EXPECT_TRUE(pending().empty());
    EXPECT_TRUE(previewCopies().empty());
    EXPECT_TRUE(fs::is_empty(root / "cache" / "murnvale"));  // the transcoded copy's folder went too
}

TEST_F(CloudPipelineTest, ImageAttachments) {
    struct Case {
        const char* name;
        std::string bytes;
        bool stored;  // "image" stored by an earlier pass
        std::string error;
        int encodes;
    };
    std::vector<Case> cases{
        {"good", png(), false, "", 1},
        {"corrupt", "not a picture", false, "云端内容索引未完成：图片无法解码", 0},
        {"corrupt, stored already", "not a picture", true, "", 0},
    };
    for (const auto& c : cases) {
        TearDown();
        SetUp();
        addSource("drive");
        std::string id = addItem("drive", "photo", "Photo", {}, "photo.png", c.bytes);
        // With the chunk already stored the run has no need to decode the picture, so the corrupt
        // bytes cause no error in this case.
        if (c.stored) storeMediaChunk(id, "image", Locator("图片画面"));
        runWork();
        EXPECT_EQ(lastError(), c.error) << c.name;
        EXPECT_EQ(runtime->calls("encodeImage"), c.encodes) << c.name;
        // An attachment leaves the pending list exactly when its case expects no error; a failed
        // one stays for another attempt.
        EXPECT_EQ(pending().empty(), c.error.empty()) << c.name;
        if (c.error.empty()) {
            EXPECT_EQ(mediaLocator(id, "image").label, "图片画面") << c.name;
        }
        EXPECT_TRUE(previewCopies().empty()) << c.name;
    }
}

TEST_F(CloudPipelineTest, PagesAlreadyStoredAreNotEncodedAgain) {
    addSource("drive");
    std::string id = addItem("drive", "report", "Report", {}, "report.pdf", pdfDocument(3));
    // Two of three pages are stored as if an earlier run had been broken off. One encode is then
    // left, for "page-2", and the attachment can be finished.
    storeMediaChunk(id, "page-0", Locator("页面 1", 1));
    storeMediaChunk(id, "page-1", Locator("页面 2", 2));
    runWork();
    EXPECT_EQ(runtime->calls("encodeImage"), 1);
    EXPECT_EQ(mediaKeys(id), (std::vector<std::string>{"page-0", "page-1", "page-2"}));
    EXPECT_TRUE(pending().empty());
}

TEST_F(CloudPipelineTest, BytesRemovedBeforeTheCallLeaveNothing) {
    addSource("drive");
    std::string id = addItem("drive", "report", "Report", {}, "report.pdf", pdfDocument(1));
    // Drops the attachment's bytes while the item itself stays known, as when they are cleared
    // between the choice of an item and the work on it.
    inspect().dropCachedAttachments(id);
    std::string version;
    // Called directly and not through a run, so that the missing bytes are met inside this call.
    auto done = start(executor, coordinator->cloudIndexing().indexWorkMedia(id, kSpace, {}, version));
    ASSERT_TRUE(executor.runUntil([&] { return done.isReady(); }, kPatience));
    // Taking the result would rethrow a failure. Missing bytes are a normal end here, not an
    // error.
    EXPECT_NO_THROW(done.take());
    // Not even the folder may be created when there is nothing to copy.
    EXPECT_FALSE(fs::exists(data / "CloudPreviews"));
    EXPECT_TRUE(mediaKeys(id).empty());
    EXPECT_EQ(runtime->calls("encodeImage"), 0);
}

TEST(CloudCopyExtension, OnlyShortPlainExtensionsSurvive) {
    struct Case {
        std::string filename;
        std::string extension;
    };
    // The part after the last dot counts, and its case is kept. Sixteen letters pass and seventeen
    // give none, as do a dash, a space, a control character or a letter outside ASCII. The "\x07"
    // literal is split because a hex escape would otherwise swallow the "df" after it.
    std::vector<Case> cases{
        {"Report.PDF", "PDF"},
        {"a.tar.gz", "gz"},
        {"clip.mp4", "mp4"},
        {"x." + std::string(16, 'a'), std::string(16, 'a')},
        {"x." + std::string(17, 'a'), ""},
        {"x." + std::string(300, 'b'), ""},
        {"line.pd\nf", ""},
        {"bell.p\x07" "df", ""},
        {"dash.tar-gz", ""},
        {"space.pd f", ""},
        {"accent.pdé", ""},
        {"trailing.", ""},
        {"README", ""},
        {".profile", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(copyExtension(c.filename), c.extension) << c.filename;
}

TEST_F(CloudPipelineTest, CopiesArePrivateAndNamedFresh) {
    // Each pair holds the attachment's file name and the ending its copy should have, dot
    // included. Two of them give no ending at all.
    std::vector<std::pair<std::string, std::string>> cases{
        {"Report.PDF", ".PDF"}, {"a.tar.gz", ".gz"}, {"notes", ""}, {"x." + std::string(300, 'b'), ""}};
    addSource("drive");
    std::set<std::string> names;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& [filename, extension] = cases[i];
        std::string id = addItem("drive", "item-" + std::to_string(i), "Item", {}, filename, "bytes");
        // Two calls for the same item, to show that a copy is not reused and its name not derived
        // from the item.
        for (int call = 0; call < 2; ++call) {
            fs::path copy = materialize(id);
            std::string name = copy.filename().string();
            EXPECT_EQ(copy.parent_path(), data / "CloudPreviews");
            // The first 36 characters must be the identifier and the rest the ending alone, so
            // nothing of the original name before the extension reaches the disk.
            EXPECT_TRUE(isUpperUUID(name.substr(0, 36))) << name;
            EXPECT_EQ(name.substr(36), extension) << filename;
            EXPECT_EQ(modeOf(copy), 0600u);
            EXPECT_EQ(readAll(copy), "bytes");
            names.insert(name);
        }
    }
    EXPECT_EQ(names.size(), 2 * cases.size());  // a fresh name on every call
    EXPECT_EQ(modeOf(data / "CloudPreviews"), 0700u);
    EXPECT_EQ(previewCopies().size(), names.size());  // no temporary file is left beside them

    // An attachment of several write blocks and a partial last one is copied byte for byte.
    std::string large((5 << 19) + 3, '\0');
    // The pattern repeats every 253 bytes, which does not fit evenly into blocks of a power of
    // two, so a block left out, doubled or swapped would show. The length is 2,621,443 bytes: five
    // times 512 KiB and 3 more.
    for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 31 % 253);
    std::string id = addItem("drive", "large", "Large", {}, "large.bin", large);
    // Compared inside EXPECT_TRUE, so that a failure does not print both strings of over two
    // million bytes.
    EXPECT_TRUE(readAll(materialize(id)) == large);

    inspect().dropCachedAttachments();
    try {
        // The item is still known but its bytes are gone, so this call has to throw; reaching the
        // next line is the failure.
        materialize(localID("drive", "item-0"));
        ADD_FAILURE() << "no bytes, no copy";
    } catch (const MurnvaleError& e) {
        EXPECT_EQ(e.message(), "附件尚未下载或来源权限已失效");
    }
}

// A large copy is made in pieces with other requests between them; an item
// that changes meanwhile stops it and leaves no file behind.
TEST_F(CloudPipelineTest, LargeCopiesLetRequestsRunAndStopWhenTheItemChanges) {
    addSource("drive");
    std::string large((10 << 20) + 5, '\0');
    for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 37 % 251);
    std::string id = addItem("drive", "large", "Large", {}, "large.bin", large);

    auto copying = start(executor, copyWorkAsset(coordinator->context(), id, {}, UtilityLane::cloud));
    std::optional<bool> doneWhenOthersRan;
    // Posted behind the copy on the same executor. It notes whether the copy was already complete
    // when another task got its turn.
    executor.post([&] { doneWhenOthersRan = copying.isReady(); });
    ASSERT_TRUE(executor.runUntil([&] { return copying.isReady(); }, kPatience));
    // Must be false and not merely unset: an empty optional would mean that the posted task did
    // not run before the copy ended, and it does not equal false.
    EXPECT_EQ(doneWhenOthersRan, false);
    const fs::path copy = copying.take();
    EXPECT_TRUE(readAll(copy) == large);
    // Removed so that the check for leftover copies at the end speaks of the stopped copy alone.
    fs::remove(copy);

    // The new content has the same length as the old, so the change cannot be noticed by size.
    const std::string changed(large.size(), 'z');
    copying = start(executor, copyWorkAsset(coordinator->context(), id, {}, UtilityLane::cloud));
    // Replaces the item by "v2" between two pieces of the copy. Going on would join the start of
    // one version to the end of the other.
    executor.post([&] { addItem("drive", "large", "Large", {}, "large.bin", changed, "v2"); });
    ASSERT_TRUE(executor.runUntil([&] { return copying.isReady(); }, kPatience));
    try {
        // The stopped copy fails with the same message as an attachment that has no bytes.
        copying.take();
        ADD_FAILURE() << "a copy of two versions";
    } catch (const MurnvaleError& e) {
        EXPECT_EQ(e.message(), "附件尚未下载或来源权限已失效");
    }
    EXPECT_TRUE(previewCopies().empty());
}

TEST_F(CloudPipelineTest, AnOverlongExtensionGivesACopyWithoutOne) {
    // Kept, the name would exceed the file system's limit on every retry.
    addSource("drive");
    // A kept extension would make a name of 36 + 1 + 300 = 337 characters, while common file
    // systems allow 255 bytes.
    std::string id = addItem("drive", "scan", "Scan", {}, "scan." + std::string(300, 'p'), pdfDocument(1));
    runWork();
    EXPECT_EQ(lastError(), "");
    EXPECT_EQ(runtime->calls("encodeImage"), 0);  // the document branch, not the page branch
    EXPECT_TRUE(mediaKeys(id).empty());            // the parser's placeholder has no text
    EXPECT_TRUE(pending().empty());
    EXPECT_TRUE(previewCopies().empty());
}

TEST_F(CloudPipelineTest, DocumentText) {
    addSource("drive");
    std::string id = addItem("drive", "doc", "Quarterly", {}, "doc.txt", "the text itself");
    // Builds a chunk under the locator "正文", with a title of its own only where one is given.
    auto at = [](std::string text, std::optional<std::string> title = std::nullopt) {
        ParsedChunk chunk{std::move(text), Locator("正文"), std::nullopt};
        chunk.locator.title = std::move(title);
        return chunk;
    };
    // Stands in for the parser, so the test decides which chunks come back, and checks on the way
    // that the copy it gets holds the attachment's bytes.
    seam->parseWorkDocument = [&](const fs::path& file, std::stop_token) {
        EXPECT_EQ(readAll(file), "the text itself");
        return std::vector<ParsedChunk>{at("alpha", "Own title"), at("beta"), at(""), at("delta")};
    };
    runWork();
    EXPECT_EQ(lastError(), "");
    // The empty third chunk gets no vector but keeps its number, so the key after "text-1" is
    // "text-3". Renumbering would part keys from chunk positions.
    EXPECT_EQ(mediaKeys(id), (std::vector<std::string>{"text-0", "text-1", "text-3"}));
    // A chunk's own title goes into its vector; a chunk without one, such as "beta", takes the
    // item's title "Quarterly".
    EXPECT_EQ(mediaVector(id, "text-0"), testing::WordHashRuntime::textVector("alpha", "Own title"));
    EXPECT_EQ(mediaVector(id, "text-1"), testing::WordHashRuntime::textVector("beta", "Quarterly"));
    EXPECT_EQ(mediaLocator(id, "text-3"), Locator("正文"));
    EXPECT_TRUE(pending().empty());

    // The real parser on a plain text file, which holds no embedded image.
    seam->parseWorkDocument = nullptr;
    std::string plain = addItem("drive", "plain", "Plain", {}, "plain.txt", "words of a plain file");
    runWork();
    EXPECT_EQ(mediaKeys(plain), (std::vector<std::string>{"text-0"}));
    EXPECT_TRUE(previewCopies().empty());
}

TEST_F(CloudPipelineTest, LimitsOfShotsAndChunks) {
    addSource("drive");
    std::string video = addItem("drive", "clip", "Clip", {}, "clip.mp4", colourVideo());
    // 10,001 shots are one more than allowed. At 0.0005 seconds each the last ends at 5.0005,
    // still inside the 6 seconds of the video, so only their number can be at fault.
    analyzeShots([](const fs::path&, std::stop_token) {
        std::vector<VideoShot> shots;
        for (int i = 0; i < 10'001; ++i) shots.push_back({i * 0.0005, (i + 1) * 0.0005});
        return stubAnalysis(std::move(shots), 6);
    });
    runWork();
    EXPECT_EQ(lastError(), "云端内容索引未完成：视频镜头超过当前 1 万段上限");
    EXPECT_TRUE(mediaKeys(video).empty());
    // The limit is checked before the first shot is encoded, so no work is spent on a video that
    // will be refused.
    EXPECT_EQ(runtime->calls("encodeVideo"), 0);

    // The refused video has set a retry delay, which must pass before the next run may start.
    now = now.addingSeconds(60);
    // Takes the video's bytes away, so that it does not fail again ahead of the document.
    inspect().dropCachedAttachments();
    std::string doc = addItem("drive", "doc", "Doc", {}, "doc.txt", "text");
    seam->parseWorkDocument = [](const fs::path&, std::stop_token) {
        return std::vector<ParsedChunk>(10'001, ParsedChunk{"chunk", Locator("正文"), std::nullopt});
    };
    runWork();
    EXPECT_EQ(lastError(), "云端内容索引未完成：文件超过当前切块上限");
    // The file is refused as a whole; the first 10,000 chunks are not kept.
    EXPECT_TRUE(mediaKeys(doc).empty());
    EXPECT_TRUE(previewCopies().empty());
}

TEST_F(CloudPipelineTest, ScreenshotSourceVideosGetAStillPerShot) {
    addSource("drive", ConnectorExecution::device);
    std::string id = addItem("drive", "clip", "Clip", {}, "clip.mp4", colourVideo());
    // Gives three shots of two seconds each, one for each colour of the video.
    solidShots();
    runWork();
    ASSERT_EQ(lastError(), "");
    EXPECT_EQ(mediaKeys(id), (std::vector<std::string>{"shot-0", "shot-1", "shot-2"}));
    const Rgb colours[] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}};
    for (int i = 0; i < 3; ++i) {
        std::string key = "shot-" + std::to_string(i);
        Locator l = mediaLocator(id, key);
        EXPECT_EQ(l.label, "镜头 " + std::to_string(i + 1));
        // Shot i runs from 2i to 2i + 2 seconds, so "shot-1" covers 2 to 4. The times are compared
        // exactly because they are stored as the analysis gave them.
        EXPECT_EQ(l.start, 2.0 * i);
        EXPECT_EQ(l.end, 2.0 * i + 2);
        auto frame = inspect().workVideoFrame(id, key, std::string(kSpace));
        ASSERT_TRUE(frame) << key;
        const Bytes& jpeg = *frame;
        ASSERT_GE(jpeg.size(), 4u);
        // 524,288 bytes are 512 KiB, the most a still may take here.
        EXPECT_LE(jpeg.size(), 524'288u);
        // FF D8 opens a JPEG and FF D9 closes it, so the four checks together show that the stored
        // picture was not cut short.
        EXPECT_EQ(jpeg[0], 0xFF);
        EXPECT_EQ(jpeg[1], 0xD8);
        EXPECT_EQ(jpeg[jpeg.size() - 2], 0xFF);
        EXPECT_EQ(jpeg[jpeg.size() - 1], 0xD9);
        auto image = ImageSource::fullImage(jpeg.view());
        ASSERT_TRUE(image);
        EXPECT_LE(image->width, 640u);
        EXPECT_LE(image->height, 360u);
        // JPEG and video coding shift colours a little, hence the wide margin of 40. The three
        // colours lie 255 apart in two channels, so a still from the wrong shot would not pass.
        Rgb mean = meanColour(*image);
        EXPECT_NEAR(mean.r, colours[i].r, 40) << key;
        EXPECT_NEAR(mean.g, colours[i].g, 40) << key;
        EXPECT_NEAR(mean.b, colours[i].b, 40) << key;
    }
    EXPECT_TRUE(db().workVideo().workVideoIndexed(id, "v1", kSpace));
    EXPECT_EQ(cachedAttachments(), 0);  // the video index took the cached bytes
    EXPECT_TRUE(pending().empty());
    EXPECT_TRUE(previewCopies().empty());
}

TEST_F(CloudPipelineTest, StoredShotsOnlyGetTheirScreenshotsRenewed) {
    addSource("drive", ConnectorExecution::device);
    std::string id = addItem("drive", "clip", "Clip", {}, "clip.mp4", colourVideo());
    // When each shot's still is taken: no start and no end at 0 s, an end only at half of it,
    // an end before the start at the start.
    Locator none("镜头 1");
    // The arguments are label, page, start and end. With only the end at 6 seconds, the still is
    // taken at 3, inside the green shot.
    Locator endOnly("镜头 2", std::nullopt, std::nullopt, 6.0);
    // The middle of 5 and 1 would also be 3 seconds and show green. Expecting blue proves that the
    // start is used.
    Locator backwards("镜头 3", std::nullopt, 5.0, 1.0);
    storeMediaChunk(id, "shot-0", none);
    storeMediaChunk(id, "shot-1", endOnly);
    storeMediaChunk(id, "shot-2", backwards);
    // The media pass is marked as done, yet the item stays pending, because its video index with
    // the stills has not been made.
    db().workMedia().finishWorkMedia(id, "v1", kSpace);
    ASSERT_EQ(pending(), (std::vector<std::string>{id}));
    int analyses = 0;
    solidShots(&analyses);
    runWork();
    ASSERT_EQ(lastError(), "");
    // Neither analysis nor encoding may run again: the stored locators are enough to find the
    // moment for each still.
    EXPECT_EQ(analyses, 0);
    EXPECT_EQ(runtime->calls("encodeVideo"), 0);
    EXPECT_TRUE(db().workVideo().workVideoIndexed(id, "v1", kSpace));
    const Rgb expected[] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}};  // at 0 s, 3 s and 5 s
    for (int i = 0; i < 3; ++i) {
        auto frame = inspect().workVideoFrame(id, "shot-" + std::to_string(i));
        ASSERT_TRUE(frame);
        auto image = ImageSource::fullImage(frame->view());
        ASSERT_TRUE(image);
        Rgb mean = meanColour(*image);
        EXPECT_NEAR(mean.r, expected[i].r, 40) << i;
        EXPECT_NEAR(mean.g, expected[i].g, 40) << i;
        EXPECT_NEAR(mean.b, expected[i].b, 40) << i;
    }
}

TEST_F(CloudPipelineTest, AVideoWithoutShots) {
    struct Case {
        std::optional<ConnectorExecution> execution;
        std::string error;
        bool pendingAfter;
    };
    // A device source needs a still for each shot, so a video without shots cannot be finished and
    // stays pending with an error. For a service source the same video is simply done, with
    // nothing stored.
    std::vector<Case> cases{
        {ConnectorExecution::device, "云端内容索引未完成：视频镜头索引未完成", true},
        {ConnectorExecution::service, "", false},
    };
    for (const auto& c : cases) {
        TearDown();
        SetUp();
        addSource("drive", c.execution);
        std::string id = addItem("drive", "clip", "Clip", {}, "clip.mp4", colourVideo());
        // The analysis itself succeeds and reports 6 seconds with an empty list of shots.
        analyzeShots([](const fs::path&, std::stop_token) { return stubAnalysis({}, 6); });
        runWork();
        EXPECT_EQ(lastError(), c.error);
        EXPECT_EQ(!pending().empty(), c.pendingAfter);
        EXPECT_TRUE(mediaKeys(id).empty());
        EXPECT_TRUE(previewCopies().empty());
    }
}

TEST_F(CloudPipelineTest, AModelChangeDuringAShotEncodeStoresNothingOfThatShot) {
    struct Case {
        const char* action;
        std::string error;
    };
    // Both changes end in the same cancellation message. That differs from the text encode, where
    // a load during the encode drops the vector without a message.
    std::vector<Case> cases{
        {"loadModel", "云端内容索引未完成：" + cancellationDescription()},
        {"unloadModel", "云端内容索引未完成：" + cancellationDescription()},
    };
    for (const auto& c : cases) {
        TearDown();
        SetUp();
        addSource("drive", ConnectorExecution::service);
        std::string id = addItem("drive", "clip", "Clip", {}, "clip.mp4", colourVideo());
        solidShots();
        runtime->close("encodeVideo");
        coordinator->cloudIndexing().begin();
        ASSERT_TRUE(waitAtGate("encodeVideo")) << c.action;
        AgentRequest change(c.action);
        change.path = (root / "model2").string();
        // The request is started while the shot's encode waits at the gate and finished after it
        // opens, so the vector comes back for a model that is no longer the current one.
        auto reply = begin(std::move(change));
        runtime->open("encodeVideo");
        finish(reply);
        ASSERT_TRUE(executor.runUntil([&] { return !running(); }, kPatience));
        // The video has three shots, but the first was the one in work, so no key at all may be
        // stored.
        EXPECT_TRUE(mediaKeys(id).empty()) << c.action;
        EXPECT_EQ(lastError(), c.error) << c.action;
        EXPECT_TRUE(previewCopies().empty()) << c.action;
    }
}

TEST_F(CloudPipelineTest, RequestsAreAnsweredDuringShotAnalysis) {
    addSource("drive");
    addItem("drive", "clip", "Clip", {}, "clip.mp4", colourVideo());
    // The analysis must not run on the thread that serves the requests. It blocks in its wait
    // until this test releases it, so on the same thread neither would get further.
    std::mutex mutex;
    std::condition_variable changed;
    bool entered = false, released = false;
    // The function holds references to the locals above, so it has to be released and the run
    // ended before the test returns.
    analyzeShots([&](const fs::path&, std::stop_token) {
        std::unique_lock lock(mutex);
        // Tells the test that the analysis has really begun; requests sent earlier would prove
        // nothing.
        entered = true;
        changed.notify_all();
        changed.wait(lock, [&] { return released; });
        return stubAnalysis({{0, 6}}, 6);
    });
    coordinator->cloudIndexing().begin();
    ASSERT_TRUE(executor.runUntil([&] {
        std::lock_guard lock(mutex);
        return entered;
    }, kPatience));
    EXPECT_FALSE(send("status").error);
    AgentRequest search("search");
    search.query = "clip";
    send(std::move(search));  // answered, whatever its result
    // The run is still under way after both answers, so neither request had to wait for the
    // analysis to end.
    EXPECT_TRUE(running());
    {
        // The flag is set under the mutex that the waiting side holds while it tests it, so the
        // wake-up cannot fall between its test and its wait.
        std::lock_guard lock(mutex);
        released = true;
    }
    changed.notify_all();
    ASSERT_TRUE(executor.runUntil([&] { return !running(); }, kPatience));
    EXPECT_EQ(lastError(), "");
}

TEST_F(CloudPipelineTest, ClearingPreviewCopies) {
    struct Case {
        // The source whose copies are cleared; without a value those of all sources go.
        std::optional<std::string> source;
        std::set<std::string> files;    // left in the folder
        std::set<std::string> entries;  // left in the map
    };
    std::vector<Case> cases{
        {std::nullopt, {}, {}},
        {"s1", {"s2-a"}, {"s2-a"}},
        {"s2", {"s1-a", "s1-b"}, {"s1-a", "s1-b", "s1-gone"}},
    };
    for (const auto& c : cases) {
        Previews& previews = coordinator->previews();
        // Empties the map first, because entries kept by the previous case would show up among
        // this one's.
        previews.clearWorkPreviews(std::nullopt);
        fs::create_directories(data / "CloudPreviews");
        for (const char* name : {"s1-a", "s1-b", "s2-a"}) {
            std::ofstream(data / "CloudPreviews" / name) << name;
            // The first two letters of the file name are the source id: "s2-a" belongs to "s2".
            previews.registerWorkPreview((data / "CloudPreviews" / name).string(), std::string(name).substr(0, 2));
        }
        // An entry whose file is gone must not stop the clearing of "s1", and its entry goes too.
        // Clearing "s2" leaves it in the map.
        previews.registerWorkPreview((data / "CloudPreviews" / "s1-gone").string(), "s1");  // already deleted
        previews.clearWorkPreviews(c.source);
        auto copies = previewCopies();
        std::set<std::string> files(copies.begin(), copies.end());
        std::set<std::string> entries;
        // Entries are compared by file name and apart from the files on disk, since "s1-gone" can
        // be in the map without being in the folder.
        for (const auto& [path, owner] : previews.workPreviews()) entries.insert(fs::path(path).filename());
        EXPECT_EQ(files, c.files);
        EXPECT_EQ(entries, c.entries);
        fs::remove_all(data / "CloudPreviews");
    }
}

}  // namespace murnvale::indexcore::test
