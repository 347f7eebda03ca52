// The feed's strict reading and the offer rule, the archive's signature
// check, and what the unpacking refuses.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>

#include "Updates/UpdateClient.h"
#include "Updates/UpdateError.h"
#include "Updates/UpdateInstaller.h"
#include "support/UpdateTestSupport.h"

namespace murnvale::updates::testing {
namespace {

namespace fs = std::filesystem;
using Type = ArchiveEntry::Type;

// One archive item of a feed; `length` is the JSON text of its length.
std::string itemJson(const std::string& version, const std::string& length = "10", const std::string& extra = {}) {
    // The length goes in unquoted, so a case can pass a quoted one to get a JSON string, and extra
    // has to begin with its own comma. 86 letters and two padding signs decode to 64 bytes, the
    // size of an Ed25519 signature; reading the feed checks its form, not whether it fits an
    // archive.
    return R"({"version":")" + version + R"(","displayVersion":"x","url":"https://u.test/a.tar.gz","length":)" + length +
           R"(,"ed25519":")" + std::string(86, 'A') + "==\"" + extra + "}";
}

// Parts compare as numbers from the left, so 1.10.0 is above 1.9.9 because 10 is above 9. Missing
// parts count as 0 and leading zeros do not matter, which makes 1.2 equal to 1.2.0 and 01.2 equal
// to 1.2.
TEST(UpdateFeed, VersionsCompareAsNumbers) {
    struct Case {
        const char* a;
        const char* b;
        int order;
    } cases[] = {
        {"1.10.0", "1.9.9", 1}, {"1.2", "1.2.0", 0}, {"0.1.0", "0.1.1", -1}, {"2", "1.99.99", 1}, {"01.2", "1.2", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(compareVersions(c.a, c.b), c.order) << c.a << " vs " << c.b;
    // The last one has a part of 19 digits, which is refused although its value would still fit in
    // 64 bits.
    for (const char* bad : {"", "1.", ".1", "1..2", "1.2a", "-1", "1.2 ", "v1", "1.1234567890123456789"})
        EXPECT_FALSE(parseVersion(bad)) << '"' << bad << '"';
}

// Unknown members are let through, so a feed can grow, but a known member that is missing or has
// the wrong form refuses the feed. An item for information only needs neither length nor
// signature. The limits are tried at their edges: 536870913 is 512 MiB plus one byte, and 84
// letters without padding decode to 63 bytes, one short of a signature.
TEST(UpdateFeed, StrictReading) {
    struct Case {
        const char* what;
        std::string feed;
        bool accepted;
    } cases[] = {
        {"a plain item", R"({"items":[)" + itemJson("0.2.0") + "]}", true},
        {"unknown members", R"({"items":[)" + itemJson("0.2.0", "10", R"(,"notes":"x")") + R"(],"channel":1})", true},
        {"no items", R"({"items":[]})", true},
        {"information only, no archive",
         R"({"items":[{"version":"0.3","displayVersion":"0.3","url":"https://u.test/","informationOnly":true}]})", true},
        {"items missing", R"({})", false},
        {"version not dotted numbers", R"({"items":[)" + itemJson("0.2.0-beta") + "]}", false},
        {"length missing",
         R"({"items":[{"version":"1","displayVersion":"1","url":"https://u.test/a","ed25519":")" + std::string(86, 'A') +
             R"(=="}]})",
         false},
        {"length as a string", R"({"items":[)" + itemJson("1", "\"10\"") + "]}", false},
        {"length over 512 MiB", R"({"items":[)" + itemJson("1", "536870913") + "]}", false},
        {"length 0", R"({"items":[)" + itemJson("1", "0") + "]}", false},
        {"signature of 63 bytes",
         R"({"items":[{"version":"1","displayVersion":"1","url":"https://u.test/a","length":1,"ed25519":")" +
             std::string(84, 'A') + R"("}]})",
         false},
        {"not JSON", "{\"items\":[", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.accepted) {
            EXPECT_NO_THROW(UpdateFeed::parse(c.feed));
        } else {
            // ADD_FAILURE records and goes on without throwing, so it is not caught below. An
            // exception of another type leaves the test and fails it.
            try {
                UpdateFeed::parse(c.feed);
                ADD_FAILURE() << "accepted";
            } catch (const UpdateError& e) {
                EXPECT_EQ(e.kind(), UpdateError::Kind::feed);
            }
        }
    }
}

