// The idle account session: nobody is signed in and no sign-in is waiting.
#include "Stores/AccountSession.h"

namespace murnvale::app {

Task<void> AccountSession::start() {
    started_ = true;
    co_return;
}

void AccountSession::setShowAccount(bool show) {
    if (showAccount_ == show) return;
    showAccount_ = show;
    Q_EMIT showAccountChanged();
}

bool AccountSession::handleDesktopCallback(const QUrl&) { return false; }

}  // namespace murnvale::app
