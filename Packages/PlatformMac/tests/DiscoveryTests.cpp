// Discovery of meeting recordings, work applications, content folders and
// Photos libraries over fake homes and fake desktop entries.
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "FakeHome.h"
#include "murnvale/platformmac/ContentLocationDiscovery.h"
#include "murnvale/platformmac/MeetingRecordingDiscovery.h"
#include "murnvale/platformmac/PhotosLibraryDiscovery.h"
#include "murnvale/platformmac/WorkApplicationDiscovery.h"

namespace murnvale {
namespace {
using testing::FakeHome;
using Availability = RecordingDirectoryAvailability;
namespace M = MeetingRecordingDiscovery;

// Runs `f` in a child under an unprivileged user (root reads everything) and returns its exit code.
template <class F>
int asNobody(F f) {
    // The child works on a copy of the test's memory, so what `f` changes is lost and its exit
    // code is the only result. An exit code keeps 8 bits, so `f` must return small, non-negative
    // numbers.
    pid_t child = ::fork();
    if (child == 0) {
        // The group goes first, because a process that has given up root may no longer change it.
        // 255 reports that the switch failed. A test that is not run as root goes on as its own
        // user.
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(255);
        ::_exit(f());
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // 254 stands for a child that was ended by a signal, so `f` should not use 254 or 255 itself.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 254;
}

// The result refers into `all`. It is valid until that vector is changed or destroyed, so a
// temporary vector is fine only within one expression.
const MeetingRecordingSource& sourceOf(const std::vector<MeetingRecordingSource>& all, const std::string& id) {
    for (const auto& s : all)
        if (s.provider.id == id) return s;
    // Throwing makes the test fail with the missing id.
    throw std::runtime_error("no source " + id);
}

TEST(MeetingRecordingDiscovery, ScanWithoutApplications) {
    FakeHome h;
    auto all = M::scan(h.home, {}, *h.env);
    // The whole catalogue comes back even when nothing is installed.
    ASSERT_EQ(all.size(), 13u);
    for (const auto& s : all) {
        // These three have a default folder in the home. It is listed though missing, and a
        // missing default does not make the source detected.
        const bool hasDefault = s.provider.id == "zoom" || s.provider.id == "tencent" || s.provider.id == "voov";
        ASSERT_EQ(s.directories.size(), hasDefault ? 1u : 0u) << s.provider.id;
        if (hasDefault) EXPECT_EQ(s.directories[0].availability, Availability::missing);
        EXPECT_FALSE(s.isDetected()) << s.provider.id;
    }
    EXPECT_EQ(sourceOf(all, "zoom").directories[0].url, h.path("Documents/Zoom"));
    EXPECT_EQ(all[1].provider.name(), "腾讯会议");

    h.mkdir("Documents/Zoom");
    const std::string custom = h.mkdir("Recordings");
    // The zoom path ends in "/." and is the default folder once standardised, so the two must
    // merge into one entry. The folder for "other" does not exist.
    all = M::scan(h.home, {{"meet", {custom}}, {"zoom", {h.path("Documents/Zoom/.")}}, {"other", {h.path("none")}}},
                  *h.env);
    EXPECT_TRUE(sourceOf(all, "meet").isDetected());
    // A folder the user chose is enough for detection even though it is missing, unlike a default
    // folder.
    EXPECT_TRUE(sourceOf(all, "other").isDetected());
    const auto& zoom = sourceOf(all, "zoom");
    ASSERT_EQ(zoom.directories.size(), 1u);
    // The merged entry keeps the mark of the user's choice.
    EXPECT_TRUE(zoom.directories[0].isCustom);
    EXPECT_EQ(zoom.directories[0].availability, Availability::available);
    EXPECT_TRUE(zoom.isDetected());
}

TEST(MeetingRecordingDiscovery, ApplicationPrecedence) {
    {
        // By identifier before any name.
        FakeHome h;
        // Both entries are valid and in the same folder, so only the identifier rule can decide.
        h.desktopEntry(h.systemApplications(), "Zoom.desktop");
        const std::string byID = h.desktopEntry(h.systemApplications(), "us.zoom.Zoom.desktop");
        EXPECT_EQ(M::installedApplications(h.home, *h.env)["zoom"], byID);
    }
    FakeHome h;
    // Names in the system folders before names in the user folders, whatever the name order.
    h.desktopEntry(h.userApplications(), "Zoom.desktop");
    const std::string systemName = h.desktopEntry(h.systemApplications(), "zoom.desktop");
    h.desktopEntry(h.userApplications(), "wemeet.desktop");
    // The same file name exists in both places, so only the folder order decides.
    const std::string tencent = h.desktopEntry(h.systemApplications(), "wemeet.desktop");
    // A broken entry is skipped for the next candidate.
    h.desktopEntry(h.userApplications(), "com.alibabainc.dingtalk.desktop", /*validProgram=*/false);
    // The identifier entry above would win if its program were valid. As it is not, the search
    // goes on to the plain name.
    const std::string dingtalk = h.desktopEntry(h.userApplications(), "dingtalk.desktop");
    // The program is valid, but the entry's type is Link, so it is not an application.
    h.desktopEntry(h.userApplications(), "webex.desktop", true, "Link");
    auto apps = M::installedApplications(h.home, *h.env);
    EXPECT_EQ(apps["zoom"], systemName);
    EXPECT_EQ(apps["tencent"], tencent);
    EXPECT_EQ(apps["dingtalk"], dingtalk);
    // count() instead of [], since [] would insert an empty entry for the missing key.
    EXPECT_EQ(apps.count("webex"), 0u);
    EXPECT_EQ(apps.count("meet"), 0u);
    // No recording folder exists in this home, so the installed application alone makes the source
    // detected.
    EXPECT_TRUE(sourceOf(M::scan(h.home, {}, *h.env), "tencent").isDetected());
}

TEST(MeetingRecordingDiscovery, FolderAvailability) {
    FakeHome h;
    const std::string folder = h.mkdir("Rec");
    const std::string locked = h.mkdir("Locked");
    ::chmod(locked.c_str(), 0);
    EXPECT_EQ(M::availability(folder, *h.env), Availability::available);
    EXPECT_EQ(M::availability(h.path("Missing"), *h.env), Availability::missing);
    // Nothing was made at Rec/file either, so a path that lacks several levels counts as missing
    // too.
    EXPECT_EQ(M::availability(h.path("Rec/file/below"), *h.env), Availability::missing);
    // From here on the items exist but are refused: a plain file, a link even to a good folder, a
    // folder named .git and one below a hidden folder.
    EXPECT_EQ(M::availability(h.write("file.mp4"), *h.env), Availability::unsupported);
    EXPECT_EQ(M::availability(h.link(folder, "RecLink"), *h.env), Availability::unsupported);
    EXPECT_EQ(M::availability(h.mkdir("Project/.git"), *h.env), Availability::unsupported);
    EXPECT_EQ(M::availability(h.mkdir(".config/zoom"), *h.env), Availability::unsupported);
    // Root could read the folder in spite of its mode, so the check runs in the child. The enum
    // value travels as the exit code, which is why integers are compared.
    EXPECT_EQ(asNobody([&] { return static_cast<int>(M::availability(locked, *h.env)); }),
              static_cast<int>(Availability::inaccessible));

    EXPECT_EQ(recordingAvailability::fromRawValue("inaccessible"), Availability::inaccessible);
    // Raw values are matched with their exact case, and an unknown one gives no value.
    EXPECT_FALSE(recordingAvailability::fromRawValue("Available"));
    EXPECT_EQ(recordingAvailability::title(Availability::missing), "目录不存在或尚未生成");
}

TEST(MeetingRecordingDiscovery, WatchCoverage) {
    using C = M::WatchCoverage;
    struct Case {
        std::vector<std::string> watched;
        C expected;
    };
    const std::string folder = "/home/ana/Videos/Zoom";
    // Whole path components are compared, after dots and trailing slashes are dealt with, so "Zoo"
    // is not a parent of "Zoom". A watched parent outweighs a watched child: with both "2024" and
    // "/home/ana" the folder is covered.
    const std::vector<Case> cases{
        {{}, C::none},
        {{"/home/ana/Videos/Zoom"}, C::covered},
        {{"/home/ana/Videos/Zoom/"}, C::covered},
        {{"/home/ana/Videos"}, C::covered},
        {{"/home/ana/Videos/Zoom/2024"}, C::containsWatchedDirectory},
        {{"/home/ana/Videos/Zoom/2024", "/home/ana"}, C::covered},
        {{"/home/ana/Videos/Zoo"}, C::none},
        {{"/home/ana/Videos/Zoom Meetings"}, C::none},
        {{"/home/ana/Videos/../Videos/Zoom"}, C::covered},
    };
    for (const auto& c : cases) EXPECT_EQ(M::watchCoverage(folder, c.watched), c.expected) << c.watched.size();
}

TEST(WorkApplicationDiscovery, ApplicationsAndFolders) {
    {
        FakeHome h(SourceLayout::macOS);
        EXPECT_TRUE(WorkApplicationDiscovery::scan(*h.env).empty());
    }
    FakeHome h(SourceLayout::macOS);
    // The mount table puts Box-Network on nfs4. The folder itself is made further down, so only
    // the network volume can keep it out of the result.
    h.build(SourceLayout::macOS, {{0, "/", "ext4"}, {0, h.path("Library/CloudStorage/Box-Network"), "nfs4"}});
    h.mkdir("Dropbox");
    h.mkdir("OneDrive");
    h.mkdir("Library/CloudStorage/OneDrive-Personal");
    h.mkdir("Library/CloudStorage/OneDrive-Work");
    h.mkdir("Library/CloudStorage/.hidden-OneDrive");
    h.write("Library/CloudStorage/GoogleDrive-file");
    h.mkdir("Library/CloudStorage/Box-Network");
    const std::string slack = h.desktopEntry(h.systemApplications(), "slack.desktop");
    const std::string chrome = h.desktopEntry(h.userApplications(), "google-chrome.desktop");
    auto found = WorkApplicationDiscovery::scan(*h.env);
    std::vector<std::string> ids;
    for (const auto& f : found) ids.push_back(f.providerID);
    // Box on the network, the hidden folder and the plain file named GoogleDrive-file add nothing.
    // The order differs from the one in which the items were made.
    EXPECT_EQ(ids, (std::vector<std::string>{"slack", "dropbox", "onedrive", "browser"}));
    ASSERT_EQ(found.size(), 4u);
    EXPECT_EQ(found[0].applicationURL, slack);
    // An application without folders is enough to be found, and so is a folder without an
    // application, as Dropbox shows next.
    EXPECT_TRUE(found[0].directories.empty());
    EXPECT_FALSE(found[1].applicationURL);
    EXPECT_EQ(found[1].directories, std::vector<std::string>{h.path("Dropbox")});
    // All three folders belong to one entry, with the one directly in the home first.
    EXPECT_EQ(found[2].directories,
              (std::vector<std::string>{h.path("OneDrive"), h.path("Library/CloudStorage/OneDrive-Personal"),
                                        h.path("Library/CloudStorage/OneDrive-Work")}));
    EXPECT_EQ(found[3].applicationURL, chrome);
}

TEST(ContentLocationDiscovery, Scan) {
    FakeHome h;
    const std::string docs = h.mkdir("Docs");
    h.write("Docs/a.pdf");
    h.write("Docs/b.zzz");
    h.write("Docs/Deck.pages/preview.jpg");
    h.write("Docs/Deck.pages/Index/x.txt");
    h.mkdir("Other");
    h.write("Other/a.zzz");
    h.write("Watched/Inner/a.txt");
    h.write("Around/Watched2/a.txt");
    h.write("Around/b.txt");
    const std::string file = h.write("plain.pdf");
    // The first two are the same folder in two spellings, and only the first names a provider.
    std::vector<ContentLocation> candidates{{docs + "/", "github"},     {docs + "/./"},
                                            {h.path("Other")},          {h.path("Watched/Inner")},
                                            {h.path("Around")},         {h.path("Missing")},
                                            {file},                     {h.mkdir(".config/app")}};
    auto report = ContentLocationDiscovery::scan(candidates, {h.path("Watched"), h.path("Around/Watched2")}, 100, {},
                                                 *h.env);
    ASSERT_EQ(report.locations.size(), 2u);
    // Docs holds four files but counts 2. b.zzz has no supported format, and the two files inside
    // Deck.pages do not add one each.
    EXPECT_EQ(report.locations[0], ContentLocation(docs, std::string("github"), 2, false));
    EXPECT_EQ(report.locations[1].url, h.path("Around"));
    // "Around" contains a watched folder but is not inside one, so it stays, and the file in
    // Watched2 is counted with b.txt.
    EXPECT_EQ(report.locations[1].fileCount, 2);
    // A missing folder, a watched one and one without supported files are dropped silently. A
    // plain file and a hidden location are reported.
    EXPECT_EQ(report.issues,
              (std::vector<std::string>{"plain.pdf：无法检查，请重新选择目录。", "app：无法检查，请重新选择目录。"}));
    // The callback reports cancellation at once, so nothing is returned.
    EXPECT_TRUE(ContentLocationDiscovery::scan(candidates, {}, 100, [] { return true; }, *h.env).locations.empty());
}

TEST(ContentLocationDiscovery, EntryLimit) {
    FakeHome h;
    // Eleven entries against a limit of 10 end the walk early. Nothing was found until then, so
    // the result is an issue and not a claim that the folder is empty.
    for (int i = 0; i < 11; ++i) h.write(fmt::format("Eleven/{}.zzz", i));
    for (int i = 0; i < 11; ++i) h.write(fmt::format("Supported/{}.txt", i));
    for (int i = 0; i < 10; ++i) h.write(fmt::format("Ten/{}.txt", i));
    h.write("Two/a.txt");
    h.write("Two/b.txt");
    auto scan = [&](const std::string& folder, int limit) {
        return ContentLocationDiscovery::scan({{h.path(folder)}}, {}, limit, {}, *h.env);
    };
    auto eleven = scan("Eleven", 10);
    EXPECT_TRUE(eleven.locations.empty());
    EXPECT_EQ(eleven.issues, std::vector<std::string>{"Eleven：检查未完成，暂未发现支持格式的文件。"});
    auto supported = scan("Supported", 10);
    ASSERT_EQ(supported.locations.size(), 1u);
    // The walk stops after ten of the eleven files, so the count is a lower bound and `partial` is
    // set.
    EXPECT_EQ(supported.locations[0].fileCount, 10);
    EXPECT_TRUE(supported.locations[0].partial);
    auto ten = scan("Ten", 10);
    ASSERT_EQ(ten.locations.size(), 1u);
    // Exactly ten entries at a limit of 10 are a complete walk. Only an entry beyond the limit
    // makes the result partial.
    EXPECT_FALSE(ten.locations[0].partial);
    // Zero and negative limits act like 1: one of the two files is counted and the rest is left.
    for (int limit : {0, -5}) {
        auto two = scan("Two", limit);
        ASSERT_EQ(two.locations.size(), 1u);
        EXPECT_EQ(two.locations[0].fileCount, 1);
        EXPECT_TRUE(two.locations[0].partial);
    }
    EXPECT_TRUE(scan("Eleven", 100).issues.empty());  // walked completely, nothing found, no issue
}

TEST(ContentLocationDiscovery, UnreadableSubfolderMakesItPartial) {
    FakeHome h;
    h.write("Mixed/a.txt");
    h.write("Mixed/Locked/b.txt");
    ::chmod(h.path("Mixed/Locked").c_str(), 0);
    // A failed expectation in the child would not reach this process, so the outcome is packed
    // into the exit code. One file and partial give 1 * 10 + 1 = 11.
    int code = asNobody([&] {
        auto r = ContentLocationDiscovery::scan({{h.path("Mixed")}}, {}, 100, {}, *h.env);
        // The last digit is otherwise 0 or 1, so 99 cannot be mistaken for a count.
        if (r.locations.size() != 1 || !r.issues.empty()) return 99;
        return r.locations[0].fileCount * 10 + (r.locations[0].partial ? 1 : 0);
    });
    EXPECT_EQ(code, 11);
}

TEST(ContentLocationDiscovery, MinimalRoots) {
    auto urls = [](const std::vector<ContentLocation>& ls) {
        std::vector<std::string> out;
        for (const auto& l : ls) out.push_back(l.url);
        return out;
    };
    // /a/b/c is covered by /a/b and goes. /z moves to the front although it was given last.
    EXPECT_EQ(urls(ContentLocationDiscovery::minimalRoots({{"/a/b/c"}, {"/a/b"}, {"/z"}})),
              (std::vector<std::string>{"/z", "/a/b"}));
    // "project" is the start of the text "project-2" but not its parent folder, so both stay.
    EXPECT_EQ(urls(ContentLocationDiscovery::minimalRoots({{"/a/project-2"}, {"/a/project"}})),
              (std::vector<std::string>{"/a/project", "/a/project-2"}));
    // The same folder with and without a trailing slash. The first entry wins and keeps its
    // provider and its count.
    auto same = ContentLocationDiscovery::minimalRoots({{"/a/x", std::string("first"), 3}, {"/a/x/", std::string("second")}});
    ASSERT_EQ(same.size(), 1u);
    EXPECT_EQ(same[0].providerID, "first");
    EXPECT_EQ(same[0].fileCount, 3);
}

TEST(PhotosLibraryDiscovery, Discover) {
    using Kind = PhotosLibraryDiscoveryResult::Kind;
    auto kind = [](const FakeHome& h) { return PhotosLibraryDiscovery::discover(h.home, *h.env).kind; };
    {
        FakeHome h(SourceLayout::macOS);
        EXPECT_EQ(kind(h), Kind::notFound);
        h.mkdir("Pictures/Holiday");
        h.write("Pictures/photo.jpg");
        // A plain file with the right extension, and below it a link to a real library: neither
        // counts.
        h.write("Pictures/Fake.photoslibrary");
        h.link(h.mkdir("Elsewhere/Real.photoslibrary"), "Pictures/Linked.photoslibrary");
        EXPECT_EQ(kind(h), Kind::notFound);
        // The extension is matched without regard to case.
        const std::string library = h.mkdir("Pictures/Family.PHOTOSLIBRARY");
        EXPECT_EQ(PhotosLibraryDiscovery::discover(h.home, *h.env), PhotosLibraryDiscoveryResult::found(library));
        // The same home through a link or with dot components.
        h.link(h.home, "../home-link");
        // The answer is the library's path under the real home, not under the link.
        EXPECT_EQ(PhotosLibraryDiscovery::discover(h.root + "/home-link", *h.env),
                  PhotosLibraryDiscoveryResult::found(library));
        EXPECT_EQ(PhotosLibraryDiscovery::discover(h.home + "/./Pictures/..", *h.env),
                  PhotosLibraryDiscoveryResult::found(library));
        h.mkdir("Pictures/Second.photoslibrary");
        EXPECT_EQ(kind(h), Kind::multiple);
    }
    {
        FakeHome h(SourceLayout::macOS);
        // When Pictures itself is a link the folder is not searched, and the answer is
        // "unavailable" rather than "not found".
        h.link(h.mkdir("RealPictures"), "Pictures");
        EXPECT_EQ(kind(h), Kind::unavailable);
    }
    {
        // Without a layout argument, the same folder name is searched.
        FakeHome h;
        h.mkdir("Pictures/Photos Library.photoslibrary");
        EXPECT_EQ(kind(h), Kind::found);
    }
}

}  // namespace
}  // namespace murnvale
