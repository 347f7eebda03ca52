// The cloud work actions: sources, sync pages and snapshots, inventory and
// downloaded attachments. The stored source is authoritative: a request's
// source only supplies the fields each action names. Files handed over by
// path are opened once (HandOver.h) and everything after comes from that
// descriptor, so a FIFO or a swapped file can neither hang nor fool us.
#include <sys/stat.h>

#include <cstdint>
#include <string_view>

#include "CloudWorkActions.h"
#include "HandOver.h"
#include "murnvale/sharedprotocol/Cancellation.h"
#include "murnvale/sharedprotocol/MurnvaleError.h"
#include "murnvale/sharedprotocol/Uuid.h"
#include "murnvale/sharedprotocol/WorkSnapshotFormat.h"
#include "murnvale/storage/IndexDatabase.h"
#include "murnvale/storage/WorkItems.h"
#include "murnvale/storage/WorkMedia.h"
#include "murnvale/storage/WorkVideo.h"

namespace murnvale::indexcore {

namespace {

constexpr std::uint64_t kAttachmentLimit = 268'435'456;  // 256 MiB
constexpr std::string_view kAssetProvider = "google-drive";  // not-localized

std::optional<CloudWorkSource> storedSource(storage::WorkItems& items, const std::string& id) {
    for (auto& source : items.workSources())
        if (source.id == id) return std::move(source);
    return std::nullopt;
}

bool acceptsAttachments(const CloudWorkSource& source) {
    return source.state != WorkSourceState::paused && source.state != WorkSourceState::needsAuthorization;
}

}  // namespace

void CloudWorkActions::checkSameDatabase(std::uint64_t generation) const {
    if (context_.purged || generation != context_.databaseGeneration || !context_.database || !context_.database->isOpen())
        throw OperationCancelled();
}

Task<void> CloudWorkActions::handle(AgentAction action, AgentRequest& request, AgentResponse& response) {
    if (action == AgentAction::workSources) {
        response.workSources = context_.workItems().workSources();
    } else if (action == AgentAction::addWorkSource) {
        addWorkSource(request);
    } else if (action == AgentAction::removeWorkSource) {
        if (!request.id) co_return;
        context_.workItems().removeWorkSource(*request.id);
        context_.searchChanged();
        previews_.clearWorkPreviews(request.id);
    } else if (action == AgentAction::setWorkSourceState) {
        setWorkSourceState(request);
    } else if (action == AgentAction::enableWorkAssetSearch) {
        enableWorkAssetSearch(request);
    } else if (action == AgentAction::applyWorkPage) {
        if (!request.workPage) throw MurnvaleError("同步内容为空");
        context_.workItems().commitWorkPage(*request.workPage);
        context_.searchChanged();
        indexing_.begin();
    } else if (action == AgentAction::applyWorkPageFile) {
        context_.workItems().commitWorkPage(workPageFile(request));
        context_.searchChanged();
        indexing_.begin();
    } else if (action == AgentAction::applyWorkSnapshot) {
        if (!request.workSnapshot) throw MurnvaleError("完整同步内容为空");
        context_.workItems().commitWorkSnapshot(*request.workSnapshot);
        context_.searchChanged();
        indexing_.begin();
    } else if (action == AgentAction::applyWorkSnapshotFile) {
        applyWorkSnapshotFile(request);
        context_.searchChanged();
        indexing_.begin();
    } else if (action == AgentAction::workInventory) {
        const std::string sourceID = request.id.value_or("");
        auto [items, cached] = context_.workMedia().workInventory(sourceID);
        const std::uint64_t generation = context_.databaseGeneration;
        std::optional<std::string> space = co_await context_.runtime->spaceID();
        // A purge or a new index while we waited: these items are of a database that is gone.
        checkSameDatabase(generation);
        response.indexedWorkItemIDs = context_.workVideo().indexedWorkVideos(sourceID, space);
        response.workItems = std::move(items);
        response.cachedWorkItemIDs = std::move(cached);
    } else if (action == AgentAction::workAssets) {
        const std::uint64_t generation = context_.databaseGeneration;
        std::optional<std::string> space = co_await context_.runtime->spaceID();
        checkSameDatabase(generation);
        response.workItems = context_.workMedia().missingWorkAssets(request.id.value_or(""), space);
    } else if (action == AgentAction::cacheWorkAsset) {
        cacheWorkAsset(request);
        context_.searchChanged();
        indexing_.begin();
    } else {
        throw MurnvaleError("不支持的代理请求");
    }
}

void CloudWorkActions::addWorkSource(const AgentRequest& request) {
    if (!request.workSource || storedSource(context_.workItems(), request.workSource->id))
        throw MurnvaleError("来源不存在或已添加");
    CloudWorkSource source = *request.workSource;
    source.cursor.reset();
    source.lastSync.reset();
    source.state = WorkSourceState::ready;
    source.lastError.reset();
    context_.workItems().saveWorkSource(source);
    context_.searchChanged();
}

void CloudWorkActions::setWorkSourceState(const AgentRequest& request) {
    std::optional<CloudWorkSource> source;
    if (request.workSource) source = storedSource(context_.workItems(), request.workSource->id);
    if (!source) throw MurnvaleError("来源不存在");
    source->state = request.workSource->state;
    source->lastError = request.workSource->lastError;
    source->syncEpoch = uuid::random();  // attachments still in flight under the old epoch are refused
    context_.workItems().saveWorkSource(*source);
    context_.searchChanged();
    if (source->state == WorkSourceState::needsAuthorization) previews_.clearWorkPreviews(source->id);
}

void CloudWorkActions::enableWorkAssetSearch(const AgentRequest& request) {
    std::optional<CloudWorkSource> source;
    if (request.id) source = storedSource(context_.workItems(), *request.id);
    if (!source || source->providerID != kAssetProvider || !acceptsAttachments(*source) ||
        source->execution != ConnectorExecution::device)
        throw MurnvaleError("该来源暂时无法启用文件内容搜索");
    source->downloadAssets = true;
    source->syncEpoch = uuid::random();
    context_.workItems().saveWorkSource(*source);
    context_.searchChanged();
}

void CloudWorkActions::applyWorkSnapshotFile(const AgentRequest& request) {
    constexpr const char* kUnreadable = "同步文件不可读取";
    std::optional<HandedOverFile> file;
    if (request.path) file = HandedOverFile::open(*request.path, context_.localSourceHome, context_.handOverFolder);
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
        context_.workItems().commitWorkSnapshotFile(path, sameFile);
    } catch (const OperationCancelled&) {
        if (swapped) throw MurnvaleError(kUnreadable);
        throw;
    }
}

