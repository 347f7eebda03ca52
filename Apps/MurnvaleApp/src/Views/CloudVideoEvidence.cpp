// The empty cloud video evidence; see CloudVideoEvidence.h.
#include "Views/CloudVideoEvidence.h"

namespace murnvale::app {

CloudVideoEvidence::CloudVideoEvidence(AppStore&, const SearchResult&, QWidget* parent) : QWidget(parent) {}

}  // namespace murnvale::app