// The offer does not depend on the feed's order: 0.3.0 wins from the middle of its list. A version
// equal in value but written differently, 0.1 against 0.1.0, is no update, and 0.10.0 beats 0.9.0.
TEST(UpdateFeed, OffersTheHighestNewerVersionOnly) {
    auto feed = [](std::vector<std::string> versions) {
        UpdateFeed f;
        for (auto& v : versions) {
            UpdateItem item;
            item.version = v;
            f.items.push_back(item);
        }
        return f;
    };
    struct Case {
        std::vector<std::string> versions;
        const char* current;
        std::optional<std::string> offer;
    } cases[] = {
        {{"0.2.0", "0.3.0", "0.2.5"}, "0.1.0", "0.3.0"},
        {{"0.1.0"}, "0.1.0", std::nullopt},
        {{"0.1"}, "0.1.0", std::nullopt},
        {{"0.0.9", "0.1.0"}, "0.1.0", std::nullopt},
        {{"0.10.0", "0.9.0"}, "0.2.0", "0.10.0"},
        {{}, "0.1.0", std::nullopt},
    };
    for (const auto& c : cases) {
        auto offer = chooseOffer(feed(c.versions), c.current);
        // Turns the offer into an optional version text, so that having no offer and offering the
        // wrong version are both caught by one comparison.
        EXPECT_EQ(offer ? std::optional(offer->version) : std::nullopt, c.offer) << c.current;
    }
}

