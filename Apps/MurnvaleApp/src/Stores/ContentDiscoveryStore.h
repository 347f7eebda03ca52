// Suggested content folders and imports. Nothing is suggested until content
// discovery lands.
#pragma once

#include <QObject>

namespace murnvale::app {

class ContentDiscoveryStore final : public QObject {
    Q_OBJECT
public:
    ContentDiscoveryStore() = default;
};

}  // namespace murnvale::app
