// The one notice that the application stays in the tray.
#include "App/TrayNotice.h"

#include "App/MainWindowAccess.h"
#include "murnvale/sharedprotocol/Defaults.h"
#include "murnvale/sharedprotocol/Localization.h"

namespace murnvale::app {

// Ties the main-window holder's closed signal to one stored flag, so the callback shows the notice
// at the first close and later closes return early.
TrayNotice::TrayNotice(Defaults& defaults, Show show, QObject* parent)
    : QObject(parent), defaults_(defaults), show_(std::move(show)) {}

void TrayNotice::watch(MainWindowAccess& holder) {
    connect(&holder, &MainWindowAccess::closed, this, &TrayNotice::windowClosed);
}

void TrayNotice::windowClosed() {
    if (defaults_.boolean(kShownKey).value_or(false)) return;
    // Stored before the callback runs, so a close that arrives while the notice is being shown
    // already finds the flag set.
    defaults_.setValue(kShownKey, true);
    show_(QString::fromStdString(L10n::string("Orlivo 仍在运行")),
          QString::fromStdString(L10n::string("关闭窗口后，Orlivo 仍在后台保持索引更新。点按托盘图标可再次打开或退出。")));
}

}  // namespace murnvale::app
