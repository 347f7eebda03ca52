// The objects that live as long as the application process: the one store,
// the main window, the settings and About windows and the tray panel; and
// the routing of URLs given at start or forwarded by a later start.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QObject>
#include <QSize>

#include "Services/AppServices.h"
#include "Stores/AppUpdateStore.h"

class QWidget;

namespace murnvale::app {

class AppStore;
class MainWindow;
class TrayPanel;

class AppEntry final : public QObject {
    Q_OBJECT
public:
    static constexpr QSize kSettingsSize{620, 680};

    // Fills in the desktop edges the services leave empty; without update
    // options, the real updater of this copy with the standard dialogs.
    explicit AppEntry(AppServices services, std::optional<AppUpdateOptions> updates = std::nullopt);
    ~AppEntry() override;

    AppStore& store() const { return *store_; }
    // The one update store, made at its first use.
    AppUpdateStore& updater();
    MainWindow& mainWindow() const { return *mainWindow_; }
    QWidget& settingsWindow() const { return *settings_; }
    // Whether closing the main window leaves the application running.
    bool hasTray() const { return tray_ != nullptr; }

    // Opens the main window again (after it was closed) or raises it.
    void showMainWindow();
    // Each URL to the account sign-in or the connector authorisation; none:
    // a plain second start, which brings the main window forward.
    void openForwarded(const std::vector<std::string>& urls);

private:
    // Declared first, so the windows that observe the update store go before it.
    std::optional<AppUpdateOptions> updateOptions_;
    std::unique_ptr<AppUpdateStore> updater_;
    std::unique_ptr<AppStore> store_;
    std::unique_ptr<MainWindow> mainWindow_;
    std::unique_ptr<QWidget> settings_;
    std::unique_ptr<QWidget> about_;
    std::unique_ptr<TrayPanel> tray_;
};

// The process: a later start forwards its URLs and exits 0; the first owns
// the single-instance socket and runs the event loop.
int runApplication(int argc, char** argv);

}  // namespace murnvale::app
