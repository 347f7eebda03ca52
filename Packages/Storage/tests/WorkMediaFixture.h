// A small index with cloud sources whose items carry attachments, and a clock
// the tests move, for the embedding, attachment-cache and video tests.
#pragma once

#include <sqlite3.h>

#include "SharedIndexTest.h"
#include "murnvale/sharedprotocol/FileFormats.h"
#include "murnvale/sharedprotocol/Sha256.h"

namespace murnvale::storage::testing {

inline const Date kMediaNow = Date::fromUnixSeconds(1.8e9);

inline Bytes bytesOf(std::size_t n, char fill = 'x') { return Bytes(std::string(n, fill)); }

// An item of collection "c" whose attachment is `content` under `filename` (none when empty).
inline CloudWorkItem mediaItem(std::string id, std::string title, const std::string& filename = "",
                               const Bytes& content = {}, std::vector<ParsedChunk> chunks = {chunk("body")},
                               std::string version = "v1") {
    CloudWorkItem item(std::move(id), "c", std::move(title), WorkContentKind::file, std::move(version), std::nullopt,
                       std::nullopt, std::nullopt, std::nullopt, WorkContentAvailability::content, std::move(chunks));
    if (!filename.empty())
        item.asset = CloudWorkAsset("asset-" + item.id, filename, static_cast<std::int64_t>(content.size()),
                                    Sha256::hexDigestOf(content.view()));
    return item;
}

// One index per suite, emptied before each test.
class WorkMediaFixture : public SharedIndexTest<WorkMediaFixture> {
protected:
    static void SetUpTestSuite() {
        clock_ = kMediaNow;
        SharedIndexTest::SetUpTestSuite();
    }
    void SetUp() override {
        clock_ = kMediaNow;
        db_->reset();
    }
    fs::path file() const { return folder_->path() / "index.sqlite"; }

    // A source holding `items`, then given its final state, last sync and execution.
    void addSource(const std::string& id, const std::string& provider, std::vector<CloudWorkItem> items,
                   WorkSourceState state = WorkSourceState::ready, std::optional<double> syncedAgo = 0,
                   std::optional<ConnectorExecution> execution = std::nullopt) {
        CloudWorkSource s(id, provider, id, *Url::parse("https://example.com"), "conn",
                          {WorkCollection("c", "Folder"), WorkCollection("d", "Other")});
        s.syncEpoch = "e";
        db().workItems().saveWorkSource(s);
        commit(id, std::move(items));
        s = source(id);
        s.state = state;
        s.execution = execution;
        s.lastSync.reset();
        if (syncedAgo) s.lastSync = clock_.addingSeconds(-*syncedAgo);
        db().workItems().saveWorkSource(s);
    }
    void commit(const std::string& sourceID, std::vector<CloudWorkItem> items) {
        CloudWorkSource s = source(sourceID);
        const auto state = s.state;
        const auto lastSync = s.lastSync;
        s.state = WorkSourceState::ready;
        db().workItems().saveWorkSource(s);
        db().workItems().commitWorkPage(CloudWorkPage(sourceID, "e", s.cursor, std::nullopt, false, std::move(items), {}));
        s = source(sourceID);
        s.state = state;
        s.lastSync = lastSync;
        db().workItems().saveWorkSource(s);
    }
    CloudWorkSource source(const std::string& id) {
        for (auto& s : db().workItems().workSources())
            if (s.id == id) return s;
        ADD_FAILURE() << "no source " << id;
        return {};
    }
    std::string localID(const std::string& sourceID, const std::string& remoteID) {
        Statement s = rawSql(db()).statement("SELECT id FROM work_items WHERE source_id=? AND remote_id=?", {sourceID, remoteID});
        if (!s.step()) ADD_FAILURE() << "no item " << remoteID;
        return s.text(0);
    }
    std::vector<std::string> column(const std::string& sql, const SqlValues& values = {}) {
        std::vector<std::string> out;
        Statement s = rawSql(db()).statement(sql, values);
        while (s.step()) out.push_back(s.text(0));
        return out;
    }
    // Every row of the work tables, for "nothing changed" checks. Cached bytes are
    // checked by their length, since the slow tests hold a gigabyte of them.
    std::string contents() {
        std::string out;
        for (const char* table : {"work_items", "work_chunks", "work_asset_data", "work_asset_use", "work_media_passes",
                                  "work_video_frames", "work_video_indexes", "work_offline_video"}) {
            const std::string columns =
                std::string_view(table) == "work_asset_data" ? "item_id,version,length(bytes)" : "*";
            out += rowsText(table, "SELECT " + columns + " FROM " + table + " ORDER BY 1,2");
        }
        return out;
    }
    static std::string passKey(const std::string& space) {
        return space + ":" + std::string(FileFormats::parserVersion);
    }
};

}  // namespace murnvale::storage::testing
