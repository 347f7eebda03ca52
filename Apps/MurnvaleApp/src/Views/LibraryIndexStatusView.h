// The block at the top of the library page that sums up the local index as
// the agent last reported it: indexed, waiting and unfinished counts, the
// index's one-line state, progress and the current item while indexing
// runs, a notice when some enhanced sources cannot be reached (with the way
// into the local sources manager), the reason of the last failure, and the
// index actions menu (pause or resume local updates, rescan).
//
// It owns no state but the disclosure of the failure reason: everything is
// drawn from the store's status, connection and index title on each change.
// The pause item decides between "pause" and "resume" when it runs, from
// the status of that moment. GUI thread only.
#pragma once

#include <QWidget>

class QAction;
class QLabel;
class QMenu;
class QProgressBar;
class QPushButton;
class QToolButton;

namespace murnvale::app {

class AgentSession;
class EnhancedLocalSourcesStore;
class SymbolMenuButton;

class LibraryIndexStatusView final : public QWidget {
    Q_OBJECT
public:
    LibraryIndexStatusView(AgentSession& agent, EnhancedLocalSourcesStore& localSources, QWidget* parent = nullptr);

    QLabel* indexedCount() const { return indexed_; }
    QLabel* pendingCount() const { return pending_; }
    QLabel* failedCount() const { return failed_; }
    QProgressBar* smallIndicator() const { return spinner_; }
    QLabel* title() const { return title_; }
    SymbolMenuButton* menuButton() const { return menuButton_; }
    QAction* pauseAction() const { return pause_; }
    QAction* rescanAction() const { return rescan_; }
    QProgressBar* progressBar() const { return bar_; }
    QLabel* currentItem() const { return current_; }
    QWidget* issueNotice() const { return notice_; }
    QPushButton* checkSourcesButton() const { return checkSources_; }
    QToolButton* failureDisclosure() const { return disclosure_; }
    QLabel* failureReason() const { return reason_; }

protected:
    void changeEvent(QEvent* event) override;

private:
    void redraw();

    AgentSession& agent_;
    EnhancedLocalSourcesStore& localSources_;
    QLabel* indexed_ = nullptr;
    QLabel* pending_ = nullptr;
    QLabel* failed_ = nullptr;
    QProgressBar* spinner_ = nullptr;
    QLabel* title_ = nullptr;
    SymbolMenuButton* menuButton_ = nullptr;
    QMenu* menu_ = nullptr;
    QAction* pause_ = nullptr;
    QAction* rescan_ = nullptr;
    QProgressBar* bar_ = nullptr;
    QLabel* current_ = nullptr;
    QWidget* notice_ = nullptr;
    QLabel* noticeSymbol_ = nullptr;
    QLabel* noticeText_ = nullptr;
    QPushButton* checkSources_ = nullptr;
    QWidget* failure_ = nullptr;
    QToolButton* disclosure_ = nullptr;
    QLabel* reason_ = nullptr;
};

}  // namespace murnvale::app
