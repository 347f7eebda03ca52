// The manager sheet's and its rows' rules.
#include "Views/LocalSourcesFace.h"

#include <algorithm>
#include <array>

#include "murnvale/sharedprotocol/Localization.h"

namespace murnvale::app {

// Sorts local sources into segments and words their rows from plain values, keeping no state. The
// id decides: categoryOf maps it to a segment, displayedSources filters by that, and the row
// functions test ids for their special texts. Chinese literals double as lookup keys for L10n, so
// a result is in the language current at the call and must be asked for again after a change.
std::string categoryTitle(LocalSourceCategory category) {
    switch (category) {
    case LocalSourceCategory::applications: return L10n::string("应用资料");
    case LocalSourceCategory::folders: return L10n::string("常用文件夹");
    case LocalSourceCategory::advanced: return L10n::string("高级");
    }
    // Reached only by a value outside the enumerators; having no default lets the compiler warn
    // when a new one lacks a title.
    return {};
}

std::string categoryDescription(LocalSourceCategory category) {
    switch (category) {
    case LocalSourceCategory::applications: return L10n::string("选择这台 Mac 上的应用资料，只显示已安装的应用。");
    case LocalSourceCategory::folders: return L10n::string("选择常用文件夹中的支持格式文件；“图片”不包含照片图库。");
    case LocalSourceCategory::advanced: return L10n::string("手动指定应用资料文件夹，或已挂载的 Time Machine 备份。");
    }
    return {};
}

LocalSourceCategory categoryOf(const std::string& id) {
    if (EnhancedLocalSources::standardFolderIDs().count(id)) return LocalSourceCategory::folders;
    if (id == "other-local-app" || id == "time-machine") return LocalSourceCategory::advanced;
    // Unknown ids land here too, so a new hand-picked location must join the line above or it is
    // listed among the applications.
    return LocalSourceCategory::applications;
}

std::vector<EnhancedLocalSource> displayedSources(const std::vector<EnhancedLocalSource>& visible,
                                                  LocalSourceCategory category) {
    std::vector<EnhancedLocalSource> shown;
    // Keeps the order of the visible list; categoryOf gives an id exactly one category, so no
    // source shows up in two segments.
    std::copy_if(visible.begin(), visible.end(), std::back_inserter(shown),
                 [&](const auto& s) { return categoryOf(s.id) == category; });
    return shown;
}

bool showsPermissionBlock(LocalSourceCategory category, bool asksForFullDiskAccess) {
    return asksForFullDiskAccess && category != LocalSourceCategory::folders;
}

std::string permissionTitle(FullDiskAccessState permission, bool checked) {
    switch (permission) {
    case FullDiskAccessState::available: return L10n::string("上次检查可访问");
    case FullDiskAccessState::needsAuthorization: return L10n::string("需要授权");
    // Only this state looks at checked: unknown is worded differently before and after a check.
    case FullDiskAccessState::unknown: break;
    }
    return L10n::string(checked ? "暂无法确认访问状态" : "尚未检查");
}

std::string sourceRowTitle(const EnhancedLocalSource& source) {
    if (source.id == "other-local-app") return L10n::string("应用资料文件夹");
    return L10n::display(source.sourceName);
}

// The first match wins: a missing standard folder, then the table by id, then the source's own
// detail. For other ids folderMissing has no effect, so safari keeps its history summary even with
// it set.
std::string sourceSummary(const EnhancedLocalSource& source, bool folderMissing) {
    // A common folder that is not there (no XDG folder made yet) says so, with
    // its place left to right: an isolate that took its direction from an
    // Arabic folder name would draw the path backwards in an Arabic sentence.
    if (folderMissing && EnhancedLocalSources::standardFolderIDs().count(source.id))
        return L10n::string("文件夹不存在：%@", {"\u2066" + source.url + "\u2069"});
    struct Row {
        // Four slots fit the longest row; shorter rows are filled up with null pointers, which the
        // loop must skip because comparing a std::string with null is undefined.
        std::array<const char*, 4> ids;
        const char* summary;
    };
    static constexpr Row rows[] = {
        {{"desktop", "documents", "downloads"}, "文件夹中的支持格式文档与媒体"},
        {{"pictures"}, "本地图片文件，不包含照片图库"},
        {{"movies"}, "文件夹中的支持格式视频"},
        {{"music"}, "文件夹中的支持格式音频"},
        {{"apple-mail"}, "已下载的邮件正文与附件"},
        {{"safari", "chrome", "edge", "firefox"}, "本机浏览历史与书签，不读取登录信息"},
        {{"apple-messages"}, "已同步到本机的聊天文字与附件"},
        {{"apple-notes"}, "未锁定笔记的正文，暂不加入附件"},
        {{"apple-photos"}, "已下载的原始照片与视频，不下载 iCloud 原图"},
        {{"other-local-app"}, "手动选择应用保存的文档与媒体，不读取专用数据库"},
        {{"time-machine"}, "已挂载备份中的历史用户文件夹"},
    };
    for (const auto& [ids, summary] : rows)
        for (const char* id : ids)
            if (id && source.id == id) return L10n::string(summary);
    return L10n::display(source.sourceDetail);
}

std::string displayPath(const std::string& path, const std::string& home) {
    // The slash keeps a sibling from matching: with home /home/ann, /home/ann/Mail becomes ~/Mail,
    // while /home/annex/Mail and /home/ann itself come back unchanged.
    const std::string prefix = home + "/";
    if (path.starts_with(prefix)) return "~/" + path.substr(prefix.size());
    return path;
}

std::optional<SourceLocationFace> sourceLocationFace(const EnhancedLocalSource& source,
                                                     const std::optional<std::string>& configuredPath,
                                                     const std::optional<std::string>& locationHint,
                                                     const std::string& home) {
    if (!source.requiresLocation()) return std::nullopt;
    SourceLocationFace face;
    const std::string name = L10n::display(source.sourceName);
    if (configuredPath) {
        face.text = displayPath(*configuredPath, home);
        // Keeps the full path readable, since the text above may be shortened to ~/.
        face.tooltip = *configuredPath;
        face.button = L10n::string("更改…");
        face.buttonName = L10n::tr(LocalizedText::make("更改 ", name, " 的位置"));
    } else {
        face.text = L10n::string("尚未选择位置");
        face.tooltip = L10n::string("选择一个具体的本地位置");
        face.button = L10n::string("选择位置…");
        face.buttonName = L10n::tr(LocalizedText::make("为 ", name, " 选择位置"));
        if (locationHint) face.hint = L10n::display(*locationHint);
    }
    return face;
}

}  // namespace murnvale::app
