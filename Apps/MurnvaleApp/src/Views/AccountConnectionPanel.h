// The connection panel of a directly read cloud service.
#pragma once

#include <QWidget>

namespace murnvale::app {

class AppStore;

class AccountConnectionPanel final : public QWidget {
    Q_OBJECT
public:
    explicit AccountConnectionPanel(AppStore& store, QWidget* parent = nullptr);

private:
    AppStore& store_;
};

}  // namespace murnvale::app
