// What a direct sync hands over by path reaches the real agent: a snapshot
// file written into a fresh per-sync folder of the hand-over folder, as the
// application's direct road makes it, is taken and stored.
#include <filesystem>

#include <gtest/gtest.h>

#include "AgentProcessHarness.h"
#include "murnvale/connectorcore/NativeSyncStorage.h"
#include "murnvale/sharedprotocol/AgentProtocol.h"
#include "murnvale/sharedprotocol/Json.h"
#include "murnvale/sharedprotocol/WorkSnapshotFile.h"

namespace murnvale::agenttest {
namespace {

namespace fs = std::filesystem;

std::string call(Relay& client, std::uint64_t id, const AgentRequest& request) {
    return client.call(id, json::encode(request));
}

TEST(AgentDirectSync, TakesASnapshotFileFromAPerSyncFolder) {
    AgentHome home;
    auto agent = home.startAgent();
    auto client = home.connect();
    ASSERT_EQ(client.call(1, initializeRequest(32)), R"({"message":"ready"})");

    CloudWorkSource source("D1", "google-drive", "Drive", *Url::parse("https://drive.google.com"), "conn",
                           {WorkCollection("root", "My Drive")});
    source.execution = ConnectorExecution::device;
    AgentRequest add(AgentAction::addWorkSource);
    add.workSource = source;
    auto added = json::parse(call(client, 2, add));
    ASSERT_FALSE(added.contains("error")) << added.dump();

    // The hand-over folder of this home, made by the direct road itself.
    fs::path folder = NativeSyncStorage::makeDirectory(fs::path(home.root) / "home/.cache/murnvale");
    fs::path file = folder / "snapshot.ndjson";
    {
        WorkSnapshotWriter writer(file, source);
        for (int i = 0; i < 3; ++i) {
            ParsedChunk chunk;
            chunk.text = "direct text " + std::to_string(i);
            chunk.locator = Locator("正文");
            writer.append(CloudWorkItem("item-" + std::to_string(i), "root", "Title", WorkContentKind::file, "v1",
                                        std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                        WorkContentAvailability::content, {chunk}));
        }
        writer.finish();
    }
    AgentRequest apply(AgentAction::applyWorkSnapshotFile);
    apply.path = file.string();
    auto applied = json::parse(call(client, 3, apply));
    EXPECT_FALSE(applied.contains("error")) << applied.dump();

    // A file outside the hand-over folder is refused.
    fs::path outside = fs::path(home.root) / "elsewhere.ndjson";
    fs::copy_file(file, outside);
    apply.path = outside.string();
    EXPECT_TRUE(json::parse(call(client, 4, apply)).contains("error"));
}

}  // namespace
}  // namespace murnvale::agenttest
