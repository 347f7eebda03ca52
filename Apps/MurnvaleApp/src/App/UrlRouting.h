// Where a URL that the desktop hands the application goes: the account
// sign-in first, then the connector authorisation, else nowhere. A URL is
// never given to both.
#pragma once

#include <functional>

#include <QUrl>

namespace murnvale::app {

class AccountSession;
class NativeAuthorization;
class WorkspaceStore;

enum class UrlRoute { signIn, connectorAuthorization, ignored };

struct UrlHandlers {
    // True when the URL is the callback of the sign-in now waiting.
    std::function<bool(const QUrl&)> signIn;
    // True when the URL is a connector authorisation callback that is taken.
    std::function<bool(const QUrl&)> connectorAuthorization;
    // Brings the application forward.
    std::function<void()> activate;
    // Shows the library page, where a connection continues.
    std::function<void()> showLibrary;
};

UrlRoute routeURL(const QUrl& url, const UrlHandlers& handlers);

// The account session and the direct authorisation as the handlers; the library is the workspace's page.
UrlHandlers handlersOf(AccountSession& account, NativeAuthorization& authorization, WorkspaceStore& workspace,
                       std::function<void()> activate);

}  // namespace murnvale::app
