// Sign-in end to end: the application's entry, store and account window over
// the loopback fake of the account service and a private gnome-keyring. The
// test browser is the desktop's https handler: curl approves the sign-in at
// the fake, and a second start of the real program hands the return URL to
// this process's single-instance listener. The keyring is read with
// secret-tool, as a user would look the item up.
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QDesktopServices>
#include <QLabel>
#include <QPushButton>
#include <QUrlQuery>

#include <gtest/gtest.h>

#include "AccountFixtures.h"
#include "FakeAccountService.h"
#include "App/AppEntry.h"
#include "App/MainWindow.h"
#include "Stores/AccountSession.h"
#include "Views/AccountView.h"
#include "murnvale/accountcore/AccountPersistence.h"
#include "murnvale/platformmac/LibsecretStore.h"
#include "murnvale/platformmac/testing/SecretTestSupport.h"
#include "murnvale/sharedprotocol/Localization.h"
#include "support/StoreFixture.h"
#include "support/ChildEnvironment.h"


namespace murnvale::app::testing {
namespace {

using namespace std::chrono_literals;

// Takes one account through restore, browser sign-in, token refresh and sign-out, and checks after
// each stage what the window, the keyring and the service hold. External programs run through one
// helper that blocks until they end, so their effects on this process are awaited afterwards by
// pumping the event loop. Pages the application opens are recorded, and the session id in the
// first one links the window, the approval and the return URL. Tokens noted along the way are used
// at the end to search the home folder and the captured log.
struct Finished {
    // Stays -1 when the pipe or the start itself failed. Any death by signal gives -2, not just
    // the kill at the deadline.
    int exit = -1;  // -2: killed at the time limit
    std::string out;
};

// Runs a program to its end with `extra` over this process's environment.
Finished runProgram(std::vector<std::string> args, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> env = childEnvironment(extra);
    // Both arrays hold raw pointers into the strings of args and env, so neither vector may change
    // before the spawn call.
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    int out[2];
    // Close-on-exec keeps the two pipe ends out of the child. The copy that dup2 puts on
    // descriptor 1 stays open across the exec.
    if (::pipe2(out, O_CLOEXEC) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // A program that reads its input gets end of file at once and cannot wait for a terminal.
    // Standard error is not redirected, so the collected text is standard output alone.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    pid_t pid = -1;
    // The result is the error number itself, not -1 with errno. The program is searched for on
    // PATH, which lets callers pass plain names such as curl.
    int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    // The write end held here had to be closed first: while it is open, the read below would never
    // see end of file.
    Finished done;
    if (rc != 0) {
        ::close(out[0]);
        return done;
    }
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    for (;;) {
        pollfd p{out[0], POLLIN, 0};
        // The 200 ms limit brings the loop round to the deadline check even when the child prints
        // nothing. A closed pipe also counts as ready, and the read then returns 0 and ends the
        // loop.
        if (::poll(&p, 1, 200) > 0) {
            char buffer[4096];
            ssize_t n = ::read(out[0], buffer, sizeof buffer);
            if (n <= 0) break;
            done.out.append(buffer, static_cast<std::size_t>(n));
        }
        // Checked after every read too, so a child that prints without pause is also stopped after
        // 60 seconds.
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            break;
        }
    }
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // The child has been reaped by now, also after a kill, so no zombie is left behind.
    done.exit = WIFEXITED(status) ? WEXITSTATUS(status) : -2;
    return done;
}

// The desktop's handler of https addresses while it lives: the pages the
// application opened "in the browser".
class TestBrowser final : public QObject {
    Q_OBJECT
public:
    // Qt calls the slot by its name, which is why the class needs Q_OBJECT and the moc include at
    // the end. The registration is global to the process, so the destructor removes it before the
    // object is gone.
    TestBrowser() { QDesktopServices::setUrlHandler("https", this, "show"); }
    ~TestBrowser() override { QDesktopServices::unsetUrlHandler("https"); }
    std::vector<QUrl> pages;

public Q_SLOTS:
    void show(const QUrl& url) { pages.push_back(url); }
};

// Finds the item by the same two attributes the vault defines. secret-tool prints the secret and
// exits with 0, or exits non-zero when nothing matches.
Finished lookUpAccountItem() {
    return runProgram({"secret-tool", "lookup", "service", KeychainAccountVault::kService, "account",
                       KeychainAccountVault::kAccount});
}

std::string readAll(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Compares the shown text with the key translated into the current language, and gives nullptr
// when no button matches.
QPushButton* buttonOf(QMessageBox& box, const char* key) {
    for (auto* b : box.buttons())
        if (b->text().toStdString() == L10n::string(key)) return static_cast<QPushButton*>(b);
    return nullptr;
}

TEST(AccountEndToEnd, BrowserSignInStaysInTheKeyringUntilSignOut) {
    // Declared first and so destroyed last: everything below uses this keyring or the home folder
    // it provides.
    murnvale::testing::SecretServiceSession keyring;
    ASSERT_FALSE(keyring.address().empty()) << keyring.error();
    const auto home = keyring.home();
    const auto run = home / "run";
    std::filesystem::create_directories(run);
    // Mode 0700, as the XDG rules demand of a runtime folder.
    std::filesystem::permissions(run, std::filesystem::perms::owner_all);
    // Given to the second start, so that it shares this home and looks for the running instance
    // under the same runtime folder the listener uses. The offscreen platform spares it a display.
    const std::vector<std::string> homeEnvironment = {
        "HOME=" + home.string(), "XDG_RUNTIME_DIR=" + run.string(),
        "XDG_CONFIG_HOME=" + (home / ".config").string(), "XDG_DATA_HOME=" + (home / ".local/share").string(),
        "XDG_CACHE_HOME=" + (home / ".cache").string(), "QT_QPA_PLATFORM=offscreen"};

    accounttest::FakeAccountService fake;
    AccountSettings::install(accounttest::fakeSettings());
    accounttest::LogCapture log({"AccountSession", "AccountAPI"});
    LibsecretStore secrets;
    const auto settingsFile = home / ".config" / "murnvale" / "MurnvaleApp.json";
    FileDefaults defaults(settingsFile);
    // Opens the settings file anew on each call, so the answer comes from what was written to disk
    // and not from the object the application holds. A missing key counts as false.
    auto signedOut = [&] {
        return FileDefaults(settingsFile).boolean(KeychainAccountVault::kDefaultSignedOutKey).value_or(false);
    };

    ScriptedAgent agent;
    StoreParts parts;
    // The services keep plain pointers to the secrets and defaults above, so those locals must be
    // declared before the entry and outlive it.
    auto services = parts.services(agent.options());
    services.secrets = &secrets;
    services.defaults = &defaults;
    services.dataFolder = (home / ".local/share/Murnvale").string();
    services.accountAPI = std::make_shared<ValdruneAPI>(fake.options(), accounttest::fakeSettings());
    TestBrowser browser;
    AppEntry entry(std::move(services));
    auto listener = entry.listenForLaterStarts(AgentSocketLocation::inFolder((run / "murnvale").string()));
    ASSERT_TRUE(listener);
    auto& account = entry.store().account();
    auto& window = entry.mainWindow();

    // The main window restores the account: nothing is stored yet.
    entry.showMainWindow();
    // Waits for the restore to finish as well as start, so that the sign-in click below does not
    // meet a busy session.
    ASSERT_TRUE(pumpUntil([&] { return account.started() && !account.isBusy(); }, 30s));
    EXPECT_FALSE(account.isAuthenticated());

    // The user opens the account window and signs in; the sign-in page opens in the browser.
    account.setShowAccount(true);
    ASSERT_TRUE(pumpUntil([&] { return window.accountSheet() && window.accountSheet()->primaryButton(); }));
    window.accountSheet()->primaryButton()->click();
    ASSERT_TRUE(pumpUntil([&] { return !browser.pages.empty(); }, 30s)) << account.message().value_or("");
    ASSERT_EQ(account.phase(), Phase::waiting);
    const QUrl page = browser.pages.front();
    EXPECT_EQ(page.host().toStdString(), accounttest::kLoginHost);
    // The id in the page must be the one the service issued last, which ties the opened page to
    // this sign-in.
    const std::string sessionID = QUrlQuery(page).queryItemValue("session_id").toStdString();
    ASSERT_EQ(sessionID, fake.lastSessionID());

    // Until the page has returned to the application the service still says
    // "pending", so the return URL meets the sign-in while it waits.
    testsupport::Reply pending;
    pending.status = 400;
    pending.headers = {{"Content-Type", "application/json"}};
    pending.body = R"({"error":"pending"})";
    fake.fault("auth/desktop/token", pending, 1000);
    // curl connects to the fake's address but keeps the public host name in the URL, so the
    // certificate check against the fake's own authority still works. With --fail an HTTP error
    // becomes a non-zero exit.
    auto approved = runProgram({"curl", "-sS", "--fail", "--cacert", fake.caFile().string(), "--connect-to",
                                fake.connectTo(), "-H", "Content-Type: application/json", "--data",
                                R"({"session_id":")" + sessionID + R"("})",
                                std::string("https://") + accounttest::kAPIHost + "/test/approve"});
    ASSERT_EQ(approved.exit, 0) << approved.out;
    // The URL travels as a program argument. The event loop does not turn while this call blocks,
    // so the message it causes is awaited below.
    auto returned = runProgram({std::string(MURNVALE_AGENT_BINARY_DIR) + "/MurnvaleApp",
                                "valdrune-orlivo://auth/callback?session_id=" + sessionID},
                               homeEnvironment);
    EXPECT_EQ(returned.exit, 0) << "the second start forwards and exits";
    // Only an accepted return URL shows this text.
    ASSERT_TRUE(pumpUntil([&] { return account.message() == "已返回应用，正在确认账户…"; }, 30s))
        << account.message().value_or("(no message)");
    EXPECT_TRUE(account.showAccount());
    // Lifted only after the returned text was seen. Done earlier, the sign-in could complete and
    // clear that text before the check.
    fake.fault("auth/desktop/token", pending, 0);

    ASSERT_TRUE(pumpUntil([&] { return account.isAuthenticated(); }, 30s)) << account.message().value_or("");
    EXPECT_EQ(account.message(), std::nullopt);
    ASSERT_TRUE(window.accountSheet() && window.accountSheet()->identityTitleLabel());
    EXPECT_EQ(window.accountSheet()->identityTitleLabel()->text().toStdString(), "User u1");
    const AuthTokens first = account.core().saved()->tokens;
    auto item = lookUpAccountItem();
    ASSERT_EQ(item.exit, 0) << "no account item in the keyring";
    EXPECT_NE(item.out.find(first.refreshToken), std::string::npos);
    EXPECT_FALSE(signedOut());

    // A refresh rotates the tokens in the keyring; the model download gets the new access token.
    runTask(entry.store(), account.refreshIfNeeded(true));
    const AuthTokens second = account.core().saved()->tokens;
    EXPECT_NE(second.refreshToken, first.refreshToken);
    // The new token must be present and the old one absent, which shows that the item was
    // replaced.
    item = lookUpAccountItem();
    EXPECT_NE(item.out.find(second.refreshToken), std::string::npos);
    EXPECT_EQ(item.out.find(first.refreshToken), std::string::npos);
    std::string token;
    // The session and the result are passed as parameters, which the coroutine frame keeps.
    // Captures would live in the temporary lambda object instead.
    runTask(entry.store(), [](AccountSession& a, std::string& out) -> Task<void> {
        out = co_await a.validAccessToken();
    }(account, token));
    EXPECT_EQ(token, second.accessToken);

    // Sign-out from the account window.
    auto* sheet = window.accountSheet();
    ASSERT_TRUE(sheet && sheet->signOutButton());
    sheet->signOutButton()->click();
    ASSERT_TRUE(pumpUntil([&] { return sheet->confirmation() != nullptr; }));
    buttonOf(*sheet->confirmation(), "退出登录")->click();
    // Waits for the session to go idle too, since the service and keyring checks below need the
    // whole sign-out to be over.
    ASSERT_TRUE(pumpUntil([&] { return !account.user() && !account.isBusy(); }, 30s));
    EXPECT_EQ(account.message(), std::nullopt);
    EXPECT_TRUE(fake.revoked(second.refreshToken));
    item = lookUpAccountItem();
    EXPECT_NE(item.exit, 0);
    EXPECT_EQ(item.out, "") << "the account item is gone";
    EXPECT_TRUE(signedOut());

    const std::vector<std::string> tokens{first.accessToken, first.refreshToken, second.accessToken,
                                          second.refreshToken};
    std::size_t files = 0;
    for (const auto& f : std::filesystem::recursive_directory_iterator(home)) {
        // Skips folders and special files such as sockets, which have no content to search.
        if (!f.is_regular_file()) continue;
        ++files;
        const auto bytes = readAll(f.path());
        for (const auto& t : tokens) EXPECT_EQ(bytes.find(t), std::string::npos) << f.path() << " holds a token";
    }
    // Without this an empty folder would let the search above pass with nothing looked at.
    EXPECT_GT(files, 0u) << "the settings file at least";
    for (const auto& t : tokens) EXPECT_EQ(log.text().find(t), std::string::npos) << "a token in the log";
}

}  // namespace
}  // namespace murnvale::app::testing

#include "AccountEndToEndTests.moc"
