/*
 * Turns each step of an update session into a dialog and hands the user's answer back through the
 * callback that came with the step. Questions and notices go through showMessage, which first
 * closes whatever is open; running work goes through showProgress, which reuses one progress
 * dialog from phase to phase. Callbacks are wrapped by once, so a dialog that reports twice
 * answers once. Windows closed by the driver itself are disconnected first and leave their
 * callbacks uncalled. The download counters are reset when a download begins, then fed by the
 * expected length and the data received.
 */
#include "Views/StandardUpdateUserDriver.h"

#include <QDesktopServices>
#include <QMessageBox>
#include <QProgressDialog>
#include <QPushButton>
#include <QUrl>

#include "murnvale/sharedprotocol/Localization.h"

namespace murnvale::app {

using namespace updates;

namespace {

QString text(const std::string& s) { return QString::fromStdString(s); }
QString localized(const char* key, const std::vector<std::string>& arguments = {}) {
    return text(L10n::string(key, arguments));
}

// Runs `callback` once, however often the dialog reports.
template <class... Args>
std::function<void(Args...)> once(std::function<void(Args...)> callback) {
    // The function is held through a shared pointer because the returned wrapper gets copied, as
    // in showMessage, where two connections hold it. With separate copies each connection could
    // answer once on its own.
    auto held = std::make_shared<std::function<void(Args...)>>(std::move(callback));
    return [held](Args... args) {
        if (!*held) return;
        // Emptied before the call, so a callback that leads back into the same wrapper finds
        // nothing to run. A callback that was empty from the start is skipped by the same test.
        auto call = std::move(*held);
        *held = nullptr;
        call(args...);
    };
}

}  // namespace

StandardUpdateUserDriver::StandardUpdateUserDriver() = default;

StandardUpdateUserDriver::~StandardUpdateUserDriver() { closeAll(); }

std::string StandardUpdateUserDriver::errorMessage(const UpdateError& error) {
    switch (error.kind()) {
    case UpdateError::Kind::configuration: return L10n::string("在线更新配置不完整，请重新安装 Orlivo。");
    case UpdateError::Kind::feed: return L10n::string("更新信息无效或未通过签名校验，已停止更新。");
    case UpdateError::Kind::archive: return L10n::string("更新文件不完整或未通过校验，已删除。");
    case UpdateError::Kind::install: return L10n::string("无法安装更新，当前版本保持不变。");
    case UpdateError::Kind::noUpdate: return L10n::string("你使用的已是最新版本。");
    case UpdateError::Kind::transport:
    case UpdateError::Kind::cancelled: break;
    }
    // Reached by the kinds that break out of the switch, transport and cancelled, and by a value
    // the switch does not list.
    return L10n::string("无法连接更新服务器，请检查网络后重试。");
}

QWidget* StandardUpdateUserDriver::currentWindow() const {
    if (message_) return message_;
    if (progress_) return progress_;
    return nullptr;
}

namespace {

// Closing is not an answer: the window goes without reporting anything.
template <class Window>
void discard(QPointer<Window>& window) {
    if (!window) return;
    // Must come before close(): closing a visible message box emits rejected and closing a
    // progress dialog emits canceled, and either would be passed on as the user's answer.
    window->disconnect();
    window->close();
    // Deletion waits for the event loop, so the window still exists if this runs inside one of its
    // own signal handlers. The pointer is cleared at once, and the next show call builds a new
    // window.
    window->deleteLater();
    window = nullptr;
}

}  // namespace

void StandardUpdateUserDriver::closeAll() {
    discard(message_);
    discard(progress_);
}

void StandardUpdateUserDriver::showProgress(const std::string& label, std::function<void()> cancellation,
                                            int maximum) {
    if (!progress_) {
        progress_ = new QProgressDialog();
        progress_->setWindowTitle(QStringLiteral("Orlivo"));
        // Without these two settings the dialog would reset and hide itself on reaching its
        // maximum, although the next phase is to reuse it.
        progress_->setAutoClose(false);
        progress_->setAutoReset(false);
        progress_->setMinimumDuration(0);
        progress_->setMinimumWidth(360);
    }
    // Drops the previous phase's cancel connection; otherwise pressing cancel now would also run
    // the callback of a phase that is over.
    progress_->disconnect();
    progress_->setLabelText(text(label));
    if (cancellation) {
        progress_->setCancelButtonText(localized("取消"));
        QObject::connect(progress_, &QProgressDialog::canceled, progress_,
                         [cancel = once(std::move(cancellation))] { cancel(); });
    } else {
        // A null button removes the one left by an earlier phase, so a phase without a
        // cancellation callback cannot be cancelled here.
        progress_->setCancelButton(nullptr);
    }
    progress_->setRange(0, maximum);
    progress_->setValue(0);
    progress_->show();
    progress_->raise();
}

void StandardUpdateUserDriver::showMessage(const std::string& body, const std::string& details,
                                           const std::string& accept, const std::string& reject,
                                           std::function<void(bool)> answer, bool warning) {
    closeAll();
    message_ = new QMessageBox(warning ? QMessageBox::Warning : QMessageBox::Information, QStringLiteral("Orlivo"),
                               text(body));
    message_->setAttribute(Qt::WA_DeleteOnClose);
    message_->setTextFormat(Qt::PlainText);
    if (!details.empty()) message_->setInformativeText(text(details));
    auto* yes = message_->addButton(text(accept), QMessageBox::AcceptRole);
    if (!reject.empty()) message_->addButton(text(reject), QMessageBox::RejectRole);
    message_->setDefaultButton(yes);
    // Rejecting can emit both buttonClicked and rejected. Both connections share this one wrapper,
    // so the first signal decides and the second does nothing.
    auto answered = once(std::move(answer));
    QObject::connect(message_, &QMessageBox::buttonClicked, message_,
                     [answered, yes](QAbstractButton* button) { answered(button == yes); });
    // The window's close box is the reject answer.
    QObject::connect(message_, &QMessageBox::rejected, message_, [answered] { answered(false); });
    message_->show();
    message_->raise();
    message_->activateWindow();
}

void StandardUpdateUserDriver::showUpdatePermissionRequest(std::function<void(bool)> reply) {
    showMessage(L10n::string("要自动检查更新吗？"), L10n::string("Orlivo 可以每天在后台检查一次新版本，有新版本时会在主窗口中提示。"),
                L10n::string("自动检查"), L10n::string("不检查"), std::move(reply));
}

void StandardUpdateUserDriver::showUserInitiatedUpdateCheck(std::function<void()> cancellation) {
    showProgress(L10n::string("正在检查更新…"), std::move(cancellation), 0);
}

void StandardUpdateUserDriver::showUpdateFound(const UpdateItem& item, const UpdateState&,
                                               std::function<void(UpdateChoice)> reply) {
    auto title = L10n::string("Orlivo %@ 已可用", {item.displayVersion});
    if (item.informationOnly) {
        // A copy, because item is a reference and the answer comes after this method has returned.
        auto page = item.url;
        showMessage(title, L10n::string("这个版本需要从 Orlivo 官网获取。"), L10n::string("了解更多"),
                    L10n::string("以后再说"), [reply = std::move(reply), page](bool more) {
                        // Only a web page of the signed feed, and only over https, is opened.
                        if (more && page.scheme() == "https")
                            QDesktopServices::openUrl(QUrl(QString::fromStdString(page.absoluteString())));
                        // The reply is dismiss whichever button was pressed, since there is
                        // nothing to install here; opening the page is only a side effect.
                        reply(UpdateChoice::dismiss);
                    });
        return;
    }
    showMessage(title, {}, L10n::string("安装更新"), L10n::string("以后再说"),
                [reply = std::move(reply)](bool install) {
                    reply(install ? UpdateChoice::install : UpdateChoice::dismiss);
                });
}

void StandardUpdateUserDriver::showUpdateReleaseNotes(const std::string& data) {
    // The notes go to the message on screen at this moment; if they arrive after it has closed,
    // they are dropped.
    if (message_) message_->setDetailedText(text(data));
}

void StandardUpdateUserDriver::showUpdateReleaseNotesFailedToDownload(const UpdateError&) {}

void StandardUpdateUserDriver::showUpdateNotFound(const UpdateError& error, std::function<void()> acknowledgement) {
    // The answer's value is ignored: with a single button, pressing it and closing the box both
    // acknowledge.
    showMessage(errorMessage(error), {}, L10n::string("好"), {},
                [acknowledgement = std::move(acknowledgement)](bool) { acknowledgement(); });
}

void StandardUpdateUserDriver::showUpdaterError(const UpdateError& error, std::function<void()> acknowledgement) {
    showMessage(L10n::string("无法完成更新"), errorMessage(error), L10n::string("好"), {},
                [acknowledgement = std::move(acknowledgement)](bool) { acknowledgement(); }, true);
}

void StandardUpdateUserDriver::showDownloadInitiated(std::function<void()> cancellation) {
    // Cleared for each download, or the bytes of an earlier one would count towards this bar. The
    // maximum of 0 shows a busy bar until a length arrives.
    received_ = expected_ = 0;
    showProgress(L10n::string("正在下载更新…"), std::move(cancellation), 0);
}

void StandardUpdateUserDriver::showDownloadDidReceiveExpectedContentLength(std::uint64_t length) {
    expected_ = length;
    // Kibibytes, so that the largest archive still fits the dialog's int.
    if (progress_) progress_->setRange(0, static_cast<int>((length + 1023) / 1024));
}

void StandardUpdateUserDriver::showDownloadDidReceiveData(std::uint64_t length) {
    received_ += length;
    // Capped at the expected length, so surplus bytes leave the bar full. With 4096 expected and
    // 1500 received, the value is 2 of 4. While no length is known the bytes are counted but not
    // shown.
    if (progress_ && expected_) progress_->setValue(static_cast<int>((std::min(received_, expected_) + 1023) / 1024));
}

void StandardUpdateUserDriver::showDownloadDidStartExtractingUpdate() {
    // The range changes from kibibytes to percent, which showExtractionReceivedProgress relies on.
    showProgress(L10n::string("正在解压更新…"), nullptr, 100);
}

void StandardUpdateUserDriver::showExtractionReceivedProgress(double fraction) {
    // Out-of-range fractions are clamped and the rest is cut, not rounded: 0.429 shows as 42, 1.2
    // as 100.
    if (progress_) progress_->setValue(static_cast<int>(std::clamp(fraction, 0.0, 1.0) * 100));
}

void StandardUpdateUserDriver::showReadyToInstallAndRelaunch(std::function<void(UpdateChoice)> reply) {
    showMessage(L10n::string("更新已准备就绪"), L10n::string("Orlivo 将安装新版本并重新启动。"),
                L10n::string("安装并重新启动"), L10n::string("以后再说"), [reply = std::move(reply)](bool install) {
                    reply(install ? UpdateChoice::install : UpdateChoice::dismiss);
                });
}

void StandardUpdateUserDriver::showInstallingUpdate(bool, std::function<void()>) {
    showProgress(L10n::string("正在安装更新…"), nullptr, 0);
}

void StandardUpdateUserDriver::showUpdateInstalledAndRelaunched(bool relaunched,
                                                                std::function<void()> acknowledgement) {
    // After a relaunch there is nothing to ask, so the acknowledgement is called directly;
    // otherwise it waits for the user to end the message.
    if (relaunched) {
        closeAll();
        acknowledgement();
        return;
    }
    showMessage(L10n::string("更新已安装，请重新打开 Orlivo。"), {}, L10n::string("好"), {},
                [acknowledgement = std::move(acknowledgement)](bool) { acknowledgement(); });
}

void StandardUpdateUserDriver::dismissUpdateInstallation() { closeAll(); }

void StandardUpdateUserDriver::showUpdateInFocus() {
    if (auto* window = currentWindow()) {
        window->show();
        window->raise();
        window->activateWindow();
    }
}

}  // namespace murnvale::app
