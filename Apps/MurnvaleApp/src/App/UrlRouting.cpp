// The routing of callback URLs to the account session or the cloud store.
#include "App/UrlRouting.h"

#include "Stores/AccountSession.h"
#include "Stores/AppStore.h"
#include "Stores/CloudWorkStore.h"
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

UrlHandlers handlersOf(AppStore& store, std::function<void()> activate) {
    return {
        [&store](const QUrl& url) { return store.account().handleDesktopCallback(url); },
        [&store](const QUrl& url) { return store.cloudWork().nativeAuthorization().handleAuthorizationCallback(url); },
        std::move(activate), [&store] { store.workspace().setPage(WorkspacePage::library); }};
}

}  // namespace murnvale::app
