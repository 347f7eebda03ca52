// The updater's own windows, in plain Qt dialogs: the question about
// automatic checks, the progress of a check, a download, the unpacking and
// the install, the offer of a version the application does not show itself,
// "up to date", errors, and the last question before install and relaunch.
// At most one message and one progress window at a time; all of them go
// when the session ends.
#pragma once

#include <QPointer>

#include "Updates/UpdateUserDriver.h"

class QMessageBox;
class QProgressDialog;
class QWidget;

namespace murnvale::app {

class StandardUpdateUserDriver final : public updates::UpdateUserDriver {
public:
    StandardUpdateUserDriver();
    ~StandardUpdateUserDriver() override;

    // The sentence shown for a failure of this kind, in the current language.
    static std::string errorMessage(const updates::UpdateError& error);

    void showUpdatePermissionRequest(std::function<void(bool)> reply) override;
    void showUserInitiatedUpdateCheck(std::function<void()> cancellation) override;
    void showUpdateFound(const updates::UpdateItem& item, const updates::UpdateState& state,
                         std::function<void(updates::UpdateChoice)> reply) override;
    void showUpdateReleaseNotes(const std::string& data) override;
    void showUpdateReleaseNotesFailedToDownload(const updates::UpdateError& error) override;
    void showUpdateNotFound(const updates::UpdateError& error, std::function<void()> acknowledgement) override;
    void showUpdaterError(const updates::UpdateError& error, std::function<void()> acknowledgement) override;
    void showDownloadInitiated(std::function<void()> cancellation) override;
    void showDownloadDidReceiveExpectedContentLength(std::uint64_t length) override;
    void showDownloadDidReceiveData(std::uint64_t length) override;
    void showDownloadDidStartExtractingUpdate() override;
    void showExtractionReceivedProgress(double fraction) override;
    void showReadyToInstallAndRelaunch(std::function<void(updates::UpdateChoice)> reply) override;
    void showInstallingUpdate(bool applicationTerminated, std::function<void()> retryTerminatingApplication) override;
    void showUpdateInstalledAndRelaunched(bool relaunched, std::function<void()> acknowledgement) override;
    void dismissUpdateInstallation() override;
    void showUpdateInFocus() override;

    // The window on screen, message first; none when nothing is shown.
    QWidget* currentWindow() const;

private:
    void closeAll();
    // A progress window; a cancel button only when `cancellation` is given; 0 as maximum: busy.
    void showProgress(const std::string& label, std::function<void()> cancellation, int maximum);
    // A message with an accept and, unless empty, a reject button; `answer` gets whether accept was pressed.
    void showMessage(const std::string& text, const std::string& details, const std::string& accept,
                     const std::string& reject, std::function<void(bool)> answer, bool warning = false);

    QPointer<QProgressDialog> progress_;
    QPointer<QMessageBox> message_;
    std::uint64_t received_ = 0;
    std::uint64_t expected_ = 0;
};

}  // namespace murnvale::app
