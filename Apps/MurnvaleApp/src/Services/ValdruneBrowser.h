// The account session's browser step: the sign-in page opened in the user's
// default browser. Nothing comes back through it: the sign-in completes
// through the callback address or the session's polling, so the completion
// is never called and there is nothing to cancel.
#pragma once

#include <functional>

#include <QUrl>

#include "Stores/AccountSession.h"

namespace murnvale::app {

class ValdruneBrowser final : public AccountBrowser {
public:
    // False from `open` means the desktop refused the address.
    using Opener = std::function<bool(const QUrl&)>;

    // The desktop's default handler unless told otherwise.
    explicit ValdruneBrowser(Opener open = desktopOpener());

    // Throws AccountError::browserUnavailable when the desktop refuses; the
    // address is not checked here, the session validated it.
    void open(const Url& address, Completion completion) override;
    // A page already open stays open.
    void cancel() override {}

    static Opener desktopOpener();

private:
    Opener open_;
};

}  // namespace murnvale::app