CloudWorkPage CloudWorkActions::workPageFile(const AgentRequest& request) const {
    // A page too big to travel inline; the bytes come only from the one descriptor.
    std::optional<HandedOverFile> file;
    if (request.path) file = HandedOverFile::open(*request.path, context_.localSourceHome, context_.handOverFolder);
    std::optional<Bytes> bytes;
    if (file) bytes = file->read(worksnapshot::kMaxLineBytes);
    if (!bytes) throw MurnvaleError("同步文件不可读取");
    try {
        return json::decode<CloudWorkPage>(
            std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
    } catch (const json::Error&) {
        throw MurnvaleError("同步页已失效或数据无效，请重新同步");
    }
}

void CloudWorkActions::cacheWorkAsset(const AgentRequest& request) {
    // 1. The sync scope the download was started in must still be current.
    std::optional<CloudWorkSource> source;
    if (request.workSource && request.path && request.remoteItemID)
        source = storedSource(context_.workItems(), request.workSource->id);
    if (!source || source->syncEpoch != request.workSource->syncEpoch || !acceptsAttachments(*source) ||
        source->downloadAssets != true)
        throw MurnvaleError("附件同步范围已失效");

    // 2-3. One descriptor for the checks and the bytes; a file that grew past the limit is refused.
    constexpr const char* kUnreadable = "附件不可读取或超过上限";
    auto file = HandedOverFile::open(*request.path, context_.localSourceHome, context_.handOverFolder);
    if (!file || file->size() > kAttachmentLimit) throw MurnvaleError(kUnreadable);
    std::optional<Bytes> bytes = file->read(kAttachmentLimit);
    if (!bytes) throw MurnvaleError(kUnreadable);

    // 4. The database checks size and digest against the item and the cache limits.
    const auto millisecondsSince1970 = static_cast<std::int64_t>(context_.now().unixSeconds() * 1000.0);
    context_.workMedia().cacheWorkAsset(source->id, *request.remoteItemID, *bytes, false,
                              static_cast<std::int64_t>(kAttachmentLimit), millisecondsSince1970);
}

}  // namespace murnvale::indexcore
