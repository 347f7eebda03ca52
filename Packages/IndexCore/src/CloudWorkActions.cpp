// The cloud work actions: sources, sync pages and snapshots, inventory and
// downloaded attachments. The stored source is authoritative: a request's
// source only supplies the fields each action names. Files handed over by
// path are opened once (HandOver.h) and everything after comes from that
// descriptor, so a FIFO or a swapped file can neither hang nor fool us.
#include <sys/stat.h>

#include <cstdint>
#include <string_view>

#include "HandOver.h"
#include "murnvale/indexcore/IndexCoordinator.h"
#include "murnvale/sharedprotocol/Cancellation.h"
#include "murnvale/sharedprotocol/MurnvaleError.h"
#include "murnvale/sharedprotocol/Uuid.h"
#include "murnvale/storage/IndexDatabase.h"

namespace murnvale::indexcore {

namespace {

constexpr std::uint64_t kAttachmentLimit = 268'435'456;  // 256 MiB
constexpr std::string_view kAssetProvider = "google-drive";  // not-localized

std::optional<CloudWorkSource> storedSource(storage::IndexDatabase& database, const std::string& id) {
    for (auto& source : database.workSources())
        if (source.id == id) return std::move(source);
    return std::nullopt;
}

bool acceptsAttachments(const CloudWorkSource& source) {
    return source.state != WorkSourceState::paused && source.state != WorkSourceState::needsAuthorization;
}

}  // namespace

void IndexCoordinator::checkSameDatabase(std::uint64_t generation) const {
    if (purged_ || generation != databaseGeneration_ || !database_ || !database_->isOpen())
        throw OperationCancelled();
}

Task<void> IndexCoordinator::cloudWorkAction(AgentRequest& request, AgentResponse& response) {
    const std::string& action = request.action;
    if (action == "workSources") {
        response.workSources = database_->workSources();
    } else if (action == "addWorkSource") {
        addWorkSource(request);
    } else if (action == "removeWorkSource") {
        if (!request.id) co_return;
        database_->removeWorkSource(*request.id);
        searchChanged();
        clearWorkPreviews(request.id);
    } else if (action == "setWorkSourceState") {
        setWorkSourceState(request);
    } else if (action == "enableWorkAssetSearch") {
        enableWorkAssetSearch(request);
    } else if (action == "applyWorkPage") {
        if (!request.workPage) throw MurnvaleError("同步内容为空");
        database_->commitWorkPage(*request.workPage);
        searchChanged();
        beginWorkEmbeddings();
    } else if (action == "applyWorkSnapshot") {
        if (!request.workSnapshot) throw MurnvaleError("完整同步内容为空");
        database_->commitWorkSnapshot(*request.workSnapshot);
        searchChanged();
        beginWorkEmbeddings();
    } else if (action == "applyWorkSnapshotFile") {
        applyWorkSnapshotFile(request);
        searchChanged();
        beginWorkEmbeddings();
    } else if (action == "workInventory") {
        const std::string sourceID = request.id.value_or("");
        auto [items, cached] = database_->workInventory(sourceID);
        const std::uint64_t generation = databaseGeneration_;
        std::optional<std::string> space = co_await runtime_->spaceID();
        // A purge or a new index while we waited: these items are of a database that is gone.
        checkSameDatabase(generation);
        response.indexedWorkItemIDs = database_->indexedWorkVideos(sourceID, space);
        response.workItems = std::move(items);
        response.cachedWorkItemIDs = std::move(cached);
    } else if (action == "workAssets") {
        const std::uint64_t generation = databaseGeneration_;
        std::optional<std::string> space = co_await runtime_->spaceID();
        checkSameDatabase(generation);
        response.workItems = database_->missingWorkAssets(request.id.value_or(""), space);
    } else if (action == "cacheWorkAsset") {
        cacheWorkAsset(request);
        searchChanged();
        beginWorkEmbeddings();
    } else {
        throw MurnvaleError("不支持的代理请求");
    }
}

void IndexCoordinator::addWorkSource(const AgentRequest& request) {
    if (!request.workSource || storedSource(*database_, request.workSource->id))
        throw MurnvaleError("来源不存在或已添加");
    CloudWorkSource source = *request.workSource;
    source.cursor.reset();
    source.lastSync.reset();
    source.state = WorkSourceState::ready;
    source.lastError.reset();
    database_->saveWorkSource(source);
    searchChanged();
}

void IndexCoordinator::setWorkSourceState(const AgentRequest& request) {
    std::optional<CloudWorkSource> source;
    if (request.workSource) source = storedSource(*database_, request.workSource->id);
    if (!source) throw MurnvaleError("来源不存在");
    source->state = request.workSource->state;
    source->lastError = request.workSource->lastError;
    source->syncEpoch = uuid::random();  // attachments still in flight under the old epoch are refused
    database_->saveWorkSource(*source);
    searchChanged();
    if (source->state == WorkSourceState::needsAuthorization) clearWorkPreviews(source->id);
}

void IndexCoordinator::enableWorkAssetSearch(const AgentRequest& request) {
    std::optional<CloudWorkSource> source;
    if (request.id) source = storedSource(*database_, *request.id);
    if (!source || source->providerID != kAssetProvider || !acceptsAttachments(*source) ||
        source->execution != ConnectorExecution::device)
        throw MurnvaleError("该来源暂时无法启用文件内容搜索");
    source->downloadAssets = true;
    source->syncEpoch = uuid::random();
    database_->saveWorkSource(*source);
    searchChanged();
}

void IndexCoordinator::applyWorkSnapshotFile(const AgentRequest& request) {
    constexpr const char* kUnreadable = "同步文件不可读取";
    std::optional<HandedOverFile> file;
    if (request.path) file = HandedOverFile::open(*request.path, localSourceHome_, handOverFolder_);
    if (!file) throw MurnvaleError(kUnreadable);

    // The reader opens the path once more (never through a link, regular
    // files only). Before its first item is stored, the path must still name
    // the file we checked; otherwise the commit is rolled back.
    struct stat opened {};
    if (::fstat(file->descriptor(), &opened) != 0) throw MurnvaleError(kUnreadable);
    bool checked = false, swapped = false;
    const std::string path = *request.path;
    auto sameFile = [&] {
        if (checked) return false;
        checked = true;
        struct stat now {};
        swapped = ::lstat(path.c_str(), &now) != 0 || !S_ISREG(now.st_mode) || now.st_dev != opened.st_dev ||
                  now.st_ino != opened.st_ino;
        return swapped;
    };
    try {
        database_->commitWorkSnapshotFile(path, sameFile);
    } catch (const OperationCancelled&) {
        if (swapped) throw MurnvaleError(kUnreadable);
        throw;
    }
}

void IndexCoordinator::cacheWorkAsset(const AgentRequest& request) {
    // 1. The sync scope the download was started in must still be current.
    std::optional<CloudWorkSource> source;
    if (request.workSource && request.path && request.remoteItemID)
        source = storedSource(*database_, request.workSource->id);
    if (!source || source->syncEpoch != request.workSource->syncEpoch || !acceptsAttachments(*source) ||
        source->downloadAssets != true)
        throw MurnvaleError("附件同步范围已失效");

    // 2-3. One descriptor for the checks and the bytes; a file that grew past the limit is refused.
    constexpr const char* kUnreadable = "附件不可读取或超过上限";
    auto file = HandedOverFile::open(*request.path, localSourceHome_, handOverFolder_);
    if (!file || file->size() > kAttachmentLimit) throw MurnvaleError(kUnreadable);
    std::optional<Bytes> bytes = file->read(kAttachmentLimit);
    if (!bytes) throw MurnvaleError(kUnreadable);

    // 4. The database checks size and digest against the item and the cache limits.
    const auto millisecondsSince1970 = static_cast<std::int64_t>(clock_().unixSeconds() * 1000.0);
    database_->cacheWorkAsset(source->id, *request.remoteItemID, *bytes, false,
                              static_cast<std::int64_t>(kAttachmentLimit), millisecondsSince1970);
}

}  // namespace murnvale::indexcore
