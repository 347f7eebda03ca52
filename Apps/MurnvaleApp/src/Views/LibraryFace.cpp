// The library page's and the status bar's rules; each table is decided in
// order, the first row that applies wins.
#include "Views/LibraryFace.h"

#include "murnvale/platformmac/Paths.h"
#include "murnvale/sharedprotocol/Localization.h"

namespace murnvale::app {

// Turns values read from the stores into plain structs of texts, enum choices and flags that a
// view can copy straight onto its widgets. The functions keep no state between calls and may run
// in any order. Wording is resolved through L10n while a face is filled, so a face holds the
// language of that moment and has to be computed again after a language change. The status bar and
// the index block both take their file count from here, which keeps the two phrased alike.
std::string fileCountText(std::int64_t indexed) { return L10n::tr(LocalizedText::make(indexed, " 个文件")); }

StatusBarFace statusBarFace(const StatusBarInputs& in) {
    StatusBarFace face;
    // Starting wins even without a connection, while running counts only with one: running alone,
    // neither connected nor starting, falls through to disconnected. Connected, running and paused
    // together show progress.
    if (in.starting || (in.connected && in.running)) face.indicator = StatusIndicator::progress;
    else if (in.connected && in.paused) face.indicator = StatusIndicator::paused;
    else if (in.connected) face.indicator = StatusIndicator::ready;
    else face.indicator = StatusIndicator::disconnected;
    face.text = L10n::display(in.notice ? *in.notice : in.indexTitle);
    // The button tests the connection first, unlike the indicator. Connected and idle with failed
    // = 0 keeps the default of no button; failed = 3 offers the details even when nothing runs.
    if (in.connected) {
        if (in.running || in.failed > 0) {
            face.button = StatusButton::details;
            face.buttonTitle = L10n::string("查看详情");
            face.buttonEnabled = true;
        }
    } else if (in.starting) {
        // buttonEnabled keeps its false default here, so the button only reports the start and
        // cannot be pressed.
        face.button = StatusButton::connecting;
        face.buttonTitle = L10n::string("连接中…");
    } else {
        face.button = StatusButton::reconnect;
        face.buttonTitle = L10n::string("重新连接");
        face.buttonEnabled = true;
    }
    face.fileCount = fileCountText(in.indexed);
    return face;
}

bool addSourceEnabled(bool connected, bool busyProvider, bool savingSelection, bool savingSources) {
    return connected && !busyProvider && !savingSelection && !savingSources;
}

IndexStatusFace indexStatusFace(const IndexStatus& status, bool connected, const std::string& indexTitle) {
    IndexStatusFace face;
    face.indexed = fileCountText(status.indexed);
    // A count of zero leaves the optional empty, which the view takes as the sign to hide the
    // label.
    if (status.pending >= 1) face.pending = L10n::tr(LocalizedText::make(status.pending, " 待处理"));
    if (status.failed >= 1) face.failed = L10n::tr(LocalizedText::make(status.failed, " 未完成"));
    face.running = status.running;
    if (status.running) face.current = L10n::display(status.current);
    face.title = indexTitle;
    face.menuEnabled = connected && !status.roots.empty();
    face.pauseItem = L10n::string(status.paused ? "继续本地更新" : "暂停本地更新");
    // No map and an empty map both mean no notice.
    face.issueNotice = status.enhancedSourceIssues && !status.enhancedSourceIssues->empty();
    if (status.lastError) face.lastError = L10n::display(*status.lastError);
    return face;
}

AgentAction pauseAction(bool paused) { return paused ? AgentAction::resume : AgentAction::pause; }

LocalRootFace localRootFace(const RootRecord& root, const IndexStatus& status, const std::string& home,
                            const PlatformEnvironment& platform) {
    LocalRootFace face;
    std::optional<EnhancedLocalSource> entry;
    // The entry stays empty for a root without a source ID and for an ID the lookup does not find;
    // both fall back to the folder symbol and the last path component.
    if (root.enhancedSourceID) entry = EnhancedLocalSources::source(*root.enhancedSourceID, root.path, home, platform);
    face.symbol = entry ? entry->systemImage : "folder";
    face.title = entry ? L10n::display(entry->sourceName) : paths::lastComponent(root.path);
    // Only an enhanced source can have an access problem, whether or not the catalogue knows it.
    if (root.enhancedSourceID && status.enhancedSourceIssues) {
        auto found = status.enhancedSourceIssues->find(*root.enhancedSourceID);
        if (found != status.enhancedSourceIssues->end()) face.issue = L10n::display(found->second);
    }
    face.menuName = L10n::tr(LocalizedText::make(face.title, "：来源操作"));
    return face;
}

}  // namespace murnvale::app
