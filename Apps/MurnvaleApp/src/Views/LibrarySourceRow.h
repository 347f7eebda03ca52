// One source of the library page. LibrarySourceRow is the three-slot layout
// (a 28-point icon box, the summary column, the trailing actions) that the
// local roots and the connected cloud sources share, so their entries line
// up. LibraryLocalSourceRow fills it for one indexed root: its symbol, name,
// path and, for an enhanced source, the access problem the agent reported;
// and the root's menu: show it in the file manager, index it first, remove
// it from the index (asked through ResultActions' rootToRemove).
//
// A row is keyed by its root's id and updated in place (setRoot) when the
// status changes; it keeps nothing else. GUI thread only.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <QWidget>

#include "murnvale/sharedprotocol/IndexStatus.h"

class QAction;
class QHBoxLayout;
class QLabel;
class QMenu;
class QVBoxLayout;

namespace murnvale::app {

class AgentSession;
class EnhancedLocalSourcesStore;
class MiddleElidedLabel;
class OrlivoSymbolView;
class ResultActions;
class SymbolMenuButton;

class LibrarySourceRow final : public QWidget {
    Q_OBJECT
public:
    static constexpr int kIconSide = 28;
    static constexpr int kSpacing = 16;

    // The row takes the widgets as its children.
    LibrarySourceRow(QWidget* icon, const std::vector<QWidget*>& summary, const std::vector<QWidget*>& actions,
                     QWidget* parent = nullptr);
};

class LibraryLocalSourceRow final : public QWidget {
    Q_OBJECT
public:
    LibraryLocalSourceRow(RootRecord root, AgentSession& agent, ResultActions& actions,
                          EnhancedLocalSourcesStore& localSources, QWidget* parent = nullptr);

    const RootRecord& root() const { return root_; }
    // The same root as the status reports it now; redraws only when the
    // root or the agent's problem for it changed.
    void setRoot(RootRecord root);

    OrlivoSymbolView* icon() const { return icon_; }
    QLabel* title() const { return title_; }
    MiddleElidedLabel* path() const { return path_; }
    QLabel* issue() const { return issue_; }
    SymbolMenuButton* menuButton() const { return menuButton_; }
    QAction* revealAction() const { return reveal_; }
    QAction* prioritizeAction() const { return prioritize_; }
    QAction* removeAction() const { return remove_; }

protected:
    void changeEvent(QEvent* event) override;

private:
    void redraw();
    std::optional<std::string> reportedIssue() const;

    RootRecord root_;
    AgentSession& agent_;
    ResultActions& actions_;
    EnhancedLocalSourcesStore& localSources_;
    std::optional<std::string> shownIssue_;
    OrlivoSymbolView* icon_ = nullptr;
    QLabel* title_ = nullptr;
    MiddleElidedLabel* path_ = nullptr;
    QLabel* issue_ = nullptr;
    QLabel* issueSymbol_ = nullptr;
    QWidget* issueRow_ = nullptr;
    SymbolMenuButton* menuButton_ = nullptr;
    QMenu* menu_ = nullptr;
    QAction* reveal_ = nullptr;
    QAction* prioritize_ = nullptr;
    QAction* remove_ = nullptr;
};

}  // namespace murnvale::app
