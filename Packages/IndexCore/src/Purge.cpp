// Clearing all search data: "purge" stops all work and deletes the database
// files, then "reopenEmpty" opens a new empty index under the key the
// application rotated in between. Neither suspends, so nothing sees a
// half-purged coordinator; the purge gate of the dispatch does the rest.
#include <filesystem>
#include <openssl/crypto.h>

#include "murnvale/indexcore/IndexCoordinator.h"
#include "murnvale/platformmac/Bookmark.h"
#include "murnvale/sharedprotocol/MurnvaleError.h"
#include "murnvale/storage/IndexDatabase.h"

namespace murnvale::indexcore {

namespace {
constexpr std::size_t kKeyLength = 32;
constexpr const char* kDatabaseFiles[] = {"index.sqlite", "index.sqlite-wal", "index.sqlite-shm"};  // not-localized
}  // namespace

void IndexCoordinator::purge() {
    if (loadingModel_) throw MurnvaleError("模型正在加载，请加载结束后再清除索引");
    cancelPendingLocalPreviews(std::nullopt);
    cancelScan();
    requestedRoots_.clear();
    monitors_.clear();
    if (workEmbeddingTask_) workEmbeddingTask_->stop.request_stop();
    clearWorkPreviews(std::nullopt);
    clearLocalPreviews();
    purged_ = true;
    database_->close();
    for (const char* name : kDatabaseFiles) {
        auto file = dataDirectory_ / name;
        std::error_code ec;
        if (std::filesystem::symlink_status(file, ec).type() == std::filesystem::file_type::not_found) continue;
        removeFile_(file);
    }
    purged_ = true;
    for (const auto& url : accessed_) Bookmark::stopAccessing(url);
    accessed_.clear();
    failedFiles_.clear();
    lastFileError_.reset();
    state_ = IndexStatus();
    searchChanged();
}

void IndexCoordinator::reopenEmpty(AgentRequest& request) {
    if (!purged_ || !request.bootstrapKey || request.bootstrapKey->size() != kKeyLength)
        throw MurnvaleError("仅清空后的索引允许重新初始化");
    storage::IndexDatabase::Options options;
    options.vectorExtension = vectorExtension_;
    options.clock = clock_;
    auto database = std::make_unique<storage::IndexDatabase>(indexFile(), *request.bootstrapKey, options);
    OPENSSL_cleanse(request.bootstrapKey->data(), request.bootstrapKey->size());
    database_ = std::move(database);
    ++databaseGeneration_;
    purged_ = false;
    searchChanged();
}

}  // namespace murnvale::indexcore
