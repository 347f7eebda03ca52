// A home folder for the source pages' tests: HOME points into a temporary
// folder (restored afterwards), the XDG user dirs and desktop entries are
// written there, and a PlatformEnvironment reads them (Linux layout, one
// local volume, the fixture's own application folders).
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "murnvale/platformmac/ApplicationLocator.h"
#include "murnvale/platformmac/Environment.h"
#include "support/ScriptedAgent.h"

namespace murnvale::app::testing {

class FixtureHome {
public:
    FixtureHome();
    ~FixtureHome();
    FixtureHome(const FixtureHome&) = delete;
    FixtureHome& operator=(const FixtureHome&) = delete;

    // The absolute path of `relative` inside the home.
    std::string path(const std::string& relative) const;
    // Creates the folder (and its parents); returns its path.
    std::string folder(const std::string& relative) const;
    // Writes a file (and its folders); returns its path.
    std::string file(const std::string& relative, const std::string& content = "x") const;
    // "XDG_<NAME>_DIR" lines in ~/.config/user-dirs.dirs, e.g. {"DESKTOP", "Work/Desk"}.
    void userDirs(const std::vector<std::pair<std::string, std::string>>& dirs) const;
    // A valid desktop entry for the application of a bundle identifier;
    // `icon` is its Icon= value (an image path or a theme name), none: no Icon= line.
    // Returns the entry file.
    std::string install(const std::string& bundleIdentifier, const std::optional<std::string>& icon = {}) const;

    const std::string& home() const { return home_; }
    std::shared_ptr<const PlatformEnvironment> environment() const { return environment_; }

private:
    TemporaryFolder root_;
    std::string home_;
    std::optional<std::string> previousHome_;
    std::shared_ptr<ApplicationLocator> applications_;
    std::shared_ptr<const PlatformEnvironment> environment_;
};

}  // namespace murnvale::app::testing
