// The cloud work embedding run: attachments before text, text in batches of
// 8, when a run may start, how it ends on cancellation, model changes and
// failures, the retry delay, and passing over an attachment that keeps failing.
#include "CloudPipelineFixture.h"
#include "murnvale/sharedprotocol/MurnvaleError.h"
#include "murnvale/storage/WorkItems.h"

namespace murnvale::indexcore::test {

namespace {

// The counter makes the strings differ: texts(2) gives "note 0" and "note 1".
std::vector<std::string> texts(int n, const std::string& word = "note") {
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) out.push_back(word + " " + std::to_string(i));
    return out;
}

}  // namespace

TEST_F(CloudPipelineTest, PagesFirstThenTextInBatchesOfEight) {
    addSource("drive", ConnectorExecution::device);
    std::string pdf = addItem("drive", "report", "Report", {}, "report.pdf", pdfDocument(3));
    addItem("drive", "notes", "Notes", texts(20));
    // The gate is closed before the run begins, so the first text encode already stops at it and
    // the loop can look at the state between two encodes.
    runtime->close("encodeText");
    std::uint64_t start = coordinator->searchRevision();
    coordinator->cloudIndexing().begin();

    std::string image;
    std::uint64_t textStart = 0;
    // k is the number of the encode now waiting, so k - 1 have been let through. At k = 9 the
    // first eight are stored and the ninth, the first of the next batch, has not run.
    for (int k = 1; k <= 20; ++k) {
        ASSERT_TRUE(waitAtGate("encodeText")) << k;
        if (k == 1) {
            // The attachment went first: three pages and its pass.
            EXPECT_EQ(mediaKeys(pdf), (std::vector<std::string>{"page-0", "page-1", "page-2"}));
            // Keys count from 0, labels and page numbers from 1: "page-0" is labelled "页面 1" and
            // has page 1.
            for (int i = 0; i < 3; ++i) {
                Locator l = mediaLocator(pdf, "page-" + std::to_string(i));
                EXPECT_EQ(l.label, "页面 " + std::to_string(i + 1));
                EXPECT_EQ(l.page, i + 1);
            }
            EXPECT_TRUE(pending().empty());
            EXPECT_EQ(coordinator->searchRevision() - start, 4u);  // three vectors and the pass
            // The baseline moves past the attachment's four steps, so that the last revision check
            // counts the text vectors alone.
            textStart = coordinator->searchRevision();
        }
        // An attachment cached mid-batch waits for the batch of 8 to end.
        if (k == 3) image = addItem("drive", "photo", "Photo", {}, "photo.png", png());
        // The photo is added at k = 3, so from there to k = 8 this shows that a cached attachment
        // does not break into a batch.
        if (k <= 8) {
            EXPECT_TRUE(mediaKeys(image).empty()) << k;
        }
        if (k == 9) {
            EXPECT_EQ(embeddedTexts(), 8);
            EXPECT_EQ(mediaKeys(image), (std::vector<std::string>{"image"}));
            // Without this the final difference would be 22: twenty text vectors and the photo's
            // two steps.
            textStart += 2;  // the image's vector and pass
        }
        // Lets a single encode pass, so that the next turn of the loop meets the following one at
        // the gate.
        releaseOne("encodeText");
    }
    runtime->open("encodeText");
    ASSERT_TRUE(executor.runUntil([&] { return !running(); }, kPatience));
    EXPECT_EQ(embeddedTexts(), 20);
    EXPECT_EQ(coordinator->searchRevision() - textStart, 20u);  // one per stored vector
    // The twenty chunks go as batches of 8, 8 and 4. Twenty calls show that none is encoded again
    // when a new batch is fetched.
    EXPECT_EQ(runtime->calls("encodeText"), 20);
    EXPECT_FALSE(coordinator->cloudIndexing().running());
    EXPECT_FALSE(coordinator->cloudIndexing().runID());
    EXPECT_EQ(lastError(), "");
    EXPECT_TRUE(previewCopies().empty());
}

TEST_F(CloudPipelineTest, StartsOnlyWhenItMay) {
    addSource("drive");
    addItem("drive", "notes", "Notes", texts(2));
    struct Case {
        const char* name;
        std::function<void()> setUp;
    };
    std::vector<Case> cases{
        {"scan running", [&] {
             // Scans are held before the root is added, so the scan it sets off is still open when
             // the cloud run is asked to start.
             holdScans = true;
             addRoot("r", folder("r"));
         }},
        {"paused", [&] { send("pause"); }},
        {"purged", [&] { send("purge"); }},
        {"model loading", [&] {
             // The load stops at its closed gate and its reply is not awaited, so the model is
             // still loading when the run is asked to start. This begin sends a request; it is not
             // the one that starts a cloud run.
             runtime->close("load");
             AgentRequest load("loadModel");
             load.path = (root / "model2").string();
             begin(std::move(load));
         }},
        {"no semantic readiness", [&] { send("unloadModel"); }},
    };
    for (const auto& c : cases) {
        // The fixture is rebuilt by hand for each case, since a pause, a purge or a missing model
        // would otherwise carry over and hide the reason the next case tests.
        TearDown();
        SetUp();
        addSource("drive");
        addItem("drive", "notes", "Notes", texts(2));
        c.setUp();
        coordinator->cloudIndexing().begin();
        // Checked once directly after begin and again, through the encode count, after the
        // executor has run dry: a refused start must not be queued for later either.
        EXPECT_FALSE(running()) << c.name;
        executor.runUntilIdle();
        EXPECT_EQ(runtime->calls("encodeText"), 0) << c.name;
    }
}

