// The tray item (the brand mark) and its frameless quick panel, the Linux
// stand-in for the menu-bar extra: the panel hosts the quick search and
// hides when the user turns to another window, as the menu-bar extra's
// window does.
#pragma once

#include <functional>

#include <QElapsedTimer>
#include <QObject>
#include <QString>

class QSystemTrayIcon;
class QWidget;

namespace murnvale::app {

class AgentSession;
class MenuBarSearchView;
class SearchStore;
class WorkspaceStore;

class TrayPanel final : public QObject {
    Q_OBJECT
public:
    // `showMainWindow` opens or raises the main window; `quit` ends the application.
    // The quick search shows `agent`'s state and searches through `search`.
    TrayPanel(AgentSession& agent, SearchStore& search, WorkspaceStore& workspace, std::function<void()> showMainWindow,
              std::function<void()> quit);
    ~TrayPanel() override;

    // False when the desktop has no tray: then closing the main window quits.
    static bool available();
    QWidget* panel() const { return panel_; }
    MenuBarSearchView* view() const { return view_; }
    // Shows the panel at the pointer, kept on its screen.
    void showPanel();
    // A message at the tray icon (the desktop's notification where it has one).
    void notify(const QString& title, const QString& text);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void togglePanel();

    std::function<void()> showMainWindow_;
    std::function<void()> quit_;
    QSystemTrayIcon* icon_ = nullptr;
    QWidget* panel_ = nullptr;
    MenuBarSearchView* view_ = nullptr;
    // Since the panel hid itself on losing the focus: a tray click that
    // took it away must not open it again at once.
    QElapsedTimer hiddenByDeactivation_;
};

}  // namespace murnvale::app
