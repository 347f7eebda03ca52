// The cloud video pane: what it shows after its load, playing from a lent
// copy and giving it back exactly once, leaving while an action waits,
// saving and forgetting an offline copy, the name a save panel suggests;
// and the widget over the model, offscreen.
#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>
#include <QStackedWidget>
#include <QToolButton>

#include <fstream>

#include "Views/CloudVideoEvidence.h"
#include "App/PageParts.h"
#include "Views/NativePlayerPreview.h"
#include "murnvale/platformmac/Bookmark.h"
#include "murnvale/sharedprotocol/Sha256.h"
#include "support/StoreFixture.h"
#include "views/RecordingPlayer.h"

namespace murnvale::app::testing {
namespace {

namespace fs = std::filesystem;

// The asset's size (20 bytes) and digest are computed from this text and the lent file holds it
// too, so a copy with exactly these bytes verifies and another one doesn't.
constexpr const char* kBytes = "the recorded meeting";

// Keeps a request open until the test answers it, so a test can look at the model while a panel is
// up. Each request is recorded for later checks.
class FakePanel final : public FilePanel {
public:
    // The returned value and the one kept in `open` share one result: resolving the kept one is
    // what lets the waiting model go on.
    Deferred<std::optional<fs::path>> begin(const Request& request) override {
        requests.push_back(request);
        open = Deferred<std::optional<fs::path>>();
        return *open;
    }
    // Ends the wait as if nothing had been chosen. Calls are counted even when no panel is open,
    // so a needless one would show in the count.
    void cancel() override {
        if (open) open->resolve(std::nullopt);
        ++cancels;
    }
    // Needs an open request. `open` is emptied before the result is delivered, because the waiting
    // code may go on at once and begin another panel, which a later reset would wipe out.
    void answer(std::optional<fs::path> file) {
        auto d = *open;
        open.reset();
        d.resolve(file);
    }
    std::vector<Request> requests;
    std::optional<Deferred<std::optional<fs::path>>> open;
    int cancels = 0;
};

struct Pane {
    TemporaryFolder files;
    // Left unconnected until the end of the constructor, so that the agent has its script before
    // the first request reaches it.
    ConnectedStore s{false};
    std::shared_ptr<FakePanel> panel = std::make_shared<FakePanel>();
    // Borrowed pointers: the players belong to whoever took them from maker(), here the model, and
    // mustn't be used once it has been reset.
    std::vector<RecordingPlayer*> players;
    std::unique_ptr<CloudVideoEvidenceModel> model;
    CloudVideoParts parts() const { return cloudVideoParts(*s.store); }

    // The agent's answers.
    std::mutex mutex;
    // What the agent answers, not what the model holds: a change made after the load shows only in
    // a later request.
    std::optional<CloudVideoPreview> preview;
    std::optional<std::string> loadError;
    bool holdPlayPreview = false;
    int previews = 0;

