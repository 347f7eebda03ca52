// The tray icon and the quick panel under it.
#include "App/TrayPanel.h"

#include <QApplication>
#include <QCursor>
#include <QEvent>
#include <QGuiApplication>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QVBoxLayout>

#include "Stores/AgentSession.h"
#include "Stores/SearchStore.h"
#include "Stores/WorkspaceStore.h"
#include "Views/MenuBarSearchView.h"
#include "Views/OrlivoAssets.h"
#include "Views/OrlivoSurface.h"

namespace murnvale::app {

namespace {
// Puts an icon in the tray and opens or closes a frameless search panel from it. Activating the
// icon goes through togglePanel(), which hides a visible panel or calls showPanel(); the event
// filter also hides the panel when its window loses activation. hiddenByDeactivation_ links the
// two paths, so that one click cannot close the panel and open it again.
constexpr qint64 kReopenGuardMs = 300;
constexpr int kNoticeMs = 10000;
}  // namespace

bool TrayPanel::available() { return QSystemTrayIcon::isSystemTrayAvailable(); }

TrayPanel::TrayPanel(AgentSession& agent, SearchStore& search, WorkspaceStore& workspace,
                     std::function<void()> showMainWindow, std::function<void()> quit)
    : showMainWindow_(std::move(showMainWindow)), quit_(std::move(quit)) {
    panel_ = new QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
    panel_->setObjectName("trayPanel");
    auto* layout = new QVBoxLayout(panel_);
    layout->setContentsMargins(0, 0, 0, 0);
    // The window follows its layout's size hint, so it grows and shrinks with the search view.
    layout->setSizeConstraint(QLayout::SetFixedSize);
    MenuBarSearchView::Hooks hooks{[this] { showMainWindow_(); }, [this] { panel_->hide(); }, [this] { quit_(); }};
    view_ = new MenuBarSearchView(agent, search, workspace, std::move(hooks), panel_);
    layout->addWidget(view_);
    applyOrlivoSurface(*panel_);
    panel_->installEventFilter(this);

    icon_ = new QSystemTrayIcon(OrlivoAssets::menuBarMark(), this);
    icon_->setToolTip(QStringLiteral("Orlivo"));
    connect(icon_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason) { togglePanel(); });
    if (available()) icon_->show();
}

// The panel is a top-level widget without a parent, so it is deleted by hand and takes the layout
// and the view with it; the icon is a child of this object.
TrayPanel::~TrayPanel() { delete panel_; }

bool TrayPanel::eventFilter(QObject* watched, QEvent* event) {
    // The check waits for the next event-loop turn, when the newly active window is known. Having
    // panel_ as its context drops the check if the panel is deleted first. With no active window
    // the loop has nothing to walk, and the panel hides.
    if (watched == panel_ && event->type() == QEvent::WindowDeactivate) {
        // Turning to another window closes the panel; its own alert does not.
        QTimer::singleShot(0, panel_, [this] {
            if (!panel_->isVisible()) return;
            for (QWidget* active = QApplication::activeWindow(); active; active = active->parentWidget())
                if (active == panel_) return;
            panel_->hide();
            hiddenByDeactivation_.start();
        });
    }
    return QObject::eventFilter(watched, event);
}

void TrayPanel::togglePanel() {
    if (panel_->isVisible()) {
        panel_->hide();
        return;
    }
    // The click may deactivate the panel before it arrives here. If the panel hid 120 ms ago, the
    // click counts as the close; from 300 ms on it opens the panel. isValid() comes first because
    // elapsed() is undefined on a timer never started.
    if (hiddenByDeactivation_.isValid() && hiddenByDeactivation_.elapsed() < kReopenGuardMs) return;
    showPanel();
}

void TrayPanel::notify(const QString& title, const QString& text) {
    icon_->showMessage(title, text, OrlivoAssets::appIcon(), kNoticeMs);
}

void TrayPanel::showPanel() {
    panel_->adjustSize();
    auto at = QCursor::pos();
    if (auto* screen = QGuiApplication::screenAt(at)) {
        auto area = screen->availableGeometry();
        // Centred on the pointer, then pushed inside the work area. On an area from 0 to 1919, a
        // 400 wide panel with the pointer at 1900 wants 1700 and gets 1519.
        at.setX(std::clamp(at.x() - panel_->width() / 2, area.left(), area.right() - panel_->width()));
        at.setY(std::clamp(at.y(), area.top(), area.bottom() - panel_->height()));
    }
    panel_->move(at);
    panel_->show();
    panel_->raise();
    // A compositor may refuse this; the panel then works without the focus.
    panel_->activateWindow();
}

}  // namespace murnvale::app
