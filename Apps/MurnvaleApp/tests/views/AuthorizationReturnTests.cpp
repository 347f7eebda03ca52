// The browser's return from a direct sign-in end to end: this process runs
// the application's entry with a sign-in waiting at the loopback broker, and
// a second start of the real program, given the return URL as the desktop
// would, hands it over the single-instance socket; the running copy shows
// the library page and the attempt goes on.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "App/AppEntry.h"
#include "Stores/AgentSession.h"
#include "Stores/CloudWorkStore.h"
#include "Stores/WorkspaceStore.h"
#include "support/ChildEnvironment.h"
#include "support/FakeBroker.h"
#include "Stores/NativeAuthorization.h"

namespace murnvale::app::testing {
namespace {

using namespace std::chrono_literals;

// Runs the real program with `arguments` and `extra` over this environment; its exit code, -1 when it hangs.
int runApp(const std::vector<std::string>& arguments, const std::vector<std::string>& extra) {
    std::vector<std::string> args{std::string(MURNVALE_AGENT_BINARY_DIR) + "/MurnvaleApp"};
    args.insert(args.end(), arguments.begin(), arguments.end());
    std::vector<std::string> env = childEnvironment(extra);
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    int status = 0;
    // The listener answers on this thread's event loop: pump while the second start waits.
    const bool ended = pumpUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 60s);
    if (!ended) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(AuthorizationReturn, ASecondStartHandsTheReturnToTheRunningCopy) {
    TemporaryFolder home;
    const auto run = home.path() / "run";
    std::filesystem::create_directories(run);
    std::filesystem::permissions(run, std::filesystem::perms::owner_all);

    BrokerAppFixture b;
    auto services = b.parts.services(b.agent.options());
    services.opener = b.browser;
    services.cloudWork = b.broker->services(b.infoURL);
    AppEntry entry(std::move(services));
    auto listener = entry.listenForLaterStarts(AgentSocketLocation::inFolder((run / "murnvale").string()));
    ASSERT_TRUE(listener);
    auto& store = entry.store();
    auto& cloud = store.cloudWork();
    entry.showMainWindow();
    ASSERT_TRUE(pumpUntil([&] { return store.agent().connected(); }, 30s));
    EXPECT_EQ(store.workspace().page(), WorkspacePage::search);

    cloud.native().connectNative(NativePlatform::dropbox, std::nullopt);
    runTask(store, cloud.nativeAuthorization().checkNativeService());
    cloud.nativeAuthorization().authorizeNative(NativePlatform::dropbox);
    ASSERT_TRUE(pumpUntil([&] { return cloud.nativeAuthorization().pendingBrokerSessionID().has_value(); }));
    ASSERT_EQ(b.browser->opened.size(), 1u);

    const std::vector<std::string> environment = {
        "HOME=" + home.path().string(), "XDG_RUNTIME_DIR=" + run.string(),
        "XDG_CONFIG_HOME=" + (home.path() / "config").string(), "XDG_DATA_HOME=" + (home.path() / "data").string(),
        "XDG_CACHE_HOME=" + (home.path() / "cache").string(), "QT_QPA_PLATFORM=offscreen"};
    EXPECT_EQ(runApp({"murnvale://oauth/callback?session=" + FakeBroker::sessionID()}, environment), 0)
        << "the second start forwards and exits";
    ASSERT_TRUE(pumpUntil([&] { return store.workspace().page() == WorkspacePage::library; }, 30s));
    EXPECT_FALSE(cloud.list().error()) << "the pending session is live";
    EXPECT_EQ(cloud.pending().busyProvider(), "dropbox") << "the poll goes on";
    EXPECT_EQ(cloud.nativeAuthorization().pendingBrokerSessionID(), FakeBroker::sessionID());
    EXPECT_EQ(b.browser->opened.size(), 1u);
    cloud.nativeAuthorization().cancelAuthorization();
}

}  // namespace
}  // namespace murnvale::app::testing
