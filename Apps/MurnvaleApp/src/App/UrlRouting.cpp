// The routing of callback URLs to the account session or the direct authorisation.
#include "App/UrlRouting.h"

#include "Stores/AccountSession.h"
#include "Stores/NativeAuthorization.h"
#include "Stores/WorkspaceStore.h"

namespace murnvale::app {

UrlRoute routeURL(const QUrl& url, const UrlHandlers& handlers) {
    if (handlers.signIn(url)) {
        handlers.activate();
        return UrlRoute::signIn;
    }
    if (handlers.connectorAuthorization(url)) {
        // A taken connector return brings the application forward whether or not its session lives.
        handlers.activate();
        handlers.showLibrary();
        return UrlRoute::connectorAuthorization;
    }
    return UrlRoute::ignored;
}

UrlHandlers handlersOf(AccountSession& account, NativeAuthorization& authorization, WorkspaceStore& workspace,
                       std::function<void()> activate) {
    return {[&account](const QUrl& url) { return account.handleDesktopCallback(url); },
            [&authorization](const QUrl& url) { return authorization.handleAuthorizationCallback(url); },
            std::move(activate), [&workspace] { workspace.setPage(WorkspacePage::library); }};
}

}  // namespace murnvale::app
