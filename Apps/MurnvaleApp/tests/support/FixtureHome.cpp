// The fixture home's folders, user dirs and desktop entries.
#include "support/FixtureHome.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <sys/stat.h>

namespace murnvale::app::testing {

// Gives a test a temporary home with a platform environment over it, and points HOME there until
// the fixture goes. The helpers write below that home, and install puts its entry and program in
// the folders the application locator was given. HOME belongs to the whole process, so fixtures
// that overlap must end in reverse order to restore it.
FixtureHome::FixtureHome() {
    home_ = (root_.path() / "home").string();
    std::filesystem::create_directories(home_);
    // Copied before setenv, which may invalidate getenv's pointer. An unset HOME stays nullopt, so
    // the destructor unsets it again.
    if (const char* before = std::getenv("HOME")) previousHome_ = before;
    ::setenv("HOME", home_.c_str(), 1);
    applications_ = std::make_shared<ApplicationLocator>(
        std::vector<std::string>{path(".local/share/applications")},
        std::vector<std::string>{(root_.path() / "system-applications").string()}, (root_.path() / "bin").string());
    XdgFolders xdg{home_, path(".local/share"), path(".config"), path(".cache"), path(".local/state")};
    environment_ = PlatformEnvironment::make(
        xdg, SourceLayout::linux, std::make_shared<FixedVolumeTable>(std::vector<MountEntry>{{0, "/", "ext4"}}),
        nullptr, applications_);
}

FixtureHome::~FixtureHome() {
    if (previousHome_) ::setenv("HOME", previousHome_->c_str(), 1);
    else ::unsetenv("HOME");
}

std::string FixtureHome::path(const std::string& relative) const { return home_ + "/" + relative; }

std::string FixtureHome::folder(const std::string& relative) const {
    auto p = path(relative);
    std::filesystem::create_directories(p);
    return p;
}

std::string FixtureHome::file(const std::string& relative, const std::string& content) const {
    auto p = path(relative);
    std::filesystem::create_directories(std::filesystem::path(p).parent_path());
    std::ofstream(p, std::ios::binary) << content;
    return p;
}

// {"DOWNLOAD", "Files"} creates the folder and writes XDG_DOWNLOAD_DIR="$HOME/Files", with $HOME
// left for the reader to expand. Each call replaces the whole list.
void FixtureHome::userDirs(const std::vector<std::pair<std::string, std::string>>& dirs) const {
    std::string text;
    for (const auto& [name, relative] : dirs) {
        folder(relative);
        text += "XDG_" + name + "_DIR=\"$HOME/" + relative + "\"\n";
    }
    file(".config/user-dirs.dirs", text);
}

std::string FixtureHome::install(const std::string& bundleIdentifier, const std::optional<std::string>& icon) const {
    const auto& ids = ApplicationLocator::desktopIDsForBundleIdentifier(bundleIdentifier);
    // An identifier without desktop IDs writes nothing and returns an empty path; otherwise only
    // the first ID is installed.
    if (ids.empty()) return {};
    const auto program = root_.path() / "bin" / ("prog-" + ids.front());
    std::filesystem::create_directories(program.parent_path());
    std::ofstream(program) << "#!/bin/sh\n";
    ::chmod(program.c_str(), 0755);
    return file(".local/share/applications/" + ids.front(),
                "[Desktop Entry]\nType=Application\nName=Fixture\nExec=" + program.string() + " %U\n" +
                    (icon ? "Icon=" + *icon + "\n" : std::string()));
}

}  // namespace murnvale::app::testing
