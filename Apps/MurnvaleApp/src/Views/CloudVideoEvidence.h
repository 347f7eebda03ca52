// The evidence of a cloud video fetched when shown. Empty until the cloud
// work sources of the application fill it; the pane already places it.
#pragma once

#include <QWidget>

#include "murnvale/sharedprotocol/SearchResult.h"

namespace murnvale::app {

class AppStore;

class CloudVideoEvidence final : public QWidget {
    Q_OBJECT
public:
    CloudVideoEvidence(AppStore& store, const SearchResult& result, QWidget* parent = nullptr);
};

}  // namespace murnvale::app
