// Importing into the inbox (names, refusals, a source that changes, a
// destination that appears) and the disk usage of a folder tree.
#include <atomic>
#include <fcntl.h>
#include <thread>

#include <gtest/gtest.h>

#include "FakeHome.h"
#include "murnvale/platformmac/LocalFileInbox.h"
#include "murnvale/sharedprotocol/MurnvaleError.h"

namespace murnvale {
namespace {
using testing::FakeHome;

// Drives LocalFileInbox::copy and ModelDiskUsage::allocatedBytes against real files in a
// throw-away home. importError turns the outcome of a copy into a string, and entries lists what
// the inbox holds afterwards, so a refusal can be checked both for its message and for leaving
// nothing behind. The listing is sorted because a directory iterator promises no order. Hooks
// passed to the copy let a test change the source or the destination at a chosen moment inside it.
std::vector<std::string> entries(const std::string& folder) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(folder)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// Reduces an import to one comparable string: the error's own message, "system:" plus the error
// number, or "ok". An exception of another type passes through and fails the test. The destination
// path is dropped, so tests that need it call copy directly.
std::string importError(const std::string& source, const std::string& inbox, const LocalFileInbox::Hooks& hooks,
                        const FakeHome& h) {
    try {
        LocalFileInbox::copy(source, inbox, hooks, *h.env);
    } catch (const MurnvaleError& e) {
        return e.message();
    } catch (const std::system_error& e) {
        return std::string("system:") + std::to_string(e.code().value());
    }
    return "ok";
}

std::string contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(LocalFileInbox, NamesOfImportedFiles) {
    FakeHome h;
    // Only the path is formed here. The inbox does not exist yet, so the first import has to
    // create it.
    const std::string inbox = h.path("Documents/Inbox");
    const std::string report = h.write("Desktop/Report.pdf", "%PDF-1.4");
    const std::string first = LocalFileInbox::copy(report, inbox, {}, *h.env);
    EXPECT_EQ(first, inbox + "/Report.pdf");
    EXPECT_EQ(contents(first), "%PDF-1.4");
    // Already in the inbox: its own path, nothing new.
    EXPECT_EQ(LocalFileInbox::copy(first, inbox, {}, *h.env), first);
    EXPECT_EQ(entries(inbox), std::vector<std::string>{"Report.pdf"});

    // Report.pdf is now taken in the inbox, so importing the same source again must yield a new
    // name instead of replacing or reusing the first copy.
    const std::string second = LocalFileInbox::copy(report, inbox, {}, *h.env);
    const std::string name = paths::lastComponent(second);
    // "Report-" is 7 characters, the random part 8 and ".pdf" 4, so the digits occupy positions 7
    // to 14 and the extension starts at 15. This has to be an ASSERT, since substr(15) throws on a
    // shorter name.
    ASSERT_EQ(name.size(), std::string("Report-12345678.pdf").size()) << name;
    EXPECT_EQ(name.substr(0, 7), "Report-");
    EXPECT_EQ(name.substr(15), ".pdf");
    for (char c : name.substr(7, 8)) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')) << name;

    const std::string plain = LocalFileInbox::copy(h.write("Desktop/notes.txt"), inbox, {}, *h.env);
    EXPECT_EQ(paths::lastComponent(plain), "notes.txt");
    struct stat st {};
    ASSERT_EQ(::stat(plain.c_str(), &st), 0);
    // The mask drops the file type bits. The imported copy must be readable and writable by its
    // owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(LocalFileInbox, Refusals) {
    FakeHome h;
    const std::string inbox = h.path("Documents/Inbox");
    const std::string target = h.write("Desktop/real.pdf");
    struct Case {
        std::string source;
        std::string expected;
    };
    // An unknown extension, a plain folder, a link to a good file, a file below .config and a
    // missing file share one message. It carries only the last path component, so the folder is
    // not shown.
    const std::vector<Case> cases{
        {h.write("Desktop/archive.zzz"), "不支持或无法读取：archive.zzz"},
        {h.mkdir("Desktop/Folder"), "不支持或无法读取：Folder"},
        {h.link(target, "Desktop/link.pdf"), "不支持或无法读取：link.pdf"},
        {h.write(".config/app/secret.pdf"), "不支持或无法读取：secret.pdf"},
        {h.path("Desktop/missing.pdf"), "不支持或无法读取：missing.pdf"},
    };
    for (const auto& c : cases) EXPECT_EQ(importError(c.source, inbox, {}, h), c.expected);
    // The source is the ordinary pdf the link case pointed to, so the refusal can only come from
    // the inbox lying below .config.
    EXPECT_EQ(importError(target, h.path(".config/inbox"), {}, h), "导入资料夹不可访问");
}

TEST(LocalFileInbox, SourceChangingDuringTheCopy) {
    FakeHome h;
    const std::string inbox = h.mkdir("Documents/Inbox");
    const std::string source = h.write("Desktop/Report.pdf", std::string(1 << 20, 'a'));
    LocalFileInbox::Hooks hooks;
    // Runs once the bytes are copied and grows the source from 1,048,576 to 1,048,580 bytes. The
    // copy has to look at the source again after copying to notice this.
    hooks.afterCopy = [&] { std::ofstream(source, std::ios::app) << "more"; };
    EXPECT_EQ(importError(source, inbox, hooks, h), "文件仍在写入，请稍后重新导入：Report.pdf");
    // Neither a finished file nor a temporary one may remain after the refusal.
    EXPECT_TRUE(entries(inbox).empty());

    // The same with a writer that keeps appending. A writer that the system
    // happens not to run during one copy leaves an honest import: try again.
    std::atomic<bool> stop{false};
    // Lets the test wait until the writer is really running, so the first attempt does not start
    // against a quiet file.
    std::atomic<long> writes{0};
    std::thread writer([&] {
        int fd = ::open(source.c_str(), O_WRONLY | O_APPEND);
        while (!stop) {
            [[maybe_unused]] auto n = ::write(fd, "b", 1);
            ++writes;
        }
        ::close(fd);
    });
    while (writes < 100) std::this_thread::yield();
    std::string result;
    for (int attempt = 0; attempt < 5; ++attempt) {
        result = importError(source, inbox, {}, h);
        for (const auto& name : entries(inbox)) {
            // rfind with position 0 can match only at the start of the name, so a result of 0
            // means a leftover temporary file with the ".import-" prefix.
            EXPECT_NE(name.rfind(".import-", 0), 0u) << name;
            // Clears an import that succeeded, so the next attempt starts from an empty inbox.
            std::filesystem::remove(inbox + "/" + name);
        }
        if (result != "ok") break;
    }
    // The writer must be stopped and joined before the test ends: it uses locals by reference, and
    // destroying a joinable std::thread terminates the process.
    stop = true;
    writer.join();
    EXPECT_EQ(result, "文件仍在写入，请稍后重新导入：Report.pdf");
}

TEST(LocalFileInbox, MoveNeverReplacesAFileThatAppeared) {
    FakeHome h;
    const std::string inbox = h.mkdir("Documents/Inbox");
    const std::string source = h.write("Desktop/Report.pdf", "new");
    LocalFileInbox::Hooks hooks;
    // Puts a file under the chosen name just before the move. A plain rename would silently
    // replace it, whereas the import has to fail with EEXIST and clean up its temporary copy.
    hooks.beforeMove = [&] { std::ofstream(inbox + "/Report.pdf") << "the user's file"; };
    EXPECT_EQ(importError(source, inbox, hooks, h), "system:" + std::to_string(EEXIST));
    EXPECT_EQ(entries(inbox), std::vector<std::string>{"Report.pdf"});
    EXPECT_EQ(contents(inbox + "/Report.pdf"), "the user's file");
}

TEST(LocalFileInbox, Packages) {
    FakeHome h;
    const std::string inbox = h.path("Documents/Inbox");
    h.write("Desktop/Deck.key/Index.zip", "zip");
    h.write("Desktop/Deck.key/Data/image.png", "png");
    // Deck.key is a folder on disk but is imported whole, unlike the plain folder refused above.
    const std::string imported = LocalFileInbox::copy(h.path("Desktop/Deck.key"), inbox, {}, *h.env);
    EXPECT_EQ(imported, inbox + "/Deck.key");
    EXPECT_EQ(contents(imported + "/Data/image.png"), "png");

    // A link inside a package fails it (the version walk refuses it before the copy, which follows none either).
    h.write("Desktop/Linked.pages/Index.zip", "zip");
    // The link leads to a file outside the package, whose content would land in the inbox if the
    // copy followed it.
    h.link(h.write("outside.txt", "private"), "Desktop/Linked.pages/leak.txt");
    const std::string result = importError(h.path("Desktop/Linked.pages"), inbox, {}, h);
    EXPECT_EQ(result, "文档包含符号链接、占位文件或条目过多");
    EXPECT_EQ(entries(inbox), std::vector<std::string>{"Deck.key"});
}

TEST(ModelDiskUsage, AllocatedBytes) {
    FakeHome h;
    EXPECT_EQ(ModelDiskUsage::allocatedBytes(h.mkdir("empty")), 0);
    // Returns the code that was thrown, or a default error_code with value 0 when the call
    // succeeds.
    auto code = [](const std::string& path) {
        try {
            ModelDiskUsage::allocatedBytes(path);
        } catch (const std::system_error& e) {
            return e.code();
        }
        return std::error_code();
    };
    // The root must be a real folder: a regular file and a link to a folder are both rejected with
    // the same code.
    EXPECT_EQ(code(h.write("file.bin")), make_error_code(FileError::readUnsupportedScheme));
    EXPECT_EQ(code(h.link(h.mkdir("target"), "folder-link")), make_error_code(FileError::readUnsupportedScheme));
    // Shows that the two codes compare as different, without which the checks above would say
    // little.
    EXPECT_NE(make_error_code(FileError::readUnknown), make_error_code(FileError::readUnsupportedScheme));
    EXPECT_EQ(code(h.path("missing")).value(), ENOENT);

    const std::string model = h.mkdir("model");
    const std::string weights = h.write("model/weights.bin", std::string(100'000, 'w'));
    h.write("model/sub/config.json", "{}");
    // The link's target holds 1 MiB outside the model folder. It is left out of the expected sum,
    // so following the link would show at once.
    h.link(h.write("big.bin", std::string(1 << 20, 'b')), "model/big-link");
    ASSERT_EQ(::link(weights.c_str(), (model + "/hard-link.bin").c_str()), 0);
    std::int64_t expected = 0;
    for (const char* f : {"model/weights.bin", "model/sub/config.json"}) {
        struct stat st {};
        ASSERT_EQ(::stat(h.path(f).c_str(), &st), 0);
        // st_blocks counts units of 512 bytes whatever the file system's block size. With
        // 4,096-byte blocks, the 100,000 bytes of weights.bin take 25 blocks, or 102,400 bytes.
        expected += st.st_blocks * 512;
    }
    struct stat w {};
    ::stat(weights.c_str(), &w);
    expected += w.st_blocks * 512;  // the hard link again
    EXPECT_EQ(ModelDiskUsage::allocatedBytes(model), expected);
    // Guards against an expected sum that is itself too small: two names of 100,000 bytes each
    // already need 200,000 before rounding up to blocks.
    EXPECT_GT(expected, 200'000);
}

}  // namespace
}  // namespace murnvale
