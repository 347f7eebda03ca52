// What the user can do with one result (open, reveal, copy) and with the
// indexed folders (choose one to add, remove the confirmed one). The desktop
// is reached only through the services' opener, clipboard and folder picker.
#include "Stores/ResultActions.h"

#include <QUrl>

#include "Services/AppServices.h"
#include "Stores/AgentSession.h"
#include "Stores/EnhancedLocalSourcesStore.h"
#include "Stores/SearchStore.h"
#include "Stores/WorkspaceStore.h"

#include "murnvale/platformmac/Bookmark.h"
#include "murnvale/platformmac/LaunchableFile.h"
#include "murnvale/sharedprotocol/AgentRequests.h"
#include "murnvale/sharedprotocol/Uuid.h"
#include "murnvale/sharedprotocol/Localization.h"
#include "murnvale/sharedprotocol/NativeLocalResult.h"

namespace murnvale::app {

namespace {

// Carries out what the user asks of a search result or an indexed folder by sorting the result
// into a kind (browser record, application record, cloud item or plain file) and taking the first
// branch that matches. Opening and revealing go to the desktop and, on failure, put a message on
// the workspace; reveal hands cloud items to open, and both end in showInFileManager for files
// that must not be launched or only need showing. Folder changes become agent requests that are
// spawned and not awaited. Removal takes two steps: setRootToRemove holds the candidate, and
// removeSelectedRoot consumes it.
QUrl qurl(const Url& url) { return QUrl(QString::fromStdString(url.absoluteString()), QUrl::StrictMode); }

QUrl fileURL(const std::string& path) { return QUrl::fromLocalFile(QString::fromStdString(path)); }

bool isCloudItem(const SearchResult& result) { return result.source && result.source->isCloud; }

// A cloud item's link opens only over https exactly as written, without credentials.
std::optional<Url> openableCloudLink(const SearchResult& result) {
    // Reads source without testing it, so isCloudItem must have returned true first. The prefix
    // test is case-sensitive: link text beginning "HTTPS:" yields nullopt just as "http:" does.
    const auto& link = result.source->originalURL;
    if (!link || !link->absoluteString().starts_with("https:") || link->userInfo()) return std::nullopt;
    return link;
}

}  // namespace

// The desktop services and the executor are held by shared pointer, but the four stores are plain
// references and must outlive this object.
ResultActions::ResultActions(const AppServices& services, AgentSession& agent, SearchStore& search,
                             WorkspaceStore& workspace, EnhancedLocalSourcesStore& localSources)
    : executor_(services.executor),
      opener_(services.opener),
      clipboard_(services.clipboard),
      picker_(services.picker),
      agent_(agent),
      search_(search),
      workspace_(workspace),
      localSources_(localSources) {}

bool ResultActions::isBrowserRecord(const SearchResult& result) { return NativeLocalResult::isBrowserRecord(result); }

std::optional<std::string> ResultActions::applicationBundleID(const SearchResult& result) {
    return NativeLocalResult::applicationBundleID(result);
}

std::optional<QUrl> ResultActions::browserURL(const SearchResult& result) {
    auto url = NativeLocalResult::browserURL(result);
    if (!url) return std::nullopt;
    return qurl(*url);
}

// The query is remembered before anything is tried, so it enters the recent list even when opening
// then fails.
void ResultActions::open(const SearchResult& result) {
    search_.rememberQuery();
    auto& opener = *opener_;
    // Record kinds are tested before the path is used, and each branch returns, so a browser or
    // application record never reaches the file handling below.
    if (isBrowserRecord(result)) {
        auto url = browserURL(result);
        if (!url) workspace_.setError(L10n::string("此记录尚无可用的网页链接"));
        else if (!opener.open(*url)) workspace_.setError(L10n::string("无法打开网页"));
        return;
    }
    if (applicationBundleID(result)) {
        // Notes and Messages have no Linux build to hand the record to.
        workspace_.setError(L10n::string("无法打开来源应用"));
        return;
    }
    if (isCloudItem(result)) {
        auto link = openableCloudLink(result);
        if (!link) workspace_.setError(L10n::string("此内容尚无可用的原文链接"));
        else if (!opener.open(qurl(*link))) workspace_.setError(L10n::string("无法打开原文链接"));
        return;
    }
    // An indexed file is outside input: the default opener would run a
    // program, a script or a desktop entry, so those are shown instead.
    if (LaunchableFile::wouldLaunch(result.path)) {
        // Showing the file replaces opening it, and the return keeps the opener from ever
        // receiving this path.
        showInFileManager(result.path);
        return;
    }
    // Existence is checked only after the opener fails; the answer merely chooses between the "no
    // application" and "moved or deleted" messages.
    if (opener.open(fileURL(result.path))) return;
    // A file that is there was refused by the desktop: no application takes its kind.
    if (readablePath(result.path))
        workspace_.setError(L10n::string("没有可以打开此文件的应用。请在系统设置中为这类文件选择默认应用。"));
    else workspace_.setError(L10n::string("无法打开文件。文件可能已移动或删除，请重新扫描目录。"));
}

void ResultActions::reveal(const SearchResult& result) {
    // A cloud item has its original link opened instead of a location shown, including the link
    // checks and the query being remembered.
    if (isCloudItem(result)) {
        open(result);
        return;
    }
    showInFileManager(result.path);
}

void ResultActions::showInFileManager(const std::string& path) {
    if (opener_->reveal(path)) return;
    if (readablePath(path)) workspace_.setError(L10n::string("没有可用的文件管理器，无法显示此位置。"));
    else workspace_.setError(L10n::string("找不到此文件。文件可能已移动或删除，请重新扫描目录。"));
}

void ResultActions::showFolderInFileManager(const std::string& folder) {
    if (opener_->revealFolder(folder)) return;
    if (readablePath(folder)) workspace_.setError(L10n::string("没有可用的文件管理器，无法显示此位置。"));
    else workspace_.setError(L10n::string("找不到此目录。它可能已移动、删除或无权读取。"));
}

void ResultActions::copyPath(const SearchResult& result) {
    auto& clipboard = *clipboard_;
    if (applicationBundleID(result)) {
        // For an application record the excerpt is copied, since the text is what the user can
        // use, and the notice says content rather than path.
        clipboard.setText(result.excerpt);
        workspace_.showNotice(L10n::string("已复制内容"));
        return;
    }
    bool browser = isBrowserRecord(result);
    // Without a usable page link nothing is copied and no notice appears, so the clipboard keeps
    // its earlier text.
    if (browser && !browserURL(result)) return;
    if (browser || isCloudItem(result)) {
        // The two arms differ in type, so the expression makes a temporary optional; binding it to
        // a const reference keeps it alive until the block ends.
        const auto& link = result.source ? result.source->originalURL : std::nullopt;
        if (!link) return;
        clipboard.setText(link->absoluteString());
        workspace_.showNotice(L10n::string("已复制原文链接"));
        return;
    }
    clipboard.setText(result.path);
    workspace_.showNotice(L10n::string("已复制文件路径"));
}

void ResultActions::chooseFolder() {
    auto folder =
        picker_->chooseFolder(L10n::string("加入索引"), L10n::string("选择一个本地目录。文件内容只在此电脑上处理。"));
    // An empty choice ends here with no message and no request.
    if (!folder) return;
    RootRecord root;
    try {
        // The bookmark is made before the agent hears of the folder, so a MurnvaleError here
        // leaves the index untouched and only shows its description.
        root = RootRecord(uuid::random(), *folder, Bookmark::create(*folder));
    } catch (const MurnvaleError& e) {
        workspace_.setError(e.description());
        return;
    }
    spawn(*executor_, agent_.perform(requests::addRoot(std::move(root))));
}

void ResultActions::removeSelectedRoot() {
    // Refusing while sources are being saved keeps rootToRemove_ set, so the same confirmation can
    // be carried out once saving ends.
    if (localSources_.saving()) {
        workspace_.setError(L10n::string("正在保存来源，请完成后再移出目录。"));
        return;
    }
    if (!rootToRemove_) return;
    // A moved-from optional still holds a value, so the setter below sees a change to empty and
    // emits. Clearing before the request is spawned also makes a second call return early instead
    // of removing twice.
    auto root = std::move(*rootToRemove_);
    setRootToRemove(std::nullopt);
    spawn(*executor_, agent_.perform(requests::removeRoot(root.id)));
}

void ResultActions::setRootToRemove(std::optional<RootRecord> root) {
    // Compared before the move, by presence and id only. A record with the same id but other
    // contents is still stored, yet without a signal; two empty values count as the same.
    const bool same = root.has_value() == rootToRemove_.has_value() && (!root || root->id == rootToRemove_->id);
    rootToRemove_ = std::move(root);
    if (!same) Q_EMIT rootToRemoveChanged();
}

}  // namespace murnvale::app
