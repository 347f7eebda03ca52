// Adding picked or dropped content, and the store's field writers.
#include "Stores/ContentDiscoveryStore.h"

#include <set>

#include <sys/stat.h>

#include "Services/DesktopServices.h"
#include "Services/Worker.h"
#include "Stores/AgentSession.h"
#include "Stores/ContentStore.h"
#include "Stores/ErrorText.h"
#include "murnvale/platformmac/ContentLocationDiscovery.h"
#include "murnvale/platformmac/Environment.h"
#include "murnvale/platformmac/LocalFileInbox.h"
#include "murnvale/platformmac/MeetingRecordingDiscovery.h"
#include "murnvale/platformmac/Paths.h"
#include "murnvale/sharedprotocol/FileFormats.h"
#include "murnvale/sharedprotocol/Localization.h"
#include "murnvale/sharedprotocol/WorkCatalog.h"

namespace murnvale::app {

namespace {

// Turns picked or dropped URLs into watched folders and imported copies. chooseInputs() asks the
// picker and spawns addInputs(), which sorts the URLs into folders and files, copies the files no
// folder covers into the import folder, and then hands the folders to the content store. One
// failing item adds an error line and the rest go on. The adding_ flag stays set across the waits,
// and the field writers at the end signal each change.
constexpr const char* kOnlyLocal = "仅支持本机文件与文件夹";
constexpr const char* kPrompt = "加入搜索";
constexpr const char* kSlackMessage = "选择已解压的 Slack 导出目录、JSON 或下载的附件。不会读取 Slack 应用缓存。";
constexpr const char* kMessage = "文件夹会在原位置持续监听；单独文件会复制到“文稿/Orlivo Imports”，原文件保留。";
constexpr const char* kCopiesKept = "导入副本保存在文稿/Orlivo Imports。";

// The match is exact, so an id in other capitals counts as unknown.
bool isKnownProvider(const std::string& id) {
    for (const auto& provider : WorkProvider::all())
        if (provider.id == id) return true;
    return false;
}

// The standardised path of a file URL on this machine; none for anything else.
std::optional<std::string> localPath(const QUrl& url) {
    if (!url.isLocalFile()) return std::nullopt;
    const QString host = url.host();
    if (!host.isEmpty() && host != QStringLiteral("localhost")) return std::nullopt;
    const std::string path = url.toLocalFile().toStdString();
    if (!paths::isAbsolute(path)) return std::nullopt;
    return paths::standardized(path);
}

// A folder that is no document package; a link is not followed, as a drop of
// a link names the link. An item that cannot be read counts as a file, whose
// copy then reports why.
bool isCandidateFolder(const std::string& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return false;
    return !FileFormats::packages().contains(paths::lowercasedExtension(path));
}

// Called again for each file, so the roots are those the agent's status shows at that moment, not
// at the start of the run.
std::vector<std::string> rootPaths(const AgentSession& agent) {
    std::vector<std::string> watched;
    for (const auto& root : agent.status().roots) watched.push_back(root.path);
    return watched;
}

}  // namespace

// The picker may be null: chooseInputs() then returns at once, while addInputs() does not need it.
ContentDiscoveryStore::ContentDiscoveryStore(SerialExecutor& executor, std::shared_ptr<InputPicker> picker,
                                             const AgentSession& agent, ContentStore& content)
    : executor_(executor), picker_(std::move(picker)), agent_(agent), content_(content) {}

// A count of zero leaves its sentence out. With 2 folders and 3 files the text has three lines:
// folders, files, and where the copies are kept. With 0 and 0 it is the single sentence that
// nothing was added.
std::string ContentDiscoveryStore::summaryText(int addedFolders, int importedFiles) {
    // Each count its own sentence, so each takes its own plural form.
    std::vector<std::string> lines;
    if (addedFolders > 0)
        lines.push_back(L10n::tr(LocalizedText::make("已添加 ", addedFolders, " 个文件夹，其中的文件正在加入索引。")));
    if (importedFiles > 0) {
        lines.push_back(L10n::tr(LocalizedText::make("已导入 ", importedFiles, " 个文件。")));
        lines.push_back(L10n::string(kCopiesKept));
    }
    if (lines.empty()) return L10n::string("没有新增文件夹或文件。");
    std::string out = lines.front();
    for (std::size_t i = 1; i < lines.size(); ++i) out += "\n" + lines[i];
    return out;
}

void ContentDiscoveryStore::chooseInputs(std::optional<std::string> providerID) {
    if (!picker_) return;
    // An absent provider compares unequal to the literal and so gets the general message.
    const char* message = providerID == "slack" ? kSlackMessage : kMessage;
    auto chosen = picker_->chooseInputs(L10n::string(kPrompt), L10n::string(message));
    if (!chosen) return;
    spawn(executor_, addInputs(std::move(*chosen), std::move(providerID)));
}

// The parameters are taken by value because the coroutine outlives the call that spawned it.
Task<void> ContentDiscoveryStore::addInputs(std::vector<QUrl> inputs, std::optional<std::string> providerID) {
    // Nothing is awaited between this test and setAdding(true), so two calls on the serial
    // executor cannot both get through.
    if (adding_ || scanning_ || !agent_.connected()) co_return;
    setAdding(true);
    setErrors({});
    // Clearing the text first also means that a run ending with the same summary as the last one
    // still signals a change.
    setMessage(std::nullopt);

    std::optional<std::string> rootProvider;
    // An unknown id does not stop the run; the content is added without a provider.
    if (providerID && isKnownProvider(*providerID)) rootProvider = providerID;
    // Only a provider id of the fixed table becomes a path component.
    std::string inbox = paths::appending(currentHome(), kImportFolder);
    if (rootProvider) inbox = paths::appending(inbox, *rootProvider);

    // Equal inputs count once; the first occurrence keeps its place.
    std::vector<ContentLocation> folders;
    std::vector<std::string> files;
    std::set<std::string> seen;
    for (const auto& url : inputs) {
        const auto path = localPath(url);
        // Local inputs are compared by standardised path, so two spellings of one path count once.
        // Other URLs are compared by their full text, and each distinct one gives its own error
        // line.
        if (!seen.insert(path ? "file:" + *path : url.toString().toStdString()).second) continue;
        if (!path) appendError(L10n::string(kOnlyLocal));
        else if (isCandidateFolder(*path)) folders.emplace_back(*path);
        else files.push_back(*path);
    }
    folders = ContentLocationDiscovery::minimalRoots(folders);

    int imported = 0;
    for (const auto& file : files) {
        const auto components = paths::components(file);
        bool inFolder = false;
        // Whole components are compared: /d/notes covers /d/notes/a.txt but not /d/notes2/a.txt. A
        // covered file needs no copy, as its folder is added below.
        for (const auto& folder : folders)
            inFolder = inFolder || paths::hasPrefix(components, paths::components(folder.url));
        if (inFolder) continue;
        // A file that a watched root already covers is skipped silently, with neither a count nor
        // an error.
        if (MeetingRecordingDiscovery::watchCoverage(file, rootPaths(agent_)) ==
            MeetingRecordingDiscovery::WatchCoverage::covered)
            continue;
        // The copy runs on a worker with its own copies of both paths; files are copied one after
        // another.
        auto copying = runOnWorker([file, inbox] { return LocalFileInbox::copy(file, inbox); });
        try {
            co_await copying;
            ++imported;
        } catch (const std::exception& e) {
            appendError(localizedDescription(e));
        }
    }
    // Without a successful copy the import folder is not added at all. It joins after the first
    // reduction, hence the second one.
    if (imported > 0) folders.emplace_back(inbox);
    folders = ContentLocationDiscovery::minimalRoots(folders);

    // The import folder holds the copies: it is counted as imported files, not as a folder.
    int added = 0;
    for (const auto& location : folders) {
        try {
            auto adding = content_.addContentDirectory(location.url, rootProvider);
            // The await comes first in the condition, so the import folder is added too and only
            // its count is held back. A false result gives neither a count nor an error. One
            // picked folder and two copied files make two calls here, with added 1 and imported 2.
            if (co_await std::move(adding) && paths::standardized(location.url) != paths::standardized(inbox)) ++added;
        } catch (const std::exception& e) {
            appendError(location.url + "：" + localizedDescription(e));  // not-localized: the separator
        }
    }
    // Set before the flag drops, so a listener to addingChanged finds the finished summary.
    setMessage(summaryText(added, imported));
    setAdding(false);
}

void ContentDiscoveryStore::setAdding(bool value) {
    if (adding_ == value) return;
    adding_ = value;
    Q_EMIT addingChanged();
}

void ContentDiscoveryStore::setScanning(bool value) {
    if (scanning_ == value) return;
    scanning_ = value;
    Q_EMIT scanningChanged();
}

void ContentDiscoveryStore::setMessage(std::optional<std::string> text) {
    if (message_ == text) return;
    message_ = std::move(text);
    Q_EMIT messageChanged();
}

void ContentDiscoveryStore::setErrors(std::vector<std::string> lines) {
    if (errors_ == lines) return;
    errors_ = std::move(lines);
    Q_EMIT errorsChanged();
}

// No comparison here, unlike the other writers: a repeated line is kept and signalled again.
void ContentDiscoveryStore::appendError(std::string line) {
    errors_.push_back(std::move(line));
    Q_EMIT errorsChanged();
}

}  // namespace murnvale::app
