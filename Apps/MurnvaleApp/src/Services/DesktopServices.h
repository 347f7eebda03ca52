// The desktop's edges that the result actions use: opening a link or a
// file, showing a file in the file manager, the clipboard, the folder
// picker (also for a source's location) and the picker of content to add. Interfaces here (Qt Core only)
// so that the store's tests replace them; the widgets library supplies the
// real ones.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <QFileInfo>
#include <QUrl>

namespace murnvale::app {

class UrlOpener {
public:
    virtual ~UrlOpener() = default;
    // False when the desktop refused to open it, or when a local file is not
    // there to read: the desktop's opener reports success for a missing file.
    virtual bool open(const QUrl& url) = 0;
    // Shows the file selected in the file manager (or opens its folder);
    // false when the file is not there or nothing on the desktop can show it.
    virtual bool reveal(const std::string& path) = 0;
    // Opens a file-manager window on the folder itself, nothing selected;
    // false as for reveal.
    virtual bool revealFolder(const std::string& folder) = 0;
};

// True for a file or folder that exists and this user may read.
inline bool readablePath(const std::string& path) {
    const QFileInfo info(QString::fromStdString(path));
    return info.exists() && info.isReadable();
}

class TextClipboard {
public:
    virtual ~TextClipboard() = default;
    // Clears the clipboard, then sets the plain text.
    virtual void setText(const std::string& text) = 0;
};

// A panel that picks exactly one folder for a given purpose: links are not
// followed, and the panel opens in `directory`.
struct FolderPanel {
    std::string prompt;     // the confirm button
    std::string title;
    std::string directory;  // where it opens
    std::string message;    // shown above the list
};

class FolderPicker {
public:
    virtual ~FolderPicker() = default;
    // One folder, or none when the user cancelled.
    virtual std::optional<std::string> chooseFolder(const std::string& prompt, const std::string& message) = 0;
    // The same for a panel of its own; none when cancelled or confirmed without a folder.
    virtual std::optional<std::string> chooseLocation(const FolderPanel& panel) = 0;
};

class InputPicker {
public:
    virtual ~InputPicker() = default;
    // Files and folders in the dialog's order, or none when the user cancelled.
    virtual std::optional<std::vector<QUrl>> chooseInputs(const std::string& prompt, const std::string& message) = 0;
};

}  // namespace murnvale::app
