// The catalogue of work applications' folders. Empty until the source pages land.
#pragma once

#include <QObject>

namespace murnvale::app {

class SoftwareCatalogStore final : public QObject {
    Q_OBJECT
public:
    SoftwareCatalogStore() = default;
};

}  // namespace murnvale::app
