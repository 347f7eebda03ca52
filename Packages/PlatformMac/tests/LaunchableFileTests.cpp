// Which files the opener must not be handed: executables, scripts, desktop entries.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "murnvale/platformmac/LaunchableFile.h"
#include "murnvale/platformmac/testing/SecretTestSupport.h"

namespace fs = std::filesystem;
using namespace murnvale;

// Writes a table of small files into a temporary folder, sets each one's mode and compares
// LaunchableFile::wouldLaunch with the expected answer, then asks about a link, a missing path and
// a folder. The table separates the triggers: a "#!" or ELF start counts without an execute bit,
// and an execute bit counts on plain text. A "#!" in the file name alone does not count.
TEST(LaunchableFile, ExecutablesScriptsAndDesktopEntriesAreLaunchable) {
    auto root = murnvale::testing::makeTemporaryFolder("murnvale-launch");
    struct Case {
        const char* name;
        std::string bytes;
        fs::perms mode;
        bool launchable;
    } cases[] = {
        {"run.sh", "#!/bin/sh\necho hi\n", fs::perms(0755), true},
        {"script-no-bit", "#!/usr/bin/env python3\n", fs::perms(0644), true},
        {"program", std::string("\x7f" "ELF\x02\x01\x01", 7), fs::perms(0644), true},
        {"notes.txt", "plain words", fs::perms(0744), true},
        {"Start.DESKTOP", "[Desktop Entry]\nExec=sh\n", fs::perms(0644), true},
        {"report.pdf", "%PDF-1.4\n", fs::perms(0644), false},
        {"empty", "", fs::perms(0600), false},
        {"#!name", "text", fs::perms(0644), false},
    };
    for (const auto& c : cases) {
        auto path = root / c.name;
        // The temporary stream dies at the end of this statement, which flushes and closes the
        // file before its mode is set and its content is read.
        std::ofstream(path, std::ios::binary) << c.bytes;
        fs::permissions(path, c.mode);
        EXPECT_EQ(LaunchableFile::wouldLaunch(path.string()), c.launchable) << c.name;
    }
    // A link is judged by what it names, as the opener follows it.
    fs::create_symlink(root / "run.sh", root / "innocent.txt");
    EXPECT_TRUE(LaunchableFile::wouldLaunch((root / "innocent.txt").string()));
    EXPECT_FALSE(LaunchableFile::wouldLaunch((root / "missing").string()));
    EXPECT_FALSE(LaunchableFile::wouldLaunch(root.string())) << "a folder opens in the file manager";
    fs::remove_all(root);
}
