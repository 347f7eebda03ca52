// The work snapshot file: what the writer puts down, what the reader proves
// or refuses, and how the file is created.
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/sha.h>

#include <gtest/gtest.h>

#include "RecordsTestSupport.h"
#include "SnapshotFileTestSupport.h"
#include "WorkSnapshotLines.h"
#include "murnvale/sharedprotocol/WorkSnapshotFile.h"
#include "murnvale/sharedprotocol/WorkSnapshotFormat.h"

namespace murnvale {
namespace {

using testing::readFile;
using testing::refusedWith;
using testing::sampleItem;
using testing::sampleSource;
using testing::writeFile;

// The SHA-256 of no bytes at all. The digest runs over the item lines, so a file without items has
// to close with this value.
constexpr const char* kEmptyDigest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// SHA-256 computed apart from the code under test.
std::string independentDigest(const std::string& bytes) {
    // Calls OpenSSL directly, so an error in the hashing under test cannot cancel itself out in
    // the expected value.
    unsigned char d[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), d);
    char hex[2 * SHA256_DIGEST_LENGTH + 1];
    // Size 3 is two digits and the terminator. Each terminator is overwritten by the next byte's
    // digits, and the last one lands in hex[64], the extra place in the array.
    for (int i = 0; i < SHA256_DIGEST_LENGTH; ++i) std::snprintf(hex + 2 * i, 3, "%02x", d[i]);
    return hex;
}

// GoogleTest builds a new fixture for each test, so no test sees a file left by another. `folder`
// must stay declared before `file`, whose initializer uses it.
class WorkSnapshotFile : public ::testing::Test {
protected:
    testing::ScratchFolder folder;
    std::filesystem::path file = folder / "sync.jsonl";

    // A finished file with the given items.
    void writeItems(int count) {
        // Item i gets the id "m<i>" and the title "Title <i>". The alteration test searches for
        // "Title 1", so changing this pattern breaks it.
        WorkSnapshotWriter w(file, sampleSource());
        for (int i = 0; i < count; ++i) w.append(sampleItem("m" + std::to_string(i), "Title " + std::to_string(i)));
        w.finish();
    }

    // Reads the file to its end; the items it handed out.
    std::vector<CloudWorkItem> readAll() {
        // A bad header throws from the constructor, and later faults throw from next(). Either way
        // the exception leaves this function and the items gathered so far are dropped, so a
        // caller gets the whole verified list or nothing.
        WorkSnapshotReader r(file);
        std::vector<CloudWorkItem> items;
        while (auto item = r.next()) items.push_back(std::move(*item));
        return items;
    }

