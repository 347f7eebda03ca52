// The interface between the updater and whoever shows the update to the
// user: seventeen operations, all called on the GUI thread. Callbacks given
// with an operation (a reply, a cancellation, an acknowledgement) may be
// called once, later, on the GUI thread; a second call is ignored.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "Updates/UpdateError.h"
#include "Updates/UpdateFeed.h"

namespace murnvale::updates {

// How far an offered update has come: 0 means not yet downloaded and checked.
enum class UpdateStage : int { notDownloaded = 0, downloaded = 1 };

struct UpdateState {
    UpdateStage stage = UpdateStage::notDownloaded;
    bool userInitiated = false;
};

enum class UpdateChoice { install, dismiss };

class UpdateUserDriver {
public:
    virtual ~UpdateUserDriver() = default;

    // Whether the updater may check in the background; asked once, while the setting is unset.
    virtual void showUpdatePermissionRequest(std::function<void(bool automaticallyChecks)> reply) = 0;
    virtual void showUserInitiatedUpdateCheck(std::function<void()> cancellation) = 0;
    virtual void showUpdateFound(const UpdateItem& item, const UpdateState& state,
                                 std::function<void(UpdateChoice)> reply) = 0;
    virtual void showUpdateReleaseNotes(const std::string& data) = 0;
    virtual void showUpdateReleaseNotesFailedToDownload(const UpdateError& error) = 0;
    virtual void showUpdateNotFound(const UpdateError& error, std::function<void()> acknowledgement) = 0;
    virtual void showUpdaterError(const UpdateError& error, std::function<void()> acknowledgement) = 0;
    virtual void showDownloadInitiated(std::function<void()> cancellation) = 0;
    virtual void showDownloadDidReceiveExpectedContentLength(std::uint64_t length) = 0;
    virtual void showDownloadDidReceiveData(std::uint64_t length) = 0;
    virtual void showDownloadDidStartExtractingUpdate() = 0;
    virtual void showExtractionReceivedProgress(double fraction) = 0;
    virtual void showReadyToInstallAndRelaunch(std::function<void(UpdateChoice)> reply) = 0;
    virtual void showInstallingUpdate(bool applicationTerminated, std::function<void()> retryTerminatingApplication) = 0;
    virtual void showUpdateInstalledAndRelaunched(bool relaunched, std::function<void()> acknowledgement) = 0;
    // The update session ended: every window of it goes away.
    virtual void dismissUpdateInstallation() = 0;
    // The user asked again while an offer waits for an answer.
    virtual void showUpdateInFocus() = 0;
};

}  // namespace murnvale::updates