    Pane() {
        write(files.path() / "lent.bin", kBytes);
        CloudWorkItem item("item-1", "f", "Weekly sync", WorkContentKind::file, "v3", std::nullopt, std::nullopt,
                           std::nullopt, std::nullopt, WorkContentAvailability::content, {});
        item.asset = CloudWorkAsset("a", "weekly.mp4", static_cast<std::int64_t>(std::string(kBytes).size()),
                                    Sha256::hexDigestOf(kBytes));
        CloudWorkSource source("drive", "google-drive", "Drive", *Url::parse("https://www.googleapis.com"), "c", {});
        preview = CloudVideoPreview(item, source, std::nullopt, std::nullopt, true);
        // Runs for each request under the mutex, as the test body may change the answers
        // meanwhile. A request for the file itself gets the path of lent.bin.
        s.agent.setScript([this](const AgentRequest& r) -> ScriptedReply {
            AgentResponse reply = s.agent.standardReply(r);
            std::lock_guard lock(mutex);
            if (r.action == "workVideoPreview") {
                // The count goes up first, so each request is counted whether or not it is held.
                // Number 1 is the load's and is never held; from number 2 on they come from
                // actions such as play.
                if (++previews > 1 && holdPlayPreview) return Hold{};
                // Only the load can fail this way; later requests get the preview even when
                // loadError is set.
                if (loadError && previews == 1) reply.error = *loadError;
                else reply.videoPreview = preview;
            } else if (r.action == "workPreview") {
                reply.message = (files.path() / "lent.bin").string();
            }
            return reply;
        });
        s.connect();
    }
    static void write(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }
    MediaPlayerMaker maker() {
        // Ignores the path and notes the player's address before ownership leaves with the return
        // value.
        return [this](const fs::path&) {
            auto player = std::make_unique<RecordingPlayer>();
            players.push_back(player.get());
            return player;
        };
    }
    // Without a start the hit has no time of its own. The wait also ends on an error, so a failed
    // load can be examined like any other.
    void load(std::optional<double> start = 12.5) {
        SearchResult hit;
        hit.id = "chunk-9";
        hit.fileID = "item-1";
        hit.modality = Modality::video;
        hit.locator.start = start;
        model = std::make_unique<CloudVideoEvidenceModel>(parts(), hit, maker(), panel);
        model->start();
        ASSERT_TRUE(pumpUntil([&] { return !model->loading() || model->error(); }));
    }
    // Waits for the running action to finish. It returns at once if nothing is busy, so it has to
    // follow an action that is already marked as running.
    void settle() { ASSERT_TRUE(pumpUntil([&] { return !model->busy(); })); }
    // Counts how often a lent file was given back, which the tests compare with the number of
    // files taken.
    std::size_t released() const { return s.agent.count("releaseWorkPreview"); }
    // Changes the answer under the lock; call it before load() if the first picture is to reflect
    // it.
    void setPreview(const std::function<void(CloudVideoPreview&)>& change) {
        std::lock_guard lock(mutex);
        change(*preview);
    }
    // The file is written first because the bookmark is made from it. Pass kBytes for a copy that
    // verifies and other bytes for one that doesn't.
    OfflineVideoReference offline(const std::string& name, const std::string& bytes) {
        const fs::path file = files.path() / name;
        write(file, bytes);
        return OfflineVideoReference(file.string(), Bookmark::create(file.string()));
    }
};

TEST(CloudVideoEvidenceModel, WhatTheLoadShows) {
    struct Case {
        const char* name;
        // Runs on a fresh pane before its load, so no case sees what another one left.
        std::function<void(Pane&)> arrange;
        CloudVideoEvidenceModel::Picture picture;
        const char* status;
        const char* menu;
        bool menuEnabled;
        std::optional<std::string> error;
    };
    using P = CloudVideoEvidenceModel::Picture;
    const char* snapshot = "镜头截图 · 播放时按需下载";
    // No case supplies a screenshot that can be decoded, so the picture is empty throughout. The
    // menu is off only when the load failed or the item has no asset. The changed copy has 27
    // bytes against the asset's 20, so size and digest both differ; it falls back to the ordinary
    // status and adds a message.
    const std::vector<Case> cases{
        {"not a video", [](Pane& p) { p.loadError = "该内容不是视频"; }, P::empty, snapshot, "离线可用", false,
         "该内容不是视频"},
        {"no screenshot", [](Pane&) {}, P::empty, snapshot, "离线可用", true, std::nullopt},
        {"undecodable screenshot", [](Pane& p) { p.setPreview([](auto& v) { v.screenshot = Bytes("not a jpeg"); }); },
         P::empty, snapshot, "离线可用", true, std::nullopt},
        {"no asset", [](Pane& p) { p.setPreview([](auto& v) { v.item.asset.reset(); }); }, P::empty, snapshot,
         "离线可用", false, std::nullopt},
        {"offline copy that verifies",
         [](Pane& p) {
             auto ref = p.offline("kept.mp4", kBytes);
             p.setPreview([&](auto& v) { v.offline = ref; });
         },
         P::empty, "已离线可用 · 使用本地视频", "已离线", true, std::nullopt},
        {"offline copy that changed",
         [](Pane& p) {
             auto ref = p.offline("kept.mp4", "other bytes of the same len");
             p.setPreview([&](auto& v) { v.offline = ref; });
         },
         P::empty, snapshot, "离线可用", true, "离线文件已移动或被修改，可重新关联本地视频。"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Pane p;
        c.arrange(p);
        p.load();
        EXPECT_FALSE(p.model->loading());
        EXPECT_EQ(p.model->picture(), c.picture);
        EXPECT_EQ(p.model->statusText(), c.status);
        EXPECT_EQ(p.model->menuTitle(), c.menu);
        EXPECT_EQ(p.model->menuEnabled(), c.menuEnabled);
        // Holds in every case, even after a failed load: playing asks the agent again.
        EXPECT_TRUE(p.model->playEnabled());
        EXPECT_EQ(p.model->error(), c.error);
        const auto entries = p.model->menuEntries();
        // The pair of menu entries hangs on a verified offline copy alone, so a changed copy still
        // offers to save or associate.
        if (p.model->offlineURL()) {
            EXPECT_EQ(p.model->menuSymbol(), "checkmark.circle");
            EXPECT_EQ(entries.first, "在文件管理器中显示");
            EXPECT_EQ(entries.second, "取消离线标记（保留文件）");
        } else {
            EXPECT_EQ(p.model->menuSymbol(), "arrow.down.circle");
            EXPECT_EQ(entries.first, "保存为离线视频…");
            EXPECT_EQ(entries.second, "关联已有本地视频…");
        }
    }
}

TEST(CloudVideoEvidenceModel, PlaysALentCopyFromTheHitAndGivesItBackOnce) {
    // A hit at 12.5 s and one without a time, which has to play from 0.
    for (std::optional<double> start : {std::optional<double>(12.5), std::optional<double>()}) {
        Pane p;
        p.load(start);
        p.model->play();
        // Checked before any event is handled: play() marks itself as running at once, and this is
        // what makes a second press drop.
        EXPECT_TRUE(p.model->busy());
        EXPECT_EQ(p.model->playTitle(), "正在准备视频…");
        p.settle();
        ASSERT_FALSE(p.model->error()) << *p.model->error();
        ASSERT_EQ(p.players.size(), 1u);
        EXPECT_EQ(p.players[0]->position_, start.value_or(0));
        EXPECT_TRUE(p.players[0]->playing_);
        EXPECT_EQ(p.model->picture(), CloudVideoEvidenceModel::Picture::player);
        EXPECT_EQ(p.model->statusText(), "视频已下载 · 播放缓存可清理");
        p.model->seekToHit();
        // Going back to the hit must be an exact seek, not one to a nearby frame, and lands on the
        // place where playing began.
        EXPECT_EQ(p.players[0]->log.back(), start ? "exact 12.5" : "exact 0");
        // Destroying the model is what gives the copy back. The players it owned go with it, so
        // they aren't touched after this.
        p.model.reset();
        ASSERT_TRUE(p.s.agent.waitFor("releaseWorkPreview"));
        // waitFor() is content with the first release, so the extra time is there for a second one
        // to appear and fail the count.
        pumpFor(std::chrono::milliseconds(20));
        EXPECT_EQ(p.released(), 1u);
    }
}

TEST(CloudVideoEvidenceModel, LeavingWhileTheFileResolvesGivesItBackWithoutAnError) {
    Pane p;
    p.load();
    p.holdPlayPreview = true;
    p.model->play();
    // From here play() is stopped halfway, with its request unanswered, and the model counts as
    // busy.
    ASSERT_TRUE(pumpUntil([&] { return p.s.agent.held("workVideoPreview").size() == 1; }));
    // A second press, or a menu entry, while it runs: dropped.
    p.model->play();
    p.model->saveOffline();
    EXPECT_TRUE(p.panel->requests.empty());
    // The model goes while the request is still open. The answer sent below arrives afterwards,
    // and the file it leads to must still be given back.
    p.model.reset();
    AgentResponse reply;
    reply.videoPreview = p.preview;
    p.s.agent.reply(p.s.agent.held("workVideoPreview")[0], reply);
    ASSERT_TRUE(p.s.agent.waitFor("releaseWorkPreview"));
    pumpFor(std::chrono::milliseconds(20));
    EXPECT_EQ(p.released(), 1u);
    // One request from the load and one from the first press; a second press that wasn't dropped
    // would make it three.
    EXPECT_EQ(p.s.agent.count("workVideoPreview"), 2u);
    EXPECT_TRUE(p.players.empty());
}

TEST(CloudVideoEvidenceModel, SavingWhilePlayingSwitchesToTheOfflineCopy) {
    Pane p;
    // A name that tries to climb out of the folder; only its last part, x.mp4, may reach the
    // panel.
    p.setPreview([](auto& v) { v.item.asset->filename = "../../x.mp4"; });
    p.load();
    p.model->play();
    p.settle();
    ASSERT_TRUE(p.model->player());
    p.model->saveOffline();
    ASSERT_TRUE(pumpUntil([&] { return p.panel->open.has_value(); }));
    ASSERT_EQ(p.panel->requests.size(), 1u);
    // Refers into the list of requests, so it stays valid only until another panel is begun.
    const auto& asked = p.panel->requests[0];
    EXPECT_TRUE(asked.save);
    EXPECT_EQ(asked.title, "保存离线视频");
    EXPECT_EQ(asked.suggestedName, "x.mp4");
    EXPECT_EQ(asked.extension, "mp4");
    EXPECT_FALSE(asked.directory.empty());
    const fs::path kept = p.files.path() / "x.mp4";
    p.panel->answer(kept);
    p.settle();
    ASSERT_FALSE(p.model->error()) << *p.model->error();
    EXPECT_TRUE(fs::exists(kept));
    EXPECT_EQ(p.model->offlineURL(), kept);
    EXPECT_EQ(p.model->statusText(), "已离线可用 · 使用本地视频");
    // The player and the path of the lent file go together: once the saved copy takes over,
    // nothing may still use the file that is given back.
    EXPECT_FALSE(p.model->player());
    EXPECT_FALSE(p.model->temporaryPath());
    // The save's own source copy and the playing copy, each given back once.
    ASSERT_TRUE(pumpUntil([&] { return p.released() == 2; }));

    // Forgetting keeps the file; the menu offers save and associate again.
    p.model->forget();
    p.settle();
    EXPECT_FALSE(p.model->offlineURL());
    // The reference inside the loaded preview has to go as well as the URL, or the two would
    // disagree about the offline copy.
    EXPECT_FALSE(p.model->preview()->offline);
    EXPECT_TRUE(fs::exists(kept));
    EXPECT_EQ(p.model->menuEntries().first, "保存为离线视频…");
    EXPECT_EQ(p.s.agent.count("forgetWorkOfflineVideo"), 1u);
}

TEST(CloudVideoEvidenceModel, ACancelledPanelChangesNothing) {
    Pane p;
    p.load();
    p.model->associateOffline();
    ASSERT_TRUE(pumpUntil([&] { return p.panel->open.has_value(); }));
    EXPECT_TRUE(p.panel->requests[0].moviesOnly);
    p.panel->answer(std::nullopt);
    p.settle();
    EXPECT_FALSE(p.model->error());
    EXPECT_FALSE(p.model->offlineURL());
    // No choice means no request at all: the agent must not be told of an offline video.
    EXPECT_EQ(p.s.agent.count("setWorkOfflineVideo"), 0u);
    // Leaving with a panel open closes it.
    p.model->saveOffline();
    ASSERT_TRUE(pumpUntil([&] { return p.panel->open.has_value(); }));
    p.model.reset();
    // Only cancel() raises this count, so the panel answered with nothing above doesn't add to it.
    EXPECT_EQ(p.panel->cancels, 1);
}

TEST(CloudVideoEvidenceModel, SuggestedNamesStayInTheChosenFolder) {
    struct Case {
        std::optional<std::string> filename;
        std::string title;
        std::string suggested;
    };
    // The last path part is taken and control characters are dropped. An unusable result falls
    // back to the title, treated alike, then to "video": ".." leads to "Team/Weekly.mov" and so to
    // Weekly.mov, while "folder/" with an empty title ends at "video". The literal is split after
    // \x7f because the c that follows would be read as another hex digit.
    const std::vector<Case> cases{
        {"weekly.mp4", "Weekly", "weekly.mp4"},
        {"../../x.mp4", "Weekly", "x.mp4"},
        {"a/b\x01\x1f\x7f" "c.mp4", "Weekly", "bc.mp4"},
        {"..", "Team/Weekly.mov", "Weekly.mov"},
        {"folder/", "", "video"},
        {".", "..", "video"},
        {std::nullopt, "Weekly sync", "Weekly sync"},
    };
    for (const Case& c : cases) EXPECT_EQ(suggestedVideoName(c.filename, c.title), c.suggested) << c.suggested;
}

TEST(CloudVideoEvidenceWidget, ShowsTheModelOffscreen) {
    Pane p;
    SearchResult hit;
    hit.id = "chunk-9";
    hit.fileID = "item-1";
    hit.modality = Modality::video;
    hit.locator.start = 1;
    CloudVideoEvidence pane(p.parts(), hit, p.maker(), p.panel);
    pane.resize(420, 400);
    // isVisible() is false for any child of a hidden window, so without this the checks for hidden
    // parts would prove nothing.
    pane.show();
    // Checked before the load has finished: the area has its height from the start, so the layout
    // needn't jump when the picture arrives.
    EXPECT_EQ(pane.pictureArea()->height(), 190);
    ASSERT_TRUE(pumpUntil([&] { return !pane.model().loading(); }));
    EXPECT_EQ(pane.playButton()->text().toStdString(), "播放视频");
    EXPECT_TRUE(pane.playButton()->isEnabled());
    EXPECT_EQ(pane.statusLabel()->text().toStdString(), "镜头截图 · 播放时按需下载");
    EXPECT_EQ(pane.offlineButton()->text().toStdString(), "离线可用");
    EXPECT_TRUE(pane.offlineButton()->isEnabled());
    EXPECT_FALSE(pane.errorLabel()->isVisible());
    pane.playButton()->click();
    // The click goes through the button and the agent, so the player appears only after some
    // events have been handled.
    ASSERT_TRUE(pumpUntil([&] { return pane.model().player() != nullptr; }));
    // Playing swaps the page of the stacked area instead of adding a widget, and the play button
    // gives way to the one that returns to the hit.
    EXPECT_EQ(pane.pictureArea()->currentWidget(), pane.playerView());
    EXPECT_FALSE(pane.playButton()->isVisible());
    EXPECT_TRUE(pane.backToHitButton()->isVisible());
    EXPECT_EQ(pane.statusLabel()->text().toStdString(), "视频已下载 · 播放缓存可清理");
}

}  // namespace
}  // namespace murnvale::app::testing