    // Replaces the file by these lines, each with its newline.
    void writeLines(const std::vector<std::string>& lines) {
        // A line given here is always ended properly. Tests that need a missing newline call
        // writeFile with the bytes instead.
        std::string bytes;
        for (const auto& l : lines) bytes += l + "\n";
        writeFile(file, bytes);
    }
};

TEST_F(WorkSnapshotFile, EmptySyncIsTwoLinesWithTheDigestOfNothing) {
    writeItems(0);
    auto lines = testing::linesOf(readFile(file));
    ASSERT_EQ(lines.size(), 2u);
    // Compares the exact text, so spacing and key order in the closing line are fixed too, not
    // just its values.
    EXPECT_EQ(lines[1], std::string(R"({"complete":{"count":0,"digest":")") + kEmptyDigest + "\"}}");
    WorkSnapshotReader r(file);
    EXPECT_EQ(r.header().sourceID, "S1");
    EXPECT_FALSE(r.next());
    // Asked again after the end, the reader must still answer with nothing rather than throw or
    // read on.
    EXPECT_FALSE(r.next());
}

TEST_F(WorkSnapshotFile, ItemsComeBackInOrderAndTheFileParsesAsPlainJsonLines) {
    CloudWorkSource source = sampleSource();
    source.cursor = "c5";
    {
        WorkSnapshotWriter w(file, source);
        w.append(sampleItem("a", "line\nbreak"));  // a newline inside a string stays escaped
        w.append(sampleItem("b"));
        w.finish();
    }
    std::string bytes = readFile(file);
    auto lines = testing::linesOf(bytes);
    // Header, two items and closing line. A raw newline from the first title would make it five.
    ASSERT_EQ(lines.size(), 4u);
    ASSERT_EQ(bytes.back(), '\n');

    // Read with the plain parser, outside the strict layer.
    auto header = nlohmann::json::parse(lines[0]);
    EXPECT_EQ(testing::keysOf(header), std::set<std::string>{"header"});
    EXPECT_EQ(testing::keysOf(header["header"]), std::set<std::string>{"_0"});
    EXPECT_EQ(header["header"]["_0"]["previousCursor"], "c5");
    EXPECT_EQ(header["header"]["_0"]["syncEpoch"], source.syncEpoch);
    // The header carries an `items` array that stays empty; the items follow on lines of their
    // own.
    EXPECT_EQ(header["header"]["_0"]["items"], nlohmann::json::array());
    for (int i : {1, 2}) {
        auto item = nlohmann::json::parse(lines[i]);
        EXPECT_EQ(testing::keysOf(item), std::set<std::string>{"item"});
        EXPECT_EQ(testing::keysOf(item["item"]), std::set<std::string>{"_0"});
    }
    auto complete = nlohmann::json::parse(lines[3]);
    EXPECT_EQ(testing::keysOf(complete), std::set<std::string>{"complete"});
    // The extra parentheses keep the macro from splitting its arguments at the comma inside the
    // braces.
    EXPECT_EQ(testing::keysOf(complete["complete"]), (std::set<std::string>{"count", "digest"}));
    EXPECT_EQ(complete["complete"]["count"], 2);
    // The digest covers the item lines with their newlines, in file order, and leaves out the
    // header and the closing line.
    EXPECT_EQ(complete["complete"]["digest"], independentDigest(lines[1] + "\n" + lines[2] + "\n"));

    auto items = readAll();
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].title, "line\nbreak");
    EXPECT_EQ(items[1].id, "b");
}

TEST_F(WorkSnapshotFile, AFileMadeElsewhereWithOtherKeyOrderVerifies) {
    std::vector<std::string> lines = {
        R"({"header":{"_0":{"items":[],"syncEpoch":"E1","sourceID":"S1"}}})",
        R"({"item":{"_0":{"chunks":[],"availability":"metadataOnly","version":"1","kind":"file","title":"T","collectionID":"c","id":"i1"}}})",
        R"({"item":{"_0":{"version":"2","id":"i2","collectionID":"c","title":"U","kind":"page","chunks":[],"availability":"content"}}})",
    };
    // Taken over the lines exactly as they stand. A reader that encoded the items again before
    // hashing would get its own key order and refuse this valid file.
    std::string digest = independentDigest(lines[1] + "\n" + lines[2] + "\n");
    lines.push_back(R"({"complete":{"digest":")" + digest + R"(","count":2}})");
    writeLines(lines);
    auto items = readAll();
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].id, "i1");
    EXPECT_EQ(items[1].kind, WorkContentKind::page);
}

// The iterator holds a descriptor of its own on the listed directory, so the count is one too
// high. That happens in every call, so two counts can still be compared.
std::size_t openDescriptors() {
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                                  std::filesystem::directory_iterator()));
}

