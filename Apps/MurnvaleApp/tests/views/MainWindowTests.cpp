// The main window with real widgets over a real store and a scripted agent
// on a real socket: the connection states and reconnect, the search header's
// typing, keys and chips, the page states' buttons, the window's alert and
// confirmation, the preview toggle, the focus rules and the account change;
// and that an unchanged status poll builds no widget.
#include <QAction>
#include <QApplication>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMenu>
#include <QToolBar>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

#include "App/MainWindow.h"
#include "Stores/AccountSession.h"
#include "Stores/AgentSession.h"
#include "Stores/EnhancedLocalSourcesStore.h"
#include "Stores/ResultActions.h"
#include "Stores/SearchStore.h"
#include "Stores/WorkspaceStore.h"
#include "Views/AddSourceMenu.h"
#include "Views/ContentView.h"
#include "Views/LibraryView.h"
#include "Views/LocalizationEnvironment.h"
#include "Views/SearchEmptyState.h"
#include "Views/SearchHeader.h"
#include "Views/SearchPage.h"
#include "Views/WelcomeView.h"
#include "murnvale/platformmac/FilePolicy.h"
#include "murnvale/platformmac/SecureKey.h"
#include "support/AccountSessionProbe.h"
#include "support/AppStoreProbe.h"
#include "support/StoreFixture.h"

namespace murnvale::app::testing {
namespace {

using namespace std::chrono_literals;

// Stands in for the store's opener, so a test can read which URLs were asked for and no desktop
// program starts. Each call reports success, and the two reveal calls leave no record.
struct RecordingOpener final : UrlOpener {
    std::vector<QUrl> opened;
    bool open(const QUrl& url) override {
        opened.push_back(url);
        return true;
    }
    bool reveal(const std::string&) override { return true; }
    bool revealFolder(const std::string&) override { return true; }
};

// A main window over a store of its own, with a recording opener.
class MainWindowTest : public ::testing::Test {
protected:
    // The language settings are shared by the whole process, so the value found here is kept and
    // put back in TearDown. The tests compare Chinese texts and would fail under another language.
    void SetUp() override {
        before_ = LocalizationSettings::shared().language();
        LocalizationSettings::shared().setLanguage(AppLanguage::simplifiedChinese);
    }
    // The window was built over the store, so it goes first. The language is restored last, when
    // no window of this test is left to react to the change.
    void TearDown() override {
        window.reset();
        store.reset();
        LocalizationSettings::shared().setLanguage(before_);
    }

    // Makes the store and the window but does not show the window. Showing it is what starts the
    // connection, so a test can prepare the keyring or a query between build() and show(). The
    // opener must be set before the services are moved into the store.
    void build() {
        auto services = parts.services(agent.options());
        services.opener = opener;
        store = std::make_unique<AppStore>(std::move(services));
        window = std::make_unique<MainWindow>(*store, MenuHooks{[] {}, [this] { ++settingsOpened; }, [] {}, nullptr});
    }
    // For tests that need nothing prepared before the start. Set an agent script before calling
    // this if the start itself should meet it.
    void showConnected() {
        build();
        window->show();
        ASSERT_TRUE(pumpUntil([&] { return store->agent().connected(); }));
        pumpFor(20ms);
    }
    // Moves the store's clock past the debounce and lets the search land.
    void afterDebounce() {
        // The first pump lets a pause that a change has just asked for begin at the old time;
        // without it the clock could move on before the pause exists. The last pump gives the
        // request and its reply time to arrive.
        pumpFor(2ms);
        parts.clock->advance(SearchStore::kSearchDebounce);
        pumpFor(10ms);
    }
    // Moves the clock on, a debounce at a time, until `done` holds: the
    // search's pause may start a moment after the change that asked for it.
    bool answered(const std::function<bool()>& done) {
        // The clock moves before each check, so it may pass many debounces before `done` holds.
        // Other waits on the same clock, such as the status poll, can run out meanwhile, so count
        // only the requests the test is about.
        return pumpUntil([&] {
            parts.clock->advance(SearchStore::kSearchDebounce);
            return done();
        });
    }
    // Replaces the agent's whole script. Each search gets the same results whatever its query or
    // filters, and other actions keep their standard reply. The lambda holds its own copy of the
    // results.
    void answerSearchesWith(std::vector<SearchResult> results) {
        agent.setScript([this, results](const AgentRequest& request) -> ScriptedReply {
            auto reply = agent.standardReply(request);
            if (request.action == "search") reply.results = results;
            return reply;
        });
    }

