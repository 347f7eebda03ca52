// Path forms, the no-follow walker and the environment readers (mountinfo, desktop entries).
#include <set>

#include <gtest/gtest.h>

#include "FakeHome.h"
#include "murnvale/platformmac/FileWalker.h"

namespace murnvale {
namespace {
using testing::FakeHome;

// Checks the path functions on plain strings, the resolved form and FileWalker on trees in a
// throw-away home, and the readers of mount tables and desktop entries on text written by the
// tests. The path functions work on the text alone, except for paths::resolved, which consults the
// disk. The walker tests cover what is listed, what is entered and how a failure ends the walk.
// One check reads the real mount table, so it asserts only what holds on any machine.
TEST(Paths, StandardisedFormsAndContainment) {
    // A ".." removes the component before it: "/a/./b/../c/" becomes "/a/c". At the root there is
    // nothing to remove and it vanishes, while in a relative path the surplus one stays, so
    // "a/../.." becomes "..".
    const std::vector<std::pair<std::string, std::string>> forms{
        {"/a/./b/../c/", "/a/c"}, {"//a//b", "/a/b"}, {"/..", "/"}, {"/../x", "/x"},
        {"/", "/"},               {"a/../..", ".."},  {"./a", "a"}, {"", ""},
    };
    for (const auto& [in, out] : forms) EXPECT_EQ(paths::standardized(in), out) << in;
    // A folder counts as inside itself. Only isStrictlyInside excludes the equal path, even when
    // it is spelled "/a/b/.".
    EXPECT_TRUE(paths::isInside("/a/b", "/a/b"));
    EXPECT_TRUE(paths::isInside("/a/b/c", "/a/b/"));
    // Comparison goes by whole components: "/a/bc" starts with the characters of "/a/b" but is a
    // sibling.
    EXPECT_FALSE(paths::isInside("/a/bc", "/a/b"));
    EXPECT_FALSE(paths::isStrictlyInside("/a/b", "/a/b/."));
    EXPECT_TRUE(paths::isInside("/x", "/"));
    EXPECT_EQ(paths::extension("/a/Report.PDF"), "PDF");
    EXPECT_EQ(paths::lowercasedExtension("/a/Report.PDF"), "pdf");
    // A leading dot marks a hidden name and does not begin an extension, and a dot at the very end
    // leaves the extension empty.
    EXPECT_EQ(paths::extension("/a/.bashrc"), "");
    EXPECT_EQ(paths::extension("/a/name."), "");
    EXPECT_EQ(paths::stem("/a/my passwords.txt"), "my passwords");
    EXPECT_EQ(paths::lastComponent("/a/b/"), "b");
    EXPECT_EQ(paths::lastComponent("/"), "/");
}

TEST(Paths, ResolvedFormFollowsLinksOfTheExistingPart) {
    FakeHome h;
    h.mkdir("real/sub");
    h.link(h.path("real"), "alias");
    EXPECT_EQ(paths::resolved(h.path("alias/sub")), h.path("real/sub"));
    // Neither "missing" nor "x" exists. The link in the existing part is resolved and the rest is
    // appended unchanged.
    EXPECT_EQ(paths::resolved(h.path("alias/missing/x")), h.path("real/missing/x"));
    EXPECT_EQ(paths::resolved(h.path("alias/../real")), h.path("real"));  // lexical first
}

TEST(FileWalker, NeverFollowsLinksAndHonoursItsOptions) {
    FakeHome h;
    h.write("tree/a.txt");
    h.write("tree/.hidden/b.txt");
    h.write("tree/Deck.key/Index.zip");
    h.write("tree/App.app/Contents/x");
    h.write("tree/sub/c.txt");
    h.write("tree/skipped/d.txt");
    h.link(h.mkdir("outside"), "tree/link");
    h.write("outside/secret.txt");
    // Walks the tree and returns the relative paths seen. A set is used because the order of
    // entries is not part of what is checked.
    auto walk = [&](WalkOptions options) {
        std::set<std::string> seen;
        auto walker = FileWalker::open(h.path("tree"), options);
        EXPECT_TRUE(walker);
        while (const WalkEntry* e = walker->next()) {
            seen.insert(e->relativePath);
            // Must be called while the folder is the current entry, before next() would go into
            // it. "skipped" itself is therefore seen, but "skipped/d.txt" is not.
            if (e->relativePath == "skipped") walker->skipDescendants();
            EXPECT_EQ(e->path, h.path("tree/" + e->relativePath));
        }
        return seen;
    };
    // With default options hidden folders and packages are entered. The link is listed as an
    // entry, yet nothing from "outside" appears.
    EXPECT_EQ(walk({}), (std::set<std::string>{"a.txt", ".hidden", ".hidden/b.txt", "Deck.key", "Deck.key/Index.zip",
                                               "App.app", "App.app/Contents", "App.app/Contents/x", "sub",
                                               "sub/c.txt", "skipped", "link"}));
    // With both options set, hidden entries disappear, and Deck.key and App.app are listed without
    // their contents.
    EXPECT_EQ(walk({true, true}),
              (std::set<std::string>{"a.txt", "Deck.key", "App.app", "sub", "sub/c.txt", "skipped", "link"}));
    // The rule also holds for the root: a link to a folder cannot be opened, nor can a regular
    // file.
    EXPECT_FALSE(FileWalker::open(h.path("tree/link")));
    EXPECT_FALSE(FileWalker::open(h.path("tree/a.txt")));
}

TEST(FileWalker, ErrorHandlerDecides) {
    FakeHome h;
    h.write("tree/a/x.txt");
    h.write("tree/b/y.txt");
    // Swap a folder for a link between listing and entering it.
    auto walker = FileWalker::open(h.path("tree"), {}, [&](const std::string& path, int error) {
        // On Linux, opening a link with O_NOFOLLOW fails with ELOOP, or with ENOTDIR when
        // O_DIRECTORY is asked for too, so either number is accepted.
        EXPECT_TRUE(error == ELOOP || error == ENOTDIR) << path << " " << error;
        return false;
    });
    std::vector<std::string> seen;
    while (const WalkEntry* e = walker->next()) {
        seen.push_back(e->relativePath);
        if (e->isDirectory()) {
            // The entry has been reported but not yet entered. The new link leads to the same
            // content, so a walker that followed it would carry on without an error.
            std::filesystem::rename(e->path, e->path + "-moved");
            std::filesystem::create_directory_symlink(e->path + "-moved", e->path);
        }
    }
    EXPECT_EQ(seen.size(), 1u);  // the walk ended at the first failure
}

TEST(Environment, MountInfo) {
    const std::string text =
        "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
        "30 22 0:45 / /srv/nfs\\040share rw - nfs4 host:/x rw\n"
        "31 22 0:46 / /mnt/ssh rw - fuse.sshfs u@h: rw\n"
        "broken line\n";
    // The broken line is dropped without failing the rest, which leaves three mounts. The kernel
    // writes a space in a mount point as octal \040, and parsing has to turn it back.
    auto mounts = parseMountInfo(text);
    ASSERT_EQ(mounts.size(), 3u);
    EXPECT_EQ(mounts[1].mountPoint, "/srv/nfs share");
    EXPECT_EQ(mounts[1].fileSystemType, "nfs4");
    FixedVolumeTable table(mounts);
    EXPECT_EQ(table.isLocal("/srv/nfs share/a/b", std::nullopt), false);
    // "/srv/nfs/a" is not below the mount point "/srv/nfs share", so the root mount applies, and
    // its ext4 counts as local.
    EXPECT_EQ(table.isLocal("/srv/nfs/a", std::nullopt), true);
    EXPECT_EQ(table.isLocal("/mnt/ssh", std::nullopt), false);
    for (const char* type : {"nfs", "cifs", "smb3", "9p", "afs", "ceph", "glusterfs", "fuse.sshfs"})
        EXPECT_TRUE(isNetworkFileSystemType(type)) << type;
    // A "fuse." prefix alone does not make a type a network one: fuse.portal is local, while
    // fuse.sshfs above is not.
    for (const char* type : {"ext4", "btrfs", "tmpfs", "overlay", "fuse.portal"})
        EXPECT_FALSE(isNetworkFileSystemType(type)) << type;
    // The real table knows the root file system.
    MountInfoVolumeTable real;
    // Whether the root is local depends on the machine, so only the presence of an answer is
    // checked. A path that does not exist gets none, although it would lie below the root mount.
    EXPECT_TRUE(real.isLocal("/", std::nullopt).has_value());
    EXPECT_FALSE(real.isLocal("/no/such/path", std::nullopt).has_value());
}

TEST(Environment, DesktopEntries) {
    FakeHome h;
    const std::string valid = h.desktopEntry(h.systemApplications(), "firefox.desktop");
    const std::string missingProgram = h.desktopEntry(h.systemApplications(), "slack.desktop", false);
    const std::string link = h.desktopEntry(h.systemApplications(), "dropbox.desktop", true, "Link");
    const std::string unknown = h.desktopEntry(h.systemApplications(), "org.example.Tool.desktop");
    const std::string hidden = h.systemApplications() + "/hidden.desktop";
    // Type and Exec are in order here, which leaves Hidden=true as the reason to ignore the entry.
    std::ofstream(hidden) << "[Desktop Entry]\nType=Application\nExec=/bin/sh\nHidden=true\n";
    const std::string viaEnv = h.systemApplications() + "/env.desktop";
    // The command goes through env with an assignment and a quoted program path, and the entry
    // must still be accepted.
    std::ofstream(viaEnv) << "[Desktop Entry]\nType=Application\nExec=env A=1 \"" << h.root + "/bin/prog-firefox.desktop"
                          << "\" --new\n";
    EXPECT_EQ(h.applications->bundleIdentifier(valid), "org.mozilla.firefox");
    EXPECT_FALSE(h.applications->bundleIdentifier(missingProgram));
    EXPECT_FALSE(h.applications->bundleIdentifier(link));
    // The identifier is the file name without ".desktop". A known name such as firefox.desktop is
    // translated instead, here to org.mozilla.firefox.
    EXPECT_EQ(h.applications->bundleIdentifier(unknown), "org.example.Tool");
    EXPECT_FALSE(h.applications->bundleIdentifier(hidden));
    EXPECT_EQ(h.applications->bundleIdentifier(viaEnv), "env");
    EXPECT_EQ(h.applications->applicationForBundleIdentifier("org.mozilla.firefox"), valid);
    EXPECT_FALSE(h.applications->applicationForBundleIdentifier("com.apple.Safari"));

    // The icon: only the entry group's own key counts, a localised Icon[xx] or another group's does not.
    const std::string icons = h.systemApplications() + "/icons.desktop";
    // The first group's Icon=other comes earlier in the file and must not win. The last line has
    // blanks around key and value, which are trimmed. There is no Type or Exec, so the icon is
    // read without the entry being launchable.
    std::ofstream(icons) << "[Desktop Action New]\nIcon=other\n[Desktop Entry]\nIcon[de]=lokal\n Icon = /opt/x/icon.png \n";
    const std::string blank = h.systemApplications() + "/blank.desktop";
    // An Icon key with nothing after it counts as no icon, the same as a missing file.
    std::ofstream(blank) << "[Desktop Entry]\nIcon=\n";
    EXPECT_EQ(ApplicationLocator::iconName(icons), "/opt/x/icon.png");
    EXPECT_FALSE(ApplicationLocator::iconName(valid));
    EXPECT_FALSE(ApplicationLocator::iconName(blank));
    EXPECT_FALSE(ApplicationLocator::iconName(h.systemApplications() + "/absent.desktop"));
}

}  // namespace
}  // namespace murnvale
