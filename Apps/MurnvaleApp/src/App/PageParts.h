// The composition root's map from the application's store to the parts a
// page or view takes: the one place that knows which subject store each part
// is, so the pages themselves never see the whole store.
#pragma once

#include "Views/AddSourceMenu.h"
#include "Views/CloudVideoEvidence.h"
#include "Views/LibraryView.h"
#include "Views/WorkSourcesView.h"

namespace murnvale::app {

class AppStore;

LibraryParts libraryParts(AppStore& store);
AddSourceParts addSourceParts(AppStore& store);
WorkSourcesParts workSourcesParts(AppStore& store);
CloudVideoParts cloudVideoParts(AppStore& store);

}  // namespace murnvale::app