TEST_F(CloudPipelineTest, OneRunAtATime) {
    addSource("drive");
    addItem("drive", "notes", "Notes", texts(3));
    coordinator->cloudIndexing().begin();
    auto first = coordinator->cloudIndexing().runID();
    coordinator->cloudIndexing().begin();
    // The second begin must leave the current run in place. A second run beside it could encode
    // the same chunks again, giving up to six calls instead of three.
    EXPECT_EQ(coordinator->cloudIndexing().runID(), first);
    ASSERT_TRUE(executor.runUntil([&] { return !running(); }, kPatience));
    EXPECT_EQ(runtime->calls("encodeText"), 3);  // each chunk once
}

TEST_F(CloudPipelineTest, StatusStartsTheRun) {
    addSource("drive");
    addItem("drive", "notes", "Notes", texts(2));
    // No begin here: the status request alone has to set the run going.
    send("status");
    ASSERT_TRUE(executor.runUntil([&] { return !running(); }, kPatience));
    EXPECT_EQ(embeddedTexts(), 2);
}

TEST_F(CloudPipelineTest, EndsQuietlyOnBatteryHeatOrScan) {
    struct Case {
        const char* name;
        std::function<void()> change;
    };
    std::vector<Case> cases{
        {"battery", [&] { battery = true; }},
        {"serious heat", [&] { heat = ThermalState::serious; }},
        {"critical heat", [&] { heat = ThermalState::critical; }},
        {"scan", [&] {
             holdScans = true;
             addRoot("r", folder("r"));
         }},
    };
    for (const auto& c : cases) {
        TearDown();
        // Battery and heat are put back before SetUp, because the previous case left them changed
        // and the new run would otherwise not get going.
        battery = false;
        heat = ThermalState::nominal;
        SetUp();
        addSource("drive");
        // Ten texts make one full batch and two left over, so a count of 8 shows that the run
        // stopped between batches and 10 that it went on.
        addItem("drive", "notes", "Notes", texts(10));
        runtime->close("encodeText");
        coordinator->cloudIndexing().begin();
        ASSERT_TRUE(waitAtGate("encodeText"));
        c.change();
        runtime->open("encodeText");
        ASSERT_TRUE(executor.runUntil([&] { return !running(); }, kPatience)) << c.name;
        EXPECT_EQ(embeddedTexts(), 8) << c.name;  // the batch ends, the next cycle does not begin
        EXPECT_EQ(lastError(), "") << c.name;
        // A retry time already past means that no delay was set, unlike after a failure, where it
        // lies 60 seconds ahead.
        EXPECT_LT(coordinator->cloudIndexing().retryAt(), now) << c.name;
    }
}

TEST_F(CloudPipelineTest, RetryWaitsSixtySecondsAfterAReportedFailure) {
    addSource("drive");
    addItem("drive", "notes", "Notes", texts(2));
    // The failure is meant for one call only, so the second run below can succeed with the same
    // texts.
    runtime->failNext("encodeText", std::make_exception_ptr(MurnvaleError("分片向量无效")));
    runWork();
    EXPECT_EQ(lastError(), "云端内容索引未完成：分片向量无效");
    EXPECT_EQ(coordinator->cloudIndexing().retryAt(), now.addingSeconds(60));
    EXPECT_EQ(embeddedTexts(), 0);

    // The two steps test the edge of the delay: at 59.5 seconds a start is refused, at exactly 60
    // it is accepted.
    now = now.addingSeconds(59.5);
    coordinator->cloudIndexing().begin();
    EXPECT_FALSE(running());
    now = now.addingSeconds(0.5);
    coordinator->cloudIndexing().begin();
    EXPECT_TRUE(running());
    ASSERT_TRUE(executor.runUntil([&] { return !running(); }, kPatience));
    EXPECT_EQ(embeddedTexts(), 2);
    EXPECT_EQ(lastError(), "云端内容索引未完成：分片向量无效");  // the message stays
}

