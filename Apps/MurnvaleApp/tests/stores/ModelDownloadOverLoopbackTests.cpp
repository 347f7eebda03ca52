// One real download: the application store, the real downloader and its
// transport, a loopback model service and the scripted agent. A signed-in
// user prepares content search; the model arrives in three ranges and the
// agent is asked to load the installed folder.
#include <gtest/gtest.h>

#include "Stores/AccountSession.h"
#include "Stores/AgentSession.h"
#include "Stores/ModelDownloadStore.h"
#include "Stores/ModelStore.h"
#include "murnvale/modeldelivery/testing/ReleaseServer.h"
#include "support/AccountSessionProbe.h"
#include "support/StoreFixture.h"

namespace murnvale::app::testing {
namespace {

using namespace std::chrono_literals;
using namespace testsupport;

TEST(ModelDownloadOverLoopback, ARangedDownloadIsInstalledAndLoaded) {
    const std::vector<ServedFile> files{memoryFile("model.safetensors", randomBytes(20'000'000, 29)),
                                        memoryFile("config.json", "{}")};
    EmbeddingModelRelease release;
    LoopbackServer server([&](const ServedRequest& r) {
        if (r.method == "POST" && r.target == "/download-session") {
            Reply reply;
            reply.headers.push_back({"Content-Type", "application/json"});
            reply.body = json::encode(sessionFor(release, "session-token", Date::now().unixSeconds() * 1000 + 3'600'000));
            return reply;
        }
        if (auto file = fileFor(files, r)) return serveRange(*file, r);
        Reply missing;
        missing.status = 404;
        return missing;
    });
    release = makeRelease(server.base(), files);

    ScriptedAgent agent;
    StoreParts parts;
    auto services = parts.services(agent.options());
    EmbeddingDownloader::Options options;
    options.addresses.allowLoopbackHTTP = true;
    services.modelDownloader = std::make_shared<EmbeddingModelDownloader>(
        std::make_unique<EmbeddingDownloader>(services.modelDirectory, release, options));
    AppStore store(services);
    runTask(store, store.start(false));
    ASSERT_TRUE(store.agent().connected());
    EXPECT_FALSE(store.modelDownload().installedURL());
    AccountSessionProbe(store.account()).signIn("user-1", std::function<std::string()>([] { return "account-token"; }));
    agent.clearRequests();

    store.model().prepareModel();
    ASSERT_TRUE(agent.waitFor("loadModel", 1, 120s)) << store.modelDownload().error().value_or("");
    const auto folder = services.modelDirectory / "2-r2" / "embeddinggemma-2";
    auto requests = agent.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].path, folder.string());
    EXPECT_EQ(store.modelDownload().installedURL(), folder);
    EXPECT_EQ(std::filesystem::file_size(folder / "model.safetensors"), 20'000'000u);

    std::vector<std::string> ranges;
    for (const auto& r : server.requests()) {
        if (r.method == "POST") EXPECT_EQ(r.header("authorization"), "Bearer account-token");
        if (r.method != "GET") continue;
        EXPECT_EQ(r.header("authorization"), "Bearer session-token");
        ranges.push_back(r.target.substr(r.target.rfind('/') + 1) + " " + r.header("range").value_or(""));
    }
    EXPECT_EQ(ranges, (std::vector<std::string>{"model.safetensors bytes=0-8388607",
                                                "model.safetensors bytes=8388608-16777215",
                                                "model.safetensors bytes=16777216-19999999", "config.json bytes=0-1"}));
    ASSERT_TRUE(pumpUntil([&] { return !store.model().loadingModel(); }));
    EXPECT_EQ(store.modelDownload().received(), 20'000'002);
    EXPECT_EQ(store.modelDownload().total(), 20'000'002);
    EXPECT_FALSE(store.modelDownload().isBusy());
    EXPECT_FALSE(store.modelDownload().error());
}

}  // namespace
}  // namespace murnvale::app::testing
