// The enhanced local sources store: the choice rebuilt from the roots, ticks
// and locations, the two probes off the GUI thread and the checked save.
#include "Stores/EnhancedLocalSourcesStore.h"

#include <algorithm>

#include <QPointer>
#include <QThreadPool>

#include "Stores/AgentSession.h"
#include "Stores/SearchStore.h"
#include "Stores/ErrorText.h"
#include "murnvale/platformmac/Paths.h"
#include "murnvale/sharedprotocol/AgentRequests.h"
#include "murnvale/sharedprotocol/Localization.h"
#include "murnvale/sharedprotocol/MurnvaleError.h"

namespace murnvale::app {

namespace {

// Holds the user's choice of local sources as ticks and locations, rebuilds it from the agent's
// roots and sends it back as one request. Pool workers look at the disk with copied inputs, and
// their results return to change the state. A revision number ties a photo library search to the
// choice it was started for, so a late result cannot overwrite a newer one. While a save is in
// flight, the saving flag makes the refresh, tick and location methods return early.
constexpr const char* kPhotos = "apple-photos";

// The process's environment, held without owning it.
std::shared_ptr<const PlatformEnvironment> standardPlatform() {
    // The aliasing constructor with an empty owner gives a non-null pointer that has no control
    // block, so nothing is ever deleted through it. The environment itself must therefore outlive
    // every copy.
    return std::shared_ptr<const PlatformEnvironment>(std::shared_ptr<void>{}, &PlatformEnvironment::standard());
}

bool isConfigurable(const std::string& id) { return EnhancedLocalSources::configurableIDs().count(id) > 0; }

// Both paths standardised as folder URLs are, compared as paths.
bool sameFolder(const std::string& a, const std::string& b) { return paths::standardized(a) == paths::standardized(b); }

// Runs `body` on the shared pool; its value arrives in the Deferred.
template <class F>
auto onPool(F body) -> Deferred<decltype(body())> {
    // The worker's copy and the returned copy refer to the same pending result. The body is moved
    // to the pool and may run after the caller's frame has gone, so it must capture by value.
    Deferred<decltype(body())> result;
    QThreadPool::globalInstance()->start([result, body = std::move(body)]() mutable { completeWith(result, body); });
    return result;
}

}  // namespace

// Each probe that needs the environment captures the shared pointer by value, so a probe copied to
// a worker keeps an owned environment alive by itself.
EnhancedSourceProbes EnhancedSourceProbes::of(std::shared_ptr<const PlatformEnvironment> platform) {
    EnhancedSourceProbes probes;
    probes.installedBundleIdentifiers = [platform] {
        return EnhancedLocalSourceAvailability::currentInstalledBundleIdentifiers(*platform);
    };
    probes.fullDiskAccess = [](const std::string& home) { return FullDiskAccess::check(home); };
    probes.photosLibrary = [platform](const std::string& home) {
        return PhotosLibraryDiscovery::discover(home, *platform);
    };
    return probes;
}

// The probes are built from the member platform_, not from the parameter, which may have been
// moved from by then. This relies on platform_ being declared before probes_ in the class.
EnhancedLocalSourcesStore::EnhancedLocalSourcesStore(std::shared_ptr<SerialExecutor> executor,
                                                     std::shared_ptr<const PlatformEnvironment> platform,
                                                     std::shared_ptr<FolderPicker> picker)
    : executor_(std::move(executor)), platform_(platform ? std::move(platform) : standardPlatform()),
      picker_(std::move(picker)), probes_(EnhancedSourceProbes::of(platform_)) {
    sources_ = EnhancedLocalSources::all(home(), *platform_);
}

std::string EnhancedLocalSourcesStore::home() const { return currentHome(); }

// The returned pointer points into sources_, which is filled only in the constructor, so it stays
// valid for the life of the store.
const EnhancedLocalSource* EnhancedLocalSourcesStore::source(const std::string& id) const {
    auto found = std::find_if(sources_.begin(), sources_.end(), [&](const auto& s) { return s.id == id; });
    return found == sources_.end() ? nullptr : &*found;
}

std::string EnhancedLocalSourcesStore::displayName(const std::string& id) const {
    const auto* entry = source(id);
    return entry ? L10n::display(entry->sourceName) : id;
}

bool EnhancedLocalSourcesStore::hasSavedUnavailableApplicationSources() const {
    // Compares the current ticks, unsaved ones included, with the visible sources. With no ticks
    // the answer is false.
    return std::any_of(selectedSourceIDs_.begin(), selectedSourceIDs_.end(), [&](const std::string& id) {
        return std::none_of(visibleSources_.begin(), visibleSources_.end(), [&](const auto& s) { return s.id == id; });
    });
}

std::map<std::string, std::string> EnhancedLocalSourcesStore::configuredPaths(const std::vector<RootRecord>& roots) {
    std::map<std::string, std::string> paths;
    // Ids that take no location are left out. If two roots carry the same id, the later one in the
    // list wins.
    for (const auto& root : roots)
        if (root.enhancedSourceID && isConfigurable(*root.enhancedSourceID)) paths[*root.enhancedSourceID] = root.path;
    return paths;
}

// Throws away unsaved ticks and locations and takes both from the roots. Ids absent from the
// catalogue are dropped, because the choice could not show them.
void EnhancedLocalSourcesStore::refreshSelection(const std::vector<RootRecord>& roots) {
    if (saving_) return;
    std::set<std::string> selected;
    for (const auto& root : roots)
        if (root.enhancedSourceID && source(*root.enhancedSourceID)) selected.insert(*root.enhancedSourceID);
    selectedSourceIDs_ = std::move(selected);
    sourcePaths_ = configuredPaths(roots);
    visibleSources_ = EnhancedLocalSourceAvailability::visibleSources(sources_, probes_.installedBundleIdentifiers(),
                                                                      platform_->layout);
    // Raised before the new search starts, so that search captures the new number and any older
    // one is out of date. The paths and visible sources must already be set, since the suggestion
    // reads both.
    ++sourceRevision_;
    suggestPhotoLibraryLocation();
    message_.reset();
    error_.reset();
    Q_EMIT changed();
}

void EnhancedLocalSourcesStore::beginManaging(const std::vector<RootRecord>& roots) {
    // A save in flight owns the choice; the sheet would show it half-written.
    if (saving_) return;
    refreshSelection(roots);
    setManaging(true);
}

void EnhancedLocalSourcesStore::setSelected(bool selected, const std::string& id) {
    // Only catalogue ids can be ticked, which keeps unknown ids out of the request that a save
    // sends.
    if (saving_ || !source(id)) return;
    if (selected) selectedSourceIDs_.insert(id);
    else selectedSourceIDs_.erase(id);
    message_.reset();
    error_.reset();
    Q_EMIT changed();
}

void EnhancedLocalSourcesStore::chooseLocation(const std::string& id) {
    if (saving_ || !picker_) return;
    const auto* entry = source(id);
    if (!entry || !entry->requiresLocation()) return;
    const std::string name = L10n::display(entry->sourceName);
    FolderPanel panel;
    panel.prompt = L10n::string("使用此位置");
    panel.title = L10n::tr(LocalizedText::make("选择", name, "位置"));
    auto current = sourcePaths_.find(id);
    // The panel opens at the location already chosen, or else at the catalogue's own path for this
    // source.
    panel.directory = current != sourcePaths_.end() ? current->second : entry->url;
    if (id == kPhotos)
        panel.message = L10n::string(
            "选择一个 .photoslibrary 图库。只读取支持格式的本机原始照片与视频；选择后还需勾选并保存来源。");
    else if (id == "other-local-app")
        panel.message = L10n::string(
            "选择某个应用保存文档或媒体的具体资料文件夹，例如 PDF、文本、图片或音视频。位置须在当前用户 Library 的 "
            "Application Support、Containers 或 Group Containers 内；不读取聊天、笔记数据库、缓存或登录信息。");
    else
        panel.message = L10n::string(
            "选择已挂载、解锁 Time Machine 备份中 Users 下的历史用户文件夹或其子目录，不选择整个备份磁盘。");
    auto chosen = picker_->chooseLocation(panel);
    if (!chosen) return;
    const std::string h = home();
    // The source is rebuilt around the picked path and checked before anything is stored. A
    // refusal sets only the error, so the earlier location stays in force.
    auto candidate = EnhancedLocalSources::source(id, *chosen, h, *platform_);
    if (!candidate || !EnhancedLocalSources::isSafeSelection(*candidate, h, *platform_)) {
        error_ = L10n::tr(LocalizedText::make(name, "的位置不可访问或范围不符合要求，请选择具体的本地目录。"));
        Q_EMIT changed();
        return;
    }
    // Choosing a location does not tick the source; that remains a separate step.
    sourcePaths_[id] = candidate->url;
    if (id == kPhotos) {
        // Drops a library search still running.
        ++sourceRevision_;
        photoLibraryHint_.reset();
    }
    message_.reset();
    error_.reset();
    Q_EMIT changed();
}

void EnhancedLocalSourcesStore::suggestPhotoLibraryLocation() {
    // Cleared before the early returns, so an old hint does not linger once a location is known or
    // the source is not visible.
    setHint(std::nullopt);
    if (sourcePaths_.count(kPhotos)) return;
    if (std::none_of(visibleSources_.begin(), visibleSources_.end(), [](const auto& s) { return s.id == kPhotos; }))
        return;
    const int revision = sourceRevision_;
    setHint(L10n::string("正在查找“图片”中的照片图库…"));
    // The worker uses only its copies of the probe and the home path. The store is touched solely
    // in the posted callback, after the weak pointer has been tested.
    QPointer<EnhancedLocalSourcesStore> weak(this);
    auto executor = executor_;
    QThreadPool::globalInstance()->start([weak, executor, revision, probe = probes_.photosLibrary, h = home()] {
        // A search that fails outright could not look.
        auto result = PhotosLibraryDiscoveryResult::of(PhotosLibraryDiscoveryResult::Kind::unavailable);
        try {
            result = probe(h);
        } catch (...) {
        }
        executor->post([weak, revision, result] {
            if (weak) weak->applyPhotoLibrary(revision, result);
        });
    });
}

// Takes a result only if the revision still matches and no location has been set. For example, a
// search started at revision 4 is ignored once a refresh has made it 5. A library that was found
// fills in the location but leaves the tick to the user.
void EnhancedLocalSourcesStore::applyPhotoLibrary(int revision, const PhotosLibraryDiscoveryResult& result) {
    // A newer refresh, save or chosen location has the last word.
    if (revision != sourceRevision_ || sourcePaths_.count(kPhotos)) return;
    using Kind = PhotosLibraryDiscoveryResult::Kind;
    switch (result.kind) {
    case Kind::found:
        sourcePaths_[kPhotos] = result.url.value_or(std::string());
        photoLibraryHint_ = L10n::string("已找到“图片”中的图库；勾选并保存后加入搜索。");
        break;
    case Kind::multiple:
        photoLibraryHint_ = L10n::string("“图片”中有多个图库，请选择要搜索的一个。");
        break;
    case Kind::notFound:
        photoLibraryHint_ = L10n::string("未在“图片”中找到图库，可以手动选择其他位置。");
        break;
    case Kind::unavailable:
        photoLibraryHint_ = L10n::string("暂无法检查“图片”中的图库，请选择位置并确认访问权限。");
        break;
    }
    Q_EMIT changed();
}

Task<void> EnhancedLocalSourcesStore::checkPermission() {
    // One probe at a time: a second call returns at once and does not wait for the first.
    if (checkingPermission_) co_return;
    checkingPermission_ = true;
    Q_EMIT changed();
    // Named, never a temporary inside co_await: GCC 12 destroys such temporaries twice.
    const Deferred<FullDiskAccessState> probing = onPool([probe = probes_.fullDiskAccess, h = home()] { return probe(h); });
    FullDiskAccessState state = FullDiskAccessState::unknown;
    try {
        state = co_await probing;
    } catch (...) {
        // A probe that cannot decide leaves the state unknown.
    }
    permission_ = state;
    // Set even when the probe threw, so "checked" together with an unknown state means that the
    // check ran without an answer.
    checkedPermission_ = true;
    checkingPermission_ = false;
    Q_EMIT changed();
}

// Freezes the choice, sends it, and takes over the reply's roots only after they match what was
// sent. A failure inside the try block becomes the error text and leaves the ticks and locations
// as they were, ready for another attempt.
Task<void> EnhancedLocalSourcesStore::save(AgentSession& agent, SearchStore& search) {
    if (saving_) co_return;
    if (!agent.connected()) {
        error_ = L10n::string("本地索引服务尚未连接，请重新连接后保存。");
        Q_EMIT changed();
        co_return;
    }
    setSaving(true);
    message_.reset();
    error_.reset();
    Q_EMIT changed();

    // A copy, so the reply is compared with exactly what was sent. The locations need this too,
    // because a photo library result can still reach sourcePaths_ during the save.
    const std::set<std::string> chosen = selectedSourceIDs_;
    std::map<std::string, std::string> locations;
    // Locations of unticked sources are not sent, and they leave sourcePaths_ when it is rebuilt
    // after success.
    for (const auto& [id, path] : sourcePaths_)
        if (chosen.count(id)) locations[id] = path;
    try {
        // Checked before the request is built, so a configurable source without a location stops
        // the save with nothing sent.
        for (const auto& id : chosen)
            if (isConfigurable(id) && !locations.count(id))
                throw MurnvaleError(L10n::tr(LocalizedText::make("请先为", displayName(id), "选择要搜索的具体位置")));
        // std::set keeps the ids in plain ascending string order.
        AgentRequest request =
            requests::setEnhancedSources(std::vector<std::string>(chosen.begin(), chosen.end()), locations);
        auto sending = agent.workRequest(std::move(request));
        AgentResponse reply = co_await std::move(sending);
        if (!reply.status) throw MurnvaleError(L10n::string("未收到保存后的来源状态，请重新打开来源管理确认。"));
        // workRequest already made the reply's status the application's; the search follows the new sources.
        search.search(false, false);
        std::set<std::string> returned;
        for (const auto& root : reply.status->roots)
            if (root.enhancedSourceID) returned.insert(*root.enhancedSourceID);
        // The sets must be equal: sending {a, b} and getting back {a} fails, and so does getting
        // back an id that was not sent.
        if (returned != chosen)
            throw MurnvaleError(L10n::string("来源状态与所选范围不一致，请重新打开来源管理确认。"));
        for (const auto& root : reply.status->roots) {
            if (!root.enhancedSourceID) continue;
            // Sources sent without a location have no entry here, so their root paths are not
            // compared.
            auto sent = locations.find(*root.enhancedSourceID);
            if (sent != locations.end() && !sameFolder(root.path, sent->second))
                throw MurnvaleError(L10n::string("来源位置与所选目录不一致，请重新打开来源管理确认。"));
        }
        selectedSourceIDs_ = std::move(returned);
        sourcePaths_ = configuredPaths(reply.status->roots);
        // Makes any search begun before the save out of date, then the next call starts a new one
        // if the photo source is visible and has no location.
        ++sourceRevision_;
        suggestPhotoLibraryLocation();
        // An empty choice is a valid save: it asks the agent to keep no enhanced source.
        message_ = chosen.empty()
                       ? L10n::string("已移除增强本地来源的索引，原文件保留。")
                       : L10n::tr(LocalizedText::make("已保存 ", chosen.size(), " 个来源，后续变化会自动更新。"));
    } catch (const std::exception& e) {
        error_ = localizedDescription(e);
    }
    // Shared by the success and error paths; without it, ticks, refreshes and further saves would
    // stay blocked.
    setSaving(false);
    Q_EMIT changed();
}

// Signals only on a real change, so clearing an empty hint does not notify the views.
void EnhancedLocalSourcesStore::setHint(std::optional<std::string> hint) {
    if (photoLibraryHint_ == hint) return;
    photoLibraryHint_ = std::move(hint);
    Q_EMIT changed();
}

void EnhancedLocalSourcesStore::setError(std::optional<std::string> error) {
    if (error_ == error) return;
    error_ = std::move(error);
    Q_EMIT changed();
}

void EnhancedLocalSourcesStore::setManaging(bool managing) {
    if (isManaging_ == managing) return;
    isManaging_ = managing;
    Q_EMIT managingChanged();
}

// Has its own signal, so callers that also alter other state emit changed() separately.
void EnhancedLocalSourcesStore::setSaving(bool saving) {
    if (saving_ == saving) return;
    saving_ = saving;
    Q_EMIT savingChanged();
}

}  // namespace murnvale::app
