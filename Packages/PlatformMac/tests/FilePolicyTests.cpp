// The file policy over fake homes: one table of items under roots, then
// identity, versions and package limits, hash and the power supply.
#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "FakeHome.h"
#include "murnvale/platformmac/FilePolicy.h"
#include "murnvale/sharedprotocol/MurnvaleError.h"

namespace murnvale {
namespace {
using testing::FakeHome;

// What PermittedTable creates on disk at the item's path before it asks the policy.
enum class Kind { file, folder, link };

// One question to the policy. An empty sourceID stands for an ordinary root that the user added,
// as opposed to the root of an enhanced source.
struct Row {
    SourceLayout layout;
    std::optional<std::string> sourceID;
    std::string root;  // relative to the home ("" is the home)
    std::string item;  // relative to the root
    Kind kind;
    bool expected;
};

constexpr auto mac = SourceLayout::macOS;
constexpr auto lnx = SourceLayout::linux;
// These locations are relative to the home. The macOS ones are created in a fake home as well,
// since the layout passed to FakeHome selects the rules and not the system the test runs on.
const std::string kMail = "Library/Mail";
const std::string kSafari = "Library/Safari";
const std::string kChromeMac = "Library/Application Support/Google/Chrome";
const std::string kFirefoxMac = "Library/Application Support/Firefox/Profiles";
const std::string kMessages = "Library/Messages";
const std::string kNotes = "Library/Group Containers/group.com.apple.notes";
const std::string kPhotos = "Pictures/Lib.photoslibrary";
const std::string kAppData = "Library/Application Support/SomeApp";

// Rows mostly come in pairs that differ in one detail, so a changed verdict points at one rule.
// For example, 1.partial.emlx is refused under Messages but allowed under Attachments, and
// Passwords.txt is refused while "my passwords.txt" passes, so that name is matched as a whole.
// When a rule changes, change both rows of its pair.
const std::vector<Row>& rows() {
    // Names are case-sensitive for ordinary roots: Library is refused, library is not. A Chrome
    // profile number may use non-ASCII digits, but "Profile" without a number or with a letter is
    // refused. The chosen root matters too: SomeProvider/doc.txt is refused under
    // Library/CloudStorage, yet doc.txt is allowed once the provider folder itself is the root.
    // Likewise .config is refused below a Linux home root but accepted inside the documents
    // source.
    static const std::vector<Row> table{
        // Ordinary roots.
        {mac, {}, "Projects", "app/node_modules/x.js", Kind::file, false},
        {mac, {}, "Projects", ".git/config", Kind::file, false},
        {mac, {}, "Projects", "Caches/a.txt", Kind::file, false},
        {mac, {}, "Projects", "Library/a.txt", Kind::file, false},
        {mac, {}, "Projects", "library/a.txt", Kind::file, true},
        {mac, {}, "Projects", "link.txt", Kind::link, false},
        {mac, {}, "Library/CloudStorage/SomeProvider", "doc.txt", Kind::file, true},
        {mac, {}, "Library/CloudStorage", "SomeProvider/doc.txt", Kind::file, false},
        // Photos libraries only through their source.
        {mac, "pictures", "Pictures", "Lib.photoslibrary/originals/a.jpg", Kind::file, false},
        {mac, "apple-photos", kPhotos, "originals/a.jpg", Kind::file, true},
        {mac, "apple-photos", kPhotos, "Masters/b.mov", Kind::file, true},
        {mac, "apple-photos", kPhotos, "resources/a.jpg", Kind::file, false},
        {mac, "apple-photos", kPhotos, "originals/a.txt", Kind::file, false},
        // Safari.
        {mac, "safari", kSafari, "", Kind::folder, true},
        {mac, "safari", kSafari, "History.db", Kind::file, true},
        {mac, "safari", kSafari, "Databases", Kind::folder, false},
        {mac, "safari", kSafari, "Sub/History.db", Kind::file, false},
        // Chrome and Edge profiles.
        {mac, "chrome", kChromeMac, "Default/History", Kind::file, true},
        {mac, "chrome", kChromeMac, "Profile 3/Bookmarks", Kind::file, true},
        {mac, "chrome", kChromeMac, "Profile ٣/History", Kind::file, true},
        {mac, "chrome", kChromeMac, "Profile 3", Kind::folder, true},
        {mac, "chrome", kChromeMac, "Profile/History", Kind::file, false},
        {mac, "chrome", kChromeMac, "Profile x/History", Kind::file, false},
        {mac, "chrome", kChromeMac, "System Profile/History", Kind::file, false},
        {mac, "chrome", kChromeMac, "Default/Cookies", Kind::file, false},
        {mac, "chrome", kChromeMac, "Default/IndexedDB/History", Kind::file, false},
        {mac, "chrome", kChromeMac, "Default/Sub/History", Kind::file, false},
        // Firefox.
        {mac, "firefox", kFirefoxMac, "abcd.default-release/places.sqlite", Kind::file, true},
        {mac, "firefox", kFirefoxMac, ".hidden/places.sqlite", Kind::file, false},
        {mac, "firefox", kFirefoxMac, "abcd.default-release/cookies.sqlite", Kind::file, false},
        // Messages.
        {mac, "apple-messages", kMessages, "chat.db", Kind::file, true},
        {mac, "apple-messages", kMessages, "chat.db", Kind::folder, false},
        {mac, "apple-messages", kMessages, "Attachments/ab/12/photo.jpg", Kind::file, true},
        {mac, "apple-messages", kMessages, "Attachments/ab/Passwords.txt", Kind::file, false},
        {mac, "apple-messages", kMessages, "Attachments/ab/my passwords.txt", Kind::file, true},
        {mac, "apple-messages", kMessages, "Other/photo.jpg", Kind::file, false},
        // Mail.
        {mac, "apple-mail", kMail, "V10/INBOX.mbox/Messages/1.emlx", Kind::file, true},
        {mac, "apple-mail", kMail, "V10/INBOX.mbox/Messages/1.partial.emlx", Kind::file, false},
        {mac, "apple-mail", kMail, "V10/INBOX.mbox/Attachments/1/1.partial.emlx", Kind::file, true},
        {mac, "apple-mail", kMail, "V10/INBOX.mbox/report.pdf", Kind::file, false},
        {mac, "apple-mail", kMail, "V10/INBOX.mbox/Attachments/2/report.pdf", Kind::file, true},
        // Notes.
        {mac, "apple-notes", kNotes, "NoteStore.sqlite", Kind::file, true},
        {mac, "apple-notes", kNotes, "Other.sqlite", Kind::file, false},
        // An application folder.
        {mac, "other-local-app", kAppData, "doc.pdf", Kind::file, true},
        {mac, "other-local-app", kAppData, "token.txt", Kind::file, false},
        {mac, "other-local-app", kAppData, "Cookies/a.pdf", Kind::file, false},
        {mac, "other-local-app", kAppData, "Helper.app/a.pdf", Kind::file, false},
        // Linux: other programs' data and our own.
        {lnx, {}, "", "Documents/a.txt", Kind::file, true},
        {lnx, {}, "", ".config/gh/hosts.yml", Kind::file, false},
        {lnx, {}, "", ".local/share/Murnvale/index.sqlite", Kind::file, false},
        {lnx, {}, ".local/share/Murnvale", "index.sqlite", Kind::file, false},
        {lnx, {}, "", ".cache/murnvale/part", Kind::file, false},
        {lnx, "chrome", ".config/google-chrome", "Default/History", Kind::file, true},
        {lnx, "chrome", ".config/google-chrome", "Default/Preferences", Kind::file, false},
        {lnx, "firefox", ".mozilla/firefox", "x.default/places.sqlite", Kind::file, true},
        {lnx, "other-local-app", ".local/share/SomeApp", "doc.pdf", Kind::file, true},
        {lnx, "documents", "Documents", "a.txt", Kind::file, true},
        {lnx, "documents", "Documents", ".config/a.txt", Kind::file, true},
    };
    return table;
}

TEST(FilePolicy, PermittedTable) {
    for (const auto& row : rows()) {
        // A new home for each row, so files made for one row cannot change the verdict of another.
        FakeHome h(row.layout);
        const std::string root = h.path(row.root);
        // Without the empty case, a row whose root is the home would get a leading slash, as in
        // "/Documents/a.txt". An empty item, as in the Safari folder row, asks about the root
        // itself.
        const std::string relative = row.root.empty() ? row.item : row.root + "/" + row.item;
        const std::string item = h.path(relative);
        h.mkdir(row.root);
        if (row.kind == Kind::file) h.write(relative);
        if (row.kind == Kind::folder) h.mkdir(relative);
        // The target is a real file written beside the link first, so the refusal comes from the
        // link and not from a dangling target.
        if (row.kind == Kind::link) h.link(h.write(row.root + "/target.txt"), relative);
        if (row.sourceID == "apple-photos") h.mkdir(kPhotos);
        // The streamed text names source, root and item, since the failing line number is the same
        // for each row.
        EXPECT_EQ(FilePolicy::permitted(item, root, false, row.sourceID, h.home, *h.env), row.expected)
            << (row.sourceID ? *row.sourceID : "ordinary") << " root " << row.root << " item " << row.item;
    }
}

TEST(FilePolicy, LinksAndNetworkVolumes) {
    FakeHome probe;
    // This home is used only for its environment, whose mount table places a cifs volume on the
    // other home's Share folder. The same file can then be asked about with and without the
    // network mount. The table is not empty, so "/" is listed by hand.
    FakeHome h(lnx, {{0, "/", "ext4"}, {0, probe.home + "/Share", "cifs"}});
    // A link anywhere on the path of an enhanced source's item.
    probe.write(".config/google-chrome/Profile 1/History");
    // Default is a link to a sibling profile inside the same root. The History file itself is
    // regular and its name is allowed, so only the link in the middle of the path can cause the
    // refusal.
    probe.link(probe.path(".config/google-chrome/Profile 1"), ".config/google-chrome/Default");
    EXPECT_FALSE(FilePolicy::permitted(probe.path(".config/google-chrome/Default/History"),
                                       probe.path(".config/google-chrome"), false, std::string("chrome"), probe.home,
                                       *probe.env));
    // The same file is refused on a network volume.
    probe.write("Share/a.txt");
    // This passing check gives the next one its meaning: file, root and home stay the same and
    // only the environment changes.
    EXPECT_TRUE(FilePolicy::permitted(probe.path("Share/a.txt"), probe.path("Share"), false, {}, probe.home, *probe.env));
    EXPECT_FALSE(FilePolicy::permitted(probe.path("Share/a.txt"), probe.path("Share"), false, {}, probe.home, *h.env));
    // An enhanced root must be its source's location, and the item inside it.
    EXPECT_FALSE(FilePolicy::permitted(probe.path("Share/a.txt"), probe.path(".config/google-chrome"), false,
                                       std::string("chrome"), probe.home, *probe.env));
    // Naming an enhanced source without giving a root is refused; the policy does not fall back to
    // the ordinary rules.
    EXPECT_FALSE(FilePolicy::permitted(probe.path("Share/a.txt"), std::nullopt, false, std::string("chrome"),
                                       probe.home, *probe.env));
    EXPECT_FALSE(FilePolicy::isPlaceholder(probe.path("Share/a.txt")));
}

TEST(FilePolicy, IdentityAndVersionAreTheLstatFields) {
    FakeHome h;
    const std::string file = h.write("a.txt", "hello");
    struct stat st {};
    ASSERT_EQ(::lstat(file.c_str(), &st), 0);
    // Identity is "device:inode"; version appends size and both parts of the modification time. A
    // file renamed within its volume keeps both, while an edit that alters size or time changes
    // only the version.
    EXPECT_EQ(FilePolicy::identity(file), fmt::format("{}:{}", st.st_dev, st.st_ino));
    EXPECT_EQ(FilePolicy::version(file),
              fmt::format("{}:{}:{}:{}:{}", st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec));
    // A link is described by itself.
    const std::string link = h.link(file, "link.txt");
    // The same struct is filled again for the link. Its inode differs from the target's, so an
    // implementation using stat would fail here.
    ASSERT_EQ(::lstat(link.c_str(), &st), 0);
    EXPECT_EQ(FilePolicy::identity(link), fmt::format("{}:{}", st.st_dev, st.st_ino));
    // A ".pages" file that is not a folder has the plain version.
    const std::string pages = h.write("Single.pages", "zip");
    ASSERT_EQ(::lstat(pages.c_str(), &st), 0);
    // rfind with position 0 is a starts-with test. The version must begin with the device number,
    // without the "package:" prefix that a real package folder gets.
    EXPECT_EQ(FilePolicy::version(pages).rfind(fmt::format("{}:{}:", st.st_dev, st.st_ino), 0), 0u);

    // Returns the error text of any callable. Only MurnvaleError is turned into text; other
    // exceptions pass through and fail the test.
    auto message = [](auto&& f) {
        try {
            f();
        } catch (const MurnvaleError& e) {
            return e.message();
        }
        return std::string("no error");
    };
    // The two calls word the same missing file differently, so callers can't rely on one shared
    // text.
    EXPECT_EQ(message([&] { FilePolicy::identity(h.path("gone")); }), "文件不可访问");
    EXPECT_EQ(message([&] { FilePolicy::version(h.path("gone")); }), "文件已移除或不可访问");
    // For a missing path the suffix matters: "gone" gives a MurnvaleError message above, while the
    // package suffix .key ends in a std::system_error. Code that calls version() has to be ready
    // for both.
    EXPECT_THROW(FilePolicy::version(h.path("gone.key")), std::system_error);
}

// Gives the message of a refused package, or "ok" when a version could be computed; the version
// itself is dropped.
std::string packageError(const std::string& package) {
    try {
        FilePolicy::version(package);
    } catch (const MurnvaleError& e) {
        return e.message();
    }
    return "ok";
}

// ftruncate sets the length without writing data, so the size limit can be reached without filling
// the disk. The helper returns void because ASSERT_ macros need that; a failed one leaves only
// this helper and the test goes on.
void makeSparse(const std::string& path, off_t size) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
}

TEST(FilePolicy, PackageVersion) {
    FakeHome h;
    const std::string package = h.mkdir("Report.pages");
    h.write("Report.pages/Index/Document.iwa", "body");
    h.write("Report.pages/preview.jpg", "jpg");
    const std::string first = FilePolicy::version(package);
    struct stat st {};
    ASSERT_EQ(::lstat(package.c_str(), &st), 0);
    // The readable part is "package:device:inode:", followed by exactly 64 characters, as long as
    // the digests in HashOfText. The length therefore does not grow with the number of members.
    EXPECT_EQ(first.rfind(fmt::format("package:{}:{}:", st.st_dev, st.st_ino), 0), 0u) << first;
    EXPECT_EQ(first.size(), fmt::format("package:{}:{}:", st.st_dev, st.st_ino).size() + 64);
    // A second call on an untouched package must agree, so nothing that varies between calls, such
    // as the listing order, may enter the version.
    EXPECT_EQ(FilePolicy::version(package), first);

    // Moving the package keeps its version.
    const std::string moved = h.path("Moved.pages");
    // A rename inside the same volume keeps device and inode, so the prefix stays. The rest can
    // only match if the package's own path is not part of the digest.
    ASSERT_EQ(::rename(package.c_str(), moved.c_str()), 0);
    EXPECT_EQ(FilePolicy::version(moved), first);
    // Touching a member changes it.
    const timespec times[2] = {{1, 0}, {12345, 678}};
    // Sets the access time to 1 s and the modification time to 12345 s plus 678 ns. Names, sizes
    // and bytes stay as they were, so the version has to take in more than those.
    ASSERT_EQ(::utimensat(AT_FDCWD, h.path("Moved.pages/Index/Document.iwa").c_str(), times, 0), 0);
    EXPECT_NE(FilePolicy::version(moved), first);

    // The callback asks whether to stop. Returning true ends the walk with OperationCancelled,
    // which packageError() would not turn into text.
    EXPECT_THROW(FilePolicy::version(moved, [] { return true; }), OperationCancelled);
    // Comes last because a single link inside makes the whole package refused, and no version
    // could be compared after it.
    h.link("/etc/hostname", "Moved.pages/outside");
    EXPECT_EQ(packageError(moved), "文档包含符号链接、占位文件或条目过多");
}

TEST(FilePolicy, PackageLimits) {
    FakeHome h;
    // Exactly the byte limit passes; one byte more fails (sparse files take no space).
    const std::string big = h.mkdir("Big.key");
    // Two files of 52,428,800 bytes add up to 104,857,600, which is 100 × 1024 × 1024, so the "100
    // MB" in the message is counted in binary units. The sum over all members counts, not the
    // largest file.
    makeSparse(big + "/a", 52'428'800);
    makeSparse(big + "/b", 52'428'800);
    EXPECT_EQ(packageError(big), "ok");
    // One byte more, 104,857,601 in total, crosses the limit, which shows that the limit itself is
    // still allowed.
    makeSparse(big + "/c", 1);
    EXPECT_EQ(packageError(big), "文档包超过 100 MB 上限");

    // 10,000 members pass, 10,001 fail.
    const std::string many = h.mkdir("Many.pages");
    // The files are empty, so only the member count can be the cause of a refusal. Exactly 10,000
    // entries pass, so the package folder itself is not counted.
    for (int i = 0; i < 10'000; ++i) {
        int fd = ::open(fmt::format("{}/{}", many, i).c_str(), O_WRONLY | O_CREAT, 0600);
        ASSERT_GE(fd, 0);
        ::close(fd);
    }
    EXPECT_EQ(packageError(many), "ok");
    // The 10,001st member. The message is shared with links and placeholder files, so the text
    // alone does not tell which of the three was met.
    h.write("Many.pages/one-more");
    EXPECT_EQ(packageError(many), "文档包含符号链接、占位文件或条目过多");
}

// The expected values are the well-known SHA-256 digests in lower-case hex, which pins both the
// algorithm and the letter case.
TEST(FilePolicy, HashOfText) {
    EXPECT_EQ(FilePolicy::hash(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(FilePolicy::hash("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(FilePolicy, OnBatteryFromSysfs) {
    // One folder below power_supply: its type file and a single further attribute, key, holding
    // value.
    struct Supply {
        std::string name, type, key, value;
    };
    struct Case {
        std::vector<Supply> supplies;
        bool expected;
    };
    // A discharging battery counts only while no outside supply is online. With AC online at 1 the
    // answer is false, with 0 it is true, and a USB supply that is online has the same effect as
    // AC. With no supplies at all, or only a UPS, the answer is false.
    const std::vector<Case> cases{
        {{}, false},
        {{{"BAT0", "Battery", "status", "Discharging"}}, true},
        {{{"BAT0", "Battery", "status", "Charging"}}, false},
        {{{"AC", "Mains", "online", "1"}, {"BAT0", "Battery", "status", "Discharging"}}, false},
        {{{"AC", "Mains", "online", "0"}, {"BAT0", "Battery", "status", "Discharging"}}, true},
        {{{"usb", "USB", "online", "1"}, {"BAT1", "Battery", "status", "Discharging"}}, false},
        {{{"ups", "UPS", "online", "1"}}, false},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // A new home for each case, since a supply folder left over from the case before would be
        // read along with the new ones.
        FakeHome h;
        const std::string root = h.mkdir("sys/class/power_supply");
        for (const auto& s : cases[i].supplies) {
            // The values end in a newline, as sysfs attributes do, so the reader has to cope with
            // it before comparing.
            h.write("sys/class/power_supply/" + s.name + "/type", s.type + "\n");
            h.write("sys/class/power_supply/" + s.name + "/" + s.key, s.value + "\n");
        }
        EXPECT_EQ(SysfsPowerSupply(root).onBattery(), cases[i].expected) << "case " << i;
    }
    FakeHome h;
    // Set after the environment was built; the call below sees it because env and the fixture
    // share the same FakePower object.
    h.power->value = true;
    EXPECT_TRUE(FilePolicy::onBattery(*h.env));
}

}  // namespace
}  // namespace murnvale
