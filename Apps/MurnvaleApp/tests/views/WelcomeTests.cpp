// The search page's welcome: which cards its rules choose, as a table, and
// the real view offscreen over a real store connected to a scripted agent:
// clearing the recent queries, a tap on a row, the samples in English, the
// arrow right to left, the buttons while disconnected, a two-line cut, and a
// status poll that changes nothing rebuilding nothing.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QLabel>
#include <QPushButton>

#include "App/PageParts.h"
#include "Stores/SearchStore.h"
#include "Stores/WorkspaceStore.h"
#include "Views/LocalizationEnvironment.h"
#include "Views/ModelPreparationView.h"
#include "Views/WelcomeFace.h"
#include "Views/WelcomeView.h"
#include "support/AppStoreProbe.h"
#include "support/StoreFixture.h"

namespace murnvale::app::testing {
namespace {

using namespace std::chrono_literals;
using Prep = WelcomeFace::Preparation;
using Sugg = WelcomeFace::Suggestion;

// The plain state: connected, with no download and no model load. A test that needs another state
// changes one field of the result, so the field it changed accounts for the difference.
WelcomeInputs inputs(bool roots, bool ready, std::vector<std::string> recent = {}) {
    WelcomeInputs in;
    in.hasRoots = roots;
    in.semanticReady = ready;
    in.connected = true;
    in.recentQueries = std::move(recent);
    return in;
}

// The two slots follow separate rules. Without roots the preparation is the first folder, ready or
// not; with roots it is content search while the model is not ready, downloading or loading, and
// otherwise none. Recent queries win the suggestion slot; without them the samples need roots, a
// ready model and no load under way. So roots, ready and downloading give content search together
// with the samples.
TEST(WelcomeFace, SlotsForEachState) {
    struct Case {
        const char* name;
        WelcomeInputs in;
        Prep preparation;
        Sugg suggestion;
    };
    // The three busy states start from indexed and ready, so each differs from that row only by
    // its flag and, in one, a recent query.
    auto downloading = inputs(true, true);
    downloading.downloadBusy = true;
    auto downloadingWithRecent = inputs(true, true, {"预算"});
    downloadingWithRecent.downloadBusy = true;
    // semanticReady stays true here, so it is the load alone that hides the samples.
    auto loading = inputs(true, true);
    loading.loadingModel = true;
    const Case cases[] = {
        {"nothing indexed, nothing searched", inputs(false, false), Prep::firstFolder, Sugg::none},
        {"nothing indexed, recent queries", inputs(false, false, {"预算"}), Prep::firstFolder, Sugg::recent},
        {"nothing indexed though the model is ready", inputs(false, true), Prep::firstFolder, Sugg::none},
        {"indexed and ready", inputs(true, true), Prep::none, Sugg::samples},
        {"indexed and ready, recent queries", inputs(true, true, {"预算"}), Prep::none, Sugg::recent},
        {"indexed, not ready", inputs(true, false), Prep::contentSearch, Sugg::none},
        {"indexed, not ready, recent queries", inputs(true, false, {"预算"}), Prep::contentSearch, Sugg::recent},
        {"a download does not hide the samples", downloading, Prep::contentSearch, Sugg::samples},
        {"a download with recent queries", downloadingWithRecent, Prep::contentSearch, Sugg::recent},
        {"a model load hides the samples", loading, Prep::contentSearch, Sugg::none},
    };
    for (const auto& c : cases) {
        const auto face = welcomeFace(c.in);
        EXPECT_EQ(face.preparation, c.preparation) << c.name;
        EXPECT_EQ(face.suggestion, c.suggestion) << c.name;
    }
}

// Checks what the chosen cards contain, still without a store or a widget.
TEST(WelcomeFace, RowsButtonsAndArrow) {
    auto recent = welcomeFace(inputs(false, false, {"季度报告", "搜索"}));
    // A row is its icon, its text and its tooltip. The second query is the same word the tooltips
    // begin with, and it still has to come back as it was stored.
    const std::vector<WelcomeQueryRow> stored{{"clock", "季度报告", "搜索：季度报告"}, {"clock", "搜索", "搜索：搜索"}};
    EXPECT_EQ(recent.rows, stored) << "recent queries as stored, in their order, never looked up";

    auto samples = welcomeFace(inputs(true, true));
    const std::vector<WelcomeQueryRow> three{
        {"doc.text", "活动预算和费用结算的文档", "搜索：活动预算和费用结算的文档"},
        {"photo", "有人走在麦田里的照片", "搜索：有人走在麦田里的照片"},
        {"waveform", "讨论下一步计划的会议录音", "搜索：讨论下一步计划的会议录音"}};
    EXPECT_EQ(samples.rows, three);
    // With no suggestion to show there are no rows either, so a view need not filter them.
    EXPECT_TRUE(welcomeFace(inputs(true, false)).rows.empty());

    // The connection is separate from the choice of cards: here it only decides whether a folder
    // can be added.
    auto disconnected = inputs(false, false);
    disconnected.connected = false;
    EXPECT_FALSE(welcomeFace(disconnected).addFolderEnabled);
    EXPECT_TRUE(welcomeFace(inputs(false, false)).addFolderEnabled);

    EXPECT_EQ(welcomeArrow(false), "arrow.up.left");
    EXPECT_EQ(welcomeArrow(true), "arrow.up.right");
    // The same rule through the face, which takes the direction from its inputs.
    auto rtl = inputs(true, true);
    rtl.rightToLeft = true;
    EXPECT_EQ(welcomeFace(rtl).arrow, "arrow.up.right");
}

// One root is enough to count as indexed. Its id and path are fixed, so two calls with the same
// argument describe the same state, which the unchanged poll below relies on.
IndexStatus indexed(bool semanticReady) {
    IndexStatus status;
    status.roots.push_back(RootRecord("8A0F2C4E-0000-4000-8000-000000000001", "/home/lin/Documents"));
    status.semanticReady = semanticReady;
    return status;
}

// Holds a store over a scripted agent and builds the view from the same parts as the page. Tests
// set the store's state through the probe or its sub-stores and then read the widgets. The store
// belongs to the fixture and the view to the test body, so the view goes first.
class WelcomeViewTest : public ::testing::Test {
protected:
    // The default connects at once; the disconnected fixture below passes false and connects in
    // the middle of its test.
    explicit WelcomeViewTest(bool connect = true) : connected(connect) {}
    AppStore& store() { return *connected.store; }
    std::unique_ptr<WelcomeView> show() {
        auto view = std::make_unique<WelcomeView>(welcomeParts(store()));
        view->resize(760, 720);
        view->show();
        pumpFor(10ms);
        QCoreApplication::sendPostedEvents();  // laid out, so labels cut to their width, however late the machine
        return view;
    }
    // Read from the labels in row order, so a test compares what is on screen and not what the
    // store holds.
    static std::vector<std::string> texts(const WelcomeView& view) {
        std::vector<std::string> shown;
        for (auto* row : view.queryRows()) shown.push_back(row->textLabel()->text().toStdString());
        return shown;
    }
    ConnectedStore connected;
};

// The status would allow the samples from the start, and only the recent queries keep them away.
// Clearing is therefore enough to bring them, with no new status.
TEST_F(WelcomeViewTest, ClearingTheRecentQueriesBringsTheSamples) {
    AppStoreProbe(store()).setStatus(indexed(true));
    store().searchStore().setRecentQueries({"季度报告", "合同草稿"});
    auto view = show();
    EXPECT_FALSE(view->firstFolderCard()->isVisible());
    EXPECT_FALSE(view->preparationCard()->isVisible());
    EXPECT_TRUE(view->recentCard()->isVisible());
    EXPECT_FALSE(view->sampleCard()->isVisible());
    EXPECT_EQ(texts(*view), (std::vector<std::string>{"季度报告", "合同草稿"}));
    EXPECT_EQ(view->clearButton()->toolTip(), "清空本次运行的搜索记录");

    // No events are pumped after the click, so the store and both cards have to change within it.
    view->clearButton()->click();
    EXPECT_TRUE(store().searchStore().recentQueries().empty());
    EXPECT_FALSE(view->recentCard()->isVisible());
    EXPECT_TRUE(view->sampleCard()->isVisible());
    EXPECT_EQ(texts(*view), (std::vector<std::string>{"活动预算和费用结算的文档", "有人走在麦田里的照片",
                                                      "讨论下一步计划的会议录音"}));
}

// No status is set, so nothing is indexed and the first folder card stands above the recent
// queries.
TEST_F(WelcomeViewTest, ATapSearchesAndLeavesTheRecentQueriesAlone) {
    store().searchStore().setRecentQueries({"季度报告", "合同草稿"});
    // Away from the search page, so that the tap's change of page can be seen.
    store().workspace().setPage(WorkspacePage::library);
    auto view = show();
    EXPECT_TRUE(view->firstFolderCard()->isVisible()) << "nothing indexed yet";
    EXPECT_TRUE(view->recentCard()->isVisible());
    // A running count, so the test compares with the value before the tap: one tap has to add
    // exactly 1.
    const int focus = store().workspace().focusRequest();
    auto rows = view->queryRows();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[1]->toolTip(), "搜索：合同草稿");
    // The second row, because a tap on the first could not show a change of order: it is at the
    // front already.
    rows[1]->click();
    EXPECT_EQ(store().workspace().page(), WorkspacePage::search);
    EXPECT_EQ(store().searchStore().query(), "合同草稿");
    EXPECT_EQ(store().workspace().focusRequest(), focus + 1);
    EXPECT_EQ(store().searchStore().recentQueries(), (std::vector<std::string>{"季度报告", "合同草稿"}))
        << "a tapped query does not move to the front";
}

// The rows are compared as pointers, so equal texts in new widgets would not pass. Rebuilding on
// every poll would replace a row while the user is pointing at it.
TEST_F(WelcomeViewTest, AnUnchangedPollRebuildsNoRow) {
    AppStoreProbe(store()).setStatus(indexed(true));
    auto view = show();
    const auto before = view->queryRows();
    ASSERT_EQ(before.size(), 3u);
    AppStoreProbe(store()).setStatus(indexed(true));
    AppStoreProbe(store()).setStatus(indexed(true));
    EXPECT_EQ(view->queryRows(), before);

    // Search by meaning no longer ready: the preparation card instead of the samples.
    AppStoreProbe(store()).setStatus(indexed(false));
    // Indexed but not ready, with no recent queries: content search in the first slot and nothing
    // in the second.
    EXPECT_TRUE(view->preparationCard()->isVisible());
    EXPECT_FALSE(view->sampleCard()->isVisible());
}

// The preparation card spans the column, as the cards around it do, so its
// sentences wrap at the column's width with nothing cut off.
TEST_F(WelcomeViewTest, ThePreparationCardSpansTheColumn) {
    // Not ready, with a recent query, is a state that shows both cards, so there is a neighbour to
    // compare the width with.
    AppStoreProbe(store()).setStatus(indexed(false));
    store().searchStore().setRecentQueries({"季度报告"});
    auto view = show();
    ASSERT_TRUE(view->preparationCard()->isVisible());
    EXPECT_EQ(view->preparationCard()->width(), view->recentCard()->width());
    auto* preparation = view->preparationCard()->findChild<ModelPreparationView*>();
    ASSERT_TRUE(preparation);
    auto* line = preparation->lineLabel();
    // Measures the height the wrapped text needs at the label's present width. The 10'000 is just
    // more room than the text can fill, so the result does not depend on the label's own height.
    const QRect needed =
        line->fontMetrics().boundingRect(QRect(0, 0, line->width(), 10'000), Qt::TextWordWrap, line->text());
    EXPECT_LE(needed.height(), line->height()) << line->text().toStdString();
}

// Covers the whole way of a translated sample: the row's text, its tooltip and the query a tap
// sends.
TEST_F(WelcomeViewTest, SamplesShowAndSearchTheEnglishText) {
    auto& settings = LocalizationSettings::shared();
    const auto before = settings.language();
    // Set before the view is built, so this test does not depend on a live change of language; the
    // arrow test below covers that.
    settings.setLanguage(AppLanguage::english);
    AppStoreProbe(store()).setStatus(indexed(true));
    auto view = show();
    const auto rows = view->queryRows();
    ASSERT_EQ(rows.size(), 3u);
    const std::string english = L10n::string("有人走在麦田里的照片");
    // If the lookup gave back the Chinese key, the checks below would compare Chinese with Chinese
    // and prove nothing.
    ASSERT_NE(english, "有人走在麦田里的照片") << "the English table has the sample";
    EXPECT_EQ(rows[1]->textLabel()->text().toStdString(), english);
    EXPECT_EQ(rows[1]->toolTip().toStdString(), "Search: " + english);
    EXPECT_EQ(view->sloganLabel()->text().toStdString(), L10n::string("记得内容，就能找到。"));
    // The tap has to search for the text the user read, not for the Chinese key behind it.
    rows[1]->click();
    EXPECT_EQ(store().searchStore().query(), english);
    // The settings are shared by the process, and other tests here expect Chinese texts.
    settings.setLanguage(before);
}

// Switches the language under a living view, to Arabic and back, so the arrows have to turn both
// ways.
TEST_F(WelcomeViewTest, TheArrowPointsToTheLeadingSide) {
    AppStoreProbe(store()).setStatus(indexed(true));
    auto view = show();
    for (auto* row : view->queryRows()) EXPECT_EQ(row->arrow(), "arrow.up.left");
    auto& settings = LocalizationSettings::shared();
    const auto before = settings.language();
    {
        LocalizationEnvironment environment(settings);
        settings.setLanguage(AppLanguage::arabic);
        // Windows hear of the change through a posted event, which a busy machine may deliver late.
        pumpUntil([&] { return view->isRightToLeft() && !view->queryRows().empty() &&
                               view->queryRows()[0]->arrow() == "arrow.up.right"; },
                  30s);
        // The result of the wait is not looked at; these checks decide, and they stop the test
        // before it walks through rows that are not there.
        ASSERT_TRUE(view->isRightToLeft());
        ASSERT_EQ(view->queryRows().size(), 3u);
        for (auto* row : view->queryRows()) EXPECT_EQ(row->arrow(), "arrow.up.right");
        EXPECT_EQ(view->queryRows()[0]->textLabel()->text().toStdString(), L10n::string("活动预算和费用结算的文档"));
        // Set back and waited for inside the block, while the environment is still alive.
        settings.setLanguage(before);
        pumpUntil([&] { return !view->isRightToLeft() && !view->queryRows().empty() &&
                               view->queryRows()[0]->arrow() == "arrow.up.left"; },
                  30s);
    }
    for (auto* row : view->queryRows()) EXPECT_EQ(row->arrow(), "arrow.up.left");
}

// Starts at the 760 pixels of show() and narrows to 420, so the cut has to be worked out again on
// a resize and not only when the row is built.
TEST_F(WelcomeViewTest, ALongQueryIsCutToTwoLinesAndTheTooltipKeepsIt) {
    const std::string longQuery =
        "上个季度在杭州和上海两地举办的客户答谢活动的全部预算明细、供应商报价单、费用结算凭证以及后续的报销审批记录和相关会议纪要";
    store().searchStore().setRecentQueries({longQuery});
    auto view = show();
    view->resize(420, 720);
    pumpUntil(
        [&] {
            // Fetched on every try, and the size is checked before the first row is touched.
            const auto shown = view->queryRows();
            return shown.size() == 1 &&
                   shown[0]->textLabel()->height() == 2 * shown[0]->textLabel()->fontMetrics().lineSpacing();
        },
        30s);  // the resize reaches the rows through the layout
    auto rows = view->queryRows();
    ASSERT_EQ(rows.size(), 1u);
    auto* label = rows[0]->textLabel();
    // Proves that the query needs more than two lines at this width. Without it, a text that just
    // fits in two would pass the height check with nothing cut.
    EXPECT_GT(label->naturalLineCount(label->width()), 2);
    // Exactly two lines: with a line spacing of 20 pixels the label is 40 high, however long the
    // query is.
    EXPECT_EQ(label->height(), 2 * label->fontMetrics().lineSpacing());
    // The tooltip carries the full query, so what the label cuts can still be read.
    EXPECT_EQ(rows[0]->toolTip().toStdString(), "搜索：" + longQuery);
}

// The same fixture with the connection left out, so a test chooses when it comes.
class DisconnectedWelcomeTest : public WelcomeViewTest {
protected:
    DisconnectedWelcomeTest() : WelcomeViewTest(false) {}
};

// Adding a folder needs the agent, while the work source button only changes the page, so the two
// differ until the connection is there.
TEST_F(DisconnectedWelcomeTest, AddFolderWaitsForTheConnectionButWorkSourcesDoNot) {
    auto view = show();
    ASSERT_TRUE(view->firstFolderCard()->isVisible());
    EXPECT_FALSE(view->addFolderButton()->isEnabled());
    EXPECT_TRUE(view->workSourceButton()->isEnabled());
    // Pressed while still disconnected: the page has to change all the same.
    view->workSourceButton()->click();
    EXPECT_EQ(store().workspace().page(), WorkspacePage::library);

    // The view is already on screen, so its button has to follow the connection without the view
    // being built again.
    connected.connect();
    EXPECT_TRUE(view->addFolderButton()->isEnabled());
}

}  // namespace
}  // namespace murnvale::app::testing