// The item states the length of the original bytes in all cases. Changing one byte keeps that
// length, so there the signature has to catch it, while the added byte breaks both.
TEST(UpdateArchive, OnlyTheSignedBytesOfItsLengthAreKept) {
    auto key = SigningKey::make(), other = SigningKey::make();
    std::string bytes = makeArchive(installedCopy("0.2.0"));
    struct Case {
        const char* what;
        std::string onDisk;
        std::string signature;
        bool kept;
    } cases[] = {
        {"signed bytes", bytes, key.sign(bytes), true},
        {"one byte changed", std::string(bytes).replace(40, 1, "\x7f"), key.sign(bytes), false},
        {"another key", bytes, other.sign(bytes), false},
        {"one byte more", bytes + "x", key.sign(bytes), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchFolder folder;
        auto path = folder / "a.tar.gz";
        // The stream is a temporary and closes here, so the whole file is on disk before it is
        // opened for checking.
        std::ofstream(path, std::ios::binary) << c.onDisk;
        UpdateItem item;
        item.version = "0.2.0";
        item.length = static_cast<std::int64_t>(bytes.size());
        item.ed25519 = c.signature;
        if (c.kept) {
            EXPECT_EQ(VerifiedArchive::open(path, item, key.publicKey).size(), item.length);
        } else {
            EXPECT_THROW(VerifiedArchive::open(path, item, key.publicKey), UpdateError);
            EXPECT_FALSE(fs::exists(path)) << "a refused archive is deleted";
        }
    }
}

// The archive as a checked file, so that unpacking can be tried on anything.
VerifiedArchive checked(const fs::path& folder, const std::string& bytes, const SigningKey& key) {
    // Signs whatever it is given, so open() accepts archives with forbidden entries too, and a
    // later refusal comes from the unpacking. The file stays in the folder, which is why the
    // listings below contain a.tar.gz.
    auto path = folder / "a.tar.gz";
    std::ofstream(path, std::ios::binary) << bytes;
    UpdateItem item;
    item.version = "0.2.0";
    item.length = static_cast<std::int64_t>(bytes.size());
    item.ed25519 = key.sign(bytes);
    return VerifiedArchive::open(path, item, key.publicKey);
}

// Runs through the refused archives first, then takes one good archive through unpacking and the
// swap with the installed copy.
TEST(UpdateArchive, UnpacksRegularFilesAndFoldersOnly) {
    auto key = SigningKey::make();
    auto copy = installedCopy("0.2.0");
    // The extra entry follows a complete, valid copy, so it is the one reason to refuse the
    // archive.
    auto with = [&](ArchiveEntry extra) {
        auto entries = copy;
        entries.push_back(std::move(extra));
        return entries;
    };
    // "lib/../../evil" enters lib, returns to the top and then climbs one above it. "./Info.json"
    // is already in the copy, so adding it again makes a duplicate. The 5000-byte file exceeds the
    // cap of 4096 by itself; the other cases keep the normal cap.
    struct Case {
        const char* what;
        std::vector<ArchiveEntry> entries;
        std::int64_t cap = kMaxUnpackedBytes;
    } refused[] = {
        {"absolute path", with(ArchiveEntry::file("/tmp/murnvale-evil", "x"))},
        {"dot-dot", with(ArchiveEntry::file("lib/../../evil", "x"))},
        {"dot-dot at the start", with(ArchiveEntry::file("../evil", "x"))},
        {"symbolic link", with(ArchiveEntry::link(Type::symlink, "lib/link", "/etc/passwd"))},
        {"hard link", with(ArchiveEntry::link(Type::hardlink, "lib/hard", "Info.json"))},
        {"character device", with(ArchiveEntry::special(Type::characterDevice, "null"))},
        {"fifo", with(ArchiveEntry::special(Type::fifo, "pipe"))},
        {"more than the cap", with(ArchiveEntry::file("big", std::string(5000, 'b'))), 4096},
        {"no MurnvaleApp", {ArchiveEntry::file("Info.json", "{}")}},
        {"MurnvaleApp not executable", {ArchiveEntry::file("MurnvaleApp", "#!/bin/sh\n", 0644)}},
        {"the same file twice", with(ArchiveEntry::file("./Info.json", "{}"))},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.what);
        ScratchFolder folder;
        auto installed = folder / "murnvale";
        writeInstalledCopy(installed, "0.1.0");
        auto archive = checked(folder.path(), makeArchive(c.entries), key);
        try {
            unpackBeside(archive, installed, {}, {}, c.cap);
            ADD_FAILURE() << "unpacked";
        } catch (const UpdateError& e) {
            EXPECT_EQ(e.kind(), UpdateError::Kind::install) << e.what();
        }
        // The new copy is unpacked next to the installed folder, so after a refusal its partial
        // folder must be gone. The names come sorted, which fixes the order expected here.
        EXPECT_EQ(folderNames(folder.path()), (std::vector<std::string>{"a.tar.gz", "murnvale"}))
            << "nothing is left beside the installed folder";
        EXPECT_FALSE(fs::exists("/tmp/murnvale-evil"));
    }

    // chmod below sets 0750 whatever the umask is, so a copy made with common default modes would
    // not pass the later check.
    ScratchFolder folder;
    auto installed = folder / "murnvale";
    writeInstalledCopy(installed, "0.1.0");
    ::chmod(installed.c_str(), 0750);
    // The archive has no folder entries for lib, deep or er, so unpacking has to create the
    // parents itself.
    auto entries = with(ArchiveEntry::file("lib/deep/er/file.txt", "deep"));
    auto archive = checked(folder.path(), makeArchive(entries), key);
    double last = 0;
    auto staged = unpackBeside(archive, installed, [&](double f) { last = f; }, {});
    // Having the same parent keeps both copies on one file system, where a rename can put one in
    // the other's place.
    EXPECT_EQ(staged.parent_path(), folder.path());
    EXPECT_EQ(readFile(staged / "lib/deep/er/file.txt"), "deep");
    EXPECT_NE(readFile(staged / "Info.json").find("0.2.0"), std::string::npos);
    // The struct keyword is needed because the function stat hides the type of the same name.
    struct stat info {};
    ASSERT_EQ(::stat((staged / "MurnvaleApp").c_str(), &info), 0);
    EXPECT_TRUE(info.st_mode & S_IXUSR);
    ASSERT_EQ(::stat(staged.c_str(), &info), 0);
    // The mask drops the file type bits that st_mode also carries.
    EXPECT_EQ(info.st_mode & 0777, 0750u) << "the new copy takes the installed folder's mode";
    // Compared exactly, so the last progress report has to be 1.0 itself and not a fraction near
    // it.
    EXPECT_EQ(last, 1.0);

    // Afterwards neither the staged name nor the old copy may remain, so the listing is down to
    // the archive and the installed folder.
    swapInstalled(installed, staged);
    EXPECT_NE(readFile(installed / "Info.json").find("0.2.0"), std::string::npos);
    EXPECT_EQ(folderNames(folder.path()), (std::vector<std::string>{"a.tar.gz", "murnvale"}))
        << "the old copy is gone after the swap";
}

}  // namespace
}  // namespace murnvale::updates::testing
