// The connected cloud sources list, its cache sheet and collection list,
// offscreen over a cloud work store on a connected store and a scripted
// agent on a real socket: what the blocks show as the store changes, that
// a reload rebuilds nothing and keeps fold-outs open, that each control
// reaches the store (seen in what reaches the agent or the store's state),
// the removal confirmation closing before the removal starts, and the
// sheet's loading, clearing, failure and Escape.
#include <QAction>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollArea>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

#include "Views/CloudCacheDetails.h"
#include "Views/CloudServiceLogo.h"
#include "Views/ConnectedCloudSourcesView.h"
#include "Views/SourceCollectionList.h"
#include "Views/SourcePageParts.h"
#include "support/CloudWorkFixture.h"
#include "Stores/NativeAuthorization.h"

namespace murnvale::app::testing {
namespace {

using namespace std::chrono_literals;

// A Drive source that runs on the device with file contents off, so its menu has the cache and
// search entries that sourceOf's sources lack. Its two collections also tell it apart from theirs,
// which show one.
CloudWorkSource drive(const std::string& id, WorkSourceState state = WorkSourceState::ready) {
    CloudWorkSource s(id, "google-drive", "Drive " + id, *Url::parse("https://svc.test"), "conn-" + id,
                      {WorkCollection("f1", "Design"), WorkCollection("f2", "Budgets")});
    s.state = state;
    s.execution = ConnectorExecution::device;
    s.downloadAssets = false;
    return s;
}

// Reads the titles from the block's current actions, in order. Unlike the face tests' menu text,
// it doesn't mark disabled entries.
std::vector<std::string> menuTitles(CloudSourceBlock& block) {
    std::vector<std::string> out;
    for (auto* action : block.menuActions()) out.push_back(action->text().toStdString());
    return out;
}

// Shared ground for the list and cache sheet tests: a view over the fixture's cloud store, with
// helpers that change the agent's list and read back what the agent was sent.
class CloudListTest : public ::testing::Test {
protected:
    void SetUp() override {
        view = std::make_unique<ConnectedCloudSourcesView>(*f.cloud, f.s.store->agent());
        view->resize(720, 480);
        // The view has to be shown, because isVisible on a child is false while its parent is
        // hidden.
        view->show();
    }
    // The view is destroyed while the fixture, whose store it was built on, is still whole.
    void TearDown() override { view.reset(); }
    // Looks the block up by position on each call, so after a reload the same index can give
    // another widget. Tests that follow one widget keep its pointer.
    CloudSourceBlock& block(std::size_t i) const { return *view->blocks().at(i); }
    // The agent's list, read back as a reload brings it.
    void reload(std::vector<CloudWorkSource> sources) {
        // Changes what the agent will answer and then reloads, so the sources come in over the
        // same path as in use. The short pump lets queued Qt events run before the test looks at
        // the widgets.
        f.agentSources = std::move(sources);
        f.run(f.cloud->list().reload());
        pumpFor(5ms);
    }
    // The last "setWorkSourceState" of a source, once one arrived.
    std::optional<CloudWorkSource> sentState(const std::string& id) {
        // Polls until a matching request has arrived. The scan overwrites found, so when there are
        // several the latest wins. On a timeout the result is empty, which is why callers assert
        // it first.
        std::optional<CloudWorkSource> found;
        pumpUntil([&] {
            for (const auto& r : f.s.agent.requests())
                if (r.action == "setWorkSourceState" && r.workSource && r.workSource->id == id) found = r.workSource;
            return found.has_value();
        });
        return found;
    }
    // Searches from the newest request back and doesn't wait. Callers that read through the result
    // first wait for the action, since an empty result has nothing to point at.
    std::optional<AgentRequest> last(const std::string& action) const {
        // One local copy, so that rbegin and rend belong to the same container.
        auto requests = f.s.agent.requests();
        for (auto at = requests.rbegin(); at != requests.rend(); ++at)
            if (at->action == action) return *at;
        return std::nullopt;
    }

