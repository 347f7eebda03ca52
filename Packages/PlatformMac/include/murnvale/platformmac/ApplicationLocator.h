// Finds installed applications through XDG desktop entries.
//
// The catalogues name applications by their macOS bundle identifiers and
// ".app" bundle names; those stay as data and are mapped here to the
// desktop-file ids of the Linux builds. An application's "bundle" is its
// desktop entry file; it "has an identifier" when it is a Type=Application
// entry, not Hidden, whose TryExec (else Exec) program exists.
//
// Folders: the user folders ($XDG_DATA_HOME/applications and the per-user
// flatpak exports) stand for "~/Applications", the system folders (each
// $XDG_DATA_DIRS applications folder, the flatpak and snap exports) for
// "/Applications". A lookup by bundle identifier searches user folders first.
// Immutable after construction; safe from any thread.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace murnvale {

class ApplicationLocator {
public:
    ApplicationLocator(std::vector<std::string> userFolders, std::vector<std::string> systemFolders,
                       std::string searchPath);

    static ApplicationLocator fromEnvironment();

    // The desktop-file ids that stand for a bundle identifier or a bundle name.
    static const std::vector<std::string>& desktopIDsForBundleIdentifier(std::string_view bundleIdentifier);
    static const std::vector<std::string>& desktopIDsForApplicationName(std::string_view applicationName);

    // The first existing entry file of a mapped desktop id, user folders first (the workspace query).
    std::optional<std::string> applicationForBundleIdentifier(std::string_view bundleIdentifier) const;
    // The entry file of a bundle name inside one of the given folders.
    std::optional<std::string> applicationNamed(std::string_view applicationName, bool userFolders) const;

    // The identifier of a valid application entry: the bundle identifier its
    // desktop id maps to, else the desktop id itself. None when not valid.
    std::optional<std::string> bundleIdentifier(const std::string& entryFile) const;

    // The Icon= value of an entry's [Desktop Entry] group: an absolute image
    // path or an icon-theme name. None when the file or the key is missing or empty.
    static std::optional<std::string> iconName(const std::string& entryFile);

    // The first candidate that is a valid application entry: each bundle
    // identifier's entry, then each name in the system folders, then in the
    // user folders. With `requireDesktopExtension` the file must end in ".desktop".
    std::optional<std::string> findApplication(const std::vector<std::string>& bundleIdentifiers,
                                               const std::vector<std::string>& applicationNames,
                                               bool requireDesktopExtension) const;

    const std::vector<std::string>& userFolders() const { return userFolders_; }
    const std::vector<std::string>& systemFolders() const { return systemFolders_; }

private:
    bool programExists(const std::string& program) const;

    std::vector<std::string> userFolders_;
    std::vector<std::string> systemFolders_;
    std::vector<std::string> searchPath_;
};

}  // namespace murnvale
