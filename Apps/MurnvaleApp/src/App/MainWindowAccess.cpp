// Recording, forgetting and bringing forward the main window.
#include "App/MainWindowAccess.h"

#include <QEvent>
#include <QWidget>

namespace murnvale::app {

MainWindowAccess::MainWindowAccess(std::function<QWidget*()> open) : open_(std::move(open)) {}

// Registering alone does not record the window; its next show does. A window that is already
// visible stays unrecorded until then.
void MainWindowAccess::registerWindow(QWidget& window) { window.installEventFilter(this); }

bool MainWindowAccess::eventFilter(QObject* watched, QEvent* event) {
    auto* window = qobject_cast<QWidget*>(watched);
    if (!window) return false;
    if (event->type() == QEvent::Show) {
        window_ = window;
    } else if (event->type() == QEvent::Close) {
        // The window decides first; a close it refuses keeps it held.
        bool held = window_ == window;
        // Delivered by hand, through QObject because QWidget's event is protected. Returning true
        // below then keeps Qt from delivering the same close twice.
        static_cast<QObject*>(window)->event(event);
        if (held && event->isAccepted()) {
            window_ = nullptr;
            Q_EMIT closed();
        }
        return true;
    }
    return false;
}

void MainWindowAccess::bringForward() {
    QWidget* window = window_;
    if (!window) {
        window = open_();
        if (!window) return;
        // Registered before show, because the show event is what fills window_; the other order
        // would leave the holder empty.
        registerWindow(*window);
        window->show();
    } else if (window->isMinimized()) {
        window->showNormal();
    } else {
        window->show();
    }
    window->raise();
    window->activateWindow();
}

}  // namespace murnvale::app
