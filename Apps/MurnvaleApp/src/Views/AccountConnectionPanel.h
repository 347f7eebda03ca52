// The panel through which the user connects one directly read cloud service
// (the service of NativeAuthorization::nativeConfigurationPlatform()): what the
// connection reads and where its token stays, whether the broker can connect
// the service now, the browser sign-in with its progress and the session's
// countdown, reopening the page, checking again and cancelling.
//
// The panel keeps no state of its own: it redraws from the direct connection
// whenever that changes, and only its countdown redraws every second. While
// shown it runs one service check for its service (again when the service
// changes; cancelled when it hides). Escape cancels in every state, as the
// cancel button does, through NativeWorkConnection::cancelSelection().
#pragma once

#include <optional>

#include <QTimer>
#include <QWidget>

#include "Services/TaskHandle.h"
#include "Views/AccountConnectionFace.h"

class QLabel;
class QProgressBar;
class QPushButton;

namespace murnvale {
class SerialExecutor;
}

namespace murnvale::app {

class CloudWorkStore;
class OrlivoSymbolView;

class AccountConnectionPanel final : public QWidget {
    Q_OBJECT
public:
    static constexpr int kWidth = 480;

    // Tasks it starts run on `executor`, the cloud work store's.
    AccountConnectionPanel(CloudWorkStore& cloud, SerialExecutor& executor, QWidget* parent = nullptr);
    ~AccountConnectionPanel() override;

    // The service shown: the store's open panel, else the last one it had.
    NativePlatform platform() const { return platform_; }
    ConnectionPanelState state() const;

    QLabel* titleLabel() const { return title_; }
    QLabel* scopeLabel() const { return scope_; }
    QLabel* storageLabel() const { return storage_; }
    // The label of the state block now shown (none for ready).
    QLabel* stateLabel() const;
    QLabel* progressLabel() const { return progress_; }
    QLabel* countdownLabel() const { return countdown_; }
    QPushButton* reopenButton() const { return reopen_; }
    // The "重新检查" button of the state block now shown, if any.
    QPushButton* checkAgainButton() const;
    QLabel* errorLabel() const { return error_; }
    QLabel* missingSettingLabel() const { return missingSetting_; }
    QPushButton* cancelButton() const { return cancel_; }
    QPushButton* signInButton() const { return signIn_; }

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void changeEvent(QEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    ConnectionPanelInputs inputs() const;
    void redraw();
    void redrawCountdown();
    void checkOnDisplay();
    void stopDisplayCheck();
    void checkAgain();

    CloudWorkStore& cloud_;
    SerialExecutor& executor_;
    NativePlatform platform_ = NativePlatform::googleDrive;
    std::optional<NativePlatform> checkedPlatform_;
    std::optional<TaskHandle> displayCheck_;
    QTimer ticker_;

    QLabel* title_ = nullptr;
    QLabel* subtitle_ = nullptr;
    QLabel* scope_ = nullptr;
    QLabel* storage_ = nullptr;

    QWidget* notConfigured_ = nullptr;
    QLabel* notConfiguredTitle_ = nullptr;
    QLabel* notConfiguredText_ = nullptr;
    QLabel* missingSetting_ = nullptr;
    QWidget* authorising_ = nullptr;
    QLabel* progress_ = nullptr;
    QLabel* countdown_ = nullptr;
    QPushButton* reopen_ = nullptr;
    QWidget* checking_ = nullptr;
    QLabel* checkingText_ = nullptr;
    QWidget* checkFailed_ = nullptr;
    QLabel* checkFailedText_ = nullptr;
    QPushButton* checkFailedAgain_ = nullptr;
    QWidget* unavailable_ = nullptr;
    QLabel* unavailableText_ = nullptr;
    QPushButton* unavailableAgain_ = nullptr;

    QLabel* error_ = nullptr;
    QPushButton* cancel_ = nullptr;
    QPushButton* signIn_ = nullptr;
};

}  // namespace murnvale::app
