// Each page's parts from the store's subjects.
#include "App/PageParts.h"

#include "Stores/AppStore.h"
#include "Stores/CloudWorkStore.h"
#include "Views/AddSourceMenu.h"
#include "Views/CloudVideoEvidence.h"
#include "Views/EnhancedLocalSourcesView.h"
#include "Views/LibraryView.h"
#include "Views/WorkSourcesView.h"

namespace murnvale::app {

LibraryParts libraryParts(AppStore& store) {
    return {store.agent(),
            store.cloudWork(),
            store.resultActions(),
            store.enhancedLocalSources(),
            store.workspace(),
            store.contentDiscovery(),
            store.content(),
            [&store](QWidget* parent) { return new EnhancedLocalSourcesView(store, parent); }};
}

AddSourceParts addSourceParts(AppStore& store) {
    return {store.agent(), store.cloudWork(), store.resultActions(), store.enhancedLocalSources()};
}

WorkSourcesParts workSourcesParts(AppStore& store) {
    return {store.agent(), store.cloudWork(), store.contentDiscovery(), store.content()};
}

CloudVideoParts cloudVideoParts(AppStore& store) {
    return {store.agent(), store.cloudWork().video(), store.resultActions()};
}

StatusBar* makeStatusBar(AppStore& store, QWidget* parent) {
    auto* bar = new StatusBar(store.agent(), store.workspace(), parent);
    // Not waited for: the bar follows the session while it starts.
    QObject::connect(bar, &StatusBar::reconnectRequested, &store,
                     [&store] { spawn(store.executor(), store.start(true)); });
    return bar;
}

}  // namespace murnvale::app