    // Reads the agent's record from its end. Before the first search it gives a default request,
    // so a caller can poll it without a separate check.
    AgentRequest lastSearch() const {
        auto requests = agent.requests();
        for (auto at = requests.rbegin(); at != requests.rend(); ++at)
            if (at->action == "search") return *at;
        return AgentRequest();
    }

    // These go through the window anew on each call and check no pointer, so they may be used only
    // after build() and before TearDown.
    ContentView& content() const { return *window->content(); }
    SearchPage& page() const { return *content().searchPage(); }
    SearchHeader& header() const { return *page().header(); }
    QLineEdit& field() const { return *header().field(); }

    // The order of these members matters: they are destroyed from last to first, so the agent and
    // the parts that the store's services came from outlive the store and the window.
    ScriptedAgent agent;
    StoreParts parts;
    // Shared with the services that build() hands to the store, so the test reads the very object
    // the store calls.
    std::shared_ptr<RecordingOpener> opener = std::make_shared<RecordingOpener>();
    std::unique_ptr<AppStore> store;
    std::unique_ptr<MainWindow> window;
    // Raised by the second menu hook in place of opening a settings window.
    int settingsOpened = 0;

private:
    AppLanguage before_ = AppLanguage::system;
};

// The library has no cloud section before the first source: the welcome
// page's work-source button opens the add-source menu at its cloud services.
TEST_F(MainWindowTest, AddWorkDataSourceOpensTheAddSourceMenu) {
    showConnected();
    auto* welcome = window->findChild<WelcomeView*>();
    ASSERT_TRUE(welcome && welcome->isVisible());
    // One click does two things: the page changes at once, so it is checked without waiting, while
    // the menu may open a little later and is waited for.
    welcome->workSourceButton()->click();
    EXPECT_EQ(store->workspace().page(), WorkspacePage::library);
    auto* add = content().libraryPage()->addSource();
    ASSERT_TRUE(pumpUntil([&] { return add->menu()->isVisible(); })) << "the library page without its menu";
    // A submenu is represented in its parent by its menuAction(), so this being the active action
    // means that the cloud services are the highlighted entry.
    EXPECT_EQ(add->menu()->activeAction(), add->cloudMenu()->menuAction());
    // An open popup takes the mouse and keyboard for itself, so it is closed before the window is
    // torn down.
    add->menu()->hide();
}

// Follows one window through a failed start, a start held by the agent and a completed one,
// checking that the reason, button, spinner and status bar change together.
TEST_F(MainWindowTest, ConnectionStatesAndReconnect) {
    // A key from an earlier run in a locked keyring: the window's own start may not ask.
    build();
    // The key's name is derived from the data folder, which is known only once build() has made
    // the store. The key must be stored before the keyring is locked, and both must happen before
    // show() starts the connection.
    SecureKey::provision(FilePolicy::hash(store->services().dataFolder), "", parts.secrets);
    parts.secrets.setLocked(true);
    window->show();
    ASSERT_TRUE(pumpUntil([&] { return store->agent().connectionError().has_value(); }));
    auto& state = *content().connectionState();
    EXPECT_EQ(content().detailPage(), DetailPage::connection);
    EXPECT_EQ(state.titleLabel()->text().toStdString(), "资料库暂时不可用");
    EXPECT_EQ(state.messageLabel()->text().toStdString(), *store->agent().connectionError()) << "the reason, verbatim";
    EXPECT_TRUE(content().reconnectButton()->isVisible());
    EXPECT_EQ(content().reconnectButton()->text().toStdString(), "重新连接");
    EXPECT_FALSE(content().connectingSpinner()->isVisible());
    EXPECT_FALSE(content().statusBar()->isVisible());
    EXPECT_FALSE(window->previewAction()->isEnabled());
    // The first start gives up with an error instead of asking to unlock the keyring. Only the
    // click on reconnect below may raise this count.
    EXPECT_EQ(parts.secrets.prompts(), 0);

    // The agent holds "initialize": the start is seen running.
    agent.setScript([](const AgentRequest& request) -> ScriptedReply {
        // Holding the reply keeps the start unfinished, so the connecting state stays on screen
        // until agent.reply() below, however slow the machine is.
        if (request.action == "initialize") return Hold{};
        return AgentResponse{};
    });
    content().reconnectButton()->click();
    ASSERT_TRUE(pumpUntil([&] { return !agent.held("initialize").empty(); }));
    EXPECT_EQ(parts.secrets.prompts(), 1) << "the reconnect may ask to unlock the key";
    EXPECT_EQ(state.titleLabel()->text().toStdString(), "正在连接资料库");
    EXPECT_EQ(state.messageLabel()->text().toStdString(), "正在恢复这台电脑上的加密索引。已有文件和索引会保留。")
        << "the start cleared the reason";
    EXPECT_TRUE(content().connectingSpinner()->isVisible());
    EXPECT_FALSE(content().reconnectButton()->isVisible());

    // The script is taken away before the held request is answered. Otherwise the requests that
    // follow a completed start would still get its empty responses.
    agent.setScript({});
    agent.reply(agent.held("initialize").front(), agent.standardReply(AgentRequest(AgentAction::initialize)));
    ASSERT_TRUE(pumpUntil([&] { return store->agent().connected(); }));
    EXPECT_EQ(content().detailPage(), DetailPage::search);
    EXPECT_EQ(page().state(), SearchState::welcome);
    EXPECT_TRUE(content().statusBar()->isVisible());
    // The failed first start sent no "initialize", so the only one is from the reconnect.
    EXPECT_EQ(agent.count("initialize"), 1u);
}

TEST_F(MainWindowTest, TypingSearchesOncePerChangeAndOnceAfterTheDebounce) {
    build();
    store->searchStore().setQuery("initial");
    window->show();
    ASSERT_TRUE(pumpUntil([&] { return store->agent().connected(); }));
    // The store's start runs its one first search; the header adds none for the value it found.
    ASSERT_TRUE(answered([&] { return agent.count("search") >= 1 && !store->searchStore().searching(); }));
    // The start may send one search or more, so later checks compare with this number and not with
    // a fixed count.
    const auto before = agent.count("search");
    afterDebounce();
    EXPECT_EQ(field().text().toStdString(), "initial");
    EXPECT_EQ(agent.count("search"), before) << "the query held when the header is shown starts no search";
    EXPECT_EQ(lastSearch().query, "initial");

    AppStoreProbe probe(*store);
    // Both the field and the store are emptied, so that the two keys give exactly "a" and then
    // "ab".
    field().clear();
    store->searchStore().setQuery({});
    // A result is planted again before each key because the key before it emptied the list.
    // Without that, the check after "b" would pass on a list that was already empty.
    for (char typed : std::string("ab")) {
        // Each change searches without preserving: the results on screen go at once.
        probe.setRankedResults({fileResult("x", "x.txt")});
        QTest::keyClick(&field(), typed);
        EXPECT_TRUE(store->searchStore().rankedResults().empty()) << typed;
        EXPECT_TRUE(store->searchStore().searching()) << typed;
    }
    EXPECT_EQ(agent.count("search"), before) << "still inside the debounce";
    ASSERT_TRUE(answered([&] { return agent.count("search") > before && !store->searchStore().searching(); }));
    // Skips the searches sent before the typing. With `before` at 1, the first search makes `seen`
    // 1 and is passed over, and the second makes it 2 and is checked. Other actions do not count,
    // since the action is tested before the increment.
    std::size_t seen = 0;
    for (const auto& request : agent.requests())
        if (request.action == "search" && ++seen > before)
            EXPECT_EQ(request.query, "ab") << "one request for the burst, none for \"a\"";

    // Setting the query elsewhere writes the field without an edit, and searches.
    store->searchStore().setQuery("lighthouse");
    // Read without pumping events: the field follows the store within the call. Only the search
    // has to wait for the debounce.
    EXPECT_EQ(field().text().toStdString(), "lighthouse");
    EXPECT_TRUE(answered([&] { return lastSearch().query == "lighthouse"; }));
}

TEST_F(MainWindowTest, EscReturnClearAndSearchButtons) {
    answerSearchesWith({fileResult("a", "a.txt"), fileResult("b", "b.txt")});
    showConnected();
    QTest::keyClicks(&field(), "ab");
    ASSERT_TRUE(field().hasFocus());
    // Return while the search runs: the query is remembered, nothing opens.
    QTest::keyClick(&field(), Qt::Key_Return);
    // Return records the query even though there is no result to open yet.
    EXPECT_EQ(store->searchStore().recentQueries(), std::vector<std::string>{"ab"});
    EXPECT_TRUE(opener->opened.empty());
    ASSERT_TRUE(answered([&] {
        return store->searchStore().rankedResults().size() == 2 && !store->searchStore().searching();
    }));
    EXPECT_EQ(page().state(), SearchState::results);
    QTest::keyClick(&field(), Qt::Key_Down);
    // The store has already selected the first hit, "a", when the results arrive, so one Down
    // leads to "b".
    EXPECT_EQ(store->searchStore().selection(), "b");
    QTest::keyClick(&field(), Qt::Key_Return);
    ASSERT_EQ(opener->opened.size(), 1u);
    EXPECT_EQ(opener->opened.front().toLocalFile().toStdString(), "/home/user/b.txt");

    QTest::keyClick(&field(), Qt::Key_Escape);
    EXPECT_EQ(store->searchStore().query(), "");
    EXPECT_TRUE(field().hasFocus()) << "Esc keeps the focus";
    EXPECT_EQ(page().state(), SearchState::welcome);
    afterDebounce();
    // Counted only after a debounce has passed, so that anything the first Esc set off is already
    // included and the second Esc alone is measured.
    auto searches = agent.count("search");
    QTest::keyClick(&field(), Qt::Key_Escape);
    afterDebounce();
    EXPECT_EQ(agent.count("search"), searches) << "Esc on an empty query does nothing";

    // The clear button goes by the raw text, while the search button, the card and the page state
    // go by the trimmed query. Three spaces therefore show the first and leave the others as for
    // an empty field.
    QTest::keyClicks(&field(), "   ");
    EXPECT_TRUE(header().clearButton()->isVisible());
    EXPECT_FALSE(header().searchButton()->isEnabled());
    EXPECT_FALSE(header().fileNameCard()->isVisible()) << "no file-name card for a blank query";
    EXPECT_EQ(page().state(), SearchState::welcome);
    header().clearButton()->click();
    EXPECT_EQ(store->searchStore().query(), "");
    EXPECT_FALSE(header().clearButton()->isVisible());
    EXPECT_TRUE(field().hasFocus());

    // Not ready for meaning: a typed query shows the file-name card.
    QTest::keyClicks(&field(), "tide");
    EXPECT_TRUE(header().fileNameCard()->isVisible());
    // The search from the typing must be over before the count is taken, or the button's own
    // search could not be told from it.
    ASSERT_TRUE(answered([&] { return !store->searchStore().searching(); }));
    searches = agent.count("search");
    header().searchButton()->click();
    // The newest query stands first in the list.
    EXPECT_EQ(store->searchStore().recentQueries().front(), "tide");
    EXPECT_TRUE(answered([&] { return agent.count("search") == searches + 1; }));
}

TEST_F(MainWindowTest, ArrowKeysMoveTheSelectionAndCountEachMove) {
    answerSearchesWith({fileResult("a", "a.txt"), fileResult("b", "b.txt"), fileResult("c", "c.txt")});
    showConnected();
    // Reads the counter anew on each call, so the checks below see its present value.
    auto keys = [&] { return content().keyboardSelectionRequest(); };
    QTest::keyClick(&field(), Qt::Key_Down);
    EXPECT_EQ(keys(), 0) << "no results: the key passes on";
    QTest::keyClicks(&field(), "q");
    ASSERT_TRUE(answered([&] {
        return store->searchStore().rankedResults().size() == 3 && !store->searchStore().searching();
    }));
    EXPECT_EQ(store->searchStore().selection(), "a") << "the store selects the first hit";
    struct Step {
        Qt::Key key;
        const char* selected;
    };
    int moves = 0;
    // From "a" the selection goes b, c, c, b, a, a: it stops at both ends and does not wrap round.
    // The counter still goes from 1 to 6, so a handled key shows even when the selection stays
    // where it is.
    for (auto [key, selected] : {Step{Qt::Key_Down, "b"}, Step{Qt::Key_Down, "c"}, Step{Qt::Key_Down, "c"},
                                 Step{Qt::Key_Up, "b"}, Step{Qt::Key_Up, "a"}, Step{Qt::Key_Up, "a"}}) {
        QTest::keyClick(&field(), key);
        EXPECT_EQ(store->searchStore().selection(), selected);
        EXPECT_EQ(keys(), ++moves) << "each handled key adds one, moved or not";
    }
    // The list view's current row has followed the store back to "a", the first row.
    EXPECT_EQ(window->resultList()->currentIndex().row(), 0);
}

TEST_F(MainWindowTest, KindChipsAndTheDirectionOfTheSearchArrow) {
    showConnected();
    QTest::keyClicks(&field(), "gull");
    ASSERT_TRUE(answered([&] { return lastSearch().query == "gull" && !store->searchStore().searching(); }));
    const auto& chips = header().chips();
    ASSERT_EQ(chips.size(), 5u);
    EXPECT_TRUE(chips[0]->selected());
    auto searches = agent.count("search");
    // The chips stand in the order all, documents, images, video, audio, so index 2 is images.
    chips[2]->click();
    EXPECT_EQ(store->searchStore().modality(), Modality::image);
    EXPECT_TRUE(chips[2]->selected());
    EXPECT_FALSE(chips[0]->selected());
    ASSERT_TRUE(answered([&] { return agent.count("search") > searches && !store->searchStore().searching(); }));
    EXPECT_EQ(lastSearch().modality, Modality::image);
    searches = agent.count("search");
    chips[2]->click();
    // Past the debounce and a little longer, so that a search wrongly started by the click would
    // have reached the agent before the count is compared.
    afterDebounce();
    pumpFor(50ms);
    EXPECT_EQ(agent.count("search"), searches) << "the selected chip again starts no search";

    EXPECT_EQ(header().searchSymbol(), "arrow.right");
    // The direction is set on the window and the header inside it inherits it. The arrow must
    // change at once, with no events pumped in between.
    window->setLayoutDirection(Qt::RightToLeft);
    EXPECT_EQ(header().searchSymbol(), "arrow.left");
    window->setLayoutDirection(Qt::LeftToRight);
    EXPECT_EQ(header().searchSymbol(), "arrow.right");
}

TEST_F(MainWindowTest, PageStatesAndTheirButtons) {
    showConnected();
    // An empty set means that no source is chosen and leads to the choose-sources state. No set at
    // all means every source, which is what the button below brings back.
    store->searchStore().setSourceFilters(std::set<std::string>{});
    QTest::keyClicks(&field(), "ab");
    EXPECT_EQ(page().state(), SearchState::chooseSources);
    page().chooseSourcesView()->findChild<QPushButton*>()->click();
    EXPECT_FALSE(store->searchStore().sourceFilters()) << "search all sources";
    ASSERT_TRUE(answered([&] { return !store->searchStore().searching(); }));
    EXPECT_EQ(page().state(), SearchState::noResults);
    EXPECT_FALSE(page().adjustThresholdButton()->isVisible()) << "not ready for meaning";
    EXPECT_FALSE(page().allKindsButton()->isVisible());
    EXPECT_TRUE(page().manageLibraryButton()->isVisible());

    // The new status goes to the agent as well as to the store. The store's copy takes effect now;
    // the agent's keeps a later poll, which the moving clock may bring on, from putting the old
    // status back.
    IndexStatus ready = agent.statusNow();
    ready.semanticReady = true;
    agent.setStatus(ready);
    AppStoreProbe(*store).setStatus(ready);
    // Choosing a kind makes the all-kinds button appear, and the ready status above does the same
    // for the threshold button.
    store->searchStore().selectModality(Modality::audio);
    ASSERT_TRUE(answered([&] { return !store->searchStore().searching(); }));
    EXPECT_TRUE(page().adjustThresholdButton()->isVisible());
    EXPECT_TRUE(page().allKindsButton()->isVisible());
    EXPECT_EQ(page().noResultsView()->messageLabel()->text().toStdString(),
              "没有找到符合当前匹配要求的内容。可以调整内容匹配程度，或换个描述。");
    // Leads to the settings through the window's menu hook, which the fixture only counts.
    page().adjustThresholdButton()->click();
    EXPECT_EQ(settingsOpened, 1);
    page().allKindsButton()->click();
    EXPECT_FALSE(store->searchStore().modality());
    page().manageLibraryButton()->click();
    EXPECT_EQ(store->workspace().page(), WorkspacePage::library);
    EXPECT_EQ(content().detailPage(), DetailPage::library);
    EXPECT_EQ(window->windowTitle().toStdString(), "资料库 — Orlivo");
    EXPECT_FALSE(window->addFolderAction()->isVisible());
    EXPECT_FALSE(window->previewAction()->isVisible()) << "the library page has an empty toolbar";
}

TEST_F(MainWindowTest, TheSearchErrorRetriesWhileConnectedElseReconnects) {
    // The script stays for the whole test, so the retry fails as well and the error state comes
    // back.
    agent.setScript([this](const AgentRequest& request) -> ScriptedReply {
        auto reply = agent.standardReply(request);
        if (request.action == "search") reply.error = "搜索失败";
        return reply;
    });
    showConnected();
    QTest::keyClicks(&field(), "ab");
    ASSERT_TRUE(answered([&] { return store->searchStore().searchError().has_value(); }));
    EXPECT_EQ(page().state(), SearchState::error);
    EXPECT_EQ(page().errorView()->messageLabel()->text().toStdString(), "搜索失败");
    EXPECT_EQ(page().errorButton()->text().toStdString(), "重试搜索");
    page().errorButton()->click();
    EXPECT_FALSE(store->searchStore().searchError()) << "a retry leaves the error state at once";
    ASSERT_TRUE(answered([&] { return agent.count("search") >= 2 && store->searchStore().searchError(); }));
    // Changes only the store's idea of the connection; the agent goes on running.
    AppStoreProbe(*store).setConnected(false);
    store->searchStore().search(false, false);
    EXPECT_EQ(page().errorButton()->text().toStdString(), "重新连接") << "the label follows the connection";
}

// The language is switched while the window runs, as the settings do: Qt's
// own translations change with it, and the alert's words, its button's too,
// follow the tables.
TEST_F(MainWindowTest, TheAlertShowsTheErrorInTheChosenLanguageAndClearsIt) {
    LocalizationEnvironment environment;
    showConnected();
    auto* alert = window->errorAlert();
    struct Case {
        AppLanguage language;
        std::string title;
        std::string button;
    } cases[] = {{AppLanguage::english, "Operation not completed", "OK"},
                 {AppLanguage::arabic, "لم تكتمل العملية", "حسنًا"},
                 {AppLanguage::simplifiedChinese, "操作未完成", "好"}};
    // Three languages with two ways of closing make six rounds over one window. Each round must
    // end with the error and the chosen root cleared, or the next would find the alert already
    // open.
    for (const auto& c : cases) {
        LocalizationSettings::shared().setLanguage(c.language);
        // The switch reaches every window through the event queue.
        pumpFor(20ms);
        QCoreApplication::sendPostedEvents();  // a busy machine may outlast the pump
        for (bool byButton : {true, false}) {
            const auto what = language::localeID(c.language) + (byButton ? ", the button" : ", Esc");
            EnhancedLocalSourcesStore& sources = store->enhancedLocalSources();
            // While this flag is set the removal is refused before a request goes out, which the
            // count after the loops confirms. It is cleared straight after the click, so the next
            // round starts from the same state.
            sources.setSaving(true);
            store->resultActions().setRootToRemove(RootRecord("r", "/home/user/notes", {}));
            // The confirmation's action while sources are being saved refuses with the store's reason.
            window->removalConfirmation()->findChild<QAbstractButton*>("removeRoot")->click();
            sources.setSaving(false);
            ASSERT_TRUE(pumpUntil([&] { return alert->isVisible(); })) << what;
            // The store keeps the message in the language of the moment.
            EXPECT_EQ(store->workspace().error(), L10n::string("正在保存来源，请完成后再移出目录。")) << what;
            EXPECT_EQ(alert->text().toStdString(), c.title) << what;
            EXPECT_EQ(alert->informativeText().toStdString(), L10n::display(*store->workspace().error())) << what;
            auto* button = alert->findChild<QAbstractButton*>("ok");
            ASSERT_NE(button, nullptr);
            EXPECT_EQ(alert->buttons().size(), 1) << what;
            EXPECT_EQ(button->text().toStdString(), c.button) << what;
            // The comparison above has L10n on both sides, so a sentence missing from the tables
            // would match itself. Looking for the Chinese words catches a message left
            // untranslated.
            if (c.language != AppLanguage::simplifiedChinese) {
                EXPECT_EQ(alert->informativeText().toStdString().find("正在"), std::string::npos) << what;
            }
            if (byButton) button->click();
            else QTest::keyClick(alert, Qt::Key_Escape);
            EXPECT_TRUE(pumpUntil([&] { return !store->workspace().error(); })) << what;
            EXPECT_FALSE(store->resultActions().rootToRemove());
        }
    }
    EXPECT_EQ(agent.count("removeRoot"), 0u);
}

// Dismisses the confirmation in two ways, Esc and then the cancel button, before using its action.
// Both must clear the chosen root and send nothing.
TEST_F(MainWindowTest, TheRemovalConfirmationRemovesOnlyOnItsAction) {
    showConnected();
    auto* confirmation = window->removalConfirmation();
    RootRecord root("r", "/home/user/notes", {});
    for (int way = 0; way < 2; ++way) {
        store->resultActions().setRootToRemove(root);
        ASSERT_TRUE(pumpUntil([&] { return confirmation->isVisible(); }));
        EXPECT_EQ(confirmation->text().toStdString(), "移出这个目录？");
        if (way == 0) QTest::keyClick(confirmation, Qt::Key_Escape);
        else confirmation->findChild<QAbstractButton*>("cancel")->click();
        EXPECT_TRUE(pumpUntil([&] { return !store->resultActions().rootToRemove(); }));
    }
    // Gives a request sent by mistake time to reach the agent before the count is read.
    pumpFor(50ms);
    EXPECT_EQ(agent.count("removeRoot"), 0u);
    store->resultActions().setRootToRemove(root);
    ASSERT_TRUE(pumpUntil([&] { return confirmation->isVisible(); }));
    confirmation->findChild<QAbstractButton*>("removeRoot")->click();
    ASSERT_TRUE(pumpUntil([&] { return agent.count("removeRoot") == 1; }));
    for (const auto& request : agent.requests()) {
        if (request.action == "removeRoot") {
            EXPECT_EQ(request.id, "r");
        }
    }
    // The action clears the chosen root just as a dismissal does, so the confirmation does not
    // come back.
    EXPECT_FALSE(store->resultActions().rootToRemove());
}

TEST_F(MainWindowTest, ThePreviewToggleAndItsStoredSetting) {
    showConnected();
    auto* toggle = window->previewAction();
    EXPECT_EQ(toggle->shortcut(), QKeySequence(Qt::CTRL | Qt::ALT | Qt::Key_I));
    EXPECT_TRUE(content().showEvidence()) << "shown by default";
    EXPECT_EQ(toggle->text().toStdString(), "隐藏预览");
    EXPECT_FALSE(toggle->isEnabled()) << "no results yet";
    QTest::keySequence(window.get(), QKeySequence(Qt::CTRL | Qt::ALT | Qt::Key_I));
    EXPECT_TRUE(content().showEvidence()) << "a disabled toggle takes no key";

    // Puts a result into the store directly, without a search: the toggle needs only a connection
    // and a result that is not from a blank list.
    AppStoreProbe(*store).setRankedResults({fileResult("a", "a.txt")});
    ASSERT_TRUE(toggle->isEnabled());
    // A shortcut takes effect only in the active window, so the window is activated before the
    // keys are sent.
    window->activateWindow();
    QTest::keySequence(window.get(), QKeySequence(Qt::CTRL | Qt::ALT | Qt::Key_I));
    EXPECT_FALSE(content().showEvidence());
    EXPECT_EQ(toggle->text().toStdString(), "显示预览");
    AppStoreProbe(*store).setConnected(false);
    EXPECT_FALSE(toggle->isEnabled()) << "nor while disconnected";
    AppStoreProbe(*store).setConnected(true);

    // Another main window reads the setting from the settings file.
    MainWindow second(*store, MenuHooks{[] {}, [] {}, [] {}, nullptr});
    EXPECT_FALSE(second.content()->showEvidence());
    // Checks the stored value itself as well as what the second window made of it.
    EXPECT_EQ(parts.defaults->boolean("showEvidence"), false);
}

TEST_F(MainWindowTest, FocusFollowsRequestsAndLeavesForTheLibrary) {
    showConnected();
    window->activateWindow();
    ASSERT_TRUE(pumpUntil([&] { return field().hasFocus(); })) << "focused when shown";
    // Takes the focus away from the field first; otherwise the request below would prove nothing.
    window->toolbar()->setFocus();
    // The request is a number, and a change of it is the signal. Raising it by one asks for the
    // focus again even if an earlier request was already met.
    store->workspace().setFocusRequest(store->workspace().focusRequest() + 1);
    EXPECT_TRUE(field().hasFocus());
    store->workspace().setPage(WorkspacePage::library);
    EXPECT_FALSE(field().hasFocus());
    store->workspace().setPage(WorkspacePage::search);
    pumpFor(20ms);
    EXPECT_FALSE(field().hasFocus()) << "coming back does not focus by itself";
    store->workspace().setPage(std::nullopt);
    EXPECT_EQ(content().detailPage(), DetailPage::search) << "nil counts as the search page";
    EXPECT_EQ(window->windowTitle().toStdString(), "搜索 — Orlivo");
}

TEST_F(MainWindowTest, AnotherAccountDropsTheResultsAndOpensNoSheetByItself) {
    showConnected();
    AppStoreProbe(*store).setRankedResults({fileResult("a", "a.txt")});
    store->searchStore().setSelection("a");
    // Signing in as another user must drop the results and the selection within the call, so
    // nothing found for the account before stays on screen.
    AccountSessionProbe(store->account()).signIn("user-1", [] { return std::string("token"); });
    EXPECT_TRUE(store->searchStore().rankedResults().empty());
    EXPECT_FALSE(store->searchStore().selection());
    EXPECT_FALSE(window->accountSheet());

    // The flag in the account store opens the sheet at once. Closing the sheet must clear the
    // flag, or the two would disagree and setting it again would be no change.
    store->account().setShowAccount(true);
    ASSERT_TRUE(window->accountSheet());
    EXPECT_TRUE(window->accountSheet()->isVisible());
    QTest::keyClick(window->accountSheet(), Qt::Key_Escape);
    EXPECT_TRUE(pumpUntil([&] { return !store->account().showAccount(); })) << "closing writes the flag back";
}

TEST_F(MainWindowTest, AnUnchangedStatusPollBuildsNoWidget) {
    showConnected();
    QTest::keyClicks(&field(), "ab");
    ASSERT_TRUE(answered([&] { return !store->searchStore().searching(); }));
    // Installed on the application, this filter sees the events of objects throughout the window.
    // A new child is not fully constructed when ChildAdded arrives, but isWidgetType() already
    // answers correctly, so layouts and timers are left out. Returning false lets each event go on
    // to its receiver.
    struct Counter final : QObject {
        int made = 0;
        bool eventFilter(QObject*, QEvent* event) override {
            if (event->type() == QEvent::ChildAdded)
                if (static_cast<QChildEvent*>(event)->child()->isWidgetType()) ++made;
            return false;
        }
    } counter;
    // Installed only after the search has settled, so widgets built for its result are not
    // counted.
    qApp->installEventFilter(&counter);
    for (int i = 0; i < 3; ++i) {
        auto before = agent.count("status");
        // One round is one poll: the clock moves by whole intervals until the agent has seen a new
        // status request.
        ASSERT_TRUE(pumpUntil([&] {
            parts.clock->advance(AgentSession::kStatusPollInterval);
            return agent.count("status") > before;
        }));
        // The agent's count rises when the request arrives, which is before the store has handled
        // the reply. This pump lets the reply reach the window while the filter is still watching.
        pumpFor(10ms);
    }
    qApp->removeEventFilter(&counter);
    EXPECT_EQ(counter.made, 0);
}

}  // namespace
}  // namespace murnvale::app::testing
