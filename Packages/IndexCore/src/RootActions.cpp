// The requests that manage what is indexed locally and when: activate, the
// enhanced sources, adding and removing folders, pause, resume, rescan and
// prioritise. None of them suspends.
#include <algorithm>
#include <filesystem>

#include "murnvale/indexcore/IndexCoordinator.h"
#include "murnvale/platformmac/Bookmark.h"
#include "murnvale/platformmac/EnhancedLocalSources.h"
#include "murnvale/platformmac/EnhancedSourceSelection.h"
#include "murnvale/platformmac/FilePolicy.h"
#include "murnvale/platformmac/Paths.h"
#include "murnvale/sharedprotocol/Localization.h"
#include "murnvale/sharedprotocol/MurnvaleError.h"
#include "murnvale/storage/IndexDatabase.h"

namespace murnvale::indexcore {

namespace {
[[noreturn]] void notAccessibleFolder() { throw MurnvaleError("请选择可访问的本地目录；系统目录与云占位目录不支持"); }

void dropQueued(std::vector<RootRecord>& queue, const std::string& id) {
    std::erase_if(queue, [&](const RootRecord& r) { return r.id == id; });
}
}  // namespace

void IndexCoordinator::reloadRoots() { state_.roots = database_->roots(); }

void IndexCoordinator::activate() {
    requestedRoots_ = state_.roots;
    refreshEnhancedAccess(true);
    updateMonitors();
    beginNext();
}

void IndexCoordinator::addRoot(const AgentRequest& request) {
    if (!request.root) throw MurnvaleError("未选择目录");
    RootRecord record = *request.root;
    if (record.enhancedSourceID) throw MurnvaleError("请在增强本地搜索中勾选来源");

    std::string path = record.path;
    if (record.bookmark) {
        auto resolved = Bookmark::resolve(*record.bookmark);
        if (resolved.stale) throw MurnvaleError("目录授权已失效，请重新选择");
        if (Bookmark::startAccessing(resolved.path)) accessed_.push_back(resolved.path);
        path = resolved.path;
    }
    // One spelling per folder, so "/x/./Docs/" cannot sit beside "/x/Docs" and index it twice.
    auto normalized = storage::detail::normalizedRootPath(path);
    if (!normalized) notAccessibleFolder();
    path = *normalized;
    record.path = path;

    std::error_code ec;
    if (!FilePolicy::permitted(path, std::nullopt, false, std::nullopt, localSourceHome_) ||
        !std::filesystem::is_directory(path, ec) || ec)
        notAccessibleFolder();

    // The same folder again with a new bookmark renews its authorisation.
    for (const auto& existing : state_.roots) {
        if (existing.path != path || existing.enhancedSourceID || !record.bookmark) continue;
        std::string id = existing.id;
        database_->refreshRootBookmark(id, existing.path, *record.bookmark);
        reloadRoots();
        searchChanged();
        auto reloaded = std::find_if(state_.roots.begin(), state_.roots.end(), [&](const RootRecord& r) { return r.id == id; });
        if (reloaded != state_.roots.end()) {
            dropQueued(requestedRoots_, id);
            requestedRoots_.push_back(*reloaded);
        }
        updateMonitors();
        beginNext();
        return;
    }

    for (const auto& existing : state_.roots) {
        std::string other = storage::detail::normalizedRootPath(existing.path).value_or(existing.path);
        if (paths::isInside(path, other) || paths::isInside(other, path))
            throw MurnvaleError("该目录或其父子目录已经加入索引");
    }

    database_->addRoot(record);
    searchChanged();
    reloadRoots();
    requestedRoots_.push_back(record);
    updateMonitors();
    beginNext();
}

void IndexCoordinator::removeRoot(const AgentRequest& request) {
    cancelPendingLocalPreviews(std::nullopt);
    if (!request.id) return;
    cancelScan();
    database_->removeRoot(*request.id);
    searchChanged();
    reloadRoots();
    state_.indexed = database_->count();
    // The set of roots changed, so restart from all of them as at activation.
    activate();
}

void IndexCoordinator::setEnhancedSources(const AgentRequest& request) {
    if (!request.enhancedSourceIDs) throw MurnvaleError("请明确选择要保存的来源");
    auto roots = EnhancedSourceSelection::roots(*request.enhancedSourceIDs, state_.roots, localSourceHome_,
                                                request.enhancedSourcePaths.value_or(std::map<std::string, std::string>{}));
    for (const auto& root : roots) {
        // The file policy weighs an enhanced source only against its own root, so the folder authorises itself.
        if (enhancedRootReadable(root)) continue;
        auto source = EnhancedLocalSources::source(root.enhancedSourceID.value_or(""), root.path, localSourceHome_);
        std::string name = source ? source->name() : L10n::string("来源");
        throw MurnvaleError(L10n::string("%@暂不可访问。请检查目录和完全磁盘访问权限，必要时重启 Orlivo 后重试", {name}));
    }
    database_->replaceEnhancedRoots(roots);
    searchChanged();
    cancelPendingLocalPreviews(std::nullopt);
    cancelScan();
    reloadRoots();
    state_.indexed = database_->count();
    // The set of roots changed, so restart from all of them as at activation.
    activate();
}

void IndexCoordinator::pause() {
    state_.paused = true;
    state_.current = "索引已暂停";
}

void IndexCoordinator::resume() {
    state_.paused = false;
    if (indexing_) return;
    if (requestedRoots_.empty()) requestedRoots_ = state_.roots;
    beginNext();
}

void IndexCoordinator::rescan() {
    requestedRoots_ = state_.roots;
    beginNext();
}

void IndexCoordinator::prioritize(const AgentRequest& request) {
    if (!request.id) return;
    auto root = std::find_if(state_.roots.begin(), state_.roots.end(), [&](const RootRecord& r) { return r.id == *request.id; });
    if (root == state_.roots.end()) return;
    RootRecord found = *root;
    dropQueued(requestedRoots_, found.id);
    requestedRoots_.insert(requestedRoots_.begin(), std::move(found));
    beginNext();
}

}  // namespace murnvale::indexcore
