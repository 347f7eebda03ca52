// The tray panel's content: a search field whose query lands in the main
// window's search page, the rows that open the main window or its library,
// the index state with a pause or resume button, and quit. The panel keeps
// only the field's text, whether its pause or resume request is out and the
// last such failure; everything else is read from the store, and the view
// only redraws from it.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include <QAbstractButton>
#include <QPointer>
#include <QWidget>

#include "Views/OrlivoSymbols.h"
#include "Views/OrlivoTheme.h"
#include "murnvale/sharedprotocol/AgentActions.h"
#include "murnvale/sharedprotocol/Executor.h"

class QLabel;
class QLineEdit;
class QMessageBox;
class QPushButton;

namespace murnvale::app {

class AgentSession;
class SearchStore;
class WorkspaceStore;
class OrlivoSymbolView;

// One panel row: icon, title and an optional hint, on the selection colour
// while hovered or pressed.
class MenuBarActionButton final : public QAbstractButton {
    Q_OBJECT
public:
    MenuBarActionButton(std::string symbol, bool muted, QWidget* parent = nullptr);
    void setHint(QString hint);
    const QString& hint() const { return hint_; }
    bool hovering() const { return hovering_; }
    QSize sizeHint() const override;

protected:
    bool event(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    std::string symbol_;
    bool muted_;
    QString hint_;
    bool hovering_ = false;
};

// The field's rounded surface, outlined in the accent while the field has focus.
class MenuBarSearchFrame final : public QWidget {
    Q_OBJECT
public:
    explicit MenuBarSearchFrame(QWidget* parent = nullptr);
    void setFocused(bool focused);
    bool focused() const { return focused_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    bool focused_ = false;
};

class MenuBarSearchView final : public QWidget {
    Q_OBJECT
public:
    struct Hooks {
        // Brings the main window forward: a new one when closed, restored when minimised.
        std::function<void()> showMainWindow;
        // Closes the panel.
        std::function<void()> dismiss;
        // Quits the application.
        std::function<void()> quit;
    };
    MenuBarSearchView(AgentSession& agent, SearchStore& search, WorkspaceStore& workspace, Hooks hooks,
                      QWidget* parent = nullptr);

    QLineEdit* field() const { return field_; }
    MenuBarSearchFrame* searchFrame() const { return frame_; }
    QAbstractButton* clearButton() const { return clear_; }
    OrlivoSymbolButton* submitButton() const { return submit_; }
    MenuBarActionButton* openMainButton() const { return openMain_; }
    MenuBarActionButton* libraryButton() const { return library_; }
    MenuBarActionButton* quitButton() const { return quit_; }
    OrlivoSymbolView* statusIcon() const { return statusIcon_; }
    QLabel* statusTitle() const { return statusTitle_; }
    QLabel* fileCount() const { return fileCount_; }
    QPushButton* pauseButton() const { return pause_; }
    // The open failure alert, if any.
    QMessageBox* alert() const;
    bool changingIndex() const { return changingIndex_; }
    const std::optional<std::string>& indexError() const { return indexError_; }

    void submitSearch();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void reread();
    void redraw();
    void showAlertIfNeeded();
    void showMainWindow(bool searchPage);
    void pauseOrResume();
    void indexRequestEnded(std::optional<std::string> failure);
    // Not tied to the view: its reply reaches the store after the view is gone.
    static Task<void> changeIndexing(AgentSession& agent, QPointer<MenuBarSearchView> view, AgentAction action);
    bool canSearch() const;

    AgentSession& agent_;
    SearchStore& search_;
    WorkspaceStore& workspace_;
    Hooks hooks_;
    QWidget* watchedWindow_ = nullptr;
    MenuBarSearchFrame* frame_ = nullptr;
    QLineEdit* field_ = nullptr;
    OrlivoSymbolButton* clear_ = nullptr;
    OrlivoSymbolButton* submit_ = nullptr;
    MenuBarActionButton* openMain_ = nullptr;
    MenuBarActionButton* library_ = nullptr;
    MenuBarActionButton* quit_ = nullptr;
    OrlivoSymbolView* statusIcon_ = nullptr;
    QLabel* statusTitle_ = nullptr;
    QLabel* fileCount_ = nullptr;
    QPushButton* pause_ = nullptr;
    QPointer<QMessageBox> alert_;
    bool changingIndex_ = false;
    std::optional<std::string> indexError_;
};

}  // namespace murnvale::app