    // Declared before the view, so it is built first and destroyed last.
    CloudWorkFixture f;
    std::unique_ptr<ConnectedCloudSourcesView> view;
};

// Follows the list from empty to three sources, down to two and back to empty, checking that the
// divider count stays one less than the blocks while there are some.
TEST_F(CloudListTest, NoSourcesDrawNothingAndOnlyTheFirstBlockHasNoDivider) {
    EXPECT_TRUE(view->blocks().empty());
    EXPECT_TRUE(view->findChildren<QLabel*>().empty()) << "no empty-state text of its own";
    reload({sourceOf("a"), sourceOf("b"), sourceOf("c")});
    ASSERT_EQ(view->blocks().size(), 3u);
    EXPECT_EQ(view->visibleDividers(), 2);
    // isHidden asks about the divider itself, whatever its parents are doing, so it tells a
    // divider switched off from one that merely isn't on screen.
    EXPECT_TRUE(block(0).divider()->isHidden());
    EXPECT_EQ(block(0).providerName()->text().toStdString().find("Notion") != std::string::npos, true);
    // The tooltip holds the full name, whereas the label's text may be cut to fit.
    EXPECT_EQ(block(0).name()->toolTip().toStdString(), "Notes a");
    EXPECT_EQ(block(0).stateLabel()->text().toStdString(), "已连接");

    // The first goes: the next becomes first, the same widget, and loses its divider.
    auto* second = &block(1);
    // Source b moves from index 1 to index 0. The pointer taken before the reload shows that its
    // block moved with it instead of being made anew.
    reload({sourceOf("b"), sourceOf("c")});
    EXPECT_EQ(&block(0), second);
    EXPECT_EQ(view->visibleDividers(), 1);
    EXPECT_TRUE(block(0).divider()->isHidden());
    reload({});
    pumpFor(5ms);
    EXPECT_TRUE(view->blocks().empty());
    EXPECT_EQ(view->visibleDividers(), 0);
}

// Opens b's fold-out, reloads the same list, then takes b away and brings it back changed. The
// open state has to survive both, the first time in the same widget and the second by the source's
// id.
TEST_F(CloudListTest, AReloadRebuildsNothingAndKeepsAFoldOutOpen) {
    reload({sourceOf("a"), sourceOf("b")});
    auto* second = &block(1);
    EXPECT_EQ(second->foldOut()->text().toStdString(), "查看同步范围");
    EXPECT_FALSE(second->details()) << "made when first opened";
    second->foldOut()->click();
    EXPECT_TRUE(view->expanded("b"));
    ASSERT_TRUE(second->details());
    EXPECT_TRUE(second->details()->isVisible());
    // Kept to compare after the reload: unchanged collections must leave the same list widget in
    // place, not an equal one.
    auto* collections = second->collections();
    ASSERT_TRUE(collections);
    EXPECT_EQ(collections->names().size(), 1u);
    EXPECT_EQ(second->foldOut()->text().toStdString(), "收起详情");
    EXPECT_EQ(second->foldOut()->arrowType(), Qt::DownArrow);

    // The counter catches a block that was made and thrown away, which comparing pointers alone
    // would miss.
    const int made = view->blocksMade();
    reload({sourceOf("a"), sourceOf("b")});
    EXPECT_EQ(view->blocksMade(), made);
    EXPECT_EQ(&block(1), second);
    EXPECT_EQ(second->collections(), collections) << "same collections, same list";
    EXPECT_TRUE(second->foldOut()->isChecked());
    EXPECT_TRUE(second->details()->isVisible());
    // The reload doesn't build details for a block that has not been opened.
    EXPECT_FALSE(block(0).details());

    // A source that goes and comes back opens as it was left.
    reload({sourceOf("a")});
    // b returns with a failed state, an error and one more collection, so the reopened details
    // must show the new data and not what was there when b left.
    auto back = sourceOf("b", WorkSourceState::failed);
    back.lastError = "连接服务暂时不可用（HTTP 503）";
    back.collections.push_back(WorkCollection("c2", "Roadmap"));
    reload({sourceOf("a"), back});
    EXPECT_TRUE(block(1).foldOut()->isChecked());
    EXPECT_TRUE(block(1).details()->isVisible());
    // One collection from sourceOf plus the one added here.
    EXPECT_EQ(block(1).collections()->names().size(), 2u);
    EXPECT_TRUE(block(1).lastError()->isVisible());
    EXPECT_EQ(block(1).lastError()->text().toStdString(), "连接服务暂时不可用（HTTP 503）");
    // Closing it clears the remembered state, and because b now has an error, the closed label
    // names the problem instead of the scope.
    block(1).foldOut()->click();
    EXPECT_FALSE(view->expanded("b"));
    EXPECT_EQ(block(1).foldOut()->text().toStdString(), "查看同步问题");
}

// A list replaced as a whole: the blocks that showed the old sources show
// the new ones, and nothing of an old source (its look, its open fold-out,
// its menu) is left to act for the new one.
TEST_F(CloudListTest, ABlockThatShowsAnotherSourceActsForThatSourceOnly) {
    // The first source has everything that c lacks: a failed state, an error, the file-names
    // marker, a longer menu and, after the click, open details. Whatever the block fails to reset
    // would show up below.
    auto problem = drive("a", WorkSourceState::failed);
    problem.lastError = "连接服务暂时不可用（HTTP 503）";
    reload({problem, sourceOf("b")});
    auto* first = &block(0);
    first->foldOut()->click();
    ASSERT_TRUE(first->details());
    ASSERT_EQ(menuTitles(*first).front(), "缓存管理…");
    const int made = view->blocksMade();

    // No id is shared between the two lists, so no block can be matched by its source; the same
    // number of blocks is reused for new ones.
    reload({sourceOf("c"), sourceOf("d")});
    EXPECT_EQ(view->blocksMade(), made) << "the old blocks serve the new sources";
    ASSERT_EQ(&block(0), first);
    EXPECT_EQ(first->source().id, "c");
    EXPECT_EQ(first->name()->toolTip().toStdString(), "Notes c");
    EXPECT_EQ(first->stateLabel()->text().toStdString(), "已连接");
    EXPECT_NE(first->stateLabel()->palette().color(QPalette::WindowText), systemOrange());
    EXPECT_FALSE(first->fileNamesOnly()->isVisible());
    EXPECT_FALSE(first->foldOut()->isChecked()) << "c was never opened";
    // The details made for a still exist, so the check is that they are hidden, not that they are
    // null.
    EXPECT_FALSE(first->details()->isVisible());
    EXPECT_EQ(first->foldOut()->text().toStdString(), "查看同步范围");
    EXPECT_EQ(menuTitles(*first), (std::vector<std::string>{"暂停同步", "移除…"}));
    // The open state is kept by source id, apart from the block. That is how c starts closed while
    // a, no longer in the list, stays marked as open.
    EXPECT_TRUE(view->expanded("a")) << "kept for when a comes back";

    first->foldOut()->click();
    EXPECT_TRUE(view->expanded("c"));
    EXPECT_EQ(first->collections()->names().size(), 1u) << "c's collections, not a's two";
    EXPECT_FALSE(first->lastError()->isVisible());
    // The menu was filled for a first. Triggering the new action shows that it carries c's id, and
    // the loop below checks that no state change went out for a.
    first->menuAction(CloudMenuItem::pause)->trigger();
    auto paused = sentState("c");
    ASSERT_TRUE(paused);
    EXPECT_EQ(paused->state, WorkSourceState::paused);
    for (const auto& r : f.s.agent.requests())
        EXPECT_FALSE(r.action == "setWorkSourceState" && r.workSource && r.workSource->id == "a");
    // The same check for the primary button, whose click must sync c although the button was first
    // set up for a.
    first->primaryButton()->click();
    ASSERT_TRUE(pumpUntil([&] { return f.syncCalls.size() == 1; }));
    EXPECT_EQ(f.syncCalls[0], "c");
    // Lets the sync started above finish before the fixture is taken down.
    f.finishSyncs();
}

// Changes the store's removing and syncing sets directly, with no reload. The checks follow at
// once without pumping, so the block must be updated within the call.
TEST_F(CloudListTest, BlocksFollowRemovingAndADirectSync) {
    auto failed = sourceOf("a", WorkSourceState::failed);
    failed.lastError = "同步页已失效或数据无效，请重新同步";
    reload({failed});
    auto& row = block(0);
    // Orange comes from the failed state. It is checked again during removal, where the label
    // changes and the colour must not.
    EXPECT_EQ(row.stateLabel()->palette().color(QPalette::WindowText), systemOrange());
    EXPECT_TRUE(row.primaryButton()->isVisible());
    EXPECT_FALSE(row.removalSpinner()->isVisible());

    f.cloud->list().setRemoving({"a"});
    EXPECT_EQ(row.stateLabel()->text().toStdString(), "正在移除");
    EXPECT_EQ(row.stateLabel()->palette().color(QPalette::WindowText), systemOrange());
    // The spinner takes the button's place while the removal runs, and the menu button stays in
    // view but disabled.
    EXPECT_TRUE(row.removalSpinner()->isVisible());
    EXPECT_FALSE(row.primaryButton()->isVisible());
    EXPECT_FALSE(row.menuButton()->isEnabled());
    f.cloud->list().setRemoving({});
    EXPECT_TRUE(row.menuButton()->isEnabled());

    // The error text sits in the details, so the fold-out must be open before its visibility says
    // anything about the sync.
    view->setExpanded("a", true);
    EXPECT_TRUE(row.lastError()->isVisible());
    f.cloud->runs().setNativeSyncing({"a"});
    EXPECT_EQ(row.stateLabel()->text().toStdString(), "同步中");
    EXPECT_EQ(row.primaryButton()->text().toStdString(), "同步中…");
    EXPECT_FALSE(row.primaryButton()->isEnabled());
    EXPECT_FALSE(row.lastError()->isVisible()) << "hidden while a direct sync runs";
    // Closed during the sync, the label still names the problem although the error text is hidden.
    view->setExpanded("a", false);
    EXPECT_EQ(row.foldOut()->text().toStdString(), "查看同步问题");
    // An empty set ends the direct sync, and the button must come back without a reload.
    f.cloud->runs().setNativeSyncing({});
    EXPECT_TRUE(row.primaryButton()->isEnabled());
}

TEST_F(CloudListTest, ALongNameGivesWayToTheStateLabel) {
    auto source = drive("a");
    // 304 characters, far wider than the 720-pixel view, so the name has to be cut.
    source.name = std::string(300, 'N') + " end";
    reload({source});
    // Waits up to 30 seconds for the ellipsis, U+2026. The result isn't checked here because the
    // expectations below report a name that was not cut. Testing for an empty list first keeps
    // block(0) within range.
    pumpUntil([&] { return !view->blocks().empty() && block(0).name()->text().contains(QChar(0x2026)); }, 30s);
    auto& row = block(0);
    EXPECT_EQ(row.name()->toolTip().toStdString(), source.name);
    EXPECT_NE(row.name()->text().toStdString(), source.name) << "cut";
    EXPECT_TRUE(row.name()->text().contains(QChar(0x2026)));
    EXPECT_EQ(row.fileNamesOnly()->text().toStdString(), "· 仅文件名");
    EXPECT_EQ(row.fileNamesOnly()->toolTip().toStdString(), "尚未启用文件内容搜索，可在来源菜单中启用。");
    // The casts give the braced list one element type, as the two labels may be of different
    // classes.
    for (QWidget* kept : {static_cast<QWidget*>(row.stateLabel()), static_cast<QWidget*>(row.fileNamesOnly())}) {
        // Neither label may be squeezed below its size hint, and the next check maps its right
        // edge into the view to see that it isn't pushed out.
        EXPECT_GE(kept->width(), kept->sizeHint().width());
        EXPECT_LE(kept->mapTo(view.get(), QPoint(kept->width(), 0)).x(), view->width());
    }
}

// Takes the two paths of the primary button, syncing and reauthorising, and then the menu's retry,
// each traced to where it ends up.
TEST_F(CloudListTest, PrimaryControlsReachTheStore) {
    auto direct = drive("d", WorkSourceState::needsAuthorization);
    reload({sourceOf("a"), direct});
    block(0).primaryButton()->click();
    ASSERT_TRUE(pumpUntil([&] { return f.syncCalls.size() == 1; }));
    EXPECT_EQ(f.syncCalls[0], "a");
    f.finishSyncs();

    EXPECT_EQ(block(1).primaryButton()->text().toStdString(), "重新授权…");
    block(1).primaryButton()->click();
    // A direct source opens the native configuration for its platform, and the pending state
    // remembers which source the new authorisation will replace.
    EXPECT_EQ(f.cloud->nativeAuthorization().nativeConfigurationPlatform(), std::optional(NativePlatform::googleDrive));
    EXPECT_EQ(f.cloud->pending().replacingSourceID(), std::optional<std::string>("d"));
    // The busy provider is notion while the row is a Drive source: an authorisation for one
    // provider blocks the button of another.
    f.cloud->pending().setBusyProvider(std::string("notion"));
    EXPECT_FALSE(block(1).primaryButton()->isEnabled()) << "an authorisation is running";
    f.cloud->pending().setBusyProvider(std::nullopt);

    // The retry item returns the source to ready at the agent, then syncs it.
    block(1).menuAction(CloudMenuItem::retryConnection)->trigger();
    // The retry goes out as an ordinary state change to ready, the same action that pausing uses
    // with another state.
    auto sent = sentState("d");
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->state, WorkSourceState::ready);
}

TEST_F(CloudListTest, MenuItemsReachTheActions) {
    reload({sourceOf("a"), drive("d")});
    auto titles = [](CloudSourceBlock& b) {
        std::vector<std::string> out;
        for (auto* action : b.menuActions()) out.push_back(action->text().toStdString());
        return out;
    };
    // The first source has neither cache nor search entries; the Drive source on the device with
    // contents off has both.
    EXPECT_EQ(titles(block(0)), (std::vector<std::string>{"暂停同步", "移除…"}));
    EXPECT_EQ(titles(block(1)), (std::vector<std::string>{"缓存管理…", "启用文件内容搜索", "暂停同步", "移除…"}));
    EXPECT_EQ(block(1).menuButton()->toolTip().toStdString(), "云端来源操作");

    block(1).menuAction(CloudMenuItem::enableAssetSearch)->trigger();
    // The wait has to come first, because last looks only at what has already arrived.
    ASSERT_TRUE(f.s.agent.waitFor("enableWorkAssetSearch"));
    EXPECT_EQ(last("enableWorkAssetSearch")->id, std::optional<std::string>("d"));
    block(0).menuAction(CloudMenuItem::pause)->trigger();
    auto paused = sentState("a");
    ASSERT_TRUE(paused);
    EXPECT_EQ(paused->state, WorkSourceState::paused);
}

// Goes through the dialog twice, first cancelled and then confirmed, so the count of removal
// requests is known to be zero before the real one.
TEST_F(CloudListTest, ConfirmingClosesTheDialogBeforeTheRemoval) {
    reload({sourceOf("a")});
    block(0).menuAction(CloudMenuItem::remove)->trigger();
    auto* box = view->removalConfirmation();
    ASSERT_TRUE(box);
    // The box exists as soon as the action is triggered but may be shown later, so the test waits
    // before sending it a key.
    ASSERT_TRUE(pumpUntil([&] { return box->isVisible(); }));
    EXPECT_EQ(box->windowModality(), Qt::WindowModal);
    EXPECT_EQ(box->text().toStdString(), "移除云端来源？");
    EXPECT_EQ(box->informativeText().toStdString(), "删除 Notes a 的本机索引和凭据，保留平台原始内容和你保存的离线文件。");
    // The source awaiting an answer is held beside the dialog and must be cleared by both ways
    // out.
    ASSERT_TRUE(view->removeSource());
    EXPECT_EQ(view->removeSource()->id, "a");

    // Cancelling sends nothing.
    QTest::keyClick(box, Qt::Key_Escape);
    ASSERT_TRUE(pumpUntil([&] { return !view->removalConfirmation(); }));
    EXPECT_FALSE(view->removeSource());
    // Gives a request sent by mistake time to arrive; counting straight away could miss it.
    pumpFor(30ms);
    EXPECT_EQ(f.s.agent.count("removeWorkSource"), 0u);

    block(0).menuAction(CloudMenuItem::remove)->trigger();
    // The first box is gone, so the pointer has to be fetched again.
    box = view->removalConfirmation();
    ASSERT_TRUE(box);
    QAbstractButton* confirm = nullptr;
    // The button is found by its role, so its wording can be checked on its own afterwards.
    for (auto* button : box->buttons())
        if (box->buttonRole(button) == QMessageBox::DestructiveRole) confirm = button;
    ASSERT_TRUE(confirm);
    EXPECT_EQ(confirm->text().toStdString(), "移除本机索引并断开");
    // Being optional, it tells a removal that was not seen to start, which leaves it empty, from
    // one that started with the dialog closed, which stores false.
    std::optional<bool> openWhenRemovalStarted;
    // Registered before the click, because the removal may start at once. At the first change
    // where a counts as being removed, it records whether the dialog is still visible; later
    // changes don't overwrite that.
    onAnyChange(*f.cloud, view.get(), [&] {
        if (f.cloud->list().removing().count("a") && !openWhenRemovalStarted)
            openWhenRemovalStarted = view->removalConfirmation() && view->removalConfirmation()->isVisible();
    });
    confirm->click();
    EXPECT_FALSE(view->removeSource());
    ASSERT_TRUE(f.s.agent.waitFor("removeWorkSource"));
    EXPECT_EQ(last("removeWorkSource")->id, std::optional<std::string>("a"));
    // Without this check, a removal that the observer missed would have no value to read on the
    // next line.
    ASSERT_TRUE(openWhenRemovalStarted);
    EXPECT_FALSE(*openWhenRemovalStarted);
}

// ---- The cache sheet.

class CacheSheetTest : public CloudListTest {
protected:
    // The base set-up comes first, since it makes the view. The agent's answers are then in place
    // before the Drive source is loaded, the kind whose menu has a cache entry.
    void SetUp() override {
        CloudListTest::SetUp();
        f.answer = [this](const AgentRequest& r) -> std::optional<ScriptedReply> {
            // Returning nullopt declines the request, so this handler speaks for the two cache
            // actions alone.
            if (r.action != "workCacheUsage" && r.action != "clearWorkVideoCache") return std::nullopt;
            // A held request stays unanswered until the test replies to it, which makes the states
            // in between long enough to check.
            if (holding.count(r.action)) return Hold{};
            AgentResponse reply = f.s.agent.standardReply(r);
            // Usage is read when the request arrives, so a test can change it between the first
            // load and the one after a clear.
            if (r.action == "workCacheUsage") reply.workCache = usage;
            return reply;
        };
        reload({drive("d")});
    }
    CloudCacheDetails& open() {
        block(0).menuAction(CloudMenuItem::cache)->trigger();
        // EXPECT is used because the ASSERT macros return without a value and don't compile in a
        // function that returns one.
        EXPECT_TRUE(view->cacheSheet());
        EXPECT_TRUE(pumpUntil([&] { return view->cacheSheet() && view->cacheSheet()->isVisible(); }));
        return *view->cacheSheet();
    }
    std::set<std::string> holding;
    // One playback byte is the least that enables the clear button. The 3 is the count of offline
    // videos, shown as "3 个".
    std::optional<WorkCacheUsage> usage = WorkCacheUsage(4096, VideoCacheUsage(1, 0, 3));
};

// Runs the sheet from loading through a clear and a second load to closing. The first load is held
// by hand so that the progress state can be seen.
TEST_F(CacheSheetTest, ItLoadsOnceAndClearsThePlaybackCache) {
    holding = {"workCacheUsage"};
    auto& sheet = open();
    EXPECT_EQ(view->cacheSource()->id, "d");
    EXPECT_EQ(sheet.width(), CloudCacheDetails::kWidth);
    EXPECT_EQ(sheet.windowModality(), Qt::WindowModal);
    EXPECT_EQ(sheet.title()->text().toStdString(), "缓存管理");
    ASSERT_TRUE(f.s.agent.waitFor("workCacheUsage"));
    EXPECT_EQ(last("workCacheUsage")->id, std::optional<std::string>("d"));
    EXPECT_TRUE(sheet.progress()->isVisible());
    EXPECT_FALSE(sheet.clearButton()->isEnabled());
    // Answers the first held request. The lambda is called on the spot to build the reply, because
    // a held request has bypassed the line in the handler that fills in the usage.
    f.s.agent.reply(f.s.agent.held("workCacheUsage").front(), [&] {
        AgentResponse reply = f.s.agent.standardReply(AgentRequest(AgentAction::workCacheUsage));
        reply.workCache = usage;
        return reply;
    }());
    ASSERT_TRUE(pumpUntil([&] { return sheet.usage().has_value(); }));
    EXPECT_FALSE(sheet.progress()->isVisible());
    EXPECT_EQ(sheet.rows()[3].second->text().toStdString(), "3 个");
    // Each entry in rows is a pair of labels, and the explanation is the tooltip of the widget
    // that holds both.
    EXPECT_EQ(sheet.rows()[1].first->parentWidget()->toolTip().toStdString(),
              "播放时按需下载的视频，超限自动清理旧缓存。");
    ASSERT_TRUE(sheet.clearButton()->isEnabled());
    EXPECT_EQ(sheet.clearButton()->toolTip().toStdString(), "保留其他文件、镜头截图、语义索引和离线文件。");

    // The clear, then the usage again: this time without any, so the sheet waits again.
    holding.clear();
    // Without usage the next reply has no cache figures. The clear itself still succeeds, so what
    // follows shows a sheet with neither usage nor error.
    usage.reset();
    sheet.clearButton()->click();
    // Checked right after the click, with no pumping, so the button must change before the agent
    // has answered.
    EXPECT_EQ(sheet.clearButton()->text().toStdString(), "正在清理…");
    EXPECT_FALSE(sheet.clearButton()->isEnabled());
    ASSERT_TRUE(pumpUntil([&] { return !sheet.clearing(); }));
    EXPECT_EQ(f.s.agent.count("clearWorkVideoCache"), 1u);
    EXPECT_EQ(last("clearWorkVideoCache")->id, std::optional<std::string>("d"));
    // One load on opening and one after the clear.
    EXPECT_EQ(f.s.agent.count("workCacheUsage"), 2u);
    // The old figures must be dropped, not kept: with no usage and no error the sheet goes back to
    // showing progress.
    EXPECT_FALSE(sheet.usage());
    EXPECT_TRUE(sheet.progress()->isVisible());
    EXPECT_FALSE(sheet.errorLabel()->isVisible());
    EXPECT_EQ(sheet.clearButton()->text().toStdString(), "清理视频播放缓存");

    sheet.doneButton()->click();
    ASSERT_TRUE(pumpUntil([&] { return !view->cacheSheet(); }));
    EXPECT_FALSE(view->cacheSource());
}

// Closes the sheet while its clear is unanswered, then lets the answer come. The late reply must
// neither need the sheet nor start another load.
TEST_F(CacheSheetTest, EscapeClosesItDuringAClear) {
    auto& sheet = open();
    // An enabled button means the first load is done, so the single usage request counted at the
    // end is that one.
    ASSERT_TRUE(pumpUntil([&] { return sheet.clearButton()->isEnabled(); }));
    // Held only now, after the load, so that just the clear is left open.
    holding = {"clearWorkVideoCache"};
    sheet.clearButton()->click();
    // Makes sure the clear has reached the agent before Escape; otherwise the sheet could close
    // with nothing in flight.
    ASSERT_TRUE(f.s.agent.waitFor("clearWorkVideoCache"));
    QTest::keyClick(&sheet, Qt::Key_Escape);
    ASSERT_TRUE(pumpUntil([&] { return !view->cacheSheet(); }));
    EXPECT_FALSE(view->cacheSource());
    // The clear in flight ends without the sheet.
    f.s.agent.reply(f.s.agent.held("clearWorkVideoCache").front(),
                    f.s.agent.standardReply(AgentRequest(AgentAction::clearWorkVideoCache)));
    // The load made on opening already meets this count, so it doesn't wait for another. The pump
    // after it is what gives an unwanted reload time to show.
    ASSERT_TRUE(f.s.agent.waitFor("workCacheUsage", 1));
    pumpFor(30ms);
    EXPECT_EQ(f.s.agent.count("workCacheUsage"), 1u) << "no reload for a closed sheet";
}

TEST_F(CacheSheetTest, AFailedLoadShowsItsTextAndNothingElse) {
    f.refusals["workCacheUsage"] = "请求超时，请查看索引状态";
    // The handler from the set-up would answer the usage request itself, so it is removed to let
    // the refusal take effect.
    f.answer = nullptr;
    auto& sheet = open();
    ASSERT_TRUE(pumpUntil([&] { return sheet.error().has_value(); }));
    EXPECT_TRUE(sheet.errorLabel()->isVisible());
    EXPECT_EQ(sheet.errorLabel()->text().toStdString(), "请求超时，请查看索引状态");
    EXPECT_EQ(sheet.errorLabel()->palette().color(QPalette::WindowText), systemOrange());
    EXPECT_FALSE(sheet.progress()->isVisible());
    // The row widgets exist before a load has succeeded, so they can be read here and must be
    // hidden.
    EXPECT_FALSE(sheet.rows()[0].first->isVisible());
    EXPECT_FALSE(sheet.clearButton()->isEnabled());
}

// ---- The collection list.

TEST(SourceCollectionList, EmptyStackOrScrollAndTheServicesSymbol) {
    // Numbers the collections from 0, so with five of them the last is 收件箱 4 and a change of order
    // would show.
    auto withCollections = [](const std::string& provider, int n) {
        CloudWorkSource s("s", provider, "Mail", *Url::parse("https://svc.test"), "c", {});
        for (int i = 0; i < n; ++i)
            s.collections.emplace_back("c" + std::to_string(i), "收件箱 " + std::to_string(i), "p");
        return s;
    };
    {
        SourceCollectionList list(withCollections("gmail", 0));
        ASSERT_TRUE(list.emptyNote());
        EXPECT_EQ(list.emptyNote()->text().toStdString(), "未选择目录或内容集合");
        EXPECT_EQ(list.emptyNote()->font().pixelSize(), 12);
        EXPECT_TRUE(list.names().empty());
    }
    {
        SourceCollectionList list(withCollections("gmail", 5));
        // Five is the largest count that still stacks; the loop below starts at six, the smallest
        // that scrolls.
        EXPECT_FALSE(list.scrollArea()) << "five stack";
        ASSERT_EQ(list.names().size(), 5u);
        EXPECT_EQ(list.symbol(), "tray");
        EXPECT_EQ(list.names()[4]->text().toStdString(), "收件箱 4") << "kept in order, never looked up";
        EXPECT_EQ(list.names()[4]->toolTip().toStdString(), "收件箱 4");
        EXPECT_TRUE(list.names()[4]->textInteractionFlags() & Qt::TextSelectableByMouse);
        EXPECT_TRUE(list.names()[4]->wordWrap());
    }
    for (int n : {6, 40}) {
        SourceCollectionList list(withCollections("acme-wiki", n));
        // 600 pixels is well above the scroll area's maximum, so it is that limit and not the
        // widget's size that keeps the height down.
        list.resize(400, 600);
        list.show();
        pumpFor(5ms);
        ASSERT_TRUE(list.scrollArea()) << n << " scroll";
        EXPECT_EQ(list.symbol(), "folder");
        EXPECT_EQ(list.scrollArea()->maximumHeight(), SourceCollectionList::kMaximumScrollHeight);
        EXPECT_LE(list.scrollArea()->height(), 180);
        // Forty rows are enough to fill the limit, so the hint must reach exactly 180. Six may
        // need less, and for them only the upper bound is checked.
        if (n == 40) {
            EXPECT_EQ(list.scrollArea()->sizeHint().height(), 180);
        }
    }
}

}  // namespace
}  // namespace murnvale::app::testing
