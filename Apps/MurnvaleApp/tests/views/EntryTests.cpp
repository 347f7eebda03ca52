// The application entry: where callback URLs go, the menu commands and their
// enabled states, the start-up tasks of the main window, and the single
// instance of the real program.
#include <algorithm>
#include <csignal>
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QAction>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>

#include <gtest/gtest.h>

#include "App/MainWindow.h"
#include "App/UrlRouting.h"
#include "Stores/AgentSession.h"
#include "Stores/SearchStore.h"
#include "Stores/WorkspaceStore.h"
#include "support/ChildEnvironment.h"
#include "support/StoreFixture.h"

namespace murnvale::app::testing {
namespace {

using namespace std::chrono_literals;

// Covers the entry at three depths. routeURL is called directly with recording handlers; EntryTest
// puts a MainWindow on an AppStore whose agent is scripted inside the test process; SingleInstance
// starts the built program as child processes and judges it by its socket, log and exit codes. In
// the window tests a menu action or store setter changes state, and the effect is read back from
// the actions, the store or the agent's recorded requests.
TEST(UrlRouting, SignInFirstThenConnectorElseNothing) {
    struct Case {
        const char* url;
        bool signInTakes, connectorTakes;
        UrlRoute route;
        // In the first row both handlers would take the URL, yet the connector must not be asked:
        // sign-in ends the routing. In the last two rows the connector is asked and refuses, so
        // the window is neither activated nor moved to the library.
        bool connectorAsked, activated, library;
    } cases[] = {
        {"valdrune-orlivo://auth/callback?code=1", true, true, UrlRoute::signIn, false, true, false},
        {"murnvale://oauth/callback?x=1", false, true, UrlRoute::connectorAuthorization, true, true, true},
        {"murnvale://oauth/callback?x=2", false, false, UrlRoute::ignored, true, false, false},
        {"https://example.com/", false, false, UrlRoute::ignored, true, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        // Fresh flags for each row, so a call recorded for one URL can't satisfy the next.
        bool connectorAsked = false, activated = false, library = false;
        UrlHandlers handlers{[&](const QUrl&) { return c.signInTakes; },
                             [&](const QUrl&) {
                                 connectorAsked = true;
                                 return c.connectorTakes;
                             },
                             [&] { activated = true; }, [&] { library = true; }};
        EXPECT_EQ(routeURL(QUrl(c.url), handlers), c.route);
        EXPECT_EQ(connectorAsked, c.connectorAsked);
        EXPECT_EQ(activated, c.activated);
        EXPECT_EQ(library, c.library);
    }
}

// id and fileID are the same, so selecting "2" in a test means the result named b.txt.
SearchResult hit(const std::string& id, const std::string& name) {
    SearchResult r;
    r.id = id;
    r.fileID = id;
    r.path = "/home/u/" + name;
    r.name = name;
    return r;
}

class EntryTest : public ::testing::Test {
protected:
    // The script is in place before the store exists. It answers any search with the same two
    // results, whatever the query, and leaves other actions to the standard reply.
    void SetUp() override {
        agent.setScript([this](const AgentRequest& r) -> ScriptedReply {
            auto reply = agent.standardReply(r);
            if (r.action == "search") reply.results = std::vector<SearchResult>{hit("1", "a.txt"), hit("2", "b.txt")};
            return reply;
        });
        store = std::make_unique<AppStore>(parts.services(agent.options()));
        window = std::make_unique<MainWindow>(*store, MenuHooks{[] {}, [] {}, [] {}});
    }
    void showConnected() {
        window->show();
        // Being connected is not enough: the tests count requests and read menu states, so
        // start-up must have ended too.
        ASSERT_TRUE(pumpUntil([&] { return store->agent().connected() && !store->agent().starting(); }));
    }
    void searchFor(const std::string& query) {
        store->searchStore().setQuery(query);
        store->searchStore().search(false, false);
        // The debounce waits on the test's clock: move it until the answer is in.
        ASSERT_TRUE(pumpUntil([&] {
            parts.clock->advance(SearchStore::kSearchDebounce);
            // Two is the number of results the script in SetUp returns; change one and the other
            // must follow, or this wait runs out.
            return store->searchStore().rankedResults().size() == 2;
        }));
    }
    const AppMenuActions& menus() { return window->menuActions(); }

    // Members are destroyed in reverse order: the window, which was given a reference to the
    // store, goes first, then the store, then the parts and the agent it was built from.
    ScriptedAgent agent;
    StoreParts parts;
    std::unique_ptr<AppStore> store;
    std::unique_ptr<MainWindow> window;
};

TEST_F(EntryTest, FileActionsNeedASelectedResultOnTheSearchPage) {
    showConnected();
    searchFor("a");
    struct Case {
        const char* what;
        std::optional<WorkspacePage> page;
        std::optional<std::string> selection;
        bool enabled;
    } cases[] = {
        {"selected on the search page", WorkspacePage::search, "2", true},
        {"library page", WorkspacePage::library, "2", false},
        {"no page", std::nullopt, "2", false},
        {"no selection", WorkspacePage::search, std::nullopt, false},
        {"selection no longer among the results", WorkspacePage::search, "9", false},
    };
    // The three actions share one condition: the page is search and the selected id is among the
    // results. "9" fails because the results hold only "1" and "2". Nothing is pumped between
    // setter and check, so the actions must update at once.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        store->workspace().setPage(c.page);
        store->searchStore().setSelection(c.selection);
        for (auto* action : {menus().openSelected, menus().revealSelected, menus().copySelected})
            EXPECT_EQ(action->isEnabled(), c.enabled) << action->text().toStdString();
    }
}

TEST_F(EntryTest, IndexMenuSendsTheOppositeOfThePausedState) {
    showConnected();
    // The label names what a click will do, not the present state: an index that is running offers
    // to pause.
    EXPECT_EQ(menus().pauseOrResume->text().toStdString(), "暂停索引");
    // As the real agent does, the reply to either action reports the new state;
    // a status set by the test after the request could be undone by that reply.
    agent.setScript([this](const AgentRequest& request) -> ScriptedReply {
        if (request.action == "pause" || request.action == "resume") {
            auto status = agent.statusNow();
            // True for "pause" and false for "resume". The status is stored before standardReply
            // builds the answer, so that the answer carries the new value.
            status.paused = request.action == "pause";
            agent.setStatus(status);
        }
        return agent.standardReply(request);
    });
    // Drops the requests made at start-up, so the counts below come from the menu.
    agent.clearRequests();
    menus().pauseOrResume->trigger();
    ASSERT_TRUE(pumpUntil([&] { return agent.count("pause") > 0; }));
    // The request reaching the agent does not mean the reply has reached the window. Without this
    // second wait the next trigger could still see the old state and send "pause" again.
    ASSERT_TRUE(pumpUntil([&] { return menus().pauseOrResume->text().toStdString() == "继续索引"; }));
    menus().pauseOrResume->trigger();
    ASSERT_TRUE(pumpUntil([&] { return agent.count("resume") > 0; }));
    menus().rescan->trigger();
    ASSERT_TRUE(pumpUntil([&] { return agent.count("rescan") > 0; }));
    auto requests = agent.requests();
    EXPECT_FALSE(requests.back().query) << "only the action name travels";
}

// The menus as GNOME and KDE lay them out: Quit ends File, Settings (Ctrl+,)
// ends Edit, About is in Help, which comes last; no menu is named after the app.
TEST_F(EntryTest, MenusFollowTheLinuxDesktopLayout) {
    std::vector<std::string> titles;
    for (QAction* menu : window->menuBar()->actions()) titles.push_back(menu->text().toStdString());
    ASSERT_FALSE(titles.empty());
    EXPECT_EQ(titles.front(), "文件");
    EXPECT_EQ(titles.back(), "帮助");
    EXPECT_EQ(std::count(titles.begin(), titles.end(), "Orlivo"), 0);

    struct Case {
        const char* what;
        QAction* action;
        const char* menu;
        QKeySequence shortcut;
    } cases[] = {
        {"quit", menus().quit, "文件", QKeySequence(Qt::CTRL | Qt::Key_Q)},
        {"settings", menus().settings, "编辑", QKeySequence(Qt::CTRL | Qt::Key_Comma)},
        {"about", menus().about, "帮助", QKeySequence()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_NE(c.action, nullptr);
        QMenu* owner = nullptr;
        // Looks only at the direct entries of each top-level menu; an action moved into a submenu
        // would leave owner null and fail the test.
        for (QAction* menu : window->menuBar()->actions())
            if (menu->menu() && menu->menu()->actions().contains(c.action)) owner = menu->menu();
        ASSERT_NE(owner, nullptr);
        EXPECT_EQ(owner->title().toStdString(), c.menu);
        EXPECT_EQ(c.action->shortcut(), c.shortcut);
        // Only Quit and Settings have to be last in their menus; About may stand anywhere in its
        // own.
        if (c.action != menus().about) {
            EXPECT_EQ(owner->actions().back(), c.action) << "ends its menu";
        }
    }
}

TEST_F(EntryTest, FindFilesShowsTheSearchPageAndFocusesTheField) {
    showConnected();
    store->workspace().setPage(WorkspacePage::library);
    // Puts the focus elsewhere first, so that finding it in the search field proves the action
    // moved it.
    window->menuBar()->setFocus();
    // focusRequest is a counter, so one trigger must raise it by exactly one, whatever start-up
    // left in it.
    int before = store->workspace().focusRequest();
    menus().findFiles->trigger();
    EXPECT_EQ(store->workspace().page(), WorkspacePage::search);
    EXPECT_EQ(store->workspace().focusRequest(), before + 1);
    // Asks the window for its focus child, which is known even when the window is not the active
    // one on the desktop.
    EXPECT_EQ(window->focusWidget(), window->searchField());
    EXPECT_EQ(menus().findFiles->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_F));
}

TEST_F(EntryTest, ReopeningTheWindowMakesNoSecondConnection) {
    showConnected();
    auto first = store->agent().connection();
    // Closing hides the window without destroying it, so the second show() passes through the same
    // object and could run the start-up tasks again.
    window->close();
    window->show();
    // A connection that must not happen can't be waited for, so the test gives it a fixed time to
    // appear.
    pumpFor(200ms);
    EXPECT_EQ(store->agent().connection(), first);
    EXPECT_EQ(agent.connectionsAccepted(), 1u);
    EXPECT_EQ(agent.count("initialize"), 1u);
    EXPECT_EQ(window->size(), MainWindow::kDefaultSize);
    EXPECT_EQ(window->minimumSize(), MainWindow::kMinimumSize);
    EXPECT_EQ(window->windowTitle().toStdString(), "搜索 — Orlivo");
}

// Runs the real application; its standard error goes to `log`.
pid_t spawnApp(const std::vector<std::string>& prefix, const std::vector<std::string>& arguments,
               const std::vector<std::string>& environment, const std::string& log) {
    // The prefix goes first so that a launcher such as setpriv becomes the program run and
    // receives the application path as its argument; with an empty prefix the application is
    // argv[0] itself.
    std::vector<std::string> args = prefix;
    args.push_back(std::string(MURNVALE_AGENT_BINARY_DIR) + "/MurnvaleApp");
    args.insert(args.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    // These pointers reach into the strings of args, which must not grow or change before the
    // spawn. The same holds for env and envp, and both arrays must end in a null pointer.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env = childEnvironment(environment, {"DBUS_SESSION_BUS_ADDRESS"});
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    pid_t pid = -1;
    // The "p" form searches PATH for a bare name such as setpriv; the application path contains a
    // slash and is used as it is.
    int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawnp returns its error number, so any nonzero value becomes -1.
    return rc == 0 ? pid : -1;
}

// Returns the exit code of the child, -1 if a signal ended it, or -2 if the limit passed and it
// had to be killed. It polls with WNOHANG because waitpid has no time limit of its own.
int waitExit(pid_t pid, std::chrono::seconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        if (::waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        std::this_thread::sleep_for(20ms);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    // The child was killed and then reaped by a blocking waitpid, so neither a process nor a
    // zombie is left behind.
    return -2;
}

// A file that doesn't exist yet reads as an empty string, so a log can be polled before its
// process has created it.
std::string readAll(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(SingleInstance, ASecondStartForwardsItsURLAndAnotherUserIsRefused) {
    TemporaryFolder home;
    auto run = home.path() / "run";
    std::filesystem::create_directories(run);
    // Replaces the mode with owner-only access, as the XDG rules require of a runtime directory.
    std::filesystem::permissions(run, std::filesystem::perms::owner_all);
    // Every folder the application is told to use lies under the temporary home, so its socket
    // can't meet that of an instance the person running the tests has open. The offscreen platform
    // needs no display.
    std::vector<std::string> env = {"HOME=" + home.path().string(), "XDG_RUNTIME_DIR=" + run.string(),
                                    "XDG_DATA_HOME=" + (home.path() / "data").string(),
                                    "XDG_CONFIG_HOME=" + (home.path() / "config").string(),
                                    "XDG_CACHE_HOME=" + (home.path() / "cache").string(),
                                    "QT_QPA_PLATFORM=offscreen"};
    auto firstLog = (home.path() / "first.log").string();
    pid_t first = spawnApp({}, {}, env, firstLog);
    ASSERT_GT(first, 0);
    auto socket = run / "murnvale" / "app.sock";
    // The second start must wait for this socket; without a first instance to find, it could
    // become one itself.
    ASSERT_TRUE(pumpUntil([&] { return std::filesystem::exists(socket); }, 30s)) << readAll(firstLog);

    pid_t second = spawnApp({}, {"murnvale://oauth/callback?x=1"}, env, (home.path() / "second.log").string());
    EXPECT_EQ(waitExit(second, 30s), 0);
    ASSERT_TRUE(pumpUntil([&] { return readAll(firstLog).find("forwarded 1 URLs") != std::string::npos; }, 10s));

    // Only root can start a process as another user, so this part is left out otherwise. The
    // stranger gets the same environment and so looks for the same socket, but must exit with 1.
    if (::geteuid() == 0) {
        pid_t stranger = spawnApp({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"},
                                  {"murnvale://oauth/callback?x=2"}, env, (home.path() / "stranger.log").string());
        EXPECT_EQ(waitExit(stranger, 30s), 1) << readAll(home.path() / "stranger.log");
        pumpFor(300ms);
        auto log = readAll(firstLog);
        // The first and last occurrence are at the same place only if the line appears once, and
        // the wait above has already shown that it appears.
        EXPECT_EQ(log.find("forwarded 1 URLs"), log.rfind("forwarded 1 URLs")) << "nothing more arrived";
    }
    ::kill(first, SIGTERM);
    // Waits for the first instance to end, or kills it after ten seconds, before the temporary
    // home is removed.
    waitExit(first, 10s);
}

}  // namespace
}  // namespace murnvale::app::testing
