// Opening the sign-in page through QDesktopServices.
#include "Services/ValdruneBrowser.h"

#include <QDesktopServices>

namespace murnvale::app {

// An empty opener, such as a null function passed by a caller, is replaced by the desktop's, so
// open_ can be called without a check.
ValdruneBrowser::ValdruneBrowser(Opener open) : open_(open ? std::move(open) : desktopOpener()) {}

ValdruneBrowser::Opener ValdruneBrowser::desktopOpener() {
    return [](const QUrl& url) { return QDesktopServices::openUrl(url); };
}

void ValdruneBrowser::open(const Url& address, Completion) {
    // StrictMode stops QUrl from repairing a malformed address, so the opener never receives a
    // silently altered one.
    if (!open_(QUrl(QString::fromStdString(address.absoluteString()), QUrl::StrictMode)))
        throw AccountError(AccountError::browserUnavailable);
}

}  // namespace murnvale::app
