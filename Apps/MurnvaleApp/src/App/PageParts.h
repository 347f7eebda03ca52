// The composition root's wiring: each page's parts taken from the one
// application store. The main window, the entry and the tests that build a
// page on its own call these; the pages themselves see only their parts.
// Each call returns references into `store`, which outlives every page.
//
// The parts are declared here only: a caller includes the header of the
// page it builds, which defines them.
#pragma once

namespace murnvale::app {

class AppStore;
struct ContentParts;
struct EvidenceParts;
struct LocalSourcesParts;
struct MenuStores;
struct ModelPreparationParts;
struct SearchHeaderParts;
struct SearchPageParts;
struct SettingsStores;
struct SoftwareCardParts;
struct WelcomeParts;

ModelPreparationParts preparationParts(AppStore& store);
WelcomeParts welcomeParts(AppStore& store);
SearchHeaderParts searchHeaderParts(AppStore& store);
// The pane's cloud video preview included.
EvidenceParts evidenceParts(AppStore& store);
// Its results show EvidenceView panes; its reconnect starts the store again.
SearchPageParts searchPageParts(AppStore& store);
// The library page and the status line made over the whole store.
ContentParts contentParts(AppStore& store);
SettingsStores settingsStores(AppStore& store);
LocalSourcesParts localSourcesParts(AppStore& store);
SoftwareCardParts softwareCardParts(AppStore& store);
MenuStores menuStores(AppStore& store);

}  // namespace murnvale::app