TEST_F(CloudPipelineTest, ALateEndingRunLeavesTheNewerRunAlone) {
    addSource("drive");
    addItem("drive", "notes", "Notes", texts(2));
    runtime->close("encodeText");
    coordinator->cloudIndexing().begin();
    ASSERT_TRUE(waitAtGate("encodeText"));
    auto oldID = coordinator->cloudIndexing().runID();
    // The old run is given up while its encode still waits at the gate. That frees the place at
    // once: the next begin gets a new id instead of being turned away as in OneRunAtATime.
    coordinator->cloudIndexing().abandon();

    // The new run is held before its first encode, so anything stored or reset up to then could
    // only come from the old one.
    runtime->close("spaceID");
    coordinator->cloudIndexing().begin();
    auto newID = coordinator->cloudIndexing().runID();
    ASSERT_TRUE(newID);
    ASSERT_NE(newID, oldID);
    runtime->open("encodeText");
    ASSERT_TRUE(waitAtGate("spaceID"));  // the old run has ended meanwhile
    // When the old run ends it must not clear the id or the running state, since both belong to
    // the newer run by now.
    EXPECT_EQ(coordinator->cloudIndexing().runID(), newID);
    EXPECT_TRUE(running());
    EXPECT_EQ(embeddedTexts(), 0);  // the cancelled run stored nothing
    runtime->open("spaceID");
    ASSERT_TRUE(executor.runUntil([&] { return !running(); }, kPatience));
    EXPECT_EQ(embeddedTexts(), 2);
    EXPECT_EQ(lastError(), "");
}

TEST_F(CloudPipelineTest, SkipsEntriesWithoutATitle) {
    // One item with one text for each source, so a chunk's source id is enough to tell the three
    // chunks apart.
    for (const char* id : {"s1", "s2", "s3"}) {
        addSource(id);
        addItem(id, std::string("item-") + id, id, {std::string("text of ") + id});
    }
    // The batch comes in chunk-id order; while its first entry encodes, the second's source is paused.
    std::vector<std::string> order = inspect().workChunkSources(storage::testing::WorkChunks::all);
    ASSERT_EQ(order.size(), 3u);
    runtime->close("encodeText");
    coordinator->cloudIndexing().begin();
    ASSERT_TRUE(waitAtGate("encodeText"));
    // The source is saved straight to the database while the batch is already under way, so the
    // change is met in the middle of the batch and not when it is picked.
    CloudWorkSource second = source(order[1]);
    second.state = WorkSourceState::paused;
    db().workItems().saveWorkSource(second);
    runtime->open("encodeText");
    ASSERT_TRUE(executor.runUntil([&] { return !running(); }, kPatience));
    std::vector<std::string> stored = inspect().workChunkSources(storage::testing::WorkChunks::embedded);
    EXPECT_EQ(stored, (std::vector<std::string>{order[0], order[2]}));
    // Two calls for three entries: the paused source's entry is skipped before it is encoded, and
    // the run goes on to the third without an error.
    EXPECT_EQ(runtime->calls("encodeText"), 2);
    EXPECT_EQ(lastError(), "");
}

TEST_F(CloudPipelineTest, ModelChangesDuringATextEncode) {
    addSource("drive");
    addItem("drive", "notes", "Notes", texts(2));

    // A load clears semantic readiness at once: the vector is dropped without a message.
    runtime->close("encodeText");
    coordinator->cloudIndexing().begin();
    ASSERT_TRUE(waitAtGate("encodeText"));
    AgentRequest load("loadModel");
    load.path = (root / "model2").string();
    // The request is only started here and finished after the gate opens, so the load arrives
    // while the encode is still waiting.
    auto loaded = begin(std::move(load));
    runtime->open("encodeText");
    finish(loaded);
    ASSERT_TRUE(executor.runUntil([&] { return !running(); }, kPatience));
    EXPECT_EQ(embeddedTexts(), 0);
    EXPECT_EQ(lastError(), "");

    // An unload that lands before the encode: the runtime's error is reported.
    runtime->close("spaceID");
    // This start relies on the part above: the load has finished, and the dropped vector set no
    // retry delay.
    coordinator->cloudIndexing().begin();
    ASSERT_TRUE(waitAtGate("spaceID"));
    // The run was accepted while a model was loaded. The unload comes in while it waits at
    // "spaceID", so the encode is what finds the model gone.
    auto unloaded = begin(AgentRequest("unloadModel"));
    runtime->open("spaceID");
    finish(unloaded);
    ASSERT_TRUE(executor.runUntil([&] { return !running(); }, kPatience));
    EXPECT_EQ(embeddedTexts(), 0);
    EXPECT_EQ(lastError(), "云端内容索引未完成：语义模型未加载");
    EXPECT_EQ(coordinator->cloudIndexing().retryAt(), now.addingSeconds(60));
}

