// The desktop edges over Qt: QDesktopServices, the FileManager1 D-Bus
// interface, QClipboard and QFileDialog.
#include "App/DesktopEdges.h"

#include <QClipboard>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDesktopServices>
#include <QFileDialog>
#include <QFileInfo>
#include <QGridLayout>
#include <QGuiApplication>
#include <QLabel>

namespace murnvale::app {

namespace {

constexpr const char* kFileManagerService = "org.freedesktop.FileManager1";
constexpr const char* kFileManagerPath = "/org/freedesktop/FileManager1";
// A file manager that takes longer than this to answer is taken as absent.
constexpr int kFileManagerTimeoutMilliseconds = 3000;

// `method` is ShowItems (the file selected in its folder) or ShowFolders (the folder itself).
bool showInFileManager(const QUrl& file, const char* method = "ShowItems") {
    auto bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) return false;
    auto call = QDBusMessage::createMethodCall(kFileManagerService, kFileManagerPath, kFileManagerService, method);
    call << QStringList{file.toString(QUrl::FullyEncoded)} << QString();
    auto reply = bus.call(call, QDBus::Block, kFileManagerTimeoutMilliseconds);
    return reply.type() == QDBusMessage::ReplyMessage;
}

}  // namespace

bool DesktopUrlOpener::open(const QUrl& url) {
    // xdg-open answers for a missing file only in its own exit status, after openUrl has returned true.
    if (url.isLocalFile() && !readablePath(url.toLocalFile().toStdString())) return false;
    return QDesktopServices::openUrl(url);
}

bool DesktopUrlOpener::reveal(const std::string& path) {
    if (!readablePath(path)) return false;
    auto file = QUrl::fromLocalFile(QString::fromStdString(path));
    if (showInFileManager(file)) return true;
    return QDesktopServices::openUrl(QUrl::fromLocalFile(QFileInfo(QString::fromStdString(path)).absolutePath()));
}

bool DesktopUrlOpener::revealFolder(const std::string& folder) {
    if (!readablePath(folder)) return false;
    auto url = QUrl::fromLocalFile(QString::fromStdString(folder));
    if (showInFileManager(url, "ShowFolders")) return true;
    return QDesktopServices::openUrl(url);
}

void SystemClipboard::setText(const std::string& text) {
    auto* clipboard = QGuiApplication::clipboard();
    clipboard->clear();
    clipboard->setText(QString::fromStdString(text));
}

std::optional<std::string> FolderDialogPicker::chooseFolder(const std::string& prompt, const std::string& message) {
    QFileDialog dialog(parent_, QString::fromStdString(message));
    dialog.setFileMode(QFileDialog::Directory);
    dialog.setOption(QFileDialog::ShowDirsOnly, true);
    dialog.setLabelText(QFileDialog::Accept, QString::fromStdString(prompt));
    if (dialog.exec() != QDialog::Accepted) return std::nullopt;
    auto chosen = dialog.selectedFiles();
    if (chosen.isEmpty()) return std::nullopt;
    return chosen.front().toStdString();
}

std::optional<std::string> FolderDialogPicker::chooseLocation(const FolderPanel& panel) {
    QFileDialog dialog(parent_, QString::fromStdString(panel.title), QString::fromStdString(panel.directory));
    // The platform's own dialog would resolve links and could not show the message.
    dialog.setOptions(QFileDialog::DontUseNativeDialog | QFileDialog::ShowDirsOnly | QFileDialog::DontResolveSymlinks);
    dialog.setFileMode(QFileDialog::Directory);
    dialog.setLabelText(QFileDialog::Accept, QString::fromStdString(panel.prompt));
    if (auto* grid = qobject_cast<QGridLayout*>(dialog.layout()); grid && !panel.message.empty()) {
        auto* message = new QLabel(QString::fromStdString(panel.message), &dialog);
        message->setWordWrap(true);
        grid->addWidget(message, grid->rowCount(), 0, 1, grid->columnCount());
    }
    if (dialog.exec() != QDialog::Accepted) return std::nullopt;
    auto chosen = dialog.selectedFiles();
    if (chosen.isEmpty() || chosen.front().isEmpty()) return std::nullopt;
    return chosen.front().toStdString();
}

}  // namespace murnvale::app