TEST_F(WorkSnapshotFile, HeaderRefusals) {
    const std::size_t descriptors = openDescriptors();
    // Constructing the reader is enough: the header is read and checked there, before any call to
    // next().
    auto open = [this] { WorkSnapshotReader r(file); };
    writeFile(file, "");
    EXPECT_TRUE(refusedWith(open, "同步文件头无效")) << "empty file";

    writeItems(1);
    auto lines = testing::linesOf(readFile(file));
    writeLines({lines[1], lines[2]});
    EXPECT_TRUE(refusedWith(open, "同步文件头无效")) << "item first";

    // The header text is complete here and lacks just its newline, which is enough to refuse it.
    writeFile(file, lines[0]);
    EXPECT_TRUE(refusedWith(open, "同步文件头无效")) << "header without newline";

    auto withItems = nlohmann::json::parse(lines[0]);
    // Uses a real item from the file, so the refusal is due to the array not being empty and not
    // to a malformed item.
    withItems["header"]["_0"]["items"].push_back(nlohmann::json::parse(lines[1])["item"]["_0"]);
    writeLines({withItems.dump(), lines[2]});
    EXPECT_TRUE(refusedWith(open, "同步文件头无效")) << "header with items";
    // The constructor threw in all four cases, so the reader's destructor never ran. The
    // descriptor has to be released on the way out of the constructor.
    EXPECT_EQ(openDescriptors(), descriptors) << "a refused reader kept its file open";
}

TEST_F(WorkSnapshotFile, HeaderLineLimitSitsAtOneMebibyte) {
    // A header of exactly n bytes, padded inside the sync epoch.
    auto headerOf = [](std::size_t n) {
        std::string head = R"({"header":{"_0":{"sourceID":"S1","items":[],"syncEpoch":")";
        std::string tail = R"("}}})";
        // The padding is n less the fixed text on both sides, so n must not be smaller than that
        // text or the unsigned subtraction wraps.
        return head + std::string(n - head.size() - tail.size(), 'e') + tail;
    };
    const std::string closing = std::string(R"({"complete":{"count":0,"digest":")") + kEmptyDigest + "\"}}";
    // The newline added by writeLines comes on top of the limit: a header of exactly
    // kMaxHeaderBytes before its newline passes, and one byte more is refused.
    writeLines({headerOf(worksnapshot::kMaxHeaderBytes), closing});
    EXPECT_TRUE(readAll().empty());
    writeLines({headerOf(worksnapshot::kMaxHeaderBytes + 1), closing});
    EXPECT_TRUE(refusedWith([this] { WorkSnapshotReader r(file); }, "同步文件头无效"));
}

TEST_F(WorkSnapshotFile, CutShortFilesAreIncomplete) {
    writeItems(2);
    std::string bytes = readFile(file);
    auto lines = testing::linesOf(bytes);
    struct Case {
        const char* what;
        std::string bytes;
    };
    // Each case has a sound header and sound items, so what is reported is the missing end. The
    // second loses just the final newline, yet a closing line without it does not count as
    // written.
    for (const auto& c : {Case{"ends after an item", lines[0] + "\n" + lines[1] + "\n"},
                          Case{"closing line without newline", bytes.substr(0, bytes.size() - 1)},
                          Case{"item without newline", lines[0] + "\n" + lines[1]}}) {
        writeFile(file, c.bytes);
        EXPECT_TRUE(refusedWith([this] { readAll(); }, "同步文件不完整，本次同步未提交")) << c.what;
    }
}

