// The connected cloud sources' rules.
#include "Views/ConnectedCloudSourcesFace.h"

#include <cmath>
#include <unordered_map>

#include <QDateTime>
#include <QLocale>

#include "murnvale/sharedprotocol/Localization.h"

namespace murnvale::app {

namespace {

constexpr std::string_view kGoogleDrive = "google-drive";

// Decides the orange colour only. A failed source counts here but not in halted, so it turns
// orange and can still be synced.
bool problem(WorkSourceState state) {
    return state == WorkSourceState::needsAuthorization || state == WorkSourceState::failed;
}

bool halted(WorkSourceState state) {
    return state == WorkSourceState::paused || state == WorkSourceState::needsAuthorization;
}

// A missing execution equals neither value and gives false.
bool runsHere(const std::optional<ConnectorExecution>& execution) {
    return execution == ConnectorExecution::device || execution == ConnectorExecution::hybrid;
}

}  // namespace

// A linear search of the provider table. Callers must test for null, since a source may carry an
// id the table lacks.
const WorkProvider* providerEntry(std::string_view providerID) {
    for (const auto& provider : WorkProvider::all())
        if (provider.id == providerID) return &provider;
    return nullptr;
}

// The execution is tested first: a source without one gives none even when its provider could be
// read directly.
std::optional<NativePlatform> directReauthorization(const CloudWorkSource& source) {
    if (!source.execution) return std::nullopt;
    return native::platform(source.providerID);
}

// Keeps the formatted dates per thread, so no lock is needed. Only the date is cached; the
// sentence around it is looked up on each call.
std::string lastSyncText(Date lastSync) {
    // Formatting a local time is the dear part of a row; a poll asks for the same dates again.
    thread_local std::string cachedLocale;
    thread_local std::unordered_map<double, std::string> formatted;
    const std::string localeID = L10n::localeID();
    // The cached texts belong to one locale, so a change of locale drops them all. The size test
    // bounds the map: once it holds 4097 entries, the next call starts it afresh.
    if (localeID != cachedLocale || formatted.size() > 4096) {
        cachedLocale = localeID;
        formatted.clear();
    }
    auto found = formatted.find(lastSync.secondsSinceReferenceDate);
    if (found == formatted.end()) {
        const QLocale locale(QString::fromStdString(localeID));
        // Rounds to the nearest millisecond instead of cutting: 1.2346 s becomes 1234.6 and then
        // 1235.
        const auto when =
            QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(std::llround(lastSync.unixSeconds() * 1000)));
        found = formatted.emplace(lastSync.secondsSinceReferenceDate, locale.toString(when, QLocale::ShortFormat).toStdString())
                    .first;
    }
    return L10n::string("上次完整同步：%@", {found->second});
}

CloudSourceRowFace cloudSourceRowFace(const CloudWorkSource& source, const CloudSourceFlags& flags) {
    CloudSourceRowFace face;
    face.providerName = WorkProvider::name(source.providerID);
    face.name = source.name;
    // Removal outranks a running sync, and both outrank the stored state.
    if (flags.removing) face.stateLabel = L10n::string("正在移除");
    else if (flags.nativeSyncing) face.stateLabel = L10n::string("同步中");
    else face.stateLabel = title(source.state);
    // The colour follows the state alone: a failed source being removed stays orange.
    face.stateOrange = problem(source.state);
    const bool drive = source.providerID == kGoogleDrive;
    // A source that has no value for this setting counts as having file search off.
    const bool fileSearch = source.downloadAssets.value_or(false);
    face.fileNamesOnly = drive && !fileSearch;

    const WorkProvider* provider = providerEntry(source.providerID);
    // The order of the cases matters. Removal comes first so that nothing can be started on a
    // leaving source. A source that needs authorization but whose provider is not in the table
    // falls to the sync case, where halted keeps the button disabled.
    if (flags.removing) {
        face.primary = CloudPrimary::removing;
        face.primaryTitle = L10n::string("正在移除…");
        face.primaryEnabled = false;
    } else if (source.state == WorkSourceState::needsAuthorization && provider) {
        face.primary = CloudPrimary::reauthorize;
        face.primaryTitle = L10n::string("重新授权…");
        // Without an execution the connection service authorises, which needs its full record.
        const auto& c = flags.capability;
        // The record is tested before its fields are read, and all three abilities must be there.
        // A source with an execution does not need any of this.
        const bool serviceReady = c && c->canAuthorize && c->canListCollections && c->canSync;
        face.primaryEnabled = !flags.authorizing && (source.execution.has_value() || serviceReady);
    } else {
        face.primary = CloudPrimary::sync;
        face.primaryTitle = L10n::string(flags.nativeSyncing ? "同步中…" : "同步");
        // Paused sources and those awaiting authorization cannot sync; a failed one can, which
        // lets the user try again.
        face.primaryEnabled = !halted(source.state) && !flags.nativeSyncing;
    }

    face.menuEnabled = !flags.removing;
    if (drive) face.menu.push_back({CloudMenuItem::cache, L10n::string("缓存管理…"), true, true});
    if (native::platform(source.providerID) && runsHere(source.execution) &&
        source.state == WorkSourceState::needsAuthorization)
        face.menu.push_back({CloudMenuItem::retryConnection, L10n::string("尝试恢复连接"), !flags.nativeSyncing, true});
    // Offered for device execution only, not for hybrid, and gone once file search is on.
    if (drive && source.execution == ConnectorExecution::device && !fileSearch)
        face.menu.push_back({CloudMenuItem::enableAssetSearch, L10n::string("启用文件内容搜索"),
                             !halted(source.state) && !flags.nativeSyncing, true});
    // One entry serves both directions: the title follows the state while the item stays `pause`.
    face.menu.push_back({CloudMenuItem::pause,
                         L10n::string(source.state == WorkSourceState::paused ? "继续同步" : "暂停同步"),
                         source.state != WorkSourceState::needsAuthorization, true});
    // The last entry carries no separator. The ones before it each do, so lines fall only between
    // entries.
    face.menu.push_back({CloudMenuItem::remove, L10n::string("移除…"), true, false});

    // The closed label follows the stored error, even while a direct sync hides the error text
    // below.
    if (flags.expanded) face.foldOutLabel = L10n::string("收起详情");
    else face.foldOutLabel = L10n::string(source.lastError ? "查看同步问题" : "查看同步范围");
    if (source.lastSync) face.lastSync = lastSyncText(*source.lastSync);
    if (source.lastError && !flags.nativeSyncing) face.lastError = L10n::display(*source.lastError);
    return face;
}

