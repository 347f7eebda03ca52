// The model download store over a scripted downloader and a signed-in
// account: one task at a time, the pause and the restart, an installed
// release, the counters, the sign-in path and the text of every failure.
#include <gtest/gtest.h>

#include <cerrno>

#include "Services/QtExecutor.h"
#include "Stores/ModelDownloadStore.h"
#include "murnvale/modeldelivery/EmbeddingRelease.h"
#include "support/AccountSessionProbe.h"
#include "support/ScriptedDownloader.h"
#include "support/StoreFixture.h"

namespace murnvale::app::testing {
namespace {

using namespace std::chrono_literals;
using P = ModelDownloadProgress;

constexpr const char* kSignInText = "请登录 Valdrune 后继续下载。";

Task<std::string> awaitToken(Deferred<std::string> token) { co_return co_await token; }

Task<void> record(std::vector<std::filesystem::path>* loaded, std::filesystem::path folder) {
    loaded->push_back(std::move(folder));
    co_return;
}

class DownloadStoreTest : public ::testing::Test {
protected:
    void SetUp() override { signIn(); }
    void signIn() {
        AccountSessionProbe(account).signIn("user-1", std::function<std::string()>([] { return "account-token"; }));
    }
    ModelDownloadStore::Loaded loadedCallback() {
        return [this](std::filesystem::path folder) { return record(&loaded, std::move(folder)); };
    }
    void start() { store.start(account, loadedCallback()); }
    // Starts and runs the download to its end.
    void runDownload() {
        start();
        ASSERT_TRUE(pumpUntil([&] { return !store.isBusy(); }));
        pumpFor(20ms);
    }
    bool reported(const P& report) {
        return pumpUntil([&] { return store.progress() == report; });
    }

