// The source catalogue: locations, safety rules and visibility, over fake homes in both layouts.
#include <gtest/gtest.h>

#include "FakeHome.h"
#include "murnvale/platformmac/EnhancedLocalSources.h"

namespace murnvale {
namespace {
using testing::FakeHome;
namespace S = EnhancedLocalSources;

// True when the catalogue accepts the path for this id and the selection rules accept it as well.
// A false result may come from either step, and an unknown id is false, not an error.
bool safe(const FakeHome& h, const std::string& id, const std::string& path) {
    auto s = S::source(id, path, h.home, *h.env);
    return s && S::isSafeSelection(*s, h.home, *h.env);
}

TEST(EnhancedLocalSources, CatalogueOrderAndLinuxLocations) {
    FakeHome h;
    auto all = S::all(h.home, *h.env);
    std::vector<std::string> ids;
    for (const auto& s : all) ids.push_back(s.id);
    // Later lines use fixed indexes into this list, so a change of order must be carried over to
    // them.
    EXPECT_EQ(ids, (std::vector<std::string>{"desktop", "documents", "downloads", "pictures", "movies", "music",
                                             "apple-mail", "safari", "apple-messages", "apple-notes", "chrome", "edge",
                                             "firefox", "apple-photos", "other-local-app", "time-machine"}));
    // An unknown id gives an empty string, which matches none of the paths expected below.
    auto at = [&](const std::string& id) {
        for (const auto& s : all)
            if (s.id == id) return s.url;
        return std::string();
    };
    EXPECT_EQ(at("movies"), h.path("Videos"));
    EXPECT_EQ(at("chrome"), h.path(".config/google-chrome"));
    EXPECT_EQ(at("edge"), h.path(".config/microsoft-edge"));
    EXPECT_EQ(at("firefox"), h.path(".config/mozilla/firefox")) << "where a current Firefox makes its profiles";
    EXPECT_EQ(at("other-local-app"), h.path(".local/share"));
    // Listed in the Linux layout too. Leaving it out there is the work of visibleSources.
    EXPECT_EQ(at("time-machine"), "/Volumes");
    EXPECT_EQ(all[0].name(), "桌面");
    // By the order above, 13 is apple-photos, 1 is documents and 7 is safari.
    EXPECT_TRUE(all[13].requiresLocation());
    EXPECT_FALSE(all[1].usesFullDiskAccess());
    EXPECT_TRUE(all[7].requiresFullDiskAccess());
}

// A browser's profiles are found in each folder its versions use; the first
// that exists is the source, and a root kept at another one stays valid.
TEST(EnhancedLocalSources, BrowserProfilesInTheirLegacyAndXdgFolders) {
    struct Case {
        const char* what;
        std::vector<std::string> made;  // relative to the home
        const char* id;
        std::string expected;
    } cases[] = {
        {"Firefox 147+, XDG only", {"cfg/mozilla/firefox/ab.default-release"}, "firefox", "cfg/mozilla/firefox"},
        {"an older Firefox", {".mozilla/firefox/ab.default"}, "firefox", ".mozilla/firefox"},
        {"both: Firefox keeps the legacy folder", {".mozilla/firefox", "cfg/mozilla/firefox"}, "firefox",
         ".mozilla/firefox"},
        {"Chrome in the XDG folder", {"cfg/google-chrome/Default"}, "chrome", "cfg/google-chrome"},
        {"Chromium only", {"cfg/chromium/Default"}, "chrome", "cfg/chromium"},
        {"Chrome and Chromium", {"cfg/google-chrome", "cfg/chromium"}, "chrome", "cfg/google-chrome"},
        {"Edge in the XDG folder", {"cfg/microsoft-edge/Default"}, "edge", "cfg/microsoft-edge"},
        {"nothing yet", {}, "firefox", "cfg/mozilla/firefox"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new home for each case, so folders made for one cannot decide the next.
        FakeHome h;
        ::setenv("XDG_CONFIG_HOME", h.path("cfg").c_str(), 1);
        // Follows the setenv, so that the environment used below knows the changed configuration
        // folder.
        h.build(SourceLayout::linux, {{0, "/", "ext4"}});
        for (const auto& folder : c.made) h.mkdir(folder);
        // Without a path the catalogue picks the location itself.
        auto chosen = S::source(c.id, std::nullopt, h.home, *h.env);
        ASSERT_TRUE(chosen);
        EXPECT_EQ(chosen->url, h.path(c.expected));
        // With nothing made, a default location is still named, but it does not exist and so is
        // not a safe choice.
        EXPECT_EQ(safe(h, c.id, h.path(c.expected)), !c.made.empty())
            << "an existing profile folder is a safe choice, not one that cannot be accessed";
    }

    FakeHome h;
    // Both folders exist, and by the cases above the legacy one would be picked. A path at the
    // other one must be accepted all the same.
    h.mkdir(".mozilla/firefox");
    h.mkdir(".config/mozilla/firefox/x.default-release");
    EXPECT_TRUE(safe(h, "firefox", h.path(".config/mozilla/firefox"))) << "a root kept at the other folder";
    auto item = h.path(".config/mozilla/firefox/x.default-release/places.sqlite");
    h.write(".config/mozilla/firefox/x.default-release/places.sqlite", "db");
    // No id is given, so the source has to be recognised from the root path alone.
    auto protector = S::protectedSourceRoot(item, h.path(".config/mozilla/firefox"), std::nullopt, h.home, *h.env);
    ASSERT_TRUE(protector);
    EXPECT_EQ(protector->id, "firefox");
    EXPECT_FALSE(safe(h, "firefox", h.path(".config/mozilla"))) << "only the browser's own folders";
}

TEST(EnhancedLocalSources, UserDirsMoveStandardFolders) {
    FakeHome h;
    h.write(".config/user-dirs.dirs",
            "# written by xdg-user-dirs-update\n"
            "XDG_VIDEOS_DIR=\"$HOME/Filme\"\n"
            "XDG_DOCUMENTS_DIR=\"$HOME\"\n"        // equal to the home: ignored
            "XDG_MUSIC_DIR=\"/srv/music\"\n"       // outside the home: ignored
            "XDG_DOWNLOAD_DIR=\"" + h.home + "/Net Downloads\"\n");
    // Keyed by id, so the checks do not depend on the catalogue order.
    std::map<std::string, std::string> got;
    for (const auto& s : S::all(h.home, *h.env)) got[s.id] = s.url;
    EXPECT_EQ(got["movies"], h.path("Filme"));
    // The two ignored entries fall back to the default names in the home and do not drop the
    // source.
    EXPECT_EQ(got["documents"], h.path("Documents"));
    EXPECT_EQ(got["music"], h.path("Music"));
    // An absolute path is fine as long as it lies inside the home, and the space in it is kept.
    EXPECT_EQ(got["downloads"], h.path("Net Downloads"));
    // The file has no entry for pictures, so the default name is used.
    EXPECT_EQ(got["apple-photos"], h.path("Pictures"));
}

TEST(EnhancedLocalSources, SourceByIDAndRootPath) {
    FakeHome h(SourceLayout::macOS);
    EXPECT_TRUE(S::source("safari", h.path("Library/Safari"), h.home, *h.env));
    // Paths are standardised before they are compared, so a trailing slash makes no difference.
    EXPECT_TRUE(S::source("safari", h.path("Library/Safari/"), h.home, *h.env));
    // Safari has a fixed place, so another folder is not accepted for it.
    EXPECT_FALSE(S::source("safari", h.path("Library/Other"), h.home, *h.env));
    // A Photos library may lie elsewhere, so its absolute path is taken over as given. The file is
    // not looked for here, as this one was never made.
    auto photos = S::source("apple-photos", "/Volumes/Ext/Photos.photoslibrary", h.home, *h.env);
    ASSERT_TRUE(photos);
    EXPECT_EQ(photos->url, "/Volumes/Ext/Photos.photoslibrary");
    EXPECT_FALSE(S::source("apple-photos", "relative/Photos.photoslibrary", h.home, *h.env));
    // The explicit length of 12 keeps the zero byte and the "b" after it. Without it the string
    // would end at "/Volumes/a" and test nothing.
    EXPECT_FALSE(S::source("apple-photos", std::string("/Volumes/a\0b", 12), h.home, *h.env));
    EXPECT_FALSE(S::source("unknown", std::nullopt, h.home, *h.env));
    EXPECT_EQ(S::source("chrome", std::nullopt, h.home, *h.env)->url,
              h.path("Library/Application Support/Google/Chrome"));
}

TEST(EnhancedLocalSources, PhotosLibrarySelection) {
    // The network mount is a folder of the fake home.
    FakeHome probe(SourceLayout::macOS);
    FakeHome h(SourceLayout::macOS, {{0, "/", "ext4"}, {0, probe.home + "/Net", "nfs4"}});
    h.mkdir("Pictures/Photos Library.photoslibrary");
    h.mkdir("Pictures/Plain Folder");
    h.link(h.path("Pictures"), "PicturesLink");
    probe.mkdir("Net/Shared.photoslibrary");
    EXPECT_TRUE(safe(h, "apple-photos", h.path("Pictures/Photos Library.photoslibrary")));
    // The very library accepted above, but reached through a link.
    EXPECT_FALSE(safe(h, "apple-photos", h.path("PicturesLink/Photos Library.photoslibrary")));
    // A real folder in the right place, refused because it lacks the library extension.
    EXPECT_FALSE(safe(h, "apple-photos", h.path("Pictures/Plain Folder")));
    EXPECT_FALSE(safe(h, "apple-photos", "/Volumes/Library.photoslibrary"));
    // On a network volume, even though it lies inside a home.
    FakeHome net(SourceLayout::macOS, {{0, "/", "ext4"}, {0, h.path("Pictures"), "nfs"}});
    // The same folder passed above with the mount table of `h`. The table of `net` lists its
    // parent as nfs.
    EXPECT_FALSE(safe(net, "apple-photos", h.path("Pictures/Photos Library.photoslibrary")));
}

TEST(EnhancedLocalSources, OtherLocalApplicationFolder) {
    FakeHome mac(SourceLayout::macOS);
    // An application's own folder is allowed, but not the folder that holds them all, nor one that
    // contains or lies within a catalogued source. Application bundles and caches are refused as
    // well.
    const std::vector<std::pair<std::string, bool>> macCases{
        {"Library/Application Support/SomeApp", true},
        {"Library/Application Support", false},
        {"Library/Application Support/Google", false},                  // holds the Chrome source
        {"Library/Application Support/Google/Chrome/Default", false},   // inside the Chrome source
        {"Library/Containers/com.x/Data/Some.app/Contents", false},
        {"Library/Application Support/App/Caches", false},
    };
    for (const auto& [relative, expected] : macCases) {
        // Made first, so that a refusal cannot be due to a missing folder.
        mac.mkdir(relative);
        EXPECT_EQ(safe(mac, "other-local-app", mac.path(relative)), expected) << relative;
    }
    FakeHome h;
    // Data of an application under .var/app is allowed like that under .local/share. Keyrings, our
    // own data and ordinary documents are not.
    const std::vector<std::pair<std::string, bool>> linuxCases{
        {".local/share/SomeApp", true},
        {".var/app/org.example.App/data/Files", true},
        {".config/google-chrome/Default", false},
        {".local/share/keyrings", false},
        {".local/share/Murnvale", false},  // our own data
        {"Documents/Notes", false},
    };
    for (const auto& [relative, expected] : linuxCases) {
        h.mkdir(relative);
        EXPECT_EQ(safe(h, "other-local-app", h.path(relative)), expected) << relative;
    }
}

TEST(EnhancedLocalSources, TimeMachineBackupFolders) {
    const std::string user = "/Volumes/Backup/Backups.backupdb/Mac/Snapshot/Data/Users/ana";
    // None of these paths is created, so the answer rests on the path alone. It takes a place
    // under /Volumes, a backup folder and a named user below Users: the bare Users folder fails,
    // and so does a backup under /Users. The user's Library and a .git folder are refused even
    // inside a valid backup.
    const std::vector<std::pair<std::string, bool>> cases{
        {user, true},
        {user + "/Documents", true},
        {user + "/Library", false},
        {"/Volumes/Backup", false},
        {"/Volumes/Backup/Backups.backupdb/Mac/Snapshot/Data/Users", false},
        {"/Users/ana/Backups.backupdb/x/Users/ana", false},
        {user + "/.git/x", false},
        {"/Volumes/Backup/Mac.backupbundle/Users/ana", true},
    };
    for (const auto& [path, expected] : cases) EXPECT_EQ(S::isTimeMachineBackupDirectory(path), expected) << path;
}

TEST(EnhancedLocalSources, StandardFolderOnlyAtItsPlaceWithoutLinks) {
    FakeHome h;
    h.mkdir("Documents");
    h.mkdir("Elsewhere");
    h.link(h.path("Elsewhere"), "Music");
    EXPECT_TRUE(safe(h, "documents", h.path("Documents")));
    // The folder exists, but it is not where the documents source lives.
    EXPECT_FALSE(safe(h, "documents", h.path("Elsewhere")));
    EXPECT_FALSE(safe(h, "music", h.path("Music")));     // a link
    EXPECT_FALSE(safe(h, "desktop", h.path("Desktop")));  // missing
}

TEST(EnhancedLocalSources, NoSymbolicLinksWalk) {
    FakeHome h;
    h.mkdir("a/b");
    h.write("a/b/file");
    h.link(h.path("a"), "alias");
    EXPECT_TRUE(S::hasNoSymbolicLinks(h.home, h.path("a/b"), true));
    // The last argument asks for the final item to be a folder, so the same file passes with false
    // and fails with true.
    EXPECT_TRUE(S::hasNoSymbolicLinks(h.home, h.path("a/b/file"), false));
    EXPECT_FALSE(S::hasNoSymbolicLinks(h.home, h.path("a/b/file"), true));
    // A link in the middle of the path is enough to refuse it, though the folder it leads to is
    // real.
    EXPECT_FALSE(S::hasNoSymbolicLinks(h.home, h.path("alias/b"), true));
    EXPECT_FALSE(S::hasNoSymbolicLinks(h.path("a"), h.home, true));  // not inside
    // Paths under /tmp and /var are not rewritten where they are real folders.
    EXPECT_TRUE(S::hasNoSymbolicLinks("/", h.path("a"), true));
}

TEST(EnhancedLocalSources, ProtectedSourceRoot) {
    FakeHome h;
    h.write(".config/google-chrome/Default/History");
    const std::string root = h.path(".config/google-chrome");
    // The owner is found from the item and the root, without an id.
    auto chrome = S::protectedSourceRoot(root + "/Default/History", root, std::nullopt, h.home, *h.env);
    ASSERT_TRUE(chrome);
    EXPECT_EQ(chrome->id, "chrome");
    // Documents is a catalogued source but not a protected one, so nothing is returned.
    EXPECT_FALSE(S::protectedSourceRoot(h.path("Documents/x"), h.path("Documents"), std::string("documents"), h.home,
                                        *h.env));
    // The root belongs to Chrome, but the item lies outside it, so the root alone does not decide.
    EXPECT_FALSE(S::protectedSourceRoot(h.path("elsewhere"), root, std::nullopt, h.home, *h.env));
}

TEST(EnhancedLocalSourceAvailability, VisibleSources) {
    FakeHome mac(SourceLayout::macOS);
    // Safari is the only application given as installed, so the other sources tied to an
    // application drop out, Apple Photos among them. The plain folders need no application.
    auto visible = EnhancedLocalSourceAvailability::visibleSources(S::all(mac.home, *mac.env), {"com.apple.Safari"},
                                                                    SourceLayout::macOS);
    std::vector<std::string> ids;
    for (const auto& s : visible) ids.push_back(s.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"desktop", "documents", "downloads", "pictures", "movies", "music",
                                             "safari", "other-local-app", "time-machine"}));

    FakeHome h;
    // The desktop entry's name is turned into the bundle identifier that the catalogue works with.
    h.desktopEntry(h.systemApplications(), "firefox-esr.desktop");
    // An entry without a valid program does not count as installed.
    h.desktopEntry(h.systemApplications(), "google-chrome.desktop", /*validProgram=*/false);
    auto installed = EnhancedLocalSourceAvailability::currentInstalledBundleIdentifiers(*h.env);
    EXPECT_EQ(installed, (std::set<std::string>{"org.mozilla.firefox"}));
    // The list is used again and must not keep the macOS ids.
    ids.clear();
    for (const auto& s : EnhancedLocalSourceAvailability::visibleSources(S::all(h.home, *h.env), installed))
        ids.push_back(s.id);
    // time-machine is gone here, although the catalogue still lists it in this layout.
    EXPECT_EQ(ids, (std::vector<std::string>{"desktop", "documents", "downloads", "pictures", "movies", "music",
                                             "firefox", "other-local-app"}));
}

}  // namespace
}  // namespace murnvale
