// Opening the sign-in page through QDesktopServices.
#include "Services/ValdruneBrowser.h"

#include <QDesktopServices>

namespace murnvale::app {

ValdruneBrowser::ValdruneBrowser(Opener open) : open_(open ? std::move(open) : desktopOpener()) {}

ValdruneBrowser::Opener ValdruneBrowser::desktopOpener() {
    return [](const QUrl& url) { return QDesktopServices::openUrl(url); };
}

void ValdruneBrowser::open(const QUrl& address, Completion) {
    if (!open_(address)) throw AccountError(AccountError::Kind::browserUnavailable);
}

}  // namespace murnvale::app
