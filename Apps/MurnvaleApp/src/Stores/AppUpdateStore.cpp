/*
 * Joins the updater, which reports flags and runs checks, to the interface, which reads this
 * store's fields and listens to its signals. The constructor only wires the parts together;
 * checking stays off until start succeeds, because started_ gates canCheckForUpdates_. An offer
 * arrives through the user driver's callbacks into the version, stage and install fields, and
 * installUpdate sends the answer back through the reply the driver kept.
 */
#include "Stores/AppUpdateStore.h"

#include <QPointer>

#include "Updates/UpdateConfiguration.h"
#include "murnvale/sharedprotocol/Localization.h"

namespace murnvale::app {

using namespace updates;

// bundleInfo_ is copied out of the host here, before the body moves the host into the updater.
AppUpdateStore::AppUpdateStore(AppUpdateOptions options)
    : bundleInfo_(options.host.bundleInfo), activate_(std::move(options.activateApplication)) {
    userDriver_ = std::make_unique<AppUpdateUserDriver>(std::move(options.standardDriver));
    updater_ = std::make_unique<SoftwareUpdater>(std::move(options.host), *userDriver_);
    isConfigured_ = !checkConfiguration(bundleInfo_).has_value();

    // The pointer turns null when the store's QObject is destroyed, so a callback that runs later
    // does nothing.
    QPointer<AppUpdateStore> weak(this);
    userDriver_->onUpdateAvailable = [weak](const UpdateItem& item, const UpdateState& state) {
        if (!weak) return;
        // The version and stage are set before the install flag, so a listener on
        // canInstallUpdateChanged already reads the new offer.
        weak->setAvailableUpdateVersion(item.displayVersion);
        weak->setUpdateStage(state.stage);
        weak->setCanInstallUpdate(true);
        if (state.userInitiated) weak->runFocusMainWindow();
    };
    userDriver_->onUpdateSessionFinished = [weak] {
        if (!weak) return;
        weak->setAvailableUpdateVersion(std::nullopt);
        weak->setCanInstallUpdate(false);
    };
    userDriver_->onPendingUpdateFocused = [weak] {
        if (weak) weak->runFocusMainWindow();
    };

    // The flags arrive through the event loop, the first values included.
    auto followCanCheck = [this] { setCanCheckForUpdates(updater_->canCheckForUpdates() && started_); };
    auto followAutomatic = [this] { setAutomaticallyChecksForUpdates(updater_->automaticallyChecksForUpdates()); };
    connect(updater_.get(), &SoftwareUpdater::canCheckForUpdatesChanged, this, followCanCheck, Qt::QueuedConnection);
    connect(updater_.get(), &SoftwareUpdater::automaticallyChecksForUpdatesChanged, this, followAutomatic,
            Qt::QueuedConnection);
    // Publishes the values the updater already has, for which no change signal may come. If this
    // runs before start, canCheckForUpdates_ stays false even when the updater says true.
    QMetaObject::invokeMethod(this, followCanCheck, Qt::QueuedConnection);
    QMetaObject::invokeMethod(this, followAutomatic, Qt::QueuedConnection);
    // What the About window reads.
    connect(this, &AppUpdateStore::canCheckForUpdatesChanged, this, &UpdateStatus::updateStatusChanged);
    connect(this, &AppUpdateStore::unavailableReasonChanged, this, &UpdateStatus::updateStatusChanged);
}

AppUpdateStore::~AppUpdateStore() = default;

void AppUpdateStore::start() {
    if (!isConfigured_ || started_ || startupFailed_) return;
    try {
        updater_->start();
    } catch (const std::exception&) {
        // Not shown or logged: unavailableReason tells the user.
        startupFailed_ = true;
        Q_EMIT startupFailedChanged();
        Q_EMIT unavailableReasonChanged();
        return;
    }
    started_ = true;
    // The queued first report may have run while started_ was false, so the flag is read again
    // here; otherwise it would stay false until the updater's next change signal.
    setCanCheckForUpdates(updater_->canCheckForUpdates());
    if (updater_->automaticallyChecksForUpdates()) updater_->checkForUpdatesInBackground();
}

void AppUpdateStore::installUpdate() {
    if (!canInstallUpdate_) return;
    // The fields are cleared before the reply runs, so a second call stops at the guard above and
    // an offer raised by the reply is not wiped out.
    setAvailableUpdateVersion(std::nullopt);
    setCanInstallUpdate(false);
    activateApplication();
    if (auto reply = userDriver_->takePendingReply()) (*reply)(UpdateChoice::install);
}

std::optional<std::string> AppUpdateStore::unavailableReason() const {
    // The first matching reason wins: a copy that is neither installed nor configured is told
    // about installation.
    if (!isInstalled(bundleInfo_)) return L10n::string("在线更新需要从已安装的 Orlivo 应用中使用。");
    if (!isConfigured_) return L10n::string("在线更新配置不完整，请重新安装 Orlivo。");
    if (startupFailed_) return L10n::string("无法启动在线更新，请重新启动应用后再试。");
    return std::nullopt;
}

void AppUpdateStore::checkForUpdates() {
    if (!canCheckForUpdates_) return;
    activateApplication();
    updater_->checkForUpdates();
}

void AppUpdateStore::activateApplication() const {
    if (activate_) activate_();
}

void AppUpdateStore::runFocusMainWindow() const {
    if (focusMainWindow_) focusMainWindow_();
}

void AppUpdateStore::setCanCheckForUpdates(bool value) {
    if (canCheckForUpdates_ == value) return;
    canCheckForUpdates_ = value;
    Q_EMIT canCheckForUpdatesChanged();
}

void AppUpdateStore::setAutomaticallyChecksForUpdates(bool value) {
    if (automaticallyChecksForUpdates_ == value) return;
    automaticallyChecksForUpdates_ = value;
    Q_EMIT automaticallyChecksForUpdatesChanged();
}

void AppUpdateStore::setAvailableUpdateVersion(std::optional<std::string> value) {
    // Ending a session that had no offer compares none with none and emits nothing.
    if (availableUpdateVersion_ == value) return;
    availableUpdateVersion_ = std::move(value);
    Q_EMIT availableUpdateVersionChanged();
}

void AppUpdateStore::setCanInstallUpdate(bool value) {
    if (canInstallUpdate_ == value) return;
    canInstallUpdate_ = value;
    Q_EMIT canInstallUpdateChanged();
}

void AppUpdateStore::setUpdateStage(UpdateStage value) {
    if (updateStage_ == value) return;
    updateStage_ = value;
    Q_EMIT updateStageChanged();
}

}  // namespace murnvale::app
