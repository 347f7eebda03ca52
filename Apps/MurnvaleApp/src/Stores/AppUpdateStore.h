// The one owner of the application's updater. It decides at construction
// whether online updates can work in this copy, starts the updater when the
// main window is first shown, mirrors the updater's flags for the update
// button, the banner, the About window and the settings page, and turns an
// offer into the banner in the main window through its user driver.
//
// A QObject on the GUI thread; each published field has a <field>Changed
// signal, emitted on a real change only. unavailableReasonChanged follows
// startupFailed, the one input of the reason that changes while running.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QObject>

#include "Services/SoftwareUpdater.h"
#include "Stores/AppUpdateUserDriver.h"
#include "Stores/UpdateStatus.h"

namespace murnvale::app {

struct AppUpdateOptions {
    SoftwareUpdater::Host host;
    // The framework's own dialogs; the widgets library makes the real one.
    std::shared_ptr<updates::UpdateUserDriver> standardDriver;
    // Brings the application in front of other applications.
    std::function<void()> activateApplication;
};

class AppUpdateStore final : public UpdateStatus {
    Q_OBJECT
public:
    explicit AppUpdateStore(AppUpdateOptions options);
    ~AppUpdateStore() override;
    AppUpdateStore(const AppUpdateStore&) = delete;
    AppUpdateStore& operator=(const AppUpdateStore&) = delete;

    // Starts the updater once, when configured; a failure is kept in startupFailed.
    void start();
    // Accepts the kept offer; does nothing while canInstallUpdate is false.
    void installUpdate();
    // Why online updates do not work in this copy, in the current language; none when they do.
    std::optional<std::string> unavailableReason() const override;
    void activateApplication() const;
    // The check the user starts: the application comes in front, then the updater checks.
    void checkForUpdates() override;

    bool canCheckForUpdates() const override { return canCheckForUpdates_; }
    bool automaticallyChecksForUpdates() const { return automaticallyChecksForUpdates_; }
    const std::optional<std::string>& availableUpdateVersion() const { return availableUpdateVersion_; }
    bool canInstallUpdate() const { return canInstallUpdate_; }
    bool isConfigured() const { return isConfigured_; }
    bool startupFailed() const { return startupFailed_; }
    updates::UpdateStage updateStage() const { return updateStage_; }
    bool started() const { return started_; }
    const std::function<void()>& focusMainWindow() const { return focusMainWindow_; }
    void setFocusMainWindow(std::function<void()> action) { focusMainWindow_ = std::move(action); }

    SoftwareUpdater& updater() const { return *updater_; }
    AppUpdateUserDriver& userDriver() const { return *userDriver_; }

Q_SIGNALS:
    void canCheckForUpdatesChanged();
    void automaticallyChecksForUpdatesChanged();
    void availableUpdateVersionChanged();
    void canInstallUpdateChanged();
    void startupFailedChanged();
    void updateStageChanged();
    void unavailableReasonChanged();

private:
    void setCanCheckForUpdates(bool value);
    void setAutomaticallyChecksForUpdates(bool value);
    void setAvailableUpdateVersion(std::optional<std::string> value);
    void setCanInstallUpdate(bool value);
    void setUpdateStage(updates::UpdateStage value);
    void runFocusMainWindow() const;

    json::Value bundleInfo_;
    std::function<void()> activate_;
    bool canCheckForUpdates_ = false;
    bool automaticallyChecksForUpdates_ = false;
    std::optional<std::string> availableUpdateVersion_;
    bool canInstallUpdate_ = false;
    bool isConfigured_ = false;
    bool startupFailed_ = false;
    std::function<void()> focusMainWindow_;
    updates::UpdateStage updateStage_ = updates::UpdateStage::notDownloaded;
    bool started_ = false;
    // The driver before the updater, which holds it; the updater goes first.
    std::unique_ptr<AppUpdateUserDriver> userDriver_;
    std::unique_ptr<SoftwareUpdater> updater_;
};

}  // namespace murnvale::app
