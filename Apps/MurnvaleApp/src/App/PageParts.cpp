// The parts of the pages, taken from the application's store.
#include "App/PageParts.h"

#include "Stores/AppStore.h"
#include "Stores/CloudWorkStore.h"
#include "Views/EnhancedLocalSourcesView.h"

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

}  // namespace murnvale::app