TEST_F(CloudPipelineTest, PurgeEndsTheRunWithoutAMessage) {
    addSource("drive");
    addItem("drive", "notes", "Notes", texts(2));
    runtime->close("encodeText");
    coordinator->cloudIndexing().begin();
    ASSERT_TRUE(waitAtGate("encodeText"));
    send("purge");
    runtime->open("encodeText");
    ASSERT_TRUE(executor.runUntil([&] { return !running(); }, kPatience));
    EXPECT_FALSE(coordinator->cloudIndexing().runID());
    EXPECT_FALSE(coordinator->state().lastError);
    EXPECT_LT(coordinator->cloudIndexing().retryAt(), now);
}

TEST_F(CloudPipelineTest, PauseDuringAnAttachmentIsReported) {
    addSource("drive");
    addItem("drive", "report", "Report", {}, "report.pdf", pdfDocument(2));
    runtime->close("encodeImage");
    coordinator->cloudIndexing().begin();
    ASSERT_TRUE(waitAtGate("encodeImage"));
    send("pause");
    runtime->open("encodeImage");
    ASSERT_TRUE(executor.runUntil([&] { return !running(); }, kPatience));
    // A pause in the middle of an attachment counts as a failure with a message and a delay,
    // whereas the purge above ends a text run silently. The attachment stays pending and can be
    // taken up again.
    EXPECT_EQ(lastError(), "云端内容索引未完成：" + cancellationDescription());
    EXPECT_EQ(coordinator->cloudIndexing().retryAt(), now.addingSeconds(60));
    EXPECT_EQ(pending().size(), 1u);
    EXPECT_TRUE(previewCopies().empty());
}

TEST_F(CloudPipelineTest, AnAttachmentThatKeepsFailingIsPassedOver) {
    addSource("drive");
    // The bytes start like a PDF but hold no document, so every attempt on this version fails.
    std::string broken = addItem("drive", "broken", "Broken", {}, "broken.pdf", "%PDF-1.4 this is not a document");
    addItem("drive", "notes", "Notes", texts(20));
    for (int attempt = 1; attempt <= 3; ++attempt) {
        runWork();
        // Attachments come first, so a failing one ends the run before any text is reached.
        EXPECT_EQ(embeddedTexts(), 0) << attempt;
        EXPECT_TRUE(lastError().starts_with("云端内容索引未完成：")) << lastError();
        EXPECT_EQ(coordinator->cloudIndexing().retryAt(), now.addingSeconds(60));
        // Moves the clock to the retry time, without which the next start would be refused and the
        // attempt not counted.
        now = now.addingSeconds(60);
    }
    std::string message = lastError();
    runWork();
    EXPECT_EQ(embeddedTexts(), 20);
    EXPECT_EQ(runtime->calls("encodeText"), 20);
    // Passed over does not mean done: the attachment is still listed as pending while the text
    // behind it gets embedded.
    EXPECT_EQ(pending(), (std::vector<std::string>{broken}));
    EXPECT_EQ(lastError(), message);
    EXPECT_TRUE(previewCopies().empty());

    // A new version of the item is tried again.
    addItem("drive", "broken", "Broken", {}, "broken.pdf", pdfDocument(1), "v2");
    // Failures are counted for a version of the item, so the three of the old version do not hold
    // back "v2".
    runWork();
    EXPECT_EQ(mediaKeys(broken), (std::vector<std::string>{"page-0"}));
    EXPECT_TRUE(pending().empty());
}

TEST_F(CloudPipelineTest, PassedOverAttachmentsDoNotHideTheOnesBehindThem) {
    // More passed-over items than one pending batch holds, all sorted before a good one.
    addSource("drive");
    std::string picture = png();
    std::vector<std::string> ids;
    for (int i = 0; i < 9; ++i)
        ids.push_back(addItem("drive", "p" + std::to_string(i), "Picture", {}, "p.png", picture));
    // The local ids need not follow the order in which the items were added. After sorting, ids[8]
    // is the one that comes last.
    std::sort(ids.begin(), ids.end());
    // The failures are noted directly instead of through failed runs. The first eight ids reach
    // the limit; the ninth has none.
    for (int i = 0; i < 8; ++i)
        for (int n = 0; n < cloudpipe::kFailuresBeforePassingOver; ++n)
            coordinator->cloudIndexing().noteWorkMediaFailure(ids[i], "v1", kSpace);
    runWork();
    // Eight passed-over items would fill a pending batch by themselves, so the search has to go on
    // behind them to reach this one.
    EXPECT_EQ(mediaKeys(ids[8]), (std::vector<std::string>{"image"}));
    EXPECT_EQ(pending(), std::vector<std::string>(ids.begin(), ids.begin() + 8));
    EXPECT_EQ(lastError(), "");
}

}  // namespace murnvale::indexcore::test
