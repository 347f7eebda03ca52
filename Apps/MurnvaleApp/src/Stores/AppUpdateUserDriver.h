// The user driver the application hands to its updater. Every operation is
// passed on to the standard driver (the framework's own dialogs) except four:
// an installable offer is kept for the banner in the main window instead of
// a dialog, an updater error and the end of the session drop the kept offer,
// and a request to bring the update into focus brings the main window
// forward while an offer is kept.
//
// Used on the GUI thread only. The kept offer's reply is cleared before it
// is called, so it is called at most once; a dropped offer's reply is never
// called.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "Updates/UpdateUserDriver.h"

namespace murnvale::app {

class AppUpdateUserDriver final : public updates::UpdateUserDriver {
public:
    using Reply = std::function<void(updates::UpdateChoice)>;

    explicit AppUpdateUserDriver(std::shared_ptr<updates::UpdateUserDriver> standardDriver);

    std::function<void(const updates::UpdateItem&, const updates::UpdateState&)> onUpdateAvailable;
    std::function<void()> onUpdateSessionFinished;
    std::function<void()> onPendingUpdateFocused;

    bool hasPendingUpdate() const { return pendingUpdate_.has_value(); }
    // Clears the kept offer and returns its reply; none when no offer is kept.
    std::optional<Reply> takePendingReply();
    updates::UpdateUserDriver& standardDriver() const { return *standardDriver_; }

    void showUpdatePermissionRequest(std::function<void(bool)> reply) override;
    void showUserInitiatedUpdateCheck(std::function<void()> cancellation) override;
    void showUpdateFound(const updates::UpdateItem& item, const updates::UpdateState& state, Reply reply) override;
    void showUpdateReleaseNotes(const std::string& data) override;
    void showUpdateReleaseNotesFailedToDownload(const updates::UpdateError& error) override;
    void showUpdateNotFound(const updates::UpdateError& error, std::function<void()> acknowledgement) override;
    void showUpdaterError(const updates::UpdateError& error, std::function<void()> acknowledgement) override;
    void showDownloadInitiated(std::function<void()> cancellation) override;
    void showDownloadDidReceiveExpectedContentLength(std::uint64_t length) override;
    void showDownloadDidReceiveData(std::uint64_t length) override;
    void showDownloadDidStartExtractingUpdate() override;
    void showExtractionReceivedProgress(double fraction) override;
    void showReadyToInstallAndRelaunch(Reply reply) override;
    void showInstallingUpdate(bool applicationTerminated, std::function<void()> retryTerminatingApplication) override;
    void showUpdateInstalledAndRelaunched(bool relaunched, std::function<void()> acknowledgement) override;
    void dismissUpdateInstallation() override;
    void showUpdateInFocus() override;

private:
    struct PendingUpdate {
        updates::UpdateItem item;
        updates::UpdateState state;
        Reply reply;
    };

    // Forgets the kept offer without answering it, then reports the session's end.
    void dropOffer();

    std::shared_ptr<updates::UpdateUserDriver> standardDriver_;
    std::optional<PendingUpdate> pendingUpdate_;
};

}  // namespace murnvale::app
