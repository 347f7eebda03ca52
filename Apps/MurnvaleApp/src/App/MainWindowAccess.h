// The one weak holder of the main window, so that code outside it (the tray
// panel, a forwarded start, the update offer) can bring it forward, or learn
// that it is closed and open a new one.
//
// The holder watches the windows registered with it: a window's show records
// it, and only that window's accepted close empties the holder again and
// says so (closed); the closes of other windows leave it as it is. The
// holder takes the close event itself, to learn whether the window accepted
// it: the window's other event filters do not see it, so whoever needs to
// know of the close listens to `closed`. GUI thread only.
#pragma once

#include <functional>

#include <QObject>
#include <QPointer>

class QWidget;

namespace murnvale::app {

class MainWindowAccess final : public QObject {
    Q_OBJECT
public:
    // `open` makes a new main window, not yet shown.
    explicit MainWindowAccess(std::function<QWidget*()> open);

    // The main window while it exists; empty before its first show and after its close.
    QWidget* window() const { return window_; }
    // From now on `window`'s show records it in the holder; bringForward
    // registers the windows it opens itself.
    void registerWindow(QWidget& window);
    // The held window, restored when minimised, raised and activated; a new
    // one opened (and registered) when none is held.
    void bringForward();

Q_SIGNALS:
    // The held window accepted its close; the holder is empty now.
    void closed();

private:
    bool eventFilter(QObject* watched, QEvent* event) override;

    std::function<QWidget*()> open_;
    QPointer<QWidget> window_;
};

}  // namespace murnvale::app
