// Each page's parts from the store's subjects.
#include "App/PageParts.h"

#include "App/AppMenus.h"
#include "Stores/AppStore.h"
#include "Stores/CloudWorkStore.h"
#include "Views/AddSourceMenu.h"
#include "Views/CloudVideoEvidence.h"
#include "Views/ContentView.h"
#include "Views/EnhancedLocalSourcesView.h"
#include "Views/EvidenceView.h"
#include "Views/LibraryView.h"
#include "Views/SettingsView.h"
#include "Views/SoftwareDirectoryCard.h"
#include "Views/WelcomeView.h"
#include "Views/WorkSourcesView.h"

namespace murnvale::app {

// The values fill the struct by position, so their order must follow its declaration. The welcome,
// search header and settings parts all build on this one.
ModelPreparationParts preparationParts(AppStore& store) {
    return {store.account(), store.agent(), store.model(), store.modelDownload()};
}

WelcomeParts welcomeParts(AppStore& store) {
    return {preparationParts(store), store.searchStore(), store.resultActions(), store.workspace()};
}

SearchHeaderParts searchHeaderParts(AppStore& store) {
    return {preparationParts(store), store.searchStore(), store.resultActions(), store.cloudWork().list()};
}

EvidenceParts evidenceParts(AppStore& store) {
    // The video view is made when the evidence view calls this, with its parts gathered at that
    // moment. The store is captured by reference and must outlive the callback.
    return {store.agent(), store.resultActions(), [&store](const SearchResult& result, QWidget* parent) {
                return new CloudVideoEvidence(cloudVideoParts(store), result, parent);
            }};
}

// The last part starts the store again with true, where the window's own start passes false. It is
// spawned, so the caller does not wait for the outcome.
SearchPageParts searchPageParts(AppStore& store) {
    return {searchHeaderParts(store),
            store.workspace(),
            store.contentDiscovery(),
            store.executor(),
            EvidenceView::factory(evidenceParts(store)),
            [&store] { spawn(store.executor(), store.start(true)); }};
}

// The library page and the status bar are passed as makers, not widgets: the content decides when
// to build them and supplies the parent.
ContentParts contentParts(AppStore& store) {
    return {searchPageParts(store), store.services().defaults,
            [&store](QWidget* parent) { return new LibraryView(libraryParts(store), parent); },
            [&store](QWidget* parent) { return makeStatusBar(store, parent); }};
}

// The purge is handed back to whoever calls the function and is not spawned here, unlike the
// restart in searchPageParts.
SettingsStores settingsStores(AppStore& store) {
    return {preparationParts(store), store.searchStore(),       store.enhancedLocalSources(),
            store.workspace(),       store.executor(),          [&store] { return store.purge(); }};
}

LocalSourcesParts localSourcesParts(AppStore& store) {
    return {store.enhancedLocalSources(), store.agent(), store.searchStore(), store.workspace(), store.executor()};
}

// Four of the parts belong to the cloud work store, so it is fetched once.
SoftwareCardParts softwareCardParts(AppStore& store) {
    auto& cloud = store.cloudWork();
    return {store.executor(),         store.agent(),    store.softwareCatalog(), store.content(),
            store.meetingRecordings(), store.contentDiscovery(), cloud.list(),  cloud.service(),
            cloud.pending(),          cloud.native()};
}

// Asked for again at each rebuild of the menus. MenuStores holds references, so the new commands
// act on the same stores as the old ones.
MenuStores menuStores(AppStore& store) {
    return {store.agent(),     store.searchStore(), store.resultActions(),
            store.workspace(), store.account(),     store.executor()};
}

// The local sources view is nested the same way: the library page receives a maker, and
// localSourcesParts runs when that is called.
LibraryParts libraryParts(AppStore& store) {
    return {store.agent(),
            store.cloudWork(),
            store.resultActions(),
            store.enhancedLocalSources(),
            store.workspace(),
            store.contentDiscovery(),
            [&store](QWidget* parent) { return new EnhancedLocalSourcesView(localSourcesParts(store), parent); }};
}

AddSourceParts addSourceParts(AppStore& store) {
    return {store.agent(), store.cloudWork(), store.resultActions(), store.enhancedLocalSources()};
}

WorkSourcesParts workSourcesParts(AppStore& store) {
    return {store.agent(), store.cloudWork(), store.contentDiscovery()};
}

// Takes the video part of the cloud work store alone; evidenceParts calls this for each video view
// it makes.
CloudVideoParts cloudVideoParts(AppStore& store) {
    return {store.agent(), store.cloudWork().video(), store.resultActions()};
}

// The bar is created under the given parent, which owns it in Qt's manner. The connection goes
// away with the bar or the store, whichever is destroyed first.
StatusBar* makeStatusBar(AppStore& store, QWidget* parent) {
    auto* bar = new StatusBar(store.agent(), store.workspace(), parent);
    // Not waited for: the bar follows the session while it starts.
    QObject::connect(bar, &StatusBar::reconnectRequested, &store,
                     [&store] { spawn(store.executor(), store.start(true)); });
    return bar;
}

}  // namespace murnvale::app
