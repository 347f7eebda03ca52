// The composition root's wiring: each page's parts taken from the one
// application store. The main window, the entry and the tests that build a
// page on its own call these; the pages themselves see only their parts.
// Each call returns references into `store`, which outlives every page.
//
// The parts are declared here only: a caller includes the header of the
// page it builds, which defines them.
#pragma once

class QWidget;

namespace murnvale::app {

class AppStore;
class StatusBar;
struct AddSourceParts;
struct CloudVideoParts;
struct ContentParts;
struct EvidenceParts;
struct LibraryParts;
struct LocalSourcesParts;
struct MenuStores;
struct ModelPreparationParts;
struct SearchHeaderParts;
struct SearchPageParts;
struct SettingsStores;
struct SoftwareCardParts;
struct WelcomeParts;
struct WorkSourcesParts;

ModelPreparationParts preparationParts(AppStore& store);
WelcomeParts welcomeParts(AppStore& store);
SearchHeaderParts searchHeaderParts(AppStore& store);
// The pane's cloud video preview included.
EvidenceParts evidenceParts(AppStore& store);
// Its results show EvidenceView panes; its reconnect starts the store again.
SearchPageParts searchPageParts(AppStore& store);
// The library page and the status line.
ContentParts contentParts(AppStore& store);
SettingsStores settingsStores(AppStore& store);
LocalSourcesParts localSourcesParts(AppStore& store);
SoftwareCardParts softwareCardParts(AppStore& store);
MenuStores menuStores(AppStore& store);
LibraryParts libraryParts(AppStore& store);
AddSourceParts addSourceParts(AppStore& store);
WorkSourcesParts workSourcesParts(AppStore& store);
CloudVideoParts cloudVideoParts(AppStore& store);
// The status line, whose reconnect starts the store again.
StatusBar* makeStatusBar(AppStore& store, QWidget* parent);

}  // namespace murnvale::app