TEST_F(WorkSnapshotFile, AlteredFilesFailVerification) {
    writeItems(2);
    const std::string bytes = readFile(file);
    auto lines = testing::linesOf(bytes);
    auto upper = lines[3];
    // The searched text is 10 characters long, so `at` is the first digit of the digest. The loop
    // below then covers its 64 digits.
    auto at = upper.find(R"("digest":")") + 10;
    for (std::size_t i = at; i < at + 64; ++i) upper[i] = static_cast<char>(std::toupper(upper[i]));
    auto changedTitle = lines[2];
    // The new title has the same length and the line stays valid JSON, so the digest alone gives
    // the change away.
    changedTitle.replace(changedTitle.find("Title 1"), 7, "Title 2");
    auto wrongCount = nlohmann::json::parse(lines[3]);
    // The digest still matches the two items, so this case fails on the count alone.
    wrongCount["complete"]["count"] = 3;
    struct Case {
        const char* what;
        std::string bytes;
    };
    for (const auto& c : {
             Case{"upper-case digest", lines[0] + "\n" + lines[1] + "\n" + lines[2] + "\n" + upper + "\n"},
             Case{"empty line after closing", bytes + "\n"},
             Case{"anything after closing", bytes + "x"},
             Case{"item after closing", bytes + lines[1] + "\n"},
             Case{"one byte changed in an item", lines[0] + "\n" + lines[1] + "\n" + changedTitle + "\n" + lines[3] + "\n"},
             Case{"item dropped", lines[0] + "\n" + lines[1] + "\n" + lines[3] + "\n"},
             Case{"count changed", lines[0] + "\n" + lines[1] + "\n" + lines[2] + "\n" + wrongCount.dump() + "\n"},
         }) {
        writeFile(file, c.bytes);
        EXPECT_TRUE(refusedWith([this] { readAll(); }, "同步文件校验失败，本次同步未提交")) << c.what;
    }

    // The header is not covered: other values in it still verify.
    auto header = nlohmann::json::parse(lines[0]);
    header["header"]["_0"]["syncEpoch"] = "ANOTHER";
    header["header"]["_0"]["previousCursor"] = "c0";
    // Skips the old header and its newline, and keeps the item and closing lines byte for byte so
    // that their digest still holds.
    writeFile(file, header.dump() + "\n" + bytes.substr(lines[0].size() + 1));
    WorkSnapshotReader r(file);
    EXPECT_EQ(r.header().syncEpoch, "ANOTHER");
    int n = 0;
    while (r.next()) ++n;
    EXPECT_EQ(n, 2);
}

TEST_F(WorkSnapshotFile, LinesThatAreNoLineRecord) {
    writeItems(1);
    auto lines = testing::linesOf(readFile(file));
    auto item = nlohmann::json::parse(lines[1]);
    auto both = item;
    // Two case keys in one object leave it open which record the line is, so it must be refused
    // rather than one of them chosen.
    both["header"] = nlohmann::json::parse(lines[0])["header"];

    writeLines({lines[0], lines[0], lines[1], lines[2]});
    EXPECT_TRUE(refusedWith([this] { readAll(); }, "同步文件格式无效")) << "second header";

    struct Case {
        const char* what;
        std::string line;
    };
    for (const auto& c : {Case{"header and item", both.dump()},
                          Case{"no case key", R"({"other":{}})"},
                          Case{"empty line", ""},
                          Case{"not JSON", "{"},
                          Case{"item without _0", R"({"item":{}})"},
                          Case{"closing without digest", R"({"complete":{"count":0}})"}}) {
        // The bad line stands where the item was. It has to fail in decoding, as a json::Error,
        // before the count and digest are compared.
        writeLines({lines[0], c.line, lines[2]});
        EXPECT_THROW(readAll(), json::Error) << c.what;
    }
    // A line with another key beside its case key still decodes.
    item["extra"] = 1;
    // The digest in lines[2] belongs to the unchanged item. Getting the verification message
    // instead of a json::Error shows that the line was decoded and the reader went on to the
    // closing line.
    writeLines({lines[0], item.dump(), lines[2]});
    EXPECT_TRUE(refusedWith([this] { readAll(); }, "同步文件校验失败，本次同步未提交"));
}

TEST_F(WorkSnapshotFile, AFinishedWriterRefusesMore) {
    WorkSnapshotWriter w(file, sampleSource());
    w.append(sampleItem());
    w.finish();
    EXPECT_TRUE(w.finished());
    EXPECT_TRUE(refusedWith([&] { w.finish(); }, "同步文件已完成"));
    EXPECT_TRUE(refusedWith([&] { w.append(sampleItem()); }, "同步文件已完成"));
    // Read after both refused calls, to show that they added nothing: header, one item and a
    // single closing line.
    auto lines = testing::linesOf(readFile(file));
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[2].rfind(R"({"complete")", 0), 0u);
}

