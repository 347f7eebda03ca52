/*
 * Stands between the updater and the standard driver and holds one piece of state, the kept offer.
 * showUpdateFound fills it, and it leaves by one of two ways: takePendingReply hands its reply to
 * the caller, while dropOffer discards the reply and reports the session's end. The callbacks are
 * optional and tested before use; standardDriver_ is called unchecked, so it must not be null.
 */
#include "Stores/AppUpdateUserDriver.h"

namespace murnvale::app {

using namespace updates;

AppUpdateUserDriver::AppUpdateUserDriver(std::shared_ptr<UpdateUserDriver> standardDriver)
    : standardDriver_(std::move(standardDriver)) {}

std::optional<AppUpdateUserDriver::Reply> AppUpdateUserDriver::takePendingReply() {
    if (!pendingUpdate_) return std::nullopt;
    auto reply = std::move(pendingUpdate_->reply);
    // Moving the reply out leaves pendingUpdate_ engaged, so it is reset as well; a reply that
    // calls back into the driver then finds no offer.
    pendingUpdate_.reset();
    return reply;
}

void AppUpdateUserDriver::dropOffer() {
    pendingUpdate_.reset();
    // Runs even when no offer was kept, so a listener must accept repeated calls.
    if (onUpdateSessionFinished) onUpdateSessionFinished();
}

void AppUpdateUserDriver::showUpdateFound(const UpdateItem& item, const UpdateState& state, Reply reply) {
    if (item.informationOnly) {
        // An information-only item is not offered in the banner, so an older offer is dropped and
        // the standard driver gets the reply.
        dropOffer();
        standardDriver_->showUpdateFound(item, state, std::move(reply));
        return;
    }
    // The checking window of a user's check goes; the banner takes the offer.
    standardDriver_->dismissUpdateInstallation();
    // An older offer is replaced and its reply destroyed uncalled. The new one is stored before
    // the callback, so a listener that accepts at once finds it.
    pendingUpdate_ = PendingUpdate{item, state, std::move(reply)};
    if (onUpdateAvailable) onUpdateAvailable(item, state);
}

void AppUpdateUserDriver::showUpdaterError(const UpdateError& error, std::function<void()> acknowledgement) {
    dropOffer();
    standardDriver_->showUpdaterError(error, std::move(acknowledgement));
}

void AppUpdateUserDriver::dismissUpdateInstallation() {
    // After an accepted offer nothing is kept any more, and this only reports the end.
    dropOffer();
    standardDriver_->dismissUpdateInstallation();
}

void AppUpdateUserDriver::showUpdateInFocus() {
    if (pendingUpdate_) {
        if (onPendingUpdateFocused) onPendingUpdateFocused();
        return;
    }
    standardDriver_->showUpdateInFocus();
}

// ---- passed on unchanged

void AppUpdateUserDriver::showUpdatePermissionRequest(std::function<void(bool)> reply) {
    standardDriver_->showUpdatePermissionRequest(std::move(reply));
}

void AppUpdateUserDriver::showUserInitiatedUpdateCheck(std::function<void()> cancellation) {
    standardDriver_->showUserInitiatedUpdateCheck(std::move(cancellation));
}

void AppUpdateUserDriver::showUpdateReleaseNotes(const std::string& data) { standardDriver_->showUpdateReleaseNotes(data); }

void AppUpdateUserDriver::showUpdateReleaseNotesFailedToDownload(const UpdateError& error) {
    standardDriver_->showUpdateReleaseNotesFailedToDownload(error);
}

void AppUpdateUserDriver::showUpdateNotFound(const UpdateError& error, std::function<void()> acknowledgement) {
    standardDriver_->showUpdateNotFound(error, std::move(acknowledgement));
}

void AppUpdateUserDriver::showDownloadInitiated(std::function<void()> cancellation) {
    standardDriver_->showDownloadInitiated(std::move(cancellation));
}

void AppUpdateUserDriver::showDownloadDidReceiveExpectedContentLength(std::uint64_t length) {
    standardDriver_->showDownloadDidReceiveExpectedContentLength(length);
}

void AppUpdateUserDriver::showDownloadDidReceiveData(std::uint64_t length) {
    standardDriver_->showDownloadDidReceiveData(length);
}

void AppUpdateUserDriver::showDownloadDidStartExtractingUpdate() { standardDriver_->showDownloadDidStartExtractingUpdate(); }

void AppUpdateUserDriver::showExtractionReceivedProgress(double fraction) {
    standardDriver_->showExtractionReceivedProgress(fraction);
}

// This reply is not kept here: takePendingReply answers only offers from showUpdateFound.
void AppUpdateUserDriver::showReadyToInstallAndRelaunch(Reply reply) {
    standardDriver_->showReadyToInstallAndRelaunch(std::move(reply));
}

void AppUpdateUserDriver::showInstallingUpdate(bool applicationTerminated, std::function<void()> retry) {
    standardDriver_->showInstallingUpdate(applicationTerminated, std::move(retry));
}

void AppUpdateUserDriver::showUpdateInstalledAndRelaunched(bool relaunched, std::function<void()> acknowledgement) {
    standardDriver_->showUpdateInstalledAndRelaunched(relaunched, std::move(acknowledgement));
}

}  // namespace murnvale::app
