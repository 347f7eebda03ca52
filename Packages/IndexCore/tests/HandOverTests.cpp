// Handed-over files: which paths are taken, and that size, bytes and digest
// all come from the one descriptor opened at the check, whatever happens to
// the path or the file afterwards.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>

#include "HandOver.h"
#include "murnvale/sharedprotocol/Sha256.h"

namespace murnvale::indexcore {
namespace {

namespace fs = std::filesystem;

class HandOverTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/murnvale-handover-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr) << std::strerror(errno);
        root = pattern;
        home = root / "home";
        handOver = home / ".cache" / "murnvale";
        privateFolder(handOver);
        privateFolder(handOver / "item");
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(root, ec);
    }

    static void privateFolder(const fs::path& folder) {
        fs::create_directories(folder);
        fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
    }
    static void write(const fs::path& file, const std::string& bytes, bool append = false) {
        std::ofstream(file, std::ios::binary | (append ? std::ios::app : std::ios::trunc)) << bytes;
    }
    std::optional<HandedOverFile> open(const fs::path& file, const fs::path& folder) {
        return HandedOverFile::open(file.string(), home.string(), folder);
    }
    std::optional<HandedOverFile> open(const fs::path& file) { return open(file, handOver); }

    static std::string text(const std::optional<Bytes>& bytes) {
        return bytes ? std::string(bytes->begin(), bytes->end()) : "<none>";
    }

    fs::path root, home, handOver;
};

TEST_F(HandOverTest, TheHandOverFolderCountsOnlyWhenItIsOursAndPrivate) {
    auto file = handOver / "item" / "a.txt";
    write(file, "abc");
    EXPECT_TRUE(open(file));
    EXPECT_FALSE(open(file, fs::path()));  // a hidden folder of the home is not permitted by itself

    // The same folder reached through a link, or opened up to the group, is not private any more.
    auto link = home / ".cache" / "murnvale-link";
    fs::create_symlink(handOver, link);
    EXPECT_FALSE(open(link / "item" / "a.txt", link));
    fs::permissions(handOver, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec,
                    fs::perm_options::replace);
    EXPECT_FALSE(open(file));
    fs::permissions(handOver, fs::perms::owner_all, fs::perm_options::replace);

    // The hand-over folder itself, a file right inside it, and a permitted file of the home.
    EXPECT_FALSE(open(handOver));
    write(handOver / "top.txt", "t");
    EXPECT_TRUE(open(handOver / "top.txt"));
    fs::create_directories(home / "Documents");
    write(home / "Documents" / "b.txt", "b");
    EXPECT_TRUE(open(home / "Documents" / "b.txt"));
    fs::create_symlink(home / "Documents" / "b.txt", home / "Documents" / "c.txt");
    EXPECT_FALSE(open(home / "Documents" / "c.txt"));
    EXPECT_FALSE(HandedOverFile::open("", home.string(), handOver));
}

TEST_F(HandOverTest, ReadTakesAtMostTheLimitFromTheOpenedFile) {
    auto file = handOver / "item" / "a.txt";
    write(file, "abcdef");
    auto opened = open(file);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->size(), 6u);
    EXPECT_EQ(text(opened->read(6)), "abcdef");
    EXPECT_EQ(text(opened->read(5)), "<none>");

    // Swapped at the path after the check: the bytes are still the checked file's.
    write(handOver / "item" / "other.txt", "zzzzzzzzzzzzzzzz");
    fs::rename(handOver / "item" / "other.txt", file);
    EXPECT_EQ(text(opened->read(100)), "abcdef");

    // Grown after the check: the size of the open is kept, the read sees what is there now.
    auto grown = handOver / "item" / "grown.bin";
    write(grown, "12");
    auto growing = open(grown);
    ASSERT_TRUE(growing);
    const std::string more(2'500'000, 'x');  // more than one read block
    write(grown, more, true);
    EXPECT_EQ(growing->size(), 2u);
    EXPECT_EQ(text(growing->read(2'500'001)), "<none>");
    EXPECT_EQ(text(growing->read(2'500'002)), "12" + more);

    // Shrunk after the check: what remains.
    ASSERT_EQ(::truncate(grown.c_str(), 1), 0);
    EXPECT_EQ(text(growing->read(10)), "1");

    auto empty = handOver / "item" / "empty";
    write(empty, "");
    EXPECT_EQ(text(open(empty)->read(0)), "");
}

TEST_F(HandOverTest, DigestStreamsAtMostOneBytePastTheLimit) {
    auto file = handOver / "item" / "video.bin";
    const std::string bytes(1'500'000, 'v');
    write(file, bytes);
    auto opened = open(file);
    ASSERT_TRUE(opened);

    auto whole = opened->digest(bytes.size());
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->byteCount, bytes.size());
    EXPECT_EQ(whole->sha256, Sha256::hexDigestOf(bytes));

    auto capped = opened->digest(1000);
    ASSERT_TRUE(capped);
    EXPECT_EQ(capped->byteCount, 1001u);
    EXPECT_EQ(capped->sha256, Sha256::hexDigestOf(bytes.substr(0, 1001)));

    // Truncated by someone else meanwhile: a shorter count, never a crash.
    ASSERT_EQ(::truncate(file.c_str(), 10), 0);
    auto shorter = opened->digest(bytes.size());
    ASSERT_TRUE(shorter);
    EXPECT_EQ(shorter->byteCount, 10u);
}

}  // namespace
}  // namespace murnvale::indexcore
