// The real desktop edges of the result actions: the desktop's opener, the
// file manager's reveal over D-Bus, the system clipboard and the folder
// dialog. The store sees them only through the interfaces of
// Services/DesktopServices.h.
#pragma once

#include <memory>

#include "Services/DesktopServices.h"

class QWidget;

namespace murnvale::app {

class DesktopUrlOpener final : public UrlOpener {
public:
    // A local file is checked before the desktop's opener gets it.
    bool open(const QUrl& url) override;
    // org.freedesktop.FileManager1.ShowItems; without a file manager on the
    // session bus, the folder that holds the file is opened instead.
    bool reveal(const std::string& path) override;
    // org.freedesktop.FileManager1.ShowFolders; without a file manager, the folder is opened.
    bool revealFolder(const std::string& folder) override;
};

class SystemClipboard final : public TextClipboard {
public:
    void setText(const std::string& text) override;
};

class FolderDialogPicker final : public FolderPicker {
public:
    // The dialog is modal over `parent` (none: application-modal).
    explicit FolderDialogPicker(QWidget* parent = nullptr) : parent_(parent) {}
    std::optional<std::string> chooseFolder(const std::string& prompt, const std::string& message) override;
    // A non-native dialog: folders only, links kept as links, the message as a label above the list.
    std::optional<std::string> chooseLocation(const FolderPanel& panel) override;

private:
    QWidget* parent_;
};

}  // namespace murnvale::app
