// The evidence pane's loading run over a scripted agent on a real socket and
// real page documents: what it asks the agent, what it stores, and that
// every preview copy it receives goes back exactly once, also for runs that
// were superseded or whose pane went away.
#include <fstream>
#include <map>
#include <mutex>
#include <random>

#include <QImage>

#include <gtest/gtest.h>

#include "Stores/AgentSession.h"
#include "Views/EvidenceLoading.h"
#include "murnvale/fileparsers/DocumentPages.h"
#include "murnvale/fileparsers/testing/PdfFile.h"
#include "support/StoreFixture.h"
#include "views/RecordingPlayer.h"

namespace murnvale::app {
namespace {

using namespace murnvale::app::testing;

// The references 2 0 R and 3 0 R rely on the objects being numbered from 1 in the order of this
// list, so a new object belongs at the end.
std::string onePagePdf() {
    return murnvale::testing::pdfFile({"<< /Type /Catalog /Pages 2 0 R >>",
                                       "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                                       "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] >>"});
}

// Holds a connected store with its scripted agent and one real file for each kind of copy. The
// tests script the agent's answers, drive the loader by pumping events, and then read both the
// loader's state and the requests the agent recorded.
class EvidenceLoadingTest : public ::testing::Test {
protected:
    EvidenceLoadingTest() {
        pdf = folder.path() / "copy.pdf";
        // The stream is a temporary, so it is flushed and closed at the end of this statement and
        // the file is complete before a test opens it.
        std::ofstream(pdf) << onePagePdf();
        image = folder.path() / "copy.png";
        // The uneven size of 40 × 20 lets a test recognise a thumbnail made from this file.
        QImage(40, 20, QImage::Format_RGB32).save(QString::fromStdString(image.string()));
        setScript([](const AgentRequest&) -> std::optional<ScriptedReply> { return std::nullopt; });
    }
    // Answers the actions `answer` returns a reply for; the rest as the standard agent does.
    void setScript(std::function<std::optional<ScriptedReply>(const AgentRequest&)> answer) {
        // `answer` is captured by copy because the script goes on being called after setScript has
        // returned and its parameter is gone.
        c.agent.setScript([this, answer](const AgentRequest& request) -> ScriptedReply {
            if (auto reply = answer(request)) return *reply;
            return c.agent.standardReply(request);
        });
    }
    // Media files get a RecordingPlayer, so the loader's own path runs without the real media
    // stack.
    std::unique_ptr<EvidenceLoading> loader() {
        return std::make_unique<EvidenceLoading>(
            c.store->agent(), [](const std::filesystem::path&) { return std::make_unique<RecordingPlayer>(); });
    }
    // The file ID differs from the hit's ID, so a test can tell which of them a request carries.
    // Passing nullopt for `cached` leaves the flag absent, which is a separate case from false.
    static SearchResult cloudHit(std::string id, std::optional<bool> cached = true) {
        SearchResult r = fileResult(id, "a.pdf");
        r.path = "/cloud/" + id + ".pdf";
        r.fileID = "file-" + id;
        r.source = WorkResultSource("s", "feishu", true);
        r.source->assetCached = cached;
        return r;
    }
    // A hit that gives the loader nothing to ask the agent for. Starting it replaces the current
    // run without adding requests that would blur the counts.
    static SearchResult textHit(std::string id) {
        SearchResult r = fileResult(id, "notes.txt");
        r.path = "/nowhere/notes.txt";
        return r;
    }
    // With nullopt the reply carries neither a path nor an error set here, the case of an agent
    // that answers without having a copy.
    static AgentResponse withMessage(std::optional<std::string> message) {
        AgentResponse reply;
        reply.message = std::move(message);
        return reply;
    }
    // Keeps the order and the duplicates, so a path handed back twice appears twice. A release
    // without a path shows up as an empty string and is not dropped.
    std::vector<std::string> released() const {
        std::vector<std::string> paths;
        for (const auto& r : c.agent.requests())
            if (r.action == "releaseWorkPreview") paths.push_back(r.path.value_or(""));
        return paths;
    }
    // The loader judges protection by the roots in the store's status, so setting them on the
    // agent is not enough: the poll is moved forward and the events pumped until the store has
    // them. Call this before starting a hit. A failed ASSERT here leaves this helper, not the
    // calling test.
    void protect(const std::string& folderPath) {
        IndexStatus status = c.agent.statusNow();
        RootRecord root("R", folderPath);
        root.enhancedSourceID = "apple-mail";
        status.roots = {root};
        c.agent.setStatus(status);
        c.advancePoll();
        ASSERT_TRUE(pumpUntil([&] { return !c.store->agent().status().roots.empty(); }));
    }

    ConnectedStore c;
    TemporaryFolder folder;
    std::filesystem::path pdf;
    std::filesystem::path image;
};

// A first run takes a copy from the agent and opens its pages; a second hit that needs no copy
// must then cause exactly one request, the release of that copy.
TEST_F(EvidenceLoadingTest, CloudCopyOpensAndTheNextHitReleasesItOnceAndAsksNothingElse) {
    setScript([this](const AgentRequest& r) -> std::optional<ScriptedReply> {
        if (r.action == "workPreview") return withMessage(pdf.string());
        return std::nullopt;
    });
    auto loading = loader();
    loading->start(cloudHit("c1"));
    ASSERT_TRUE(pumpUntil([&] { return loading->finished(); }));
    // The agent is asked by file ID, not by the hit's own ID "c1".
    EXPECT_EQ(c.agent.requests().back().id, "file-c1");
    EXPECT_EQ(loading->state().cloudPreviewPath, pdf.string());
    ASSERT_TRUE(loading->state().documentPages) << loading->state().documentError.value_or("");
    // Cleared between the runs, so the list compared below holds just what the second hit caused.
    c.agent.clearRequests();
    loading->start(textHit("t1"));
    ASSERT_TRUE(pumpUntil([&] { return loading->finished(); }));
    // The result is not asserted here: if the release does not come, the comparison below fails
    // and prints the requests that were sent.
    pumpUntil([&] { return c.agent.count("releaseWorkPreview") >= 1; }, std::chrono::seconds(30));
    pumpFor(std::chrono::milliseconds(50));  // and nothing else is sent
    EXPECT_EQ(c.agent.actions(), std::vector<std::string>{"releaseWorkPreview"});
    EXPECT_EQ(released(), std::vector<std::string>{pdf.string()});
    EXPECT_FALSE(loading->state().documentPages);
}

// Two requests are kept open at once and answered after their hit was replaced, one with a path
// and one with a failure. The path must go back to the agent, the failure must vanish, and neither
// may reach the state.
TEST_F(EvidenceLoadingTest, ASupersededRunStoresNeitherPathNorFailureAndReleasesWhatArrives) {
    setScript([](const AgentRequest& r) -> std::optional<ScriptedReply> {
        // Hold leaves the request unanswered until the test replies to it, which lets the test
        // choose the order of switching and answering.
        if (r.action == "workPreview") return Hold{};
        return std::nullopt;
    });
    auto loading = loader();
    loading->start(cloudHit("c1"));
    // The first request must have reached the agent before the next hit starts; otherwise there
    // might be no outstanding request to supersede, and held[0] would not be the one for c1.
    ASSERT_TRUE(pumpUntil([&] { return c.agent.held("workPreview").size() == 1; }));
    loading->start(cloudHit("c2"));
    ASSERT_TRUE(pumpUntil([&] { return c.agent.held("workPreview").size() == 2; }));
    const auto held = c.agent.held("workPreview");
    AgentResponse failed;
    failed.error = "附件尚未下载或来源权限已失效";
    // The answer for c1 arrives while c2 is the current hit.
    c.agent.reply(held[0], withMessage("/p/old-copy"));
    ASSERT_TRUE(c.waitFor("releaseWorkPreview"));
    EXPECT_EQ(released(), std::vector<std::string>{"/p/old-copy"});
    EXPECT_FALSE(loading->state().cloudPreviewPath);

    // The current run's own failure shows; a superseded run's failure would not.
    loading->start(textHit("t"));
    pumpUntil([&] { return loading->finished(); }, std::chrono::seconds(30));
    // The answer for c2 arrives when the text hit has already finished.
    c.agent.reply(held[1], failed);
    // That nothing happens cannot be waited for, so the test pumps for a fixed time to give a late
    // failure the chance to appear.
    pumpFor(std::chrono::milliseconds(100));
    EXPECT_FALSE(loading->state().documentError) << "the old hit's failure reached the new hit";
}

// The duty to release a copy must outlive the loader: the answer comes after its destruction and
// still has to be followed by a release.
TEST_F(EvidenceLoadingTest, ClosingWhileACopyIsOutstandingReleasesItOnArrival) {
    setScript([](const AgentRequest& r) -> std::optional<ScriptedReply> {
        if (r.action == "workPreview") return Hold{};
        return std::nullopt;
    });
    auto loading = loader();
    loading->start(cloudHit("c1"));
    ASSERT_TRUE(pumpUntil([&] { return c.agent.held("workPreview").size() == 1; }));
    // Destroyed while the request is held, so at this point there is no path that could be
    // released.
    loading.reset();
    pumpFor(std::chrono::milliseconds(50));
    EXPECT_EQ(c.agent.count("releaseWorkPreview"), 0u) << "nothing held yet";
    c.agent.reply(c.agent.held("workPreview")[0], withMessage("/p/late"));
    ASSERT_TRUE(c.waitFor("releaseWorkPreview"));
    EXPECT_EQ(released(), std::vector<std::string>{"/p/late"});
}

// Runs three kinds of source through one loader: an uncached cloud hit, a local source, and a
// cloud video that is left to be loaded on demand. Using the same loader also checks that each run
// starts from a cleared state.
TEST_F(EvidenceLoadingTest, WhatTheHitsSourceDecides) {
    auto loading = loader();
    // Not cached (absent counts as false): no request, nothing shown.
    c.agent.clearRequests();
    loading->start(cloudHit("c", std::nullopt));
    ASSERT_TRUE(pumpUntil([&] { return loading->finished(); }));
    EXPECT_EQ(c.agent.count("workPreview"), 0u);
    EXPECT_FALSE(loading->state().documentPages);
    EXPECT_FALSE(loading->state().documentError);

    // A local source without availability is previewed.
    SearchResult local = fileResult("l", "copy.pdf");
    local.path = pdf.string();
    // The cached flag matters for cloud sources. This source is local and leaves the flag unset,
    // yet its file is opened directly.
    local.source = WorkResultSource("s", "wechat", false);
    loading->start(local);
    ASSERT_TRUE(pumpUntil([&] { return loading->finished(); }));
    EXPECT_TRUE(loading->state().documentPages);

    // A deferred cloud video still hands back what the pane held, then stops.
    setScript([this](const AgentRequest& r) -> std::optional<ScriptedReply> {
        if (r.action == "workPreview") return withMessage(pdf.string());
        return std::nullopt;
    });
    // Gives the pane a copy to hold, without which the video below would have nothing to hand
    // back.
    loading->start(cloudHit("c2"));
    ASSERT_TRUE(pumpUntil([&] { return loading->finished(); }));
    ASSERT_TRUE(loading->state().documentPages);
    c.agent.clearRequests();
    SearchResult video = cloudHit("v");
    video.modality = Modality::video;
    // The video is marked as cached by cloudHit, so the on-demand flag alone has to keep the
    // loader from asking for a copy.
    video.source->videoOnDemand = true;
    loading->start(video);
    ASSERT_TRUE(pumpUntil([&] { return loading->finished(); }));
    pumpUntil([&] { return c.agent.count("releaseWorkPreview") >= 1; }, std::chrono::seconds(30));
    pumpFor(std::chrono::milliseconds(50));  // and nothing else is sent
    EXPECT_EQ(c.agent.actions(), std::vector<std::string>{"releaseWorkPreview"});
    EXPECT_FALSE(loading->state().documentPages);
    EXPECT_FALSE(loading->state().player);
}

// The same protected folder is used for a text file, which needs no copy, a picture that gets one,
// and a picture whose copy is not ready.
TEST_F(EvidenceLoadingTest, ProtectedLocalFilesGoThroughAnAgentCopy) {
    protect("/home/u/Mail");
    // Captured by reference in the script, so changing it between the runs changes the agent's
    // next answer without a new script.
    std::optional<std::string> copy;
    setScript([&](const AgentRequest& r) -> std::optional<ScriptedReply> {
        if (r.action == "localPreview") return withMessage(copy);
        return std::nullopt;
    });
    auto loading = loader();
    c.agent.clearRequests();
    SearchResult text = textHit("t");
    text.path = "/home/u/Mail/a.txt";
    loading->start(text);
    ASSERT_TRUE(pumpUntil([&] { return loading->finished(); }));
    EXPECT_EQ(c.agent.count("localPreview"), 0u) << "a text file is no page document";

    SearchResult picture = fileResult("i", "a.png");
    picture.modality = Modality::image;
    picture.path = "/home/u/Mail/a.png";
    copy = image.string();
    loading->start(picture);
    ASSERT_TRUE(pumpUntil([&] { return loading->finished(); }));
    // The requests were cleared before the text hit, which asked for no copy, so the first entry
    // has to be the picture's, and it names the protected original.
    EXPECT_EQ(c.agent.requests().front().path, picture.path);
    ASSERT_TRUE(loading->state().thumbnail) << "made from the copy, not from the hit's own path";
    EXPECT_EQ(loading->state().thumbnail->size(), QSize(40, 20));

    // The agent now answers without a path. The loader turns that into its own message, and since
    // no second copy was handed out, the list of releases below still has one entry, from the
    // first picture.
    copy.reset();
    loading->start(picture);
    ASSERT_TRUE(pumpUntil([&] { return loading->finished(); }));
    EXPECT_EQ(loading->state().documentError, "本机内容预览尚未准备好");
    EXPECT_EQ(released(), std::vector<std::string>{image.string()});
}

TEST_F(EvidenceLoadingTest, AnOfficeFileWithoutConverterEndsWithItsMessage) {
    const char* before = std::getenv("MV_OFFICE_EXECUTABLE");
    // Copied into a string because the pointer from getenv may no longer be valid once the
    // environment is changed; afterwards `before` serves just as a flag.
    const std::string saved = before ? before : "";
    unsetenv("MV_OFFICE_EXECUTABLE");
    const auto docx = folder.path() / "r.docx";
    std::ofstream(docx) << "not really";
    SearchResult r = fileResult("d", "r.docx");
    r.path = docx.string();
    auto loading = loader();
    loading->start(r);
    ASSERT_TRUE(pumpUntil([&] { return loading->finished(); }));
    if (before) setenv("MV_OFFICE_EXECUTABLE", saved.c_str(), 1);
    ASSERT_TRUE(loading->state().documentError);
    // The expected text is taken from the opener itself and not written out here, so the test
    // checks that the loader passes the message on unchanged.
    try {
        DocumentPages::open(docx, std::nullopt, 120);
        FAIL() << "opened without a converter";
    } catch (const MurnvaleError& e) {
        EXPECT_EQ(*loading->state().documentError, e.message());
    }
}

// Switches, closes and answers at random for 200 steps. After each step the state must belong to
// the current hit, and at the end the paths handed out and the paths released must match one to
// one.
TEST_F(EvidenceLoadingTest, RandomSwitchesAndClosesReleaseEveryPathOnceAndStoreNothingStale) {
    // The hits of the held requests in the order they came; held requests are answered oldest first.
    std::vector<std::string> asked;
    // `asked` is written in the agent's script and read by ownerOf, so both take this lock.
    std::mutex askedMutex;
    setScript([&](const AgentRequest& r) -> std::optional<ScriptedReply> {
        if (r.action != "workPreview") return std::nullopt;
        const std::lock_guard lock(askedMutex);
        // Removes the prefix that cloudHit put before the ID: "file-c12" becomes "c12".
        asked.push_back(r.id.value_or("").substr(std::string("file-").size()));
        return Hold{};
    });
    std::map<std::uint64_t, std::string> hitOf;
    // Pairs a request with its hit by order of arrival. The number of pairs made so far is the
    // index of the next one, so with three known requests the fourth ID gets asked[3]. This holds
    // as long as new IDs are passed in the order they came.
    auto ownerOf = [&](std::uint64_t id) {
        if (!hitOf.count(id)) {
            const std::lock_guard lock(askedMutex);
            // The right side is evaluated first, so the size is read before hitOf[id] adds its
            // entry.
            hitOf[id] = asked.at(hitOf.size());
        }
        return hitOf[id];
    };
    // A fixed seed repeats the same choices in each run, though the timing of the events can still
    // differ.
    std::mt19937 random(31);
    std::unique_ptr<EvidenceLoading> loading = loader();
    // Numbers the paths so that none is handed out twice. Failed answers use up a number too, so
    // gaps are normal.
    std::size_t answered = 0;
    std::set<std::string> handedOut;
    std::map<std::string, std::string> pathHit;
    std::set<std::string> answeredHits;
    std::string currentID;
    for (int step = 0; step < 200; ++step) {
        // 0 to 5 start a new hit, 6 closes the pane, and 7 to 9 change nothing, so that answers
        // also arrive for a hit that stays.
        const int what = std::uniform_int_distribution<int>(0, 9)(random);
        if (what < 6) {
            currentID = "c" + std::to_string(step);
            // After a close the next hit gets a new loader; otherwise the existing one is switched
            // while its requests may still be open.
            if (!loading) loading = loader();
            loading->start(cloudHit(currentID));
        } else if (what < 7) {
            loading.reset();
        }
        // Answer some held requests, in any order, some with failures.
        auto held = c.agent.held("workPreview");
        // Must come before the shuffle, because the pairing depends on the order of arrival.
        for (auto id : held) ownerOf(id);
        std::shuffle(held.begin(), held.end(), random);
        // Goes on with a chance of one in three before each answer. Often none is sent, so
        // requests pile up and are answered several hits later.
        for (std::size_t i = 0; i < held.size() && std::uniform_int_distribution<int>(0, 2)(random) == 0; ++i) {
            const std::string path = "/p/copy-" + std::to_string(answered++);
            answeredHits.insert(hitOf[held[i]]);
            // About one answer in five is a failure, which hands out no path and so must not lead
            // to a release.
            if (std::uniform_int_distribution<int>(0, 4)(random) == 0) {
                AgentResponse failed;
                failed.error = "附件尚未下载或来源权限已失效";
                c.agent.reply(held[i], failed);
            } else {
                c.agent.reply(held[i], withMessage(path));
                handedOut.insert(path);
                pathHit[path] = hitOf[held[i]];
            }
        }
        pumpFor(std::chrono::milliseconds(2));
        // What the pane shows came from its own hit's answer: no stale path, no stale failure.
        if (loading && loading->state().cloudPreviewPath)
            EXPECT_EQ(pathHit[*loading->state().cloudPreviewPath], currentID) << "step " << step;
        // A failure shown before the current hit had any answer can only have come from an older
        // one.
        if (loading && loading->state().documentError)
            EXPECT_TRUE(answeredHits.count(currentID)) << "step " << step << ": " << *loading->state().documentError;
    }
    // Whatever is still outstanding arrives, then the last pane goes away.
    ASSERT_TRUE(pumpUntil([&] {
        // Answers inside the waiting condition, since a request from the last step may reach the
        // agent while the events are being pumped.
        for (auto id : c.agent.held("workPreview")) {
            const std::string path = "/p/copy-" + std::to_string(answered++);
            c.agent.reply(id, withMessage(path));
            handedOut.insert(path);
        }
        // A closed pane has no run to wait for and counts as finished.
        return loading == nullptr || loading->finished();
    }));
    loading.reset();
    ASSERT_TRUE(pumpUntil([&] { return released().size() >= handedOut.size(); }));
    // The wait above ends as soon as enough releases are in; this extra time lets a surplus one
    // arrive and be counted.
    pumpFor(std::chrono::milliseconds(100));
    std::map<std::string, int> times;
    for (const auto& path : released()) ++times[path];
    // Looking up a path that was not released adds it with a count of 0, so that case fails here.
    // The size compared below can then differ just through paths nobody handed out.
    for (const auto& path : handedOut) EXPECT_EQ(times[path], 1) << path;
    EXPECT_EQ(times.size(), handedOut.size()) << "a path released that was never handed out";
}

}  // namespace
}  // namespace murnvale::app
