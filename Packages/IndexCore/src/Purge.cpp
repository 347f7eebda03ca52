// Purging the index and reopening it empty (see Purge.h).
#include <filesystem>
#include <openssl/crypto.h>

#include "Purge.h"
#include "murnvale/platformmac/Bookmark.h"
#include "murnvale/sharedprotocol/MurnvaleError.h"
#include "murnvale/storage/IndexDatabase.h"

namespace murnvale::indexcore {

namespace {
// Empties the index in two steps joined by context_.purged: purge() sets it and deletes the files,
// and reopenEmpty() demands it and clears it once a new database is open. In between, the root
// queue starts no scan and ignores folder changes.
constexpr std::size_t kKeyLength = 32;
constexpr const char* kDatabaseFiles[] = {"index.sqlite", "index.sqlite-wal", "index.sqlite-shm"};  // not-localized
}  // namespace

void Purge::purge() {
    // Tested before anything is stopped, so a refusal leaves the index as it was.
    if (context_.loadingModel) throw MurnvaleError("模型正在加载，请加载结束后再清除索引");
    previews_.cancelPendingLocalPreviews(std::nullopt);
    roots_.cancelScan();
    roots_.clearQueue();
    roots_.stopMonitors();
    cloud_.stop();
    previews_.clearWorkPreviews(std::nullopt);
    previews_.clearLocalPreviews();
    // Set before closing and deleting, so if either throws, the queue still starts no scan on a
    // closed database.
    context_.purged = true;
    context_.db().close();
    for (const char* name : kDatabaseFiles) {
        auto file = context_.dataDirectory / name;
        std::error_code ec;
        // SQLite's side files need not exist. The link itself is examined, so a dangling link
        // still counts as present and is removed.
        if (std::filesystem::symlink_status(file, ec).type() == std::filesystem::file_type::not_found) continue;
        context_.removeFile(file);
    }
    context_.purged = true;
    for (const auto& url : context_.accessed) Bookmark::stopAccessing(url);
    context_.accessed.clear();
    context_.clearFileFailures();
    context_.status = IndexStatus();
    context_.searchChanged();
}

void Purge::reopenEmpty(AgentRequest& request) {
    if (!context_.purged || !request.bootstrapKey || request.bootstrapKey->size() != kKeyLength)
        throw MurnvaleError("仅清空后的索引允许重新初始化");
    // Opened into a local first: if this throws, purged stays true and the request can be
    // repeated.
    auto database = context_.openDatabase(*request.bootstrapKey);
    OPENSSL_cleanse(request.bootstrapKey->data(), request.bootstrapKey->size());
    context_.database = std::move(database);
    ++context_.databaseGeneration;
    context_.purged = false;
    context_.searchChanged();
}

}  // namespace murnvale::indexcore
