// The tray item (the brand mark) and its frameless quick panel, the Linux
// stand-in for the menu-bar extra. Until the quick search lands the panel
// shows the index state line and brings the main window forward.
#pragma once

#include <functional>

#include <QObject>

class QLabel;
class QSystemTrayIcon;
class QWidget;

namespace murnvale::app {

class AppStore;

class TrayPanel final : public QObject {
    Q_OBJECT
public:
    // `showMainWindow` opens or raises the main window.
    TrayPanel(AppStore& store, std::function<void()> showMainWindow);
    ~TrayPanel() override;

    // False when the desktop has no tray: then closing the main window quits.
    static bool available();
    QWidget* panel() const { return panel_; }

private:
    void togglePanel();

    AppStore& store_;
    std::function<void()> showMainWindow_;
    QSystemTrayIcon* icon_ = nullptr;
    QWidget* panel_ = nullptr;
    QLabel* indexTitle_ = nullptr;
};

}  // namespace murnvale::app
