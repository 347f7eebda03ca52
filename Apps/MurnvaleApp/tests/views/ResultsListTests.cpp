// The results workspace with real widgets over a real store: the display
// order per sort and its one computation per change, the selection both
// ways without scrolling, the scroll after an arrow key in the search field,
// Return, the double click, the context menu on the row under the pointer,
// the emphasised look only with focus in the active window, and one
// evidence pane per selected hit.
#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMenu>
#include <QScrollBar>
#include <QSplitter>
#include <QTest>
#include <QTimer>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include "App/MainWindow.h"
#include "Stores/AgentSession.h"
#include "Stores/ModelStore.h"
#include "Stores/SearchStore.h"
#include "Views/ContentView.h"
#include "Views/OrlivoTheme.h"
#include "Views/ResultRow.h"
#include "Views/ResultsWorkspace.h"
#include "Views/SearchEmptyState.h"
#include "Views/SearchHeader.h"
#include "Views/SearchPage.h"
#include "murnvale/sharedprotocol/SearchSession.h"
#include "support/AppStoreProbe.h"
#include "support/StoreFixture.h"

namespace murnvale::app::testing {
namespace {

using namespace std::chrono_literals;

// Stands in for the desktop: it notes what would be opened or revealed, reports success and starts
// no program. Tests read the two lists in the order of the calls.
struct RecordingOpener final : UrlOpener {
    std::vector<QUrl> opened;
    std::vector<std::string> revealed;
    bool open(const QUrl& url) override {
        opened.push_back(url);
        return true;
    }
    bool reveal(const std::string& path) override {
        revealed.push_back(path);
        return true;
    }
    bool revealFolder(const std::string&) override { return true; }
};

// Hits named so that name order differs from the agent's, dated so that
// modified and created differ from both.
std::vector<SearchResult> hits(int n) {
    std::vector<SearchResult> all;
    for (int i = 0; i < n; ++i) {
        // The multipliers shuffle the hits: with n = 12, h1 is "file 7.txt" and h2 is "file 2.txt"
        // (14 % 12). Names are unique as long as n is not a multiple of 7.
        auto hit = fileResult("h" + std::to_string(i), "file " + std::to_string((i * 7) % n) + ".txt");
        hit.excerpt = "line of text";
        hit.modificationDate = Date::fromUnixSeconds(1'700'000'000 + (i * 13 % n) * 60.0);
        // Minutes apart, like the modification dates. These repeat when n is a multiple of 5: for
        // n = 40, i * 5 % 40 takes just 8 values. The test that compares the sorts uses 12 hits,
        // where all dates differ.
        hit.creationDate = Date::fromUnixSeconds(1'600'000'000 + (i * 5 % n) * 60.0);
        all.push_back(hit);
    }
    return all;
}

// Reduces a list to its ids, so that two orders compare in one expectation and a failure prints
// short names.
std::vector<std::string> ids(const std::vector<SearchResult>& results) {
    std::vector<std::string> out;
    for (const auto& r : results) out.push_back(r.id);
    return out;
}

// Records the panes the workspace makes and drops.
struct PaneLog {
    // Ids in the order the panes were made; a hit selected again later appears again.
    std::vector<std::string> made;
    std::vector<std::string> dropped;
    int updates = 0;
};

class RecordingPane final : public EvidencePane {
public:
    // Writes to the log on creation and on destruction and keeps only a reference to it. The log
    // must therefore outlive every pane, or the destructor writes into a log that is gone.
    RecordingPane(PaneLog& log, std::string id, QWidget* parent) : EvidencePane(parent), log_(log), id_(std::move(id)) {
        log_.made.push_back(id_);
    }
    ~RecordingPane() override { log_.dropped.push_back(id_); }
    // Counts how often an existing pane is handed its hit again, which tells an update in place
    // from a new pane.
    void setResult(const SearchResult&) override { ++log_.updates; }

private:
    PaneLog& log_;
    std::string id_;
};

// A workspace under a search field in a window of its own, over a store
// whose hits the test sets.
class ResultsWorkspaceTest : public ::testing::Test {
protected:
    void SetUp() override {
        before_ = LocalizationSettings::shared().language();
        LocalizationSettings::shared().setLanguage(AppLanguage::simplifiedChinese);
        auto services = parts.services(agent.options());
        // The recording opener goes into the services before the store is built, so no test here
        // opens a real file.
        services.opener = opener;
        store = std::make_unique<AppStore>(std::move(services));
    }
    void TearDown() override {
        // The widgets go first because the workspace works on parts of the store. Then the store
        // goes, and the language comes back last, with nothing left to redraw.
        host.reset();
        store.reset();
        LocalizationSettings::shared().setLanguage(before_);
    }
    // Shows a search field above the workspace; both belong to the host, so resetting the host
    // deletes them. With the default empty factory the evidence column keeps its placeholder.
    void build(EvidencePaneFactory factory = {}) {
        host = std::make_unique<QWidget>();
        auto* column = new QVBoxLayout(host.get());
        field = new QLineEdit(host.get());
        column->addWidget(field);
        workspace = new ResultsWorkspace(store->searchStore(), store->resultActions(), std::move(factory), host.get());
        column->addWidget(workspace, 1);
        host->resize(1000, 640);
        host->show();
        host->activateWindow();
        // The look of a selected row depends on the active window, so tests must not begin before
        // the window system has activated this one.
        ASSERT_TRUE(QTest::qWaitForWindowActive(host.get()));
    }
    // Writes the hits straight into the store, with no query sent to the agent, so the count of
    // searches stays as it was.
    void setHits(std::vector<SearchResult> results) { AppStoreProbe(*store).setRankedResults(std::move(results)); }
    QListView& list() const { return *workspace->list(); }
    // In viewport coordinates, so the rectangle moves with scrolling and can be used directly for
    // clicks on the viewport.
    QRect rowRect(int row) const { return list().visualRect(list().model()->index(row, 0)); }
    // The row in display order, or -1 when the hit is not shown.
    int rowOf(const std::string& id) const {
        const auto& shown = workspace->shown();
        for (std::size_t i = 0; i < shown.size(); ++i)
            if (shown[i].id == id) return static_cast<int>(i);
        return -1;
    }
    int scrolled() const { return list().verticalScrollBar()->value(); }
    // Opens the context menu at a point of the list and returns the texts of
    // its commands, after pressing the one named `press` (when given).
    std::vector<std::string> menuAt(QPoint at, const char* press = nullptr) {
        std::vector<std::string> texts;
        // Armed before the event is sent, because the open menu holds sendEvent in its own event
        // loop until it closes. The timer fires inside that loop, reads the commands and ends the
        // menu.
        QTimer::singleShot(0, [&] {
            auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
            // If no menu opens, this may run only after menuAt has returned. It must leave here,
            // before it touches the locals captured by reference.
            if (!menu) return;
            for (auto* action : menu->actions()) texts.push_back(action->text().toStdString());
            // Looks the command up by its object name, not its text, so it works in any language.
            // If there is none of that name, the menu is closed below like one opened for reading
            // only.
            if (auto* chosen = press ? menu->findChild<QAction*>(press) : nullptr) {
                menu->setActiveAction(chosen);
                // Return triggers the active command and closes the menu, which lets sendEvent go
                // on.
                QTest::keyClick(menu, Qt::Key_Return);
            } else {
                menu->close();
            }
        });
        // Built by hand with the local and the global position, since the list finds the row from
        // the first and the menu is placed by the second.
        QContextMenuEvent event(QContextMenuEvent::Mouse, at, list().viewport()->mapToGlobal(at));
        QApplication::sendEvent(list().viewport(), &event);
        return texts;
    }

    ScriptedAgent agent;
    StoreParts parts;
    std::shared_ptr<RecordingOpener> opener = std::make_shared<RecordingOpener>();
    std::unique_ptr<AppStore> store;
    std::unique_ptr<QWidget> host;
    QLineEdit* field = nullptr;
    ResultsWorkspace* workspace = nullptr;

private:
    AppLanguage before_ = AppLanguage::system;
};

TEST_F(ResultsWorkspaceTest, TheListShowsTheOrderOfEachSortComputedOncePerChange) {
    build();
    const auto ranked = hits(12);
    setHits(ranked);
    // Taken after the hits are set, so what is counted from here on comes from the sort changes.
    // The ++ in the loop asks for exactly one run per change: none would leave the list stale, two
    // would be wasted work.
    int runs = workspace->orderRuns();
    // Relevance comes last, so that it too follows a different order and counts as a change.
    for (auto order : {SearchResultOrder::name, SearchResultOrder::modified, SearchResultOrder::created,
                       SearchResultOrder::relevance}) {
        store->searchStore().setResultOrder(order);
        EXPECT_EQ(workspace->orderRuns(), ++runs) << static_cast<int>(order);
        EXPECT_EQ(ids(workspace->shown()), ids(ordered(order, ranked))) << static_cast<int>(order);
        // The widget's model is compared with the workspace's list row by row; a click or a
        // command on a row depends on the two agreeing.
        for (int row = 0; row < 12; ++row)
            EXPECT_EQ(list().model()->index(row, 0).data(ResultsWorkspace::kIDRole).toString().toStdString(),
                      workspace->shown()[static_cast<std::size_t>(row)].id);
    }
    EXPECT_NE(ids(ordered(SearchResultOrder::name, ranked)), ids(ranked)) << "the fixture tells the orders apart";

    // Selecting and scrolling do not order again.
    store->searchStore().setSelection("h5");
    list().verticalScrollBar()->setValue(list().verticalScrollBar()->maximum());
    // Paints at once, so an ordering done while painting would be counted before the check below.
    list().viewport()->repaint();
    EXPECT_EQ(workspace->orderRuns(), runs);

    setHits({ranked.front()});
    EXPECT_EQ(workspace->countLabel()->text().toStdString(), "1 个结果");
    EXPECT_EQ(list().model()->rowCount(), 1);
    EXPECT_EQ(workspace->sortPicker()->count(), 4);
    EXPECT_EQ(workspace->sortPicker()->toolTip().toStdString(), "对当前搜索结果排序");
}

TEST_F(ResultsWorkspaceTest, ASortChangeKeepsTheSelectionAndDoesNotScroll) {
    build();
    setHits(hits(40));
    store->searchStore().setSelection("h1");
    ASSERT_EQ(scrolled(), 0);
    // A sort works on the hits already there, so the count of searches taken here must be the same
    // at the end.
    const int searches = static_cast<int>(agent.count("search"));
    workspace->sortPicker()->setCurrentIndex(3);
    // Setting the index in code does not emit activated, which the combo box sends only for a
    // choice by the user, so the test emits it itself. Index 3 is the sort by name.
    Q_EMIT workspace->sortPicker()->activated(3);
    EXPECT_EQ(store->searchStore().resultOrder(), SearchResultOrder::name);
    EXPECT_EQ(store->searchStore().selection(), "h1");
    // h1 is "file 7.txt", which lies beyond row 5 whether the numbers are compared as numbers or
    // as text. The check makes sure the row really moved; otherwise an unchanged scroll position
    // would prove nothing.
    ASSERT_GT(rowOf("h1"), 5) << "moved out of view";
    EXPECT_EQ(list().currentIndex().row(), rowOf("h1")) << "the same hit, at its new place";
    EXPECT_TRUE(list().selectionModel()->isSelected(list().currentIndex()));
    EXPECT_EQ(scrolled(), 0) << "no scroll to the selection";
    EXPECT_EQ(static_cast<int>(agent.count("search")), searches) << "no search";

    // A selection set in the store shows in the list, still without scrolling.
    store->searchStore().setSelection("h39");
    EXPECT_EQ(list().currentIndex().row(), rowOf("h39"));
    EXPECT_EQ(scrolled(), 0);
    // A click in the list writes the store.
    QTest::mouseClick(list().viewport(), Qt::LeftButton, {}, rowRect(1).center());
    // The other direction: the clicked row becomes the store's selection, looked up in display
    // order, which is by name at this point.
    EXPECT_EQ(store->searchStore().selection(), workspace->shown()[1].id);
}

// The answer to a new query starts at its first hit.
TEST_F(ResultsWorkspaceTest, ANewQueryShowsItsAnswerFromTheTop) {
    build();
    store->searchStore().setQuery("harbour");
    setHits(hits(40));
    pumpUntil([&] { return list().verticalScrollBar()->maximum() > 0; }, 30s);  // the list lays its rows out
    list().verticalScrollBar()->setValue(list().verticalScrollBar()->maximum());
    // The list has to be scrolled away from the top first, or the final check would hold without
    // any reset.
    ASSERT_GT(scrolled(), 0);
    store->searchStore().setQuery("lighthouse");
    setHits(hits(30));
    // The return to the top may come with a later layout pass. The wait's result is not checked;
    // the expectation below reports the value reached.
    pumpUntil([&] { return scrolled() == 0; }, 30s);
    EXPECT_EQ(scrolled(), 0);
}

// Compact rows: at the smallest list the window allows several hits show.
TEST_F(ResultsWorkspaceTest, RowsAreCompact) {
    build();
    setHits(hits(12));
    EXPECT_LE(ResultRow::rowHeight(), 80);
    // The distance between two rows equals the row height, so the list adds no spacing of its own
    // and the height limit above is what each hit really costs.
    EXPECT_EQ(rowRect(1).top() - rowRect(0).top(), ResultRow::rowHeight());
}

TEST_F(ResultsWorkspaceTest, ReturnOpensTheSelectedHitElsePassesOnAndADoubleClickOpens) {
    build();
    setHits(hits(3));
    list().setFocus();
    // Sent by hand instead of through QTest, because the test needs the event afterwards: whether
    // it was accepted tells if the list used the key or passed it on.
    QKeyEvent unselected(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
    QApplication::sendEvent(&list(), &unselected);
    EXPECT_FALSE(unselected.isAccepted()) << "no selection: the key passes on";
    EXPECT_TRUE(opener->opened.empty());

    store->searchStore().setSelection("h1");
    QKeyEvent selected(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
    QApplication::sendEvent(&list(), &selected);
    EXPECT_TRUE(selected.isAccepted());
    ASSERT_EQ(opener->opened.size(), 1u);
    EXPECT_EQ(opener->opened.back().toLocalFile().toStdString(), workspace->shown()[1].path);

    // Moves the selection away from the row about to be clicked, so the file opened must come from
    // the double click and not from the earlier selection. The count of 2 also shows that the
    // first click opens nothing.
    store->searchStore().setSelection("h0");
    // A double click starts with a click of its own.
    QTest::mouseClick(list().viewport(), Qt::LeftButton, {}, rowRect(2).center());
    QTest::mouseDClick(list().viewport(), Qt::LeftButton, {}, rowRect(2).center());
    ASSERT_EQ(opener->opened.size(), 2u);
    EXPECT_EQ(opener->opened.back().toLocalFile().toStdString(), workspace->shown()[2].path);
}

TEST_F(ResultsWorkspaceTest, TheContextMenuActsOnTheRowUnderThePointer) {
    build();
    setHits(hits(3));
    // Row 0 is selected and the menu is opened on row 1, so a command acting on the selection
    // would reveal the wrong path. The selection must still be row 0 afterwards.
    store->searchStore().setSelection(workspace->shown()[0].id);
    auto texts = menuAt(rowRect(1).center(), "reveal");
    EXPECT_EQ(texts, (std::vector<std::string>{"打开文件", "在文件管理器中显示", "复制路径"}));
    ASSERT_EQ(opener->revealed.size(), 1u);
    EXPECT_EQ(opener->revealed.front(), workspace->shown()[1].path) << "the row clicked, not the selection";
    EXPECT_EQ(store->searchStore().selection(), workspace->shown()[0].id);

    // Made without a parent, so the caller owns the menu; nothing is shown here.
    std::unique_ptr<QMenu> menu(workspace->contextMenu({"h2"}, nullptr));
    ASSERT_TRUE(menu);
    auto* reveal = menu->findChild<QAction*>("reveal");
    ASSERT_TRUE(reveal);
    EXPECT_EQ(reveal->toolTip().toStdString(), "Ctrl+Shift+R");
    // The key is named in the tooltip only. A shortcut set on the action as well could compete
    // with the binding of the same key elsewhere in the window.
    EXPECT_TRUE(reveal->shortcut().isEmpty()) << "named, not bound";

    EXPECT_TRUE(menuAt(QPoint(20, rowRect(2).bottom() + 40)).empty()) << "below the rows: no menu";
    // An id that is not in the list gives no menu at all, not an empty one.
    EXPECT_EQ(workspace->contextMenu({"gone"}, nullptr), nullptr);
}

TEST_F(ResultsWorkspaceTest, TheSelectedRowIsEmphasisedOnlyWithFocusInTheActiveWindow) {
    build();
    setHits(hits(3));
    store->searchStore().setSelection("h0");
    // The rounded selection's fill, just inside its leading edge.
    auto fill = [&] {
        const QRect row = rowRect(0);
        // The grab renders the viewport at the moment of the call, so no wait for a repaint is
        // needed. The sample lies 4 pixels inside the inset at half the row's height, away from
        // the rounded corners.
        return list().viewport()->grab().toImage().pixelColor(row.left() + ResultRow::kInset + 4, row.center().y());
    };
    const QColor highlight = list().palette().color(QPalette::Active, QPalette::Highlight);
    // If both colours were equal, the checks below could not tell the two looks apart. They
    // compare rgb() values, because QColor's == also looks at how a colour is stored.
    ASSERT_NE(highlight.rgb(), OrlivoTheme::selection().rgb());

    field->setFocus();
    ASSERT_TRUE(pumpUntil([&] { return field->hasFocus(); }));
    EXPECT_EQ(fill().rgb(), OrlivoTheme::selection().rgb()) << "the field has the focus";
    list().setFocus();
    ASSERT_TRUE(pumpUntil([&] { return list().hasFocus(); }));
    EXPECT_EQ(fill().rgb(), highlight.rgb()) << "focused in the active window";

    QWidget other;
    other.show();
    // Takes the activation away and leaves the list as the focus widget of its own window, so
    // focus within the window is not enough for the emphasised look.
    other.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&other));
    EXPECT_EQ(fill().rgb(), OrlivoTheme::selection().rgb()) << "the window is in the background";
    EXPECT_EQ(store->searchStore().selection(), "h0");
}

TEST_F(ResultsWorkspaceTest, OnePanePerSelectedHit) {
    // Lives on the test's stack, while the host is a fixture member that would otherwise last
    // until TearDown. That is why the host is reset before this test ends.
    PaneLog log;
    build([&log](const SearchResult& result, QWidget* parent) -> EvidencePane* {
        // The pane is handed over with the parent given here, and the workspace decides when it
        // goes.
        return new RecordingPane(log, result.id, parent);
    });
    auto ranked = hits(3);
    setHits(ranked);
    EXPECT_TRUE(workspace->placeholder()->isVisible()) << "nothing selected";
    EXPECT_EQ(workspace->placeholder()->titleLabel()->text().toStdString(), "选择一个结果");

    store->searchStore().setSelection("h0");
    store->searchStore().setSelection("h1");
    EXPECT_EQ(log.made, (std::vector<std::string>{"h0", "h1"}));
    // Checked without turning the event loop, so the old pane must be deleted at once when the
    // selection moves, not by a deferred delete.
    EXPECT_EQ(log.dropped, std::vector<std::string>{"h0"}) << "the old pane goes";
    EXPECT_FALSE(workspace->placeholder()->isVisible());

    // Setting equal hits again must not bother the pane, which could otherwise lose its place or
    // load its content again.
    setHits(ranked);
    EXPECT_EQ(log.updates, 0) << "unchanged hits: the pane is left alone";
    // ranked[1] is h1, the selected hit, so its pane must get the new fields through setResult and
    // not be replaced.
    ranked[1].excerpt = "changed";
    setHits(ranked);
    EXPECT_EQ(log.updates, 1) << "the same hit with changed fields";
    store->searchStore().setResultOrder(SearchResultOrder::name);
    EXPECT_EQ(log.made.size(), 2u) << "a new order keeps the pane";

    workspace->setShowEvidence(false);
    // Hiding the column drops the pane of h1 as well, so h0 and h1 are now both in the list of
    // dropped panes.
    EXPECT_EQ(log.dropped.size(), 2u);
    EXPECT_FALSE(workspace->evidenceColumn()->isVisible());
    // The splitter gives out the freed width with its next layout, so the widths are compared
    // after a wait.
    pumpUntil([&] { return workspace->splitter()->widget(0)->width() == workspace->splitter()->width(); }, 30s);
    EXPECT_EQ(workspace->splitter()->widget(0)->width(), workspace->splitter()->width()) << "the results take it all";
    workspace->setShowEvidence(true);
    pumpUntil(
        [&] {
            // The name alone proves little, as "h1" was already the last pane made. The wait
            // therefore also asks for a column width within its limits, which needs the column to
            // be laid out again.
            const int width = workspace->evidenceColumn()->width();
            return !log.made.empty() && log.made.back() == "h1" && width >= ResultsWorkspace::kEvidenceMinimum &&
                   width <= ResultsWorkspace::kEvidenceMaximum;
        },
        30s);
    EXPECT_EQ(log.made.back(), "h1");
    EXPECT_GE(workspace->evidenceColumn()->width(), ResultsWorkspace::kEvidenceMinimum);
    EXPECT_LE(workspace->evidenceColumn()->width(), ResultsWorkspace::kEvidenceMaximum);
    // The panes report to the log, so they go before it.
    host.reset();
}

TEST_F(ResultsWorkspaceTest, WithoutAFactoryTheColumnShowsThePlaceholder) {
    build();
    setHits(hits(2));
    store->searchStore().setSelection("h0");
    EXPECT_TRUE(workspace->placeholder()->isVisible());
    // With a hit selected but no factory, no pane is made, and the column still keeps to its width
    // limits.
    EXPECT_EQ(workspace->pane(), nullptr);
    EXPECT_GE(workspace->evidenceColumn()->width(), ResultsWorkspace::kEvidenceMinimum);
    EXPECT_LE(workspace->evidenceColumn()->width(), ResultsWorkspace::kEvidenceMaximum);
    // The panes report to the log, so they go before it.
    host.reset();
}

// The arrow keys of the search field scroll the list; the store's own
// selection never does.
TEST(ResultsInTheMainWindow, DownOnTheLastHitScrollsItIntoView) {
    // A plain test without the fixture, so it keeps and restores the shared language itself.
    const auto before = LocalizationSettings::shared().language();
    LocalizationSettings::shared().setLanguage(AppLanguage::simplifiedChinese);
    ScriptedAgent agent;
    StoreParts parts;
    auto results = hits(40);
    // Only the search is answered with the 40 hits. Everything else, such as what the window needs
    // in order to connect, gets the standard reply.
    agent.setScript([&agent, results](const AgentRequest& request) -> ScriptedReply {
        auto reply = agent.standardReply(request);
        if (request.action == "search") reply.results = results;
        return reply;
    });
    {
        // The inner block ends the window first and then the store, while the agent and the parts
        // they use still exist and before the language is put back.
        AppStore store(parts.services(agent.options()));
        MainWindow window(store, MenuHooks{[] {}, [] {}, [] {}, nullptr});
        window.resize(1220, 780);
        window.show();
        // Typing starts only once the agent is connected, so that the query can be sent.
        ASSERT_TRUE(pumpUntil([&] { return store.agent().connected(); }));
        auto& field = *window.content()->searchPage()->header()->field();
        QTest::keyClicks(&field, "q");
        ASSERT_TRUE(pumpUntil([&] {
            // The search waits for a pause in typing, measured on the test's clock. That clock
            // moves only when told to, so each round of the wait advances it by a full pause.
            parts.clock->advance(SearchStore::kSearchDebounce);
            return store.searchStore().rankedResults().size() == 40 && !store.searchStore().searching();
        }));
        auto& list = *window.resultList();
        // The last hit in the agent's order, at row 39 and far below the visible part.
        store.searchStore().setSelection("h39");
        const auto last = list.model()->index(39, 0);
        EXPECT_EQ(list.verticalScrollBar()->value(), 0) << "the store's selection does not scroll";
        const int requests = window.content()->keyboardSelectionRequest();
        field.setFocus();
        // Down on the last hit has nowhere to go, so the selection stays the same and no change of
        // selection could cause a scroll. The counter going up by one shows that the key press
        // itself asks for it.
        QTest::keyClick(&field, Qt::Key_Down);
        EXPECT_EQ(store.searchStore().selection(), "h39");
        EXPECT_EQ(window.content()->keyboardSelectionRequest(), requests + 1);
        // The scroll lands once the rows' layout has settled, later on a busy machine.
        const auto inView = [&] {
            const QRect row = list.visualRect(last);
            // Both edges must lie inside the viewport; a row cut off at the bottom does not count
            // as in view.
            return row.top() >= 0 && row.bottom() < list.viewport()->height();
        };
        EXPECT_TRUE(pumpUntil(inView))
            << "scrolled into view: row at " << list.visualRect(last).y() << "+" << list.visualRect(last).height()
            << " in a viewport of " << list.viewport()->height() << ", scrolled " << list.verticalScrollBar()->value();
    }
    LocalizationSettings::shared().setLanguage(before);
}

}  // namespace
}  // namespace murnvale::app::testing
