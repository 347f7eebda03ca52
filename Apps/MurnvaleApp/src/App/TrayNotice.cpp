// The one notice that the application stays in the tray.
#include "App/TrayNotice.h"

#include <QEvent>
#include <QPointer>
#include <QTimer>
#include <QWidget>

#include "murnvale/sharedprotocol/Defaults.h"
#include "murnvale/sharedprotocol/Localization.h"

namespace murnvale::app {

TrayNotice::TrayNotice(Defaults& defaults, Show show, QObject* parent)
    : QObject(parent), defaults_(defaults), show_(std::move(show)) {}

void TrayNotice::watch(QWidget& window) { window.installEventFilter(this); }

bool TrayNotice::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::Close) {
        // The window may still refuse the close; look once it has been handled.
        QPointer<QWidget> window = qobject_cast<QWidget*>(watched);
        QTimer::singleShot(0, this, [this, window] {
            if (!window || !window->isVisible()) windowClosed();
        });
    }
    return QObject::eventFilter(watched, event);
}

void TrayNotice::windowClosed() {
    if (defaults_.boolean(kShownKey).value_or(false)) return;
    defaults_.setValue(kShownKey, true);
    show_(QString::fromStdString(L10n::string("Orlivo 仍在运行")),
          QString::fromStdString(L10n::string("关闭窗口后，Orlivo 仍在后台保持索引更新。点按托盘图标可再次打开或退出。")));
}

}  // namespace murnvale::app
