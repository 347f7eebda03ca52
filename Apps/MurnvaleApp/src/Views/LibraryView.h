// The library page and the status bar of the main window.
//
// LibraryView gathers what takes part in search: the header with the
// add-source pop-up, the index status block, the card of indexed local roots
// (one LibraryLocalSourceRow each, keyed by the root's id and updated in
// place by every status poll) with the way into the local sources manager,
// and the card of connected cloud sources while there are any. It presents
// the manager sheet while the enhanced sources store says so; a request to
// close it is stored only while no save runs.
//
// StatusBar is the strip at the bottom: an indicator of the index state, the
// index title or a pending notice, a context button (details, or a reconnect
// it asks for with reconnectRequested) and the number of indexed files.
//
// Neither keeps state of its own beyond its widgets. GUI thread only.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include <QPointer>
#include <QWidget>

#include "murnvale/sharedprotocol/IndexStatus.h"

class QLabel;
class QProgressBar;
class QPushButton;
class QScrollArea;
class QVBoxLayout;

namespace murnvale::app {

class AddSourceMenu;
class AgentSession;
class CloudWorkStore;
class ConnectedCloudSourcesView;
class ContentDiscoveryStore;
class EnhancedLocalSourcesStore;
class EnhancedLocalSourcesView;
class LibraryIndexStatusView;
class LibraryLocalSourceRow;
class OrlivoCard;
class OrlivoRule;
class OrlivoSymbolView;
class ResultActions;
class WorkSourcesView;
class WorkspaceStore;

// What the page hands down to its parts; the manager sheet is made by the
// page's owner, which knows what the sheet takes.
struct LibraryParts {
    AgentSession& agent;
    CloudWorkStore& cloud;
    ResultActions& actions;
    EnhancedLocalSourcesStore& localSources;
    WorkspaceStore& workspace;
    ContentDiscoveryStore& discovery;
    std::function<EnhancedLocalSourcesView*(QWidget* parent)> managerSheet;
};

class LibraryView final : public QWidget {
    Q_OBJECT
public:
    explicit LibraryView(LibraryParts parts, QWidget* parent = nullptr);

    // The sheet's presentation binding: false is stored only while no save runs.
    void setManagerPresented(bool presented);
    EnhancedLocalSourcesView* managerSheet() const;

    AddSourceMenu* addSource() const { return addSource_; }
    LibraryIndexStatusView* indexStatus() const { return status_; }
    QLabel* localCount() const { return localCount_; }
    QPushButton* manageButton() const { return manage_; }
    QWidget* emptyState() const { return empty_; }
    // The rows in the order of the roots, and the dividers shown between them.
    std::vector<LibraryLocalSourceRow*> rows() const;
    int visibleDividers() const;
    OrlivoCard* cloudCard() const { return cloudCard_; }
    QLabel* cloudCount() const { return cloudCount_; }
    // ---- Connected cloud sources (in the cloud card).
    ConnectedCloudSourcesView* cloudSources() const { return cloudSources_; }
    // ---- End of connected cloud sources.
    WorkSourcesView* workSources() const { return workSources_; }

protected:
    void changeEvent(QEvent* event) override;

private:
    struct Entry {
        QWidget* widget = nullptr;
        QWidget* divider = nullptr;
        LibraryLocalSourceRow* row = nullptr;
    };
    void reread();
    void showRoots();
    Entry makeEntry(const RootRecord& root);
    void followEnabling();
    void followCloud();
    void followManaging();

    LibraryParts parts_;
    QLabel* title_ = nullptr;
    QLabel* subtitle_ = nullptr;
    AddSourceMenu* addSource_ = nullptr;
    LibraryIndexStatusView* status_ = nullptr;
    QLabel* localTitle_ = nullptr;
    QLabel* localCount_ = nullptr;
    QPushButton* manage_ = nullptr;
    QWidget* empty_ = nullptr;
    QLabel* emptyTitle_ = nullptr;
    QLabel* emptyMessage_ = nullptr;
    QWidget* list_ = nullptr;
    QVBoxLayout* listColumn_ = nullptr;
    std::vector<std::string> shownIDs_;
    std::map<std::string, Entry> entries_;
    OrlivoCard* cloudCard_ = nullptr;
    QLabel* cloudTitle_ = nullptr;
    QLabel* cloudCount_ = nullptr;
    ConnectedCloudSourcesView* cloudSources_ = nullptr;
    WorkSourcesView* workSources_ = nullptr;
    QPointer<EnhancedLocalSourcesView> sheet_;
};

class StatusBar final : public QWidget {
    Q_OBJECT
public:
    StatusBar(AgentSession& agent, WorkspaceStore& workspace, QWidget* parent = nullptr);

    QProgressBar* progress() const { return progress_; }
    QLabel* symbol() const { return symbol_; }
    // The symbol the indicator shows; empty while the progress indicator does.
    const std::string& symbolName() const { return symbolName_; }
    QLabel* line() const { return line_; }
    QPushButton* button() const { return button_; }
    QLabel* fileCount() const { return count_; }

Q_SIGNALS:
    // The button pressed while the agent is not connected.
    void reconnectRequested();

protected:
    void changeEvent(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void reread();

    AgentSession& agent_;
    WorkspaceStore& workspace_;
    QProgressBar* progress_ = nullptr;
    QLabel* symbol_ = nullptr;
    std::string symbolName_;
    QLabel* line_ = nullptr;
    QPushButton* button_ = nullptr;
    QLabel* count_ = nullptr;
};

}  // namespace murnvale::app