CloudCacheFace cloudCacheFace(const std::optional<WorkCacheUsage>& usage, bool clearing,
                              const std::optional<std::string>& error) {
    CloudCacheFace face;
    // Known usage wins over an error: with both, the rows stay and the error is shown as well. An
    // error without usage leaves the block empty, and with neither the progress shows.
    if (usage) {
        face.block = CloudCacheBlock::rows;
        const auto& video = usage->video;
        const std::string of = " / ";
        face.rows = {
            {L10n::string("文件缓存"), L10n::byteCount(usage->fileBytes),
             L10n::string("文档、图片、音频等文件，以及待索引的视频副本。")},
            {L10n::string("视频播放缓存"),
             L10n::byteCount(video.playbackBytes) + of + L10n::byteCount(VideoCacheUsage::playbackLimit),
             L10n::string("播放时按需下载的视频，超限自动清理旧缓存。")},
            {L10n::string("视频镜头截图"),
             L10n::byteCount(video.screenshotBytes) + of + L10n::byteCount(VideoCacheUsage::screenshotLimit),
             L10n::string("每个镜头保留的截图，超限自动清理旧截图；语义索引保留。")},
            {L10n::string("离线视频"), L10n::tr(LocalizedText::make(video.offlineCount, " 个")), std::nullopt},
        };
    } else {
        face.block = error ? CloudCacheBlock::nothing : CloudCacheBlock::progress;
    }
    if (error) face.error = L10n::display(*error);
    face.clearTitle = L10n::string(clearing ? "正在清理…" : "清理视频播放缓存");
    // Usage is tested before it is read, so the button is disabled while the figures are unknown
    // and also when playback takes 0 bytes.
    face.clearEnabled = !clearing && usage && usage->video.playbackBytes != 0;
    return face;
}

CollectionLayout collectionLayout(std::size_t count) {
    if (count == 0) return CollectionLayout::empty;
    return count <= 5 ? CollectionLayout::stack : CollectionLayout::scroll;
}

// An id that names no direct platform gets the folder, as do the file stores.
std::string collectionSymbol(std::string_view providerID) {
    const auto platform = native::platform(providerID);
    if (!platform) return "folder";
    switch (*platform) {
    case NativePlatform::outlook:
    case NativePlatform::gmail: return "tray";
    case NativePlatform::zoom: return "video";
    case NativePlatform::teams: return "bubble.left.and.bubble.right";
    case NativePlatform::notion: return "doc.text";
    case NativePlatform::github: return "chevron.left.forwardslash.chevron.right";
    case NativePlatform::linear: return "checklist";
    case NativePlatform::googleDrive:
    case NativePlatform::oneDrive:
    case NativePlatform::sharePoint:
    case NativePlatform::dropbox: return "folder";
    }
    return "folder";
}

}  // namespace murnvale::app
