// Abandoned workspaces go, held ones and everything else in the folder stay.
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "murnvale/fileparsers/Workspaces.h"

namespace murnvale {
namespace {

namespace fs = std::filesystem;

// A scratch folder is filled with workspace-like names, swept by Workspaces::removeAbandoned, and
// checked for what is left and for the count returned. The Hold has to outlive the first sweep and
// be released before the second, which then takes the folder it covered.
constexpr const char* kUUID = "0F8FAD5B-D9CB-469F-A165-70867728950E";

TEST(Workspaces, OnlyUnheldWorkspacesAreRemoved) {
    // mkdtemp writes the final name over the X's, so this must be a writable array.
    char pattern[] = "/tmp/murnvale-workspaces-XXXXXX";
    const fs::path folder = ::mkdtemp(pattern);
    const fs::path outside = folder / "outside";
    fs::create_directories(outside / "kept");

    const std::vector<std::pair<std::string, bool>> entries{
        // name, removed
        {std::string("Orlivo-media-") + kUUID, true},
        {std::string("Orlivo-native-file-") + kUUID, true},
        {std::string("Orlivo-native-") + kUUID, true},
        {std::string("murnvale-pages-") + kUUID, false},  // held below
        {"Orlivo-media-not-a-uuid", false},
        {std::string("Orlivo-other-") + kUUID, false},
        {"sync", false},  // what the application hands over
    };
    for (const auto& [name, removed] : entries) {
        // A nested folder with a file in it means removal has to work on full directories.
        fs::create_directories(folder / name / "inner");
        std::ofstream(folder / name / "inner" / "decoded.wav") << "bytes";
    }
    const fs::path linked = folder / (std::string("Orlivo-package-") + kUUID);
    fs::create_directory_symlink(outside, linked);
    Workspaces::Hold hold(folder / (std::string("murnvale-pages-") + kUUID));

    // Three entries are marked as removed above; the link adds nothing to the count.
    EXPECT_EQ(Workspaces::removeAbandoned(folder), 3u);
    for (const auto& [name, removed] : entries) EXPECT_EQ(fs::exists(folder / name), !removed) << name;
    EXPECT_TRUE(fs::is_symlink(linked)) << "a link is never followed or removed";
    EXPECT_TRUE(fs::exists(outside / "kept"));

    // Released: the next sweep takes it.
    hold = Workspaces::Hold();
    EXPECT_EQ(Workspaces::removeAbandoned(folder), 1u);
    // A folder that does not exist counts as nothing to remove.
    EXPECT_EQ(Workspaces::removeAbandoned(folder / "absent"), 0u);
    fs::remove_all(folder);
}

}  // namespace
}  // namespace murnvale