TEST_F(WorkSnapshotFile, AnUnfinishedWriterLeavesAFileEveryReaderRefuses) {
    {
        // The scope ends the writer without finish(). Its destructor must not add a closing line,
        // or a sync that broke off would pass as complete.
        WorkSnapshotWriter w(file, sampleSource());
        w.append(sampleItem());
    }
    EXPECT_TRUE(refusedWith([this] { readAll(); }, "同步文件不完整，本次同步未提交"));
}

TEST_F(WorkSnapshotFile, CreatedPrivateAndNeverThroughALink) {
    // A umask of 022 takes no bits from the owner and leaves others their read bit, so 0600 has to
    // come from the writer itself. The umask belongs to the whole process and is put back below.
    mode_t old = ::umask(022);
    writeItems(0);
    EXPECT_EQ(testing::modeOf(file), 0600u) << "under umask 022";

    std::filesystem::remove(file);
    writeFile(file, "old");
    ::chmod(file.c_str(), 0644);
    // A mode passed when opening has no effect on a file that already exists, so the old 0644 must
    // not carry over.
    writeItems(0);
    EXPECT_EQ(testing::modeOf(file), 0600u) << "over a 0644 file";
    ::umask(old);

    auto target = folder / "target";
    writeFile(target, "keep me");
    ::chmod(target.c_str(), 0644);
    // create_symlink fails if the path is taken, so the earlier file goes first.
    std::filesystem::remove(file);
    std::filesystem::create_symlink(target, file);
    writeItems(1);
    // The link itself is replaced by a regular file. Its target keeps both content and mode, which
    // a writer that followed the link would have changed.
    EXPECT_EQ(readFile(target), "keep me");
    EXPECT_EQ(testing::modeOf(target), 0644u);
    EXPECT_FALSE(std::filesystem::is_symlink(file));
    EXPECT_EQ(readAll().size(), 1u);
}

TEST_F(WorkSnapshotFile, WhatCannotBeOpenedIsThePlatformsError) {
    EXPECT_TRUE(refusedWith([&] { WorkSnapshotWriter w(folder / "missing" / "f", sampleSource()); },
                            "无法建立同步临时文件"));
    std::filesystem::create_directory(folder / "dir");
    EXPECT_TRUE(refusedWith([&] { WorkSnapshotWriter w(folder / "dir", sampleSource()); }, "无法建立同步临时文件"));
    CloudWorkSource badHeader = sampleSource();
    badHeader.id = "\xff";  // not UTF-8: the header cannot be encoded
    const std::size_t descriptors = openDescriptors();
    EXPECT_THROW(WorkSnapshotWriter w(folder / "bad", badHeader), json::Error);
    // As with the reader, a constructor that throws gets no destructor call, so the count shows
    // whether the descriptor was released.
    EXPECT_EQ(openDescriptors(), descriptors) << "a failed writer kept its file open";

    // EXPECT_THROW checks just the type; the catch block is needed to look at the error code.
    try {
        WorkSnapshotReader r(folder / "absent");
        ADD_FAILURE() << "opened a missing file";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code().value(), ENOENT);
    }
    // The link points to a finished, valid file, so the refusal can come from the link alone.
    // ELOOP is what open reports for a link under O_NOFOLLOW.
    writeItems(0);
    std::filesystem::create_symlink(file, folder / "link");
    try {
        WorkSnapshotReader r(folder / "link");
        ADD_FAILURE() << "read through a link";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code().value(), ELOOP);
    }
    ASSERT_EQ(::mkfifo((folder / "fifo").c_str(), 0600), 0);
    // Opening a FIFO for reading normally blocks until a writer appears. None does here, so the
    // reader must refuse it without waiting, or the test hangs.
    EXPECT_THROW(WorkSnapshotReader r(folder / "fifo"), std::system_error);
}

}  // namespace
}  // namespace murnvale
