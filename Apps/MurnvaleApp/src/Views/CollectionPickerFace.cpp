/*
 * Turns a snapshot of the picker's state into the texts, visibility and enablings the picker
 * shows, and keeps no state of its own. collectionPickerFace takes its wording from titleKey,
 * emptyKey and notesFor, which branch on the direct platform and read an absent one as the
 * connection-service path. The primary button, rowEnabled and toggledSelection all test against
 * kMaxPickedCollections, so a change to the limit reaches the three together. The filter compares
 * keys made by filterKey, which lets a caller fold each name once and test it against many
 * queries.
 */
#include "Views/CollectionPickerFace.h"

#include "murnvale/sharedprotocol/Localization.h"
#include "murnvale/sharedprotocol/Text.h"

namespace murnvale::app {

namespace {

constexpr const char* kAttachmentNote = "每个附件最多 256 MB；不勾选时只同步可用文字与元数据。";

// The Chinese text doubles as the localization key, and the caller looks it up. Platforms without
// a title of their own break out to the same general title that an absent platform gets.
const char* titleKey(const std::optional<NativePlatform>& platform) {
    if (!platform) return "选择云端目录 / 内容集合";
    switch (*platform) {
    case NativePlatform::zoom: return "选择云端录制月份";
    case NativePlatform::teams: return "选择聊天与频道";
    case NativePlatform::notion: return "选择页面与数据库";
    case NativePlatform::sharePoint: return "选择文档库与目录";
    case NativePlatform::github: return "选择仓库";
    case NativePlatform::linear: return "选择团队";
    case NativePlatform::gmail: return "选择邮件标签";
    case NativePlatform::googleDrive:
    case NativePlatform::outlook:
    case NativePlatform::oneDrive:
    case NativePlatform::dropbox: break;
    }
    return "选择云端目录 / 内容集合";
}

// The default case sends every platform without its own hint, Gmail for one, to the general line
// that the service path also uses.
const char* emptyKey(const std::optional<NativePlatform>& platform) {
    if (platform) switch (*platform) {
        case NativePlatform::teams: return "没有可用聊天或频道。请确认使用了工作或学校账号，并已获得组织允许。";
        case NativePlatform::notion:
            return "没有可用页面。请在 Notion 中确认已向 Valdrune 授权页面，然后重新读取目录。";
        case NativePlatform::sharePoint: return "没有可用文档库。请确认账号拥有站点访问权限，并已获得组织允许。";
        case NativePlatform::github: return "没有可用仓库。请先安装 GitHub App，并向它授权需要搜索的仓库。";
        case NativePlatform::linear: return "没有可用团队。请确认已授权正确的 Linear 工作空间。";
        default: break;
        }
    return "此账号暂时没有可选择的目录或集合，可以稍后重新读取。";
}

std::vector<std::string> notesFor(const std::optional<NativePlatform>& platform) {
    // An empty optional equals no platform, so the service path passes both tests and gets the
    // general note.
    if (platform == NativePlatform::gmail) return {L10n::string("每个 Gmail 附件最多 8 MB；更大的附件仅保留元数据。")};
    if (platform == NativePlatform::googleDrive)
        return {L10n::string(kAttachmentNote),
                L10n::string("勾选后也会下载 Sheets 工作簿并索引全部工作表；Docs 与 Slides 文字始终同步。")};
    return {L10n::string(kAttachmentNote)};
}

}  // namespace

CollectionPickerFace collectionPickerFace(const CollectionPickerInputs& in) {
    CollectionPickerFace face;
    const bool direct = in.directPlatform.has_value();
    face.title = L10n::string(titleKey(in.directPlatform));
    face.directNotes = direct;
    face.selectedCount = L10n::tr(LocalizedText::make("已选 ", in.selected, " 项"));
    face.clearEnabled = in.selected > 0 && !in.saving;
    // An error on an empty list leaves both branches false, so no line claims that the account has
    // nothing. With 40 collections loaded and a typed query that keeps 0, the second branch gives
    // the no-match line.
    if (!in.loading && !in.error && in.collections == 0) face.listMessage = L10n::string(emptyKey(in.directPlatform));
    else if (!in.loading && in.collections > 0 && !in.queryEmpty && in.shownCollections == 0)
        face.listMessage = L10n::string("没有匹配的目录或集合，请换个关键词。");
    face.loadingShown = in.loading;
    // On the direct path the title is the same for every cause. On the service path an error
    // outranks a cursor: with both set the button offers a retry, not more rows.
    if (in.cursor || in.error || (direct && in.collections == 0) || in.accountWarning)
        face.reloadTitle = L10n::string(direct ? "重新读取目录" : in.error ? "重试读取目录" : "加载更多");
    face.reloadEnabled = !in.loading && !in.saving;
    // The platform is read only after `direct` is known to be true. The service path always has
    // the switch.
    face.downloadSwitch = !direct || native::supportsAssetDownloads(*in.directPlatform);
    face.switchEnabled = !in.saving;
    if (face.downloadSwitch) face.notes = notesFor(in.directPlatform);
    face.cancelEnabled = !in.saving;
    face.primaryTitle = L10n::string(in.saving ? "正在添加…" : "添加并同步");
    // The limit itself is allowed: 100 selected enables the button, 0 or 101 does not.
    face.primaryEnabled = in.selected > 0 && in.selected <= kMaxPickedCollections && !in.loading && !in.saving;
    return face;
}

std::optional<std::string> pickerProviderID(const std::optional<NativePlatform>& directPlatform,
                                            const std::optional<std::string>& serviceProviderID) {
    if (directPlatform) return std::string(native::rawValue(*directPlatform));
    return serviceProviderID;
}

bool ordersLikeOutlook(const std::optional<std::string>& providerID) {
    // An empty optional compares unequal to both ids, so a missing provider gives false.
    return providerID == "outlook-mail" || providerID == "outlook";
}

bool collectionMatches(const std::string& name, const std::string& query) {
    // Folds both texts on each call, which suits a single test; a whole list should keep the
    // folded keys.
    return filterKeyMatches(filterKey(name), filterKey(query));
}

std::string filterKey(const std::string& text) { return text::caseFolded(text); }

bool filterKeyMatches(const std::string& nameKey, const std::string& queryKey) {
    // UTF-8 is self-synchronising: a byte match is a match of whole characters.
    return queryKey.empty() || nameKey.find(queryKey) != std::string::npos;
}

bool rowEnabled(bool ticked, std::size_t selected, bool saving) {
    if (saving) return false;
    // With 99 selected an unticked row is still enabled; with 100 only the ticked rows are.
    return ticked || selected < kMaxPickedCollections;
}

// The set is taken by value, so the caller's own selection changes only when it stores the result.
// Ticking at the limit, or unticking an id that is not there, returns the set unchanged.
std::set<std::string> toggledSelection(std::set<std::string> selection, const std::string& id, bool tick) {
    if (!tick) selection.erase(id);
    else if (selection.size() < kMaxPickedCollections) selection.insert(id);
    return selection;
}

std::string ownerLine(const std::string& parentID, const std::optional<std::string>& parentName) {
    return L10n::tr(LocalizedText::make("所属：", parentName ? *parentName : parentID));
}

}  // namespace murnvale::app
