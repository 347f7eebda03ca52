// What the person does with one result (open, reveal, copy) and with the
// indexed folders (choose one to add, remove the confirmed one). The desktop
// is reached only through the opener, clipboard and folder picker of the
// services; a failure becomes the workspace's alert.
//
// Threading: GUI thread only. Signals: rootToRemoveChanged when the root
// awaiting confirmation becomes another one.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <QObject>

#include "murnvale/sharedprotocol/Executor.h"
#include "murnvale/sharedprotocol/IndexStatus.h"
#include "murnvale/sharedprotocol/SearchResult.h"

class QUrl;

namespace murnvale::app {

class AgentSession;
class EnhancedLocalSourcesStore;
class FolderPicker;
class SearchStore;
class TextClipboard;
class UrlOpener;
class WorkspaceStore;
struct AppServices;

class ResultActions final : public QObject {
    Q_OBJECT
public:
    ResultActions(const AppServices& services, AgentSession& agent, SearchStore& search, WorkspaceStore& workspace,
                  EnhancedLocalSourcesStore& localSources);

    void open(const SearchResult& result);
    void reveal(const SearchResult& result);
    // The file selected (or the folder itself) in the file manager; a file
    // that is gone, or a desktop without a file manager, shows an error.
    void showInFileManager(const std::string& path);
    void showFolderInFileManager(const std::string& folder);
    // False before the widgets library filled the desktop edges in.
    bool hasDesktop() const { return opener_ != nullptr; }
    void copyPath(const SearchResult& result);
    void chooseFolder();
    void removeSelectedRoot();

    // The root the person asked to remove, awaiting the confirmation.
    const std::optional<RootRecord>& rootToRemove() const { return rootToRemove_; }
    void setRootToRemove(std::optional<RootRecord> root);

Q_SIGNALS:
    void rootToRemoveChanged();

private:
    static bool isBrowserRecord(const SearchResult& result);
    static std::optional<std::string> applicationBundleID(const SearchResult& result);
    static std::optional<QUrl> browserURL(const SearchResult& result);

    std::shared_ptr<SerialExecutor> executor_;
    std::shared_ptr<UrlOpener> opener_;
    std::shared_ptr<TextClipboard> clipboard_;
    std::shared_ptr<FolderPicker> picker_;
    AgentSession& agent_;
    SearchStore& search_;
    WorkspaceStore& workspace_;
    EnhancedLocalSourcesStore& localSources_;
    std::optional<RootRecord> rootToRemove_;
};

}  // namespace murnvale::app