    QtExecutor executor;
    AccountSession account;
    std::shared_ptr<ScriptedDownloader> downloader = std::make_shared<ScriptedDownloader>();
    ModelDownloadStore store{executor, downloader};
    std::vector<std::filesystem::path> loaded;
    const std::filesystem::path installed = "/models/2-r2/embeddinggemma-2";
};

TEST_F(DownloadStoreTest, StartsWithTheReleaseSizeAndNothingElse) {
    EXPECT_EQ(store.total(), EmbeddingRelease::current().size());
    EXPECT_EQ(store.received(), 0);
    EXPECT_FALSE(store.isBusy() || store.paused() || store.awaitingLogin());
    EXPECT_FALSE(store.progress() || store.error() || store.installedURL() || store.task());
}

TEST_F(DownloadStoreTest, OneTaskAtATimeAndNoneWithoutAnAccount) {
    downloader->setScript(reportThenWaitForStop({P::downloading(10, 100)}));
    start();
    EXPECT_TRUE(store.isBusy());
    EXPECT_EQ(store.progress(), P::authorizing()) << "at once, before the downloader's first report";
    auto first = store.task();
    ASSERT_TRUE(reported(P::downloading(10, 100)));
    start();
    pumpFor(30ms);
    EXPECT_EQ(store.task(), first);
    EXPECT_EQ(downloader->calls(), 1u);
    first->cancel();
    ASSERT_TRUE(pumpUntil([&] { return !store.isBusy(); }));

    AccountSession nobody;
    store.start(nobody, loadedCallback());
    pumpFor(30ms);
    EXPECT_FALSE(store.isBusy());
    EXPECT_EQ(downloader->calls(), 1u);
    EXPECT_FALSE(store.error());
}

TEST_F(DownloadStoreTest, APauseKeepsTheCountersAndARestartClearsIt) {
    downloader->setScript(reportThenWaitForStop({P::authorizing(), P::downloading(0, 100), P::downloading(40, 100)}));
    start();
    ASSERT_TRUE(reported(P::downloading(40, 100)));
    store.task()->cancel();
    ASSERT_TRUE(pumpUntil([&] { return !store.isBusy(); }));
    EXPECT_TRUE(store.paused());
    EXPECT_FALSE(store.error());
    EXPECT_FALSE(store.progress());
    EXPECT_EQ(store.received(), 40);
    EXPECT_EQ(store.total(), 100);
    EXPECT_TRUE(loaded.empty());

    // The restart clears the pause at once and keeps the counters until the first new report.
    auto gate = std::make_shared<Gate>();
    downloader->setScript([gate](const auto& tokens, const auto& progress, std::stop_token stop) {
        gate->wait(stop);
        return reportThenFail({}, std::make_exception_ptr(ModelDownloadError::http(503)))(tokens, progress, stop);
    });
    start();
    EXPECT_FALSE(store.paused());
    EXPECT_EQ(store.progress(), P::authorizing());
    EXPECT_EQ(store.received(), 40);
    EXPECT_EQ(store.total(), 100);
    gate->open();
    ASSERT_TRUE(pumpUntil([&] { return !store.isBusy(); }));
    ASSERT_TRUE(store.error());
    EXPECT_EQ(store.received(), 40);

    // And the error.
    downloader->setScript(reportThenWaitForStop({P::downloading(60, 100)}));
    start();
    EXPECT_FALSE(store.error());
    ASSERT_TRUE(reported(P::downloading(60, 100)));
    EXPECT_EQ(store.received(), 60);
    store.userWillLogOut();
    ASSERT_TRUE(pumpUntil([&] { return !store.isBusy(); }));
    EXPECT_TRUE(store.paused()) << "signing out pauses";
}

TEST_F(DownloadStoreTest, ARestartKeepsTheInstalledFolder) {
    store.setInstalledURL(installed);
    downloader->setScript(reportThenFail({}, std::make_exception_ptr(ModelDownloadError::http(503))));
    runDownload();
    EXPECT_EQ(store.installedURL(), installed);
}

TEST_F(DownloadStoreTest, AnInstalledReleaseIsRecordedAndLoaded) {
    downloader->setScript(reportThenSucceed({}, installed));
    runDownload();
    EXPECT_EQ(store.installedURL(), installed);
    EXPECT_FALSE(store.progress());
    EXPECT_FALSE(store.error());
    EXPECT_FALSE(store.paused());
    EXPECT_EQ(loaded, std::vector<std::filesystem::path>{installed});
}

TEST_F(DownloadStoreTest, VerifyingAndInstallingKeepTheCounters) {
    auto gate = std::make_shared<Gate>();
    downloader->setScript(
        reportThenSucceed({P::authorizing(), P::downloading(70, 100), P::verifying(), P::installing()}, installed, gate));
    start();
    ASSERT_TRUE(reported(P::installing()));
    EXPECT_EQ(store.received(), 70);
    EXPECT_EQ(store.total(), 100);
    gate->open();
    ASSERT_TRUE(pumpUntil([&] { return !store.isBusy(); }));
    EXPECT_EQ(store.received(), 70);
}

TEST_F(DownloadStoreTest, TheTokenComesFromTheAccountAndItsWaitEndsWithThePause) {
    auto tokens = std::make_shared<std::vector<std::string>>();
    downloader->setScript(askTokenThenSucceed(tokens, installed));
    runDownload();
    EXPECT_EQ(*tokens, std::vector<std::string>{"account-token"});

    // An account that never answers: the pause still ends the download.
    Deferred<std::string> never;
    AccountSessionProbe(account).signIn("user-1",
                                        std::function<Task<std::string>()>([never] { return awaitToken(never); }));
    start();
    pumpFor(50ms);
    ASSERT_TRUE(store.isBusy());
    store.task()->cancel();
    ASSERT_TRUE(pumpUntil([&] { return !store.isBusy(); }));
    EXPECT_TRUE(store.paused());
    EXPECT_FALSE(store.error());
    never.resolve("late");
    pumpFor(20ms);
}

// The refusals that sign the user out: no automatic retry follows.
TEST_F(DownloadStoreTest, ARefusedCredentialSignsOutAndOpensTheAccount) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
    };
    const std::vector<Case> cases{
        {"the model service asks for a sign-in",
         [this] {
             downloader->setScript(reportThenFail(
                 {}, std::make_exception_ptr(ModelDownloadError(ModelDownloadError::Kind::authenticationRequired))));
         }},
        {"the account refuses its token",
         [this] {
             AccountSessionProbe(account).signIn("user-1", std::function<std::string()>([]() -> std::string {
                 throw AccountError(AccountError::unauthorized);
             }));
             downloader->setScript(askTokenThenSucceed(std::make_shared<std::vector<std::string>>(), "/unused"));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        signIn();
        account.setShowAccount(false);
        const auto before = downloader->calls();
        c.arrange();
        runDownload();
        EXPECT_EQ(store.error(), kSignInText);
        EXPECT_FALSE(account.user()) << "signed out";
        EXPECT_TRUE(store.awaitingLogin());
        EXPECT_TRUE(account.showAccount());
        EXPECT_FALSE(store.paused());
        EXPECT_EQ(downloader->calls(), before + 1) << "no retry while nobody is signed in";
        EXPECT_TRUE(loaded.empty());

        store.userWillLogOut();
        EXPECT_FALSE(store.awaitingLogin());
        EXPECT_EQ(store.error(), kSignInText) << "with no download running, only the flag clears";
    }
}

TEST_F(DownloadStoreTest, EveryFailureHasItsText) {
    using K = ModelDownloadError::Kind;
    auto fsError = [](int code) {
        return std::make_exception_ptr(std::filesystem::filesystem_error(
            "cannot write", "/models/partial-r2/model.safetensors", std::error_code(code, std::generic_category())));
    };
    const auto space = ModelDownloadError::space(1'000'000'090);
    struct Case {
        std::exception_ptr error;
        std::string text;
    };
    const std::vector<Case> cases{
        {std::make_exception_ptr(ModelDownloadError::authorizationRejected(403)), "当前账户暂时无法下载，请稍后重试。"},
        {std::make_exception_ptr(ModelDownloadError::http(503)), "下载服务暂时不可用，请稍后重试。"},
        {std::make_exception_ptr(space), space.description()},
        {std::make_exception_ptr(ModelDownloadError(K::invalidResponse)), "下载信息暂时无法确认，请稍后重试。"},
        {std::make_exception_ptr(ModelDownloadError(K::invalidRange)), "下载暂时中断，已保留下载进度，请重试。"},
        {std::make_exception_ptr(ModelDownloadError(K::checksum)), "下载的资源不完整，请重新下载。"},
        {std::make_exception_ptr(ModelDownloadError(K::archive)), "下载的资源不完整，请重新下载。"},
        {std::make_exception_ptr(ModelDownloadError(K::busy)), "正在准备内容搜索，请稍候。"},
        {std::make_exception_ptr(ModelDownloadError(K::configuration)), "内容搜索暂时无法启用，请更新或重新安装 Orlivo。"},
        {std::make_exception_ptr(TransportError(TransportErrorCode::timedOut, 28)), "无法连接下载服务，请检查网络后重试。"},
        {fsError(ENOSPC), "磁盘空间不足，请释放空间后重试。"},
        {fsError(EACCES), "无法保存下载的资源，请检查可用空间和文件访问权限后重试。"},
        {std::make_exception_ptr(std::runtime_error("odd")), "内容搜索准备未完成，请稍后重试。"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        downloader->setScript(reportThenFail({P::downloading(5, 100)}, c.error));
        runDownload();
        EXPECT_EQ(store.error(), c.text);
        EXPECT_FALSE(store.isBusy());
        EXPECT_FALSE(store.progress());
        EXPECT_FALSE(store.paused());
        EXPECT_FALSE(store.awaitingLogin());
        EXPECT_TRUE(account.user()) << "still signed in";
        EXPECT_EQ(store.received(), 5);
    }
    EXPECT_EQ(downloader->calls(), cases.size());
}

TEST_F(DownloadStoreTest, SignalsFireOnRealChangesOnly) {
    int progressSignals = 0, receivedSignals = 0;
    QObject::connect(&store, &ModelDownloadStore::progressChanged, [&] { ++progressSignals; });
    QObject::connect(&store, &ModelDownloadStore::receivedChanged, [&] { ++receivedSignals; });
    downloader->setScript(reportThenWaitForStop(
        {P::authorizing(), P::downloading(5, 100), P::downloading(5, 100), P::downloading(9, 100)}));
    start();
    ASSERT_TRUE(reported(P::downloading(9, 100)));
    pumpFor(20ms);
    // authorizing (once: the start's and the first report are equal), 5, 9
    EXPECT_EQ(progressSignals, 3);
    EXPECT_EQ(receivedSignals, 2);
    store.task()->cancel();
    ASSERT_TRUE(pumpUntil([&] { return !store.isBusy(); }));
}

}  // namespace
}  // namespace murnvale::app::testing
