// Snapshots of files and packages: limits, change detection, free space and
// that nothing is left behind after a failure.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "ArchiveTestSupport.h"
#include "ExportTestSupport.h"
#include "murnvale/fileparsers/NativeLocalFileSnapshot.h"

namespace murnvale {
namespace {

namespace fs = std::filesystem;
using testing::messageOf;
using testing::scratchFolder;
using testing::writeFile;

// Each test gets its own temporary folder so leftovers can be counted.
class Snapshot : public ::testing::Test {
protected:
    void SetUp() override {
        temp = scratchFolder() / ("snap-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        fs::create_directories(temp);
        options.temporaryFolder = temp;
    }
    std::size_t leftovers() const {
        std::size_t n = 0;
        for (auto& e : fs::directory_iterator(temp)) {
            (void)e;
            ++n;
        }
        return n;
    }
    fs::path temp;
    SnapshotOptions options;
};

TEST_F(Snapshot, CopiesUpToTheMaximumPrivately) {
    auto source = writeFile("snap-source.txt", std::string(100'000, 'q'));
    {
        NativeLocalFileSnapshot snap(source, 100'000, options);
        EXPECT_EQ(snap.url().filename(), "snap-source.txt");
        EXPECT_EQ(snap.directory().filename().string().rfind("Orlivo-native-file-", 0), 0u);
        EXPECT_EQ(fs::file_size(snap.url()), 100'000u);
        struct stat st {};
        ::stat(snap.directory().c_str(), &st);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        ::stat(snap.url().c_str(), &st);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        snap.remove();
        EXPECT_FALSE(fs::exists(snap.directory()));
        snap.remove();
    }
    EXPECT_EQ(leftovers(), 0u);
    EXPECT_EQ(messageOf([&] { NativeLocalFileSnapshot(source, 99'999, options); }), "本地来源超过当前快照文件大小上限");
    EXPECT_EQ(messageOf([&] { NativeLocalFileSnapshot(scratchFolder() / "missing", 0, options); }),
              "本地来源快照大小上限无效");
    EXPECT_EQ(leftovers(), 0u);
}

TEST_F(Snapshot, LowFreeSpaceLeavesNoFolder) {
    auto source = writeFile("snap-space.txt", "abc");
    options.fileSystemStatistics = [](const char*, struct statvfs* out) {
        *out = {};
        out->f_frsize = 4096;
        out->f_bavail = NativeLocalFileSnapshot::kReservedFreeBytes / 4096;  // exactly the reserve, nothing more
        return 0;
    };
    EXPECT_EQ(messageOf([&] { NativeLocalFileSnapshot(source, 10, options); }),
              "临时磁盘空间不足，快照需要保留 128 MB 可用空间");
    options.fileSystemStatistics = [](const char*, struct statvfs* out) {
        *out = {};
        return 0;
    };
    EXPECT_EQ(messageOf([&] { NativeLocalFileSnapshot(source, 10, options); }), "无法检查本地来源快照的可用空间");
    EXPECT_EQ(leftovers(), 0u);
}

TEST_F(Snapshot, GrowingFileIsRefused) {
    auto source = writeFile("snap-growing.bin", std::string(4 << 20, 'g'));
    // The file grows at every check the snapshot makes, so some growth always
    // falls after its size was recorded, however the threads are scheduled.
    int fd = ::open(source.c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0);
    options.cancelled = [fd] {
        (void)!::write(fd, "more", 4);
        return false;
    };
    std::string message = messageOf([&] { NativeLocalFileSnapshot(source, 1 << 30, options); });
    ::close(fd);
    EXPECT_EQ(message, "本地来源在读取期间变化，请重新扫描");
    EXPECT_EQ(leftovers(), 0u);
}

TEST_F(Snapshot, ReplacedByRenameBeforeTheReopen) {
    auto source = writeFile("snap-replaced.bin", std::string(200'000, 'r'));
    auto other = writeFile("snap-replacement.bin", std::string(200'000, 'r'));
    // Replace the name once the copy is complete and verified, at the check
    // that opens the path again (a rename earlier would touch the source's
    // status-change time and be caught as a change instead).
    int checksAfterCopy = 0;
    options.cancelled = [&] {
        for (auto& e : fs::directory_iterator(temp)) {
            auto copy = e.path() / "snap-replaced.bin";
            // Complete once the last byte is written (the copy's blocks may be reserved up front).
            if (fs::exists(copy) && testing::readAll(copy).back() == 'r' && ++checksAfterCopy == 3)
                fs::rename(other, source);
        }
        return false;
    };
    EXPECT_EQ(messageOf([&] { NativeLocalFileSnapshot(source, 1 << 20, options); }),
              "本地来源位置在读取期间变化，请重新扫描");
    EXPECT_EQ(leftovers(), 0u);
}

TEST_F(Snapshot, Packages) {
    auto pkg = scratchFolder() / "Deck.key";
    fs::create_directories(pkg / "Data");
    writeFile("Deck.key/Index.xml", "<x/>");
    writeFile("Deck.key/Data/a.bin", "aaaa");
    {
        NativeLocalFileSnapshot snap(pkg, 1 << 20, options);
        EXPECT_EQ(snap.url().filename(), "Deck.key");
        EXPECT_EQ(snap.directory().filename().string().rfind("Orlivo-package-", 0), 0u);
        EXPECT_EQ(testing::readAll(snap.url() / "Data" / "a.bin"), "aaaa");
        EXPECT_EQ(leftovers(), 1u);  // the member snapshots are gone
    }
    EXPECT_EQ(leftovers(), 0u);

    fs::create_symlink("/etc/hostname", pkg / "link");
    EXPECT_EQ(messageOf([&] { NativeLocalFileSnapshot(pkg, 1 << 20, options); }), "文档包含符号链接或条目超过上限");
    fs::remove(pkg / "link");

    auto empty = scratchFolder() / "Empty.pages";
    fs::create_directories(empty);
    EXPECT_EQ(messageOf([&] { NativeLocalFileSnapshot(empty, 1 << 20, options); }), "文档包为空或部分成员不可访问");

    auto big = scratchFolder() / "Big.pages";
    fs::create_directories(big);
    {
        int fd = ::open((big / "huge.bin").c_str(), O_WRONLY | O_CREAT, 0600);
        ASSERT_EQ(::ftruncate(fd, NativeLocalFileSnapshot::kPackageMaximumBytes + 1), 0);
        ::close(fd);
    }
    EXPECT_EQ(messageOf([&] { NativeLocalFileSnapshot(big, std::int64_t(1) << 31, options); }), "文档包超过快照上限");

    auto fifoPkg = scratchFolder() / "Pipe.key";
    fs::create_directories(fifoPkg);
    ASSERT_EQ(::mkfifo((fifoPkg / "p").c_str(), 0600), 0);
    EXPECT_EQ(messageOf([&] { NativeLocalFileSnapshot(fifoPkg, 1 << 20, options); }), "文档包含非普通成员");
    EXPECT_EQ(leftovers(), 0u);

    // A regular file with a package extension is one file.
    auto flat = writeFile("Flat.pages", "flat");
    NativeLocalFileSnapshot snap(flat, 10, options);
    EXPECT_EQ(testing::readAll(snap.url()), "flat");
}

TEST_F(Snapshot, CancelledLeavesNothing) {
    auto source = writeFile("snap-cancel.bin", std::string(300'000, 'c'));
    int checks = 0;
    options.cancelled = [&] { return ++checks > 2; };
    EXPECT_THROW(NativeLocalFileSnapshot(source, 1 << 20, options), OperationCancelled);
    EXPECT_EQ(leftovers(), 0u);
}

}  // namespace
}  // namespace murnvale
