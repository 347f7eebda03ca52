// A small index with five stored cloud items whose attachment bytes the
// playback cache tests place by hand.
#pragma once

#include "TestSupport.h"

namespace murnvale::storage::testing {

class PlaybackCache : public IndexFixture {
protected:
    void SetUp() override {
        db_ = open();
        CloudWorkSource s("S", "gmail", "Mail", *Url::parse("https://mail.example.com"), "conn",
                          {WorkCollection("c", "C")});
        s.syncEpoch = "e";
        db_->workItems().saveWorkSource(s);
        std::vector<CloudWorkItem> items;
        for (const char* id : {"a", "b", "c", "d", "e"})
            items.emplace_back(id, "c", id, WorkContentKind::file, "v1", std::nullopt, std::nullopt, std::nullopt,
                               std::nullopt, WorkContentAvailability::content, std::vector<ParsedChunk>{});
        db_->workItems().commitWorkPage(CloudWorkPage("S", "e", std::nullopt, std::nullopt, false, items, {}));
        Statement st = rawSql(*db_).statement("SELECT id FROM work_items ORDER BY id");
        while (st.step()) ids_.push_back(st.text(0));
    }
    // Caches `bytes` zero bytes for the item at `index` (in item id order), with an optional use row.
    void cache(std::size_t index, std::int64_t bytes, std::optional<std::string> purpose, std::int64_t accessed) {
        rawSql(*db_).run("INSERT INTO work_asset_data VALUES(?,'v1',zeroblob(?))", {ids_[index], bytes});
        if (purpose) rawSql(*db_).run("INSERT INTO work_asset_use VALUES(?,?,?)", {ids_[index], accessed, *purpose});
    }
    std::vector<std::size_t> cached() {
        std::vector<std::size_t> out;
        for (std::size_t i = 0; i < ids_.size(); ++i)
            if (scalar(*db_, "SELECT count(*) FROM work_asset_data WHERE item_id=?", {ids_[i]}) == 1) out.push_back(i);
        return out;
    }
    std::unique_ptr<IndexDatabase> db_;
    std::vector<std::string> ids_;
};

}  // namespace murnvale::storage::testing
