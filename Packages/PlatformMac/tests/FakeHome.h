// A throw-away home folder for tests: HOME and the XDG variables point into
// it, and a PlatformEnvironment over it with a fixed mount table, a fake
// power supply and desktop-entry folders of its own.
#pragma once

#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "murnvale/platformmac/ApplicationLocator.h"
#include "murnvale/platformmac/Environment.h"
#include "murnvale/platformmac/Paths.h"

namespace murnvale::testing {

// Reports mains power until a test sets value. The fixture keeps a pointer of the concrete type,
// so the answer can be changed after the environment has been built.
struct FakePower final : PowerSupply {
    bool value = false;
    bool onBattery() const override { return value; }
};

// HOME and the XDG variables belong to the whole process and are not put back by the destructor.
// With two fixtures alive, the one built last decides them, so tests pass home and env explicitly.
class FakeHome {
public:
    explicit FakeHome(SourceLayout layout = SourceLayout::linux, std::vector<MountEntry> mounts = {}) {
        // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not
        // a pointer to a literal.
        char pattern[] = "/tmp/murnvale-platform-XXXXXX";
        // mkdtemp creates the folder with mode 0700. The chmod that follows opens it, so that a
        // probe running under another user can reach folders below it.
        root = ::mkdtemp(pattern);
        ::chmod(root.c_str(), 0755);
        // The home is a child of root, so the fake program folder and the system desktop entries
        // can sit beside it, outside the home.
        home = root + "/home";
        mkdir("");
        ::setenv("HOME", home.c_str(), 1);
        ::setenv("XDG_DATA_HOME", (home + "/.local/share").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (home + "/.config").c_str(), 1);
        ::setenv("XDG_CACHE_HOME", (home + "/.cache").c_str(), 1);
        ::setenv("XDG_STATE_HOME", (home + "/.local/state").c_str(), 1);
        // The default mount is added only to an empty table. A test that passes its own mounts has
        // to list "/" as well if it wants it.
        if (mounts.empty()) mounts.push_back({0, "/", "ext4"});
        // Has to come after the setenv calls, because build() reads the XDG folders from the
        // process environment.
        build(layout, std::move(mounts));
    }
    ~FakeHome() {
        // The error code keeps the destructor from throwing on a folder it cannot read. The
        // iterator yields a folder before entering it, so the chmod takes effect before the next
        // step opens it. Links are skipped because chmod would follow them to their target.
        std::error_code ec;
        // Make everything removable again (tests chmod folders to 000).
        for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
             !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
            if (it->is_directory() && !it->is_symlink()) ::chmod(it->path().c_str(), 0755);
        std::filesystem::remove_all(root, ec);
    }

    // Can be called again to put another layout or mount table over the same files. It replaces
    // power, applications and env together, so pointers copied earlier no longer affect the new
    // environment.
    void build(SourceLayout layout, std::vector<MountEntry> mounts) {
        power = std::make_shared<FakePower>();
        applications = std::make_shared<ApplicationLocator>(
            std::vector<std::string>{home + "/.local/share/applications"},
            std::vector<std::string>{root + "/system-applications"}, root + "/bin");
        env = PlatformEnvironment::make(XdgFolders::fromEnvironment(), layout,
                                        std::make_shared<FixedVolumeTable>(std::move(mounts)), power, applications);
    }

    // Only composes the name; nothing is created or checked, so it also serves for paths that must
    // be missing.
    std::string path(const std::string& relative) const { return paths::appending(home, relative); }
    std::string mkdir(const std::string& relative) const {
        auto p = path(relative);
        std::filesystem::create_directories(p);
        return p;
    }
    // Creates missing parents and replaces an existing file. The stream is a temporary, so it is
    // closed and flushed before the path is returned.
    std::string write(const std::string& relative, const std::string& content = "x") const {
        auto p = path(relative);
        std::filesystem::create_directories(paths::parent(p));
        std::ofstream(p, std::ios::binary) << content;
        return p;
    }
    // The target is stored as given and need not exist; a relative one would resolve from the
    // folder of the link, not from the home.
    std::string link(const std::string& target, const std::string& relative) const {
        auto p = path(relative);
        std::filesystem::create_directories(paths::parent(p));
        std::filesystem::create_symlink(target, p);
        return p;
    }
    // A program in the fake PATH and a desktop entry that runs it.
    std::string desktopEntry(const std::string& folder, const std::string& desktopID, bool validProgram = true,
                             const std::string& type = "Application") const {
        std::filesystem::create_directories(root + "/bin");
        const std::string program = root + "/bin/prog-" + desktopID;
        // Without a valid program the entry is still written, but its Exec line names a file that
        // this call did not create.
        if (validProgram) {
            std::ofstream(program) << "#!/bin/sh\n";
            ::chmod(program.c_str(), 0755);
        }
        // Unlike the helpers above, folder is an absolute path, normally from userApplications()
        // or systemApplications().
        std::filesystem::create_directories(folder);
        const std::string file = folder + "/" + desktopID;
        std::ofstream(file) << "[Desktop Entry]\nType=" << type << "\nName=Fake\nExec=" << program << " %U\n";
        return file;
    }
    std::string userApplications() const { return home + "/.local/share/applications"; }
    std::string systemApplications() const { return root + "/system-applications"; }

    std::string root;
    std::string home;
    std::shared_ptr<FakePower> power;
    std::shared_ptr<ApplicationLocator> applications;
    std::shared_ptr<PlatformEnvironment> env;
};

}  // namespace murnvale::testing
