// The tray's quick search: its rules as tables, then the real tray panel
// offscreen over a store connected to a scripted agent, with a real
// main-window holder: submitting a query, the two window rows, pause and
// resume with their failure alert, Esc and the quit key.
#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>

#include "App/MainWindowAccess.h"
#include "App/TrayPanel.h"
#include "Stores/AgentSession.h"
#include "Stores/SearchStore.h"
#include "Stores/WorkspaceStore.h"
#include "Views/MenuBarSearchFace.h"
#include "Views/MenuBarSearchView.h"
#include "Views/OrlivoSymbols.h"
#include "support/AppStoreProbe.h"
#include "support/StoreFixture.h"

namespace murnvale::app::testing {
namespace {

using namespace std::chrono_literals;

// Whether a draft can be sent depends on its trimmed text and on the connection; whether the clear
// button shows depends on the raw text alone. So "   \n\t " cannot be searched but can be cleared,
// and "word" without a connection behaves the same way.
TEST(MenuBarSearchFace, DraftAndArrow) {
    struct Case {
        bool connected;
        std::string draft;
        bool canSearch;
        bool clearShown;
    };
    const Case cases[] = {
        {true, "", false, false},
        {true, "   \n\t ", false, true},
        {true, "  word  ", true, true},
        {false, "word", false, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(canSearchDraft(c.connected, c.draft), c.canSearch) << c.draft;
        EXPECT_EQ(draftClearShown(c.draft), c.clearShown) << c.draft;
    }
    // Trimming takes white space off the ends only; the space inside "word two" stays.
    EXPECT_EQ(submittedQuery(" \n word two \t"), "word two");
    EXPECT_EQ(submitArrowSymbol(false), "arrow.right");
    EXPECT_EQ(submitArrowSymbol(true), "arrow.left");
    // The argument is the paused state, so the action is always the one that flips it.
    EXPECT_EQ(indexingAction(false), AgentAction::pause);
    EXPECT_EQ(indexingAction(true), AgentAction::resume);
}

// The inputs run: connected, paused, indexed count, title, change in progress. A lost connection
// or a running change turns the button off, the last flag of the face, but a running change leaves
// the icon and wording as they were.
TEST(MenuBarSearchFace, StatusRow) {
    struct Case {
        MenuBarStatusInputs in;
        MenuBarStatusFace face;
    };
    const Case cases[] = {
        {{false, false, 0, "连接已断开", false},
         {"exclamationmark.circle", "连接已断开", "0 个文件", "暂停", "暂停索引", false}},
        {{true, true, 7, "索引已暂停", false}, {"pause.circle", "索引已暂停", "7 个文件", "继续", "继续索引", true}},
        {{true, false, 12345, "索引已就绪", false},
         {"checkmark.circle", "索引已就绪", L10n::string("%@ 个文件", {"12345"}), "暂停", "暂停索引", true}},
        {{true, false, 3, "索引已就绪", true}, {"checkmark.circle", "索引已就绪", "3 个文件", "暂停", "暂停索引", false}},
    };
    for (const auto& c : cases) EXPECT_EQ(menuBarStatusFace(c.in), c.face) << c.in.indexTitle;
    // The literal pins the digits: 12345 is written without a group separator. The table row above
    // builds its expected text through L10n, so it leaves this to be stated here.
    EXPECT_EQ(menuBarStatusFace({true, false, 12345, "", false}).fileCount, "12345 个文件");
}

IndexStatus statusWith(bool paused, std::int64_t indexed = 0) {
    IndexStatus status;
    status.paused = paused;
    status.indexed = indexed;
    return status;
}

// Builds the panel over a store and a scripted agent, and stands in for the application through
// two callbacks: one brings the main window forward, the other counts quits. The panel is already
// showing when a test body starts.
class MenuBarPanelTest : public ::testing::Test {
protected:
    explicit MenuBarPanelTest(bool connect = true)
        : connected(connect),
          access([this]() -> QWidget* {
              // The fixture owns each window and hands out a bare pointer, which stays valid when
              // the vector grows because the widgets live on the heap. The vector's size therefore
              // tells how often a new window was made.
              windows.push_back(std::make_unique<QWidget>());
              return windows.back().get();
          }),
          tray(connected.store->agent(), connected.store->searchStore(), connected.store->workspace(), [this] { access.bringForward(); }, [this] { ++quits; }) {
        tray.showPanel();
        pumpFor(20ms);
    }
    AppStore& store() { return *connected.store; }
    MenuBarSearchView& view() { return *tray.view(); }
    QWidget& panel() { return *tray.panel(); }
    // Sends real key events after emptying the field, so the text replaces the old draft and
    // passes through the field's own input handling.
    void type(const QString& text) {
        view().field()->setFocus();
        view().field()->clear();
        QTest::keyClicks(view().field(), text);
    }

    // Declaration order matters: the tray uses the store and the window access, and the access
    // callback fills the window list. Members are destroyed in reverse, so the tray goes first and
    // the store last.
    ConnectedStore connected;
    std::vector<std::unique_ptr<QWidget>> windows;
    MainWindowAccess access;
    TrayPanel tray;
    int quits = 0;
};

TEST_F(MenuBarPanelTest, SubmittingHandsTheTrimmedQueryToTheMainWindow) {
    // A modality and a source filter are set beforehand so that their reset by the submit can be
    // seen.
    store().searchStore().setModality(Modality::image);
    store().searchStore().setSourceFilters(std::set<std::string>{"local"});
    const int focus = store().workspace().focusRequest();
    const auto searches = connected.agent.count("search");
    type("  word  ");
    ASSERT_TRUE(view().submitButton()->isEnabled());
    QTest::keyClick(view().field(), Qt::Key_Return);

    EXPECT_EQ(store().searchStore().query(), "word");
    EXPECT_EQ(store().searchStore().modality(), std::nullopt);
    EXPECT_EQ(store().searchStore().sourceFilters(), std::nullopt);
    EXPECT_EQ(store().workspace().page(), WorkspacePage::search);
    EXPECT_EQ(store().workspace().focusRequest(), focus + 1);
    ASSERT_FALSE(store().searchStore().recentQueries().empty());
    EXPECT_EQ(store().searchStore().recentQueries().front(), "word");
    EXPECT_FALSE(panel().isVisible());
    ASSERT_EQ(windows.size(), 1u);
    EXPECT_TRUE(windows[0]->isVisible());
    // The field keeps what was typed.
    EXPECT_EQ(view().field()->text(), "  word  ");
    // The store takes the query at once, but the request to the agent waits for the debounce, so
    // the scripted time is moved on by that much.
    connected.advance(SearchStore::kSearchDebounce);
    ASSERT_TRUE(connected.settle(searches + 1));
    EXPECT_EQ(connected.agent.count("search"), searches + 1);
    std::optional<std::string> searched;
    // The loop keeps the last match, so an earlier search in the log cannot stand in for the one
    // just submitted.
    for (const auto& request : connected.agent.requests())
        if (request.action == "search") searched = request.query;
    EXPECT_EQ(searched, "word");

    // A minimised main window is restored rather than opened again.
    windows[0]->showMinimized();
    // The submit hid the panel, so it is shown again; the kept draft is what leaves the button
    // enabled for another click.
    tray.showPanel();
    pumpFor(5ms);
    view().submitButton()->click();
    EXPECT_EQ(windows.size(), 1u);
    EXPECT_FALSE(windows[0]->isMinimized());
    // A closed one is opened anew.
    windows[0]->close();
    tray.showPanel();
    pumpFor(5ms);
    view().submitButton()->click();
    ASSERT_EQ(windows.size(), 2u);
    EXPECT_TRUE(windows[1]->isVisible());
}

// The status is the point of the row: in every language it is shown whole,
// over as many lines as it takes, beside the file count and the button.
TEST_F(MenuBarPanelTest, TheStatusIsShownWhole) {
    auto& settings = LocalizationSettings::shared();
    // The language setting is shared by the whole process, so it is put back at the end. The
    // checks in the loop are EXPECT rather than ASSERT, since an early return would leave the last
    // language set for later tests.
    const auto before = settings.language();
    IndexStatus status = statusWith(false, 39);
    status.roots = {RootRecord("docs", "/home/lin/Documents", {})};
    status.failed = 2;
    for (AppLanguage language : language::supported) {
        SCOPED_TRACE(std::string(language::rawValue(language)));
        settings.setLanguage(language);
        AppStoreProbe(store()).setStatus(status);
        // sendEvent delivers the event before it returns and does not take ownership, so an event
        // on the stack is fine here.
        QEvent change(QEvent::LanguageChange);
        QCoreApplication::sendEvent(&view(), &change);
        // The wrapped title takes its height with the next layout pass, which a busy machine may run late.
        pumpUntil(
            [&] {
                // The key is looked up again for each language, as the expected text changes with
                // the setting.
                const QString text = QString::fromStdString(L10n::string("部分文件未完成"));
                auto* label = view().statusTitle();
                return label->text() == text &&
                       label->fontMetrics().boundingRect(QRect(0, 0, label->width(), 10'000), Qt::TextWordWrap, text).height() <=
                           label->height();
            },
            30s);
        // The wait's result is not checked; if it runs out, the expectations below fail and name
        // the language.
        const QString whole = QString::fromStdString(L10n::string("部分文件未完成"));
        auto* title = view().statusTitle();
        EXPECT_EQ(title->text(), whole);
        const QRect needed =
            title->fontMetrics().boundingRect(QRect(0, 0, title->width(), 10'000), Qt::TextWordWrap, whole);
        // Word wrap breaks only between words, so one word wider than the label shows up here and
        // not in the height.
        EXPECT_LE(needed.width(), title->width());
        EXPECT_LE(needed.height(), title->height()) << "no line of it is cut off";
    }
    settings.setLanguage(before);
}

TEST_F(MenuBarPanelTest, WhiteSpaceCannotBeSubmitted) {
    store().searchStore().setQuery("before");
    type("   ");
    EXPECT_FALSE(view().submitButton()->isEnabled());
    EXPECT_TRUE(view().clearButton()->isVisible());
    // Return reaches the field without going through the disabled button, so this path needs its
    // own check.
    QTest::keyClick(view().field(), Qt::Key_Return);
    EXPECT_EQ(store().searchStore().query(), "before");
    EXPECT_TRUE(panel().isVisible());
    EXPECT_TRUE(windows.empty());

    view().clearButton()->click();
    EXPECT_TRUE(view().field()->text().isEmpty());
    EXPECT_FALSE(view().clearButton()->isVisible());
}

TEST_F(MenuBarPanelTest, TheWindowRows) {
    const int focus = store().workspace().focusRequest();
    QTest::mouseClick(view().libraryButton(), Qt::LeftButton);
    EXPECT_EQ(store().workspace().page(), WorkspacePage::library);
    // The library row leaves the search field's focus request alone; only the row that opens the
    // search page raises it, by one.
    EXPECT_EQ(store().workspace().focusRequest(), focus);
    EXPECT_FALSE(panel().isVisible());
    ASSERT_EQ(windows.size(), 1u);

    tray.showPanel();
    QTest::mouseClick(view().openMainButton(), Qt::LeftButton);
    EXPECT_EQ(store().workspace().page(), WorkspacePage::search);
    EXPECT_EQ(store().workspace().focusRequest(), focus + 1);
    EXPECT_FALSE(panel().isVisible());
    EXPECT_EQ(windows.size(), 1u);
}

TEST_F(MenuBarPanelTest, PauseThenResume) {
    // Holding the pause reply keeps the change in progress long enough to look at; other requests
    // get their standard answer.
    connected.agent.setScript([this](const AgentRequest& request) -> ScriptedReply {
        if (request.action == "pause") return Hold{};
        return connected.agent.standardReply(request);
    });
    EXPECT_EQ(view().pauseButton()->text().toStdString(), "暂停");
    view().pauseButton()->click();
    ASSERT_TRUE(connected.waitFor("pause"));
    EXPECT_FALSE(view().pauseButton()->isEnabled());
    EXPECT_TRUE(view().changingIndex());

    AgentResponse reply;
    reply.status = statusWith(true);
    // The agent's own status is changed along with the reply, so that a later status request does
    // not report indexing as running again.
    connected.agent.setStatus(statusWith(true));
    connected.agent.reply(connected.agent.held("pause").front(), reply);
    ASSERT_TRUE(pumpUntil([&] { return !view().changingIndex(); }));
    EXPECT_EQ(connected.agent.count("pause"), 1u);
    EXPECT_EQ(view().statusTitle()->toolTip().toStdString(), "索引已暂停");
    EXPECT_EQ(view().statusIcon()->name(), "pause.circle");
    EXPECT_EQ(view().pauseButton()->text().toStdString(), "继续");
    EXPECT_EQ(view().pauseButton()->accessibleName().toStdString(), "继续索引");
    EXPECT_TRUE(view().pauseButton()->isEnabled());

    // Resume is not held, so the standard reply ends the change; the pause count staying at one
    // shows the button sent the other action.
    view().pauseButton()->click();
    ASSERT_TRUE(connected.waitFor("resume"));
    ASSERT_TRUE(pumpUntil([&] { return !view().changingIndex(); }));
    EXPECT_EQ(connected.agent.count("pause"), 1u);
}

TEST_F(MenuBarPanelTest, ATimedOutPauseOpensTheAlert) {
    connected.agent.setScript([this](const AgentRequest& request) -> ScriptedReply {
        if (request.action == "pause") return Hold{};
        return connected.agent.standardReply(request);
    });
    view().pauseButton()->click();
    ASSERT_TRUE(connected.waitFor("pause"));
    // The reply never comes, so moving time on by the action's own limit is what makes the request
    // fail.
    connected.advance(agent::replyTimeout("pause"));
    ASSERT_TRUE(pumpUntil([&] { return view().alert() != nullptr; }));
    EXPECT_FALSE(view().changingIndex());
    EXPECT_TRUE(view().pauseButton()->isEnabled());
    EXPECT_EQ(view().alert()->windowTitle().toStdString(), "索引操作未完成");
    EXPECT_EQ(view().alert()->text().toStdString(), "索引操作未完成") << "also in the box, with no title bar";
    EXPECT_EQ(view().alert()->informativeText().toStdString(), "请求超时，请查看索引状态");
    // The alert is the panel's own: the panel stays up under it.
    EXPECT_TRUE(panel().isVisible());
    // Dismissing the alert also clears the stored error.
    view().alert()->reject();
    EXPECT_EQ(view().indexError(), std::nullopt);
}

TEST_F(MenuBarPanelTest, EscapeHidesAndTheQuitKeyQuits) {
    // Qt matches window shortcuts only in the active window, so the panel is activated before the
    // keys are sent.
    panel().activateWindow();
    pumpFor(5ms);
    QTest::keyClick(view().field(), Qt::Key_Q, Qt::ControlModifier);
    EXPECT_EQ(quits, 1);
    QTest::mouseClick(view().quitButton(), Qt::LeftButton);
    EXPECT_EQ(quits, 2);
    EXPECT_EQ(view().quitButton()->hint(), QKeySequence(QKeySequence::Quit).toString(QKeySequence::NativeText));
    QTest::keyClick(view().field(), Qt::Key_Escape);
    EXPECT_FALSE(panel().isVisible());
}

TEST_F(MenuBarPanelTest, FileCountAndFocusFollowTheWindow) {
    connected.agent.setStatus(statusWith(false, 12345));
    // A status set on the agent reaches the store with the next poll, so the poll time is stepped
    // forward first.
    connected.advancePoll();
    ASSERT_TRUE(pumpUntil([&] { return store().agent().status().indexed == 12345; }));
    EXPECT_EQ(view().fileCount()->text().toStdString(), "12345 个文件");

    panel().activateWindow();
    ASSERT_TRUE(pumpUntil([&] { return view().field()->hasFocus(); }));
    EXPECT_TRUE(view().searchFrame()->focused());
    panel().hide();
    // No events are pumped after hiding, so the focus look has to be dropped during the hide
    // itself.
    EXPECT_FALSE(view().searchFrame()->focused());
}

// Runs the same fixture with a store that is not connected.
class DisconnectedPanelTest : public MenuBarPanelTest {
protected:
    DisconnectedPanelTest() : MenuBarPanelTest(false) {}
};

TEST_F(DisconnectedPanelTest, NothingGoesOut) {
    type("word");
    EXPECT_FALSE(view().submitButton()->isEnabled());
    EXPECT_FALSE(view().pauseButton()->isEnabled());
    EXPECT_EQ(view().statusIcon()->name(), "exclamationmark.circle");
    // The draft is not blank, so only the missing connection holds it back: the query stays empty
    // and the panel stays open.
    QTest::keyClick(view().field(), Qt::Key_Return);
    EXPECT_EQ(store().searchStore().query(), "");
    EXPECT_TRUE(panel().isVisible());
}

}  // namespace
}  // namespace murnvale::app::testing
