// The root queue's requests (RootQueue.h): they manage what is indexed locally and when: activate, the
// enhanced sources, adding and removing folders, pause, resume, rescan and
// prioritise. None of them suspends.
#include <algorithm>
#include <filesystem>

#include "RootQueue.h"

#include "murnvale/platformmac/Bookmark.h"
#include "murnvale/platformmac/EnhancedLocalSources.h"
#include "murnvale/platformmac/EnhancedSourceSelection.h"
#include "murnvale/platformmac/FilePolicy.h"
#include "murnvale/platformmac/Paths.h"
#include "murnvale/sharedprotocol/Localization.h"
#include "murnvale/sharedprotocol/MurnvaleError.h"
#include "murnvale/storage/IndexedFiles.h"
#include "murnvale/storage/RootFolders.h"
#include "murnvale/storage/StoredValues.h"

namespace murnvale::indexcore {

namespace {
[[noreturn]] void notAccessibleFolder() { throw MurnvaleError("请选择可访问的本地目录；系统目录与云占位目录不支持"); }

void dropQueued(std::vector<RootRecord>& queue, const std::string& id) {
    std::erase_if(queue, [&](const RootRecord& r) { return r.id == id; });
}
}  // namespace

void RootQueue::reloadRoots() { context_.status.roots = context_.rootFolders().roots(); }

void RootQueue::activate() {
    requestedRoots_ = context_.status.roots;
    refreshEnhancedAccess(true);
    updateMonitors();
    beginNext();
}

void RootQueue::addRoot(const AgentRequest& request) {
    if (!request.root) throw MurnvaleError("未选择目录");
    RootRecord record = *request.root;
    if (record.enhancedSourceID) throw MurnvaleError("请在增强本地搜索中勾选来源");

    std::string path = record.path;
    if (record.bookmark) {
        auto resolved = Bookmark::resolve(*record.bookmark);
        if (resolved.stale) throw MurnvaleError("目录授权已失效，请重新选择");
        if (Bookmark::startAccessing(resolved.path)) context_.accessed.push_back(resolved.path);
        path = resolved.path;
    }
    // One spelling per folder, so "/x/./Docs/" cannot sit beside "/x/Docs" and index it twice.
    auto normalized = storage::detail::normalizedRootPath(path);
    if (!normalized) notAccessibleFolder();
    path = *normalized;
    record.path = path;

    std::error_code ec;
    if (!FilePolicy::permitted(path, std::nullopt, false, std::nullopt, context_.localSourceHome) ||
        !std::filesystem::is_directory(path, ec) || ec)
        notAccessibleFolder();

    // The same folder again with a new bookmark renews its authorisation.
    for (const auto& existing : context_.status.roots) {
        if (existing.path != path || existing.enhancedSourceID || !record.bookmark) continue;
        std::string id = existing.id;
        context_.rootFolders().refreshRootBookmark(id, existing.path, *record.bookmark);
        reloadRoots();
        context_.searchChanged();
        auto reloaded = std::find_if(context_.status.roots.begin(), context_.status.roots.end(), [&](const RootRecord& r) { return r.id == id; });
        if (reloaded != context_.status.roots.end()) {
            dropQueued(requestedRoots_, id);
            requestedRoots_.push_back(*reloaded);
        }
        updateMonitors();
        beginNext();
        return;
    }

    for (const auto& existing : context_.status.roots) {
        std::string other = storage::detail::normalizedRootPath(existing.path).value_or(existing.path);
        if (paths::isInside(path, other) || paths::isInside(other, path))
            throw MurnvaleError("该目录或其父子目录已经加入索引");
    }

    context_.rootFolders().addRoot(record);
    context_.searchChanged();
    reloadRoots();
    requestedRoots_.push_back(record);
    updateMonitors();
    beginNext();
}

void RootQueue::removeRoot(const AgentRequest& request) {
    previews_.cancelPendingLocalPreviews(std::nullopt);
    if (!request.id) return;
    cancelScan();
    context_.rootFolders().removeRoot(*request.id);
    context_.searchChanged();
    reloadRoots();
    context_.status.indexed = context_.indexedFiles().count();
    // The set of roots changed, so restart from all of them as at activation.
    activate();
}

void RootQueue::setEnhancedSources(const AgentRequest& request) {
    if (!request.enhancedSourceIDs) throw MurnvaleError("请明确选择要保存的来源");
    auto roots = EnhancedSourceSelection::roots(*request.enhancedSourceIDs, context_.status.roots, context_.localSourceHome,
                                                request.enhancedSourcePaths.value_or(std::map<std::string, std::string>{}));
    for (const auto& root : roots) {
        // The file policy weighs an enhanced source only against its own root, so the folder authorises itself.
        if (files_.enhancedRootReadable(root)) continue;
        auto source = EnhancedLocalSources::source(root.enhancedSourceID.value_or(""), root.path, context_.localSourceHome);
        std::string name = source ? source->name() : L10n::string("来源");
        // The folder is named: a missing one says so, any other by its permissions.
        std::error_code ec;
        const bool missing = !std::filesystem::exists(root.path, ec) && !ec;
        throw MurnvaleError(L10n::string(missing ? "%1$@文件夹不存在：%2$@。请创建该文件夹，或选择其他位置后重试"
                                                 : "%1$@暂不可访问（%2$@）。请检查该文件夹及其读取权限，必要时重启 Orlivo 后重试",
                                         {name, root.path}));
    }
    context_.rootFolders().replaceEnhancedRoots(roots);
    context_.searchChanged();
    previews_.cancelPendingLocalPreviews(std::nullopt);
    cancelScan();
    reloadRoots();
    context_.status.indexed = context_.indexedFiles().count();
    // The set of roots changed, so restart from all of them as at activation.
    activate();
}

void RootQueue::pause() {
    context_.setPaused(true);
    context_.status.current = "索引已暂停";
}

void RootQueue::resume() {
    context_.setPaused(false);
    if (indexing_) return;
    if (requestedRoots_.empty()) requestedRoots_ = context_.status.roots;
    beginNext();
}

void RootQueue::rescan() {
    requestedRoots_ = context_.status.roots;
    beginNext();
}

void RootQueue::prioritize(const AgentRequest& request) {
    if (!request.id) return;
    auto root = std::find_if(context_.status.roots.begin(), context_.status.roots.end(), [&](const RootRecord& r) { return r.id == *request.id; });
    if (root == context_.status.roots.end()) return;
    RootRecord found = *root;
    dropQueued(requestedRoots_, found.id);
    requestedRoots_.insert(requestedRoots_.begin(), std::move(found));
    beginNext();
}

}  // namespace murnvale::indexcore
