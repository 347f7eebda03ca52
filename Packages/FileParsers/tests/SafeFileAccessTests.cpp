// The no-follow walk, bounded reads, web addresses and web-item chunks.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include "ArchiveTestSupport.h"
#include "ExportTestSupport.h"
#include "murnvale/fileparsers/SafeFileAccess.h"

namespace murnvale {
namespace {

namespace fs = std::filesystem;
using testing::messageOf;
using testing::scratchFolder;
using testing::writeFile;

// Covers two entry points: readHandle tells links, directories, relative paths and malformed paths
// apart by message, while requireRegularFile has one message for links and directories alike.
TEST(SafeOpen, RefusesLinksDirectoriesAndPipes) {
    auto target = writeFile("safe-target.txt", "hello");
    auto folder = scratchFolder() / "safe-dir";
    fs::create_directories(folder / "inner");
    writeFile("safe-dir/inner/file.txt", "x");
    // The file does exist behind this link, so refusing linked/file.txt shows that links in the
    // middle of a path are caught, not just one at its end.
    fs::create_directory_symlink(folder / "inner", folder / "linked");
    fs::create_symlink(target, scratchFolder() / "safe-link.txt");
    auto fifo = scratchFolder() / "notes.txt";
    // mkfifo fails if the path already exists, which is why the pipe is removed at the end of the
    // test.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

    // The control case: the same file opens by its direct path, so the refusal through the link is
    // due to the link.
    EXPECT_EQ(NativeLocalContentParser::readHandle(folder / "inner" / "file.txt").fd() >= 0, true);
    EXPECT_EQ(messageOf([&] { NativeLocalContentParser::readHandle(scratchFolder() / "safe-link.txt"); }),
              "本地来源不可访问或包含符号链接，请重新检查来源");
    EXPECT_EQ(messageOf([&] { NativeLocalContentParser::readHandle(folder / "linked" / "file.txt"); }),
              "本地来源不可访问或包含符号链接，请重新检查来源");
    EXPECT_EQ(messageOf([&] { NativeLocalContentParser::readHandle(folder); }), "本地来源需要普通文件");
    EXPECT_EQ(messageOf([&] { NativeLocalContentParser::readHandle("/"); }), "本地来源需要普通文件");
    EXPECT_EQ(messageOf([&] { NativeLocalContentParser::readHandle("relative.txt"); }), "本地来源需要本机文件");
    // The length of 8 keeps the zero byte and the b after it; without it the string would end at
    // /tmp/a and look like a normal path.
    EXPECT_EQ(messageOf([&] { NativeLocalContentParser::readHandle(std::string("/tmp/a\0b", 8)); }),
              "本地来源路径无效");
    // A FIFO is refused before it is opened, so nothing blocks.
    auto started = std::chrono::steady_clock::now();
    // Opening a pipe for reading normally waits for a writer, and none exists here.
    EXPECT_EQ(messageOf([&] { NativeLocalContentParser::readHandle(fifo); }), "本地来源需要普通文件");
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
    EXPECT_EQ(messageOf([&] { NativeLocalContentParser::requireRegularFile(scratchFolder() / "safe-link.txt"); }),
              "本地来源需要普通文件，不支持符号链接");
    EXPECT_EQ(messageOf([&] { NativeLocalContentParser::requireRegularFile(folder); }),
              "本地来源需要普通文件，不支持符号链接");
    fs::remove(fifo);
}

TEST(SafeOpen, MissingFileOnlyWhenAllowed) {
    auto missing = scratchFolder() / "no-such-file";
    // When absence is allowed it is an empty result, not an error.
    EXPECT_FALSE(NativeSourceReadTools::handle(missing, true).has_value());
    EXPECT_EQ(messageOf([&] { NativeSourceReadTools::handle(missing, false); }),
              "本地来源不可访问或包含符号链接，请重新检查来源");
    // Only the last component may be missing.
    EXPECT_EQ(messageOf([&] { NativeSourceReadTools::handle(missing / "x", true); }),
              "本地来源不可访问或包含符号链接，请重新检查来源");
    // Cancellation wins over the allowed absence: the call throws instead of returning empty.
    EXPECT_THROW(NativeSourceReadTools::handle(missing, true, [] { return true; }), OperationCancelled);
}

// The maximum is inclusive: a file of exactly that size is returned whole, and a limit one byte
// lower fails the read rather than cutting the data short. An empty file fits a maximum of zero.
TEST(SafeOpen, BoundedReadTakesExactlyTheMaximum) {
    std::string bytes(70'000, 'a');
    auto file = writeFile("bounded.bin", bytes);
    EXPECT_EQ(NativeLocalContentParser::boundedRead(file, bytes.size()), bytes);
    EXPECT_EQ(messageOf([&] { NativeLocalContentParser::boundedRead(file, bytes.size() - 1); }),
              "本地来源超过当前文件大小上限");
    EXPECT_EQ(NativeLocalContentParser::boundedRead(writeFile("bounded-empty.bin", ""), 0), "");
}

TEST(WebItems, AddressRule) {
    struct Case {
        std::string text;
        bool accepted;
    };
    // The last address is built with a length of 16, 14 characters and then a zero byte and an x,
    // so that the zero byte reaches the check.
    const Case cases[] = {
        {"HTTPS://Example.com/a", true},  {"http://example.com", true},    {"javascript:alert(1)", false},
        {"file:///etc/passwd", false},    {"https://", false},             {"https://user:pw@example.com", false},
        {"https://user@example.com", false}, {std::string("https://a.com/\0x", 16), false},
    };
    for (const auto& c : cases) EXPECT_EQ(NativeLocalContentParser::webURL(c.text).has_value(), c.accepted) << c.text;
    // The prefix has 20 characters, so the whole is 8192, the longest accepted. One more character
    // throws, whereas an address of the wrong kind just gives an empty result.
    std::string longest = "https://example.com/" + std::string(8'192 - 20, 'a');
    EXPECT_TRUE(NativeLocalContentParser::webURL(longest).has_value());
    EXPECT_EQ(messageOf([&] { NativeLocalContentParser::webURL(longest + "a"); }), "Safari 网址超过当前长度上限");
}

TEST(WebItems, ChunksCarryTheItem) {
    auto url = *Url::parse("https://example.com/page");
    // An empty title is replaced by the host in both the text and the locator. The time is passed
    // as finished text and appears unchanged.
    auto visit = NativeLocalContentParser::webChunks("v1", "", url, WorkContentKind::page, "2026-01-02 10:00");
    ASSERT_EQ(visit.size(), 1u);
    EXPECT_EQ(visit[0].text, "标题：example.com\n网址：https://example.com/page\n访问时间：2026-01-02 10:00\n");
    EXPECT_EQ(visit[0].locator.label, "Safari 浏览历史 · 2026-01-02 10:00");
    EXPECT_EQ(visit[0].locator.title, "example.com");
    EXPECT_EQ(visit[0].locator.itemID, "v1");
    EXPECT_EQ(visit[0].locator.kind, WorkContentKind::page);
    EXPECT_EQ(visit[0].locator.originalURL, url);

    // With neither title nor host, the whole address becomes the title. webChunks also takes a
    // scheme that is not http or https, so filtering addresses is left to its callers.
    auto noHost = *Url::parse("mailto:someone@example.com");
    auto mark = NativeLocalContentParser::webChunks("b1", "", noHost, WorkContentKind::bookmark, std::nullopt);
    EXPECT_EQ(mark[0].locator.title, "mailto:someone@example.com");
    EXPECT_EQ(mark[0].locator.label, "Safari 书签 · 行 1–2");

    std::string title(500, 'x');
    // The title has 502 characters and the locator keeps the first 500, so the trailing yz is
    // lost.
    auto longTitle = NativeLocalContentParser::webChunks("b2", title + "yz", url, WorkContentKind::bookmark, std::nullopt);
    EXPECT_EQ(longTitle[0].locator.title, title);
}

}  // namespace
}  // namespace murnvale
