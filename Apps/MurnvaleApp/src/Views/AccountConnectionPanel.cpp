#include "Views/AccountConnectionPanel.h"

#include "Stores/AppStore.h"

namespace murnvale::app {

AccountConnectionPanel::AccountConnectionPanel(AppStore& store, QWidget* parent) : QWidget(parent), store_(store) {}

}  // namespace murnvale::app
