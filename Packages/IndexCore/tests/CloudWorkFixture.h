// A coordinator with a private hand-over folder (where the application puts
// the files it hands over by path) and helpers for cloud work sources, their
// items and handed-over files.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "CoordinatorFixture.h"
#include "murnvale/sharedprotocol/Sha256.h"
#include "murnvale/storage/WorkItems.h"

namespace murnvale::indexcore::test {

inline Url https(const std::string& text) { return *Url::parse(text); }

// A Google Drive source read on the device, the kind that may download attachments.
inline CloudWorkSource driveSource(std::string id = "D1") {
    CloudWorkSource s(std::move(id), "google-drive", "Drive", https("https://drive.google.com"), "conn",
                      {WorkCollection("root", "My Drive")});
    s.execution = ConnectorExecution::device;
    return s;
}

inline CloudWorkItem workItem(std::string id, const std::string& text, std::optional<CloudWorkAsset> asset = {}) {
    ParsedChunk chunk;
    chunk.text = text;
    CloudWorkItem item(std::move(id), "root", "Title " + text, WorkContentKind::file, "v1", std::nullopt,
                       std::nullopt, std::nullopt, std::nullopt, WorkContentAvailability::content, {chunk});
    item.asset = std::move(asset);
    return item;
}

inline CloudWorkAsset assetOf(const std::string& bytes, std::string filename = "notes.txt") {
    return CloudWorkAsset("A-" + filename, std::move(filename), static_cast<std::int64_t>(bytes.size()),
                          Sha256::hexDigestOf(bytes));
}

class CloudWorkTest : public CoordinatorTest {
protected:
    void SetUp() override {
        CoordinatorTest::SetUp();
        handOver = home / ".cache" / "murnvale";
        privateFolder(handOver);
    }

    static void privateFolder(const fs::path& folder) {
        fs::create_directories(folder);
        fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
    }

    IndexCoordinator& makeCloud() {
        auto o = options();
        o.handOverFolder = handOver;
        coordinator = IndexCoordinator::create(executor, std::move(o));
        return *coordinator;
    }

    // A file of the application's hand-over: a 0700 folder per item below the hand-over folder.
    std::string handOverFile(const std::string& name, const std::string& bytes, const std::string& item = "item") {
        auto folder = handOver / item;
        privateFolder(folder);
        std::ofstream(folder / name, std::ios::binary) << bytes;
        return (folder / name).string();
    }

    AgentResponse addSource(const CloudWorkSource& source) {
        AgentRequest r("addWorkSource");
        r.workSource = source;
        return send(std::move(r));
    }

    std::optional<CloudWorkSource> stored(const std::string& id) {
        for (auto& s : coordinator->database().workItems().workSources())
            if (s.id == id) return s;
        return std::nullopt;
    }

    // One page of items on the stored source's current epoch and cursor.
    AgentResponse applyPage(const std::string& sourceID, std::vector<CloudWorkItem> items, std::string next = "c1") {
        auto source = stored(sourceID);
        EXPECT_TRUE(source) << sourceID;
        AgentRequest r("applyWorkPage");
        r.workPage = CloudWorkPage(sourceID, source->syncEpoch, source->cursor, std::move(next), false,
                                   std::move(items), {});
        return send(std::move(r));
    }

    // A source that downloads attachments, with one item whose attachment is `bytes`.
    CloudWorkSource assetSource(const std::string& bytes) {
        EXPECT_FALSE(addSource(driveSource()).error);
        EXPECT_FALSE(sendID("enableWorkAssetSearch", "D1").error);
        EXPECT_FALSE(applyPage("D1", {workItem("r1", "report", assetOf(bytes))}).error);
        return *stored("D1");
    }

    AgentResponse cacheAsset(const CloudWorkSource& source, std::optional<std::string> path,
                             std::optional<std::string> remoteID = "r1") {
        AgentRequest r("cacheWorkAsset");
        r.workSource = source;
        r.path = std::move(path);
        r.remoteItemID = std::move(remoteID);
        return send(std::move(r));
    }

    fs::path handOver;
};

}  // namespace murnvale::indexcore::test
