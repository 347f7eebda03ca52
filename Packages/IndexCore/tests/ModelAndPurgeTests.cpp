// Model loading and unloading against the word-hash runtime, and the purge
// and reopen of the index checked on the SQLCipher file itself.
#include <sqlite3.h>

#include "CoordinatorFixture.h"
#include "murnvale/storage/testing/IndexProbe.h"
#include "murnvale/sharedprotocol/Cancellation.h"
#include "murnvale/sharedprotocol/MurnvaleError.h"

namespace murnvale::indexcore::test {
namespace {

// Sends requests to the coordinator as a client would and compares each reply with the
// coordinator's state, the runtime's call counts, the scans started and the files left on disk.
// Gates on the runtime stop a request at a chosen call, so a second request arrives at a known
// moment. Model changes are followed by counters: the epoch, the model generation and the search
// revision. The purge tests then go through deleting the files, refusing requests while purged and
// reopening under another key.
constexpr const char* kLoaded = "EmbeddingGemma 2 已加载 · 检索质量待验收";
constexpr const char* kFailed = "语义模型不可用 · 文件名搜索可用";
constexpr const char* kNoModel = "语义模型未加载 · 仅可搜索文件名";
constexpr const char* kLoading = "模型正在加载，请稍候";

// Passing std::nullopt builds a request that has no path at all, which is a different case from a
// path that fails to load.
AgentRequest load(std::optional<std::string> path = "/models/embeddinggemma") {
    AgentRequest r("loadModel");
    r.path = std::move(path);
    return r;
}

// A load without a path is answered as a success that did nothing: the runtime is not called and
// the model generation stays 0, so no cached query vector is made stale.
TEST_F(CoordinatorTest, LoadWithoutPathChangesNothing) {
    auto& c = make();
    auto before = c.state().modelState;
    auto reply = send(load(std::nullopt));
    EXPECT_FALSE(reply.error);
    EXPECT_EQ(reply.status->modelState, before);
    EXPECT_EQ(runtime->calls("load"), 0);
    EXPECT_EQ(c.context().modelGeneration, 0u);
}

TEST_F(CoordinatorTest, SuccessfulLoadThenUnloadRequeueEveryRoot) {
    auto& c = make();
    addRoot("A", folder("a"));
    addRoot("B", folder("b"));
    // With scans held, A stays active and B stays visible in the queue. Clearing the list
    // afterwards drops the scans that adding the roots started, so what follows comes from the
    // load and the unload.
    holdScans = true;
    scanned.clear();

    auto reply = send(load());
    EXPECT_FALSE(reply.error);
    EXPECT_EQ(reply.status->modelState, kLoaded);
    EXPECT_TRUE(reply.status->semanticReady);
    EXPECT_FALSE(reply.status->lastError);
    EXPECT_EQ(runtime->loadedFolder(), fs::path("/models/embeddinggemma"));
    // The generation counts both directions: 0 before, 1 after the load, 2 after the unload below.
    EXPECT_EQ(c.context().modelGeneration, 1u);
    EXPECT_EQ(scanned, std::vector<std::string>{"A"});
    EXPECT_EQ(queue(), std::vector<std::string>{"B"});

    auto epoch = c.epoch();
    reply = send("unloadModel");
    EXPECT_FALSE(reply.error);
    EXPECT_EQ(reply.status->modelState, kNoModel);
    EXPECT_FALSE(reply.status->semanticReady);
    EXPECT_FALSE(runtime->loaded());
    EXPECT_EQ(c.epoch(), epoch + 1);
    EXPECT_EQ(c.context().modelGeneration, 2u);
    // The unload gives up A's held scan and queues both roots again in order, so A starts a second
    // time and B is once more the one waiting.
    EXPECT_EQ(scanned, (std::vector<std::string>{"A", "A"}));
    EXPECT_EQ(queue(), std::vector<std::string>{"B"});
}

TEST_F(CoordinatorTest, GatedLoadServesOtherRequestsAndRefusesModelChanges) {
    auto& c = make();
    // The gate has to be closed before the request begins, otherwise the load could run through
    // before the test gets to look at it.
    runtime->close("load");
    auto pending = begin(load());
    ASSERT_TRUE(waitAtGate("load"));
    EXPECT_EQ(c.state().modelState, "正在加载本地模型…");

    auto status = send("status");
    EXPECT_FALSE(status.error);
    EXPECT_FALSE(status.status->semanticReady);
    // The second load is refused before it reaches the runtime, which is why the call count at the
    // end is still 1.
    EXPECT_EQ(send(load()).error, kLoading);
    EXPECT_EQ(send("unloadModel").error, kLoading);
    EXPECT_EQ(send("purge").error, "模型正在加载，请加载结束后再清除索引");
    // A refused purge must not leave the purged state on, or later requests would be turned away
    // although the index is intact.
    EXPECT_FALSE(c.purged());

    runtime->open("load");
    auto reply = finish(pending);
    EXPECT_FALSE(reply.error);
    EXPECT_EQ(reply.status->modelState, kLoaded);
    EXPECT_EQ(runtime->calls("load"), 1);
}

// The runtime finishes its load, but the root set changed meanwhile, so the request ends as
// cancelled and the model is taken out again.
TEST_F(CoordinatorTest, RootChangeDuringALoadCancelsItAndUnloads) {
    auto& c = make();
    addRoot("A", folder("a"));
    runtime->close("load");
    auto pending = begin(load());
    ASSERT_TRUE(waitAtGate("load"));
    // The removal has to be answered while the load still waits at the gate; opening the gate
    // first could let the load complete before anything overtakes it.
    sendID("removeRoot", "A");
    runtime->open("load");
    auto reply = finish(pending);
    EXPECT_EQ(reply.error, cancellationDescription());
    // A cancelled load shows the failed state, not the plain "no model" state that an unload
    // leaves.
    EXPECT_EQ(reply.status->modelState, kFailed);
    EXPECT_FALSE(reply.status->semanticReady);
    EXPECT_FALSE(runtime->loaded());
    EXPECT_EQ(runtime->calls("unload"), 2);  // before the load and after the failure
    EXPECT_EQ(send(load()).error, std::nullopt);  // the flag was reset
}

// The runtime's own message goes into the reply unchanged, while modelState gets the general
// failure text.
TEST_F(CoordinatorTest, FailedLoadReportsTheRuntimeError) {
    make();
    runtime->failNext("load", std::make_exception_ptr(MurnvaleError("EmbeddingGemma 2 模型输出无效")));
    auto reply = send(load());
    EXPECT_EQ(reply.error, "EmbeddingGemma 2 模型输出无效");
    EXPECT_EQ(reply.status->modelState, kFailed);
    EXPECT_FALSE(runtime->loaded());
}

TEST_F(CoordinatorTest, CleanupFailureAfterALoadIsAStatusErrorNotAReplyError) {
    make();
    // With this space id the clean-up that follows the load fails. The model is usable all the
    // same, so the reply has no error and the failure shows in status->lastError behind a fixed
    // prefix.
    runtime->setSpaceID("");
    auto reply = send(load());
    EXPECT_FALSE(reply.error);
    EXPECT_EQ(reply.status->modelState, kLoaded);
    EXPECT_EQ(reply.status->lastError, "旧索引清理未完成：向量空间无效");

    // Overtaken while the space id is asked: the clean-up reports a cancellation.
    runtime->setSpaceID("word-hash-v2");
    addRoot("A", folder("a"));
    // The gate is on "spaceID", not "load": the model is already loaded when the root is removed,
    // so the change overtakes the clean-up and not the load itself.
    runtime->close("spaceID");
    auto pending = begin(load());
    ASSERT_TRUE(waitAtGate("spaceID"));
    sendID("removeRoot", "A");
    runtime->open("spaceID");
    reply = finish(pending);
    EXPECT_FALSE(reply.error);
    EXPECT_EQ(reply.status->lastError, "旧索引清理未完成：" + cancellationDescription());
}

// Opens the file with a raw key the way SQLCipher takes a binary passphrase.
int openWith(const fs::path& file, const Bytes& k) { return storage::testing::IndexProbe::openStatus(file, k); }

TEST_F(CoordinatorTest, PurgeThenReopenEmptyUnderTheNewKeyOnly) {
    auto& c = make();
    addRoot("A", folder("a"));
    send(load());
    auto before = c.searchRevision();

    // Reopening is refused while the index has not been purged; otherwise it could replace an
    // index that is still in use.
    EXPECT_EQ(send("reopenEmpty").error, "仅清空后的索引允许重新初始化");
    auto reply = send("purge");
    EXPECT_FALSE(reply.error);
    EXPECT_EQ(reply.message, "索引文件已删除，等待前台轮换密钥。");
    for (auto name : {"index.sqlite", "index.sqlite-wal", "index.sqlite-shm"}) EXPECT_FALSE(fs::exists(data / name)) << name;
    EXPECT_TRUE(reply.status->roots.empty());
    EXPECT_EQ(reply.status->indexed, 0);
    EXPECT_FALSE(reply.status->paused);
    EXPECT_FALSE(reply.status->semanticReady);
    EXPECT_EQ(reply.status->modelState, kNoModel);
    EXPECT_GT(*reply.status->searchRevision, before);
    EXPECT_EQ(c.roots().monitorCount(), 0u);
    EXPECT_TRUE(runtime->loaded());  // the runtime keeps its model

    // Purging again succeeds although the files are already gone, so a client that lost the first
    // answer can repeat the request.
    EXPECT_EQ(send("purge").message, "索引文件已删除，等待前台轮换密钥。");  // again

    AgentRequest reopen("reopenEmpty");
    reopen.bootstrapKey = key(1, 16);
    EXPECT_EQ(send(reopen).error, "仅清空后的索引允许重新初始化");
    // A refused key keeps the purged state on, so the next request with a usable key can still
    // reopen the index.
    EXPECT_TRUE(c.purged());

    reopen.bootstrapKey = key(0x5A);
    reply = send(reopen);
    EXPECT_FALSE(reply.error);
    EXPECT_EQ(reply.message, "旧索引及密钥已删除，空索引已就绪。");
    EXPECT_FALSE(c.purged());
    EXPECT_TRUE(reply.status->roots.empty());
    EXPECT_EQ(reply.status->modelState, kNoModel);
    EXPECT_FALSE(send("activate").error);

    EXPECT_EQ(openWith(data / "index.sqlite", key(0x5A)), SQLITE_OK);
    // key(7) is the key the index had before the purge. SQLCipher reports a wrong key as
    // SQLITE_NOTADB, because the first page does not decrypt to a database header.
    EXPECT_EQ(openWith(data / "index.sqlite", key(7)), SQLITE_NOTADB);
}

TEST_F(CoordinatorTest, FailedRemovalLeavesThePurgeGateOnAndARetrySucceeds) {
    auto o = options();
    int failures = 1;
    o.removeFile = [&](const fs::path& file) {
        // The counter is touched only for index.sqlite. The first call sees 1 > 0 and throws; the
        // retry sees 0 > 0, falls through and removes the file.
        if (file.filename() == "index.sqlite" && failures-- > 0)
            throw std::system_error(std::make_error_code(std::errc::permission_denied));
        fs::remove(file);
    };
    coordinator = IndexCoordinator::create(executor, std::move(o));
    addRoot("A", folder("a"));

    auto reply = send("purge");
    EXPECT_EQ(reply.error, "没有读取该文件或文件夹的权限。") << "the system's words stay in the log";
    // The purged state is set even though a file could not be removed, so other requests are
    // refused until a purge succeeds.
    EXPECT_TRUE(coordinator->purged());
    EXPECT_EQ(reply.status->roots.size(), 1u);  // the previous status stays
    EXPECT_EQ(send("addRoot").error, "索引已清空，等待前台重新建立密钥。请重试清除或重启应用。");
    EXPECT_TRUE(fs::exists(data / "index.sqlite"));

    reply = send("purge");
    EXPECT_FALSE(reply.error);
    EXPECT_FALSE(fs::exists(data / "index.sqlite"));
}

}  // namespace
}  // namespace murnvale::indexcore::test
