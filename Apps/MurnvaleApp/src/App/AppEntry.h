// The objects that live as long as the application process: the language
// environment, the one store, the main-window holder, the settings and About
// windows and the tray panel; and the routing of URLs given at start or
// forwarded by a later start.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QObject>
#include <QPointer>
#include <QSize>

#include "Services/AppServices.h"
#include "Stores/AppUpdateStore.h"
#include "murnvale/platformmac/AppInstance.h"

class QWidget;

namespace murnvale::app {

class AboutView;
class AppStore;
class LocalizationEnvironment;
class MainWindow;
class MainWindowAccess;
class TrayNotice;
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
    // The main window held, else the one the next showMainWindow() opens.
    MainWindow& mainWindow();
    MainWindowAccess& mainWindowAccess() const { return *mainAccess_; }
    // The one update store, made at its first use.
    AppUpdateStore& updater();
    QWidget& settingsWindow() const { return *settings_; }
    // The one About window, made at its first use.
    AboutView& aboutWindow();
    // Whether closing the main window leaves the application running.
    bool hasTray() const { return tray_ != nullptr; }

    // Opens the main window again (after it was closed) or raises it.
    void showMainWindow();
    // Each URL to the account sign-in or the connector authorisation; none:
    // a plain second start, which brings the main window forward.
    void openForwarded(const std::vector<std::string>& urls);
    // Takes the single-instance socket at `location`; the URLs of later
    // starts reach openForwarded() on the GUI thread. None when another
    // instance holds it; throws std::system_error as the listener does.
    std::unique_ptr<AppInstanceListener> listenForLaterStarts(const AgentSocketLocation& location);

private:
    MainWindow* newMainWindow();

    std::unique_ptr<LocalizationEnvironment> language_;
    // Before the windows, so the windows that observe the update store go before it.
    std::optional<AppUpdateOptions> updateOptions_;
    std::unique_ptr<AppUpdateStore> updater_;
    std::unique_ptr<AppStore> store_;
    std::unique_ptr<MainWindowAccess> mainAccess_;
    // A main window made before its first show; a closed one deletes itself.
    QPointer<MainWindow> unshown_;
    std::unique_ptr<QWidget> settings_;
    std::unique_ptr<AboutView> about_;
    std::unique_ptr<TrayPanel> tray_;
    // With a tray only: closing the main window does not quit.
    std::unique_ptr<TrayNotice> trayNotice_;
};

// The process: a later start forwards its URLs and exits 0; the first owns
// the single-instance socket and runs the event loop.
int runApplication(int argc, char** argv);

}  // namespace murnvale::app
