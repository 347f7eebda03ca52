// Folder bookmarks: round trip, staleness by device and inode, refusal of bytes that are not a bookmark.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "murnvale/platformmac/Bookmark.h"
#include "murnvale/sharedprotocol/MurnvaleError.h"

namespace murnvale {
namespace {

namespace fs = std::filesystem;

// Each test works in a directory of its own, so both can make "docs" without meeting the other's
// folder.
class BookmarkTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/murnvale-bookmark-XXXXXX";
        // mkdtemp writes the final name into its argument, so the pattern must be a writable
        // array.
        root = ::mkdtemp(pattern);
    }
    void TearDown() override {
        std::error_code ec;
        // The error_code overload does not throw, so a failed clean-up cannot end the run.
        fs::remove_all(root, ec);
    }
    fs::path root;
};

TEST_F(BookmarkTest, ResolvesToTheStandardisedPathUntilTheFolderIsReplaced) {
    fs::create_directories(root / "docs");
    auto bookmark = Bookmark::create((root / "." / "docs/").string());
    auto resolved = Bookmark::resolve(bookmark);
    EXPECT_EQ(resolved.path, (root / "docs").string());
    EXPECT_FALSE(resolved.stale);

    // Renaming, not deleting, keeps the new "docs" from being given the same inode number, which
    // would make it look unchanged.
    fs::rename(root / "docs", root / "moved");  // the old inode stays in use
    fs::create_directories(root / "docs");
    EXPECT_TRUE(Bookmark::resolve(bookmark).stale);
    // A folder that is gone still resolves, but as stale.
    fs::remove(root / "docs");
    EXPECT_TRUE(Bookmark::resolve(bookmark).stale);
}

TEST_F(BookmarkTest, RefusesMissingItemsAndForeignBytes) {
    EXPECT_THROW(Bookmark::create((root / "missing").string()), MurnvaleError);
    EXPECT_THROW(Bookmark::create("relative/path"), MurnvaleError);

    fs::create_directories(root / "docs");
    auto good = Bookmark::create((root / "docs").string());
    std::vector<Bytes> bad{Bytes(""), Bytes("MVB1"), Bytes("junk-junk-junk-junk-junk-junk")};
    // One byte less and one byte more are both refused, so the length must match exactly.
    Bytes truncated = good;
    truncated.pop_back();
    bad.push_back(truncated);
    Bytes longer = good;
    longer.push_back('x');
    bad.push_back(longer);
    Bytes relative = good;
    // The length stays right here, so the refusal must come from the path itself.
    relative[24] = 'r';  // the path no longer starts at "/"
    bad.push_back(relative);
    for (const auto& bytes : bad) {
        try {
            Bookmark::resolve(bytes);
            ADD_FAILURE() << "accepted " << bytes.size() << " bytes";
        } catch (const MurnvaleError& e) {
            EXPECT_EQ(e.message(), "目录授权无法读取，请重新选择");
        }
    }
}

}  // namespace
}  // namespace murnvale
