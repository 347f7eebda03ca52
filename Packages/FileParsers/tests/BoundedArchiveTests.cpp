// The archive reader's limits: archive size, listing, member names, member
// caps, encrypted and damaged members, bombs and cancellation.
#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "ArchiveTestSupport.h"
#include "ExportTestSupport.h"
#include "murnvale/fileparsers/BoundedArchive.h"

namespace murnvale {
namespace {

namespace fs = std::filesystem;
using testing::messageOf;
using testing::scratchFolder;
using testing::writeZip;
using testing::ZipMember;

fs::path sparseFile(const std::string& name, off_t size) {
    auto path = scratchFolder() / name;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    EXPECT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
    return path;
}

TEST(BoundedArchive, ArchiveSizeLimit) {
    // Past the size test a file of zeros is no archive; one byte more never gets that far.
    EXPECT_EQ(messageOf([] { BoundedArchive(sparseFile("exact.zip", BoundedArchive::kMaximumArchiveBytes)); }),
              "归档损坏、加密或读取超时");
    EXPECT_EQ(messageOf([] { BoundedArchive(sparseFile("over.zip", BoundedArchive::kMaximumArchiveBytes + 1)); }),
              "归档超过 100 MB 上限");
    fs::remove(scratchFolder() / "exact.zip");
    fs::remove(scratchFolder() / "over.zip");
}

TEST(BoundedArchive, ListingLimits) {
    std::vector<ZipMember> members;
    for (int i = 0; i < 10'000; ++i) members.push_back({"m" + std::to_string(i), ""});
    auto path = scratchFolder() / "many.zip";
    writeZip(path, members);
    EXPECT_EQ(BoundedArchive(path).entries().size(), 10'000u);
    members.push_back({"one-more", ""});
    writeZip(path, members);
    EXPECT_EQ(messageOf([&] { BoundedArchive{path}; }), "归档条目过多或重复");

    // Names that become equal once the listing is split at line breaks.
    writeZip(path, {{"a\nb", ""}, {"b", ""}});
    EXPECT_EQ(messageOf([&] { BoundedArchive{path}; }), "归档条目过多或重复");

    std::vector<ZipMember> longNames;
    for (int i = 0; i < 20; ++i) longNames.push_back({std::to_string(i) + std::string(60'000, 'n'), ""});
    writeZip(path, longNames);
    EXPECT_EQ(messageOf([&] { BoundedArchive{path}; }), "归档解压内容超过处理上限");
}

TEST(BoundedArchive, MemberNames) {
    auto path = scratchFolder() / "names.zip";
    writeZip(path, {{"a/../b", "1"}, {"-x", "1"}, {"/etc/x", "1"}, {"a\\b", "1"}, {"ch[1].xml", "1"},
                    {"a/b.xml", "ab"}, {"a//b.xml", "aab"}});
    BoundedArchive archive(path);
    for (const char* name : {"a/../b", "-x", "/etc/x", "a\\b", "ch[1].xml", "unlisted.xml"})
        EXPECT_EQ(messageOf([&] { archive.read(name, 100); }), "归档成员路径无效") << name;
    EXPECT_EQ(archive.read("a/b.xml", 100), "ab");
    EXPECT_EQ(archive.read("a//b.xml", 100), "aab");
    EXPECT_EQ(messageOf([&] { archive.read("a/b.xml", -1); }), "归档成员路径无效");
}

TEST(BoundedArchive, MemberCaps) {
    auto path = scratchFolder() / "caps.zip";
    std::string body(100'000, 'z');
    writeZip(path, {{"body", body}, {"empty", ""}, {"locked", "secret text", true}});
    BoundedArchive archive(path);
    EXPECT_EQ(archive.read("body", 100'000), body);
    EXPECT_EQ(messageOf([&] { archive.read("body", 99'999); }), "归档解压内容超过处理上限");
    EXPECT_EQ(messageOf([&] { archive.read("body", 0); }), "归档解压内容超过处理上限");
    EXPECT_EQ(archive.read("empty", 0), "");
    EXPECT_EQ(messageOf([&] { archive.read("locked", 100); }), "归档损坏、加密或读取超时");
    // A failed read leaves the record usable.
    EXPECT_EQ(archive.read("body", 200'000).size(), body.size());
}

TEST(BoundedArchive, BombDamageAndCancel) {
    auto path = scratchFolder() / "bomb.zip";
    writeZip(path, {{"bomb", std::string(64 << 20, '\0')}, {"plain", std::string(10'000, 'p'), false, false, true}});
    EXPECT_LT(fs::file_size(path), 1u << 20);
    BoundedArchive archive(path);
    EXPECT_EQ(messageOf([&] { archive.read("bomb", 1 << 20); }), "归档解压内容超过处理上限");
    int reads = 0;
    EXPECT_THROW(archive.read("bomb", 128 << 20, [&] { return ++reads > 3; }), OperationCancelled);

    BoundedArchive slow(path);
    slow.timeLimit = std::chrono::seconds(0);
    EXPECT_EQ(messageOf([&] { slow.read("plain", 1 << 20); }), "归档损坏、加密或读取超时");

    // Flip bytes inside the compressed data of the stored member: its CRC no longer matches.
    std::string bytes = testing::readAll(path);
    auto at = bytes.find(std::string(1000, 'p'));
    ASSERT_NE(at, std::string::npos);
    bytes[at + 10] ^= 0x55;
    bytes[at + 11] ^= 0x55;
    auto damaged = testing::writeFile("damaged.zip", bytes);
    EXPECT_EQ(messageOf([&] { BoundedArchive(damaged).read("plain", 1 << 20); }), "归档损坏、加密或读取超时");
}

}  // namespace
}  // namespace murnvale
