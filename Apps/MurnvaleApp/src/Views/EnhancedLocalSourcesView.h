// The sheet "管理本机来源": the enhanced local sources in three segments
// (application data, common folders, advanced), one EnhancedLocalSourceRow
// each, the Full Disk Access block where the platform asks for it, and a
// footer with the count of ticked sources, cancel and save.
//
// A window-modal dialog built anew each time the library page presents it;
// only the chosen segment and the help disclosure are its own. Everything
// else is read from and written to the enhanced local sources store. While
// a save runs, the controls are disabled and Escape, Return, reject() and
// closing the window are refused. A save that ends with a message and no
// error closes the sheet and shows the message as a notice.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include <QDialog>

#include "Views/LocalSourcesFace.h"
#include "murnvale/sharedprotocol/Executor.h"

class QAbstractButton;
class QLabel;
class QProgressBar;
class QPushButton;
class QScrollArea;
class QToolButton;
class QVBoxLayout;

namespace murnvale::app {

class AgentSession;
class EnhancedLocalSourceRow;
class EnhancedLocalSourcesStore;
class OrlivoRule;
class SearchStore;
class WorkspaceStore;

// The stores the sheet shows and acts on: the save goes through the session,
// searches again and reports in the workspace's notice.
struct LocalSourcesParts {
    EnhancedLocalSourcesStore& sources;
    AgentSession& agent;
    SearchStore& search;
    WorkspaceStore& workspace;
    SerialExecutor& executor;
};

class EnhancedLocalSourcesView final : public QDialog {
    Q_OBJECT
public:
    static constexpr int kWidth = 700;
    static constexpr int kListHeight = 380;

    // `asksForFullDiskAccess` shows the permission block; `openSettings` opens
    // the platform's settings page and tells whether it did.
    EnhancedLocalSourcesView(LocalSourcesParts parts, QWidget* parent = nullptr,
                             bool asksForFullDiskAccess = kAsksForFullDiskAccess,
                             std::function<bool()> openSettings = {});

    LocalSourceCategory category() const { return category_; }
    void setCategory(LocalSourceCategory category);

    QAbstractButton* segment(LocalSourceCategory category) const;
    const std::vector<EnhancedLocalSourceRow*>& rows() const { return rows_; }
    const std::vector<OrlivoRule*>& dividers() const { return dividers_; }
    QLabel* description() const { return description_; }
    QLabel* emptyText() const { return empty_; }
    QLabel* unavailableNote() const { return unavailable_; }
    QWidget* permissionBlock() const { return permission_; }
    QLabel* permissionTitle() const { return permissionTitle_; }
    QPushButton* settingsButton() const { return settings_; }
    QPushButton* checkButton() const { return check_; }
    QToolButton* helpToggle() const { return helpToggle_; }
    QLabel* helpText() const { return help_; }
    QLabel* errorText() const { return error_; }
    QLabel* countText() const { return count_; }
    QProgressBar* savingIndicator() const { return progress_; }
    QPushButton* cancelButton() const { return cancel_; }
    QPushButton* saveButton() const { return save_; }

    void reject() override;

protected:
    void closeEvent(QCloseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void redraw();
    void rebuildRows();
    void startSave();
    bool saving() const;

    LocalSourcesParts parts_;
    bool asksForFullDiskAccess_;
    std::function<bool()> openSettings_;
    LocalSourceCategory category_ = LocalSourceCategory::applications;
    std::vector<std::string> shownIDs_;

    QLabel* title_ = nullptr;
    QLabel* subtitle_ = nullptr;
    QWidget* segments_ = nullptr;
    std::map<LocalSourceCategory, QAbstractButton*> segmentButtons_;
    QLabel* description_ = nullptr;
    QWidget* permission_ = nullptr;
    QLabel* permissionName_ = nullptr;
    QLabel* permissionTitle_ = nullptr;
    QPushButton* settings_ = nullptr;
    QPushButton* check_ = nullptr;
    QToolButton* helpToggle_ = nullptr;
    QLabel* help_ = nullptr;
    QLabel* unavailable_ = nullptr;
    QWidget* list_ = nullptr;
    QVBoxLayout* listColumn_ = nullptr;
    std::vector<EnhancedLocalSourceRow*> rows_;
    std::vector<OrlivoRule*> dividers_;
    QLabel* empty_ = nullptr;
    QLabel* error_ = nullptr;
    QLabel* count_ = nullptr;
    QProgressBar* progress_ = nullptr;
    QPushButton* cancel_ = nullptr;
    QPushButton* save_ = nullptr;
};

}  // namespace murnvale::app
