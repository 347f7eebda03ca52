// The work snapshot file's 32 MiB line limits, at and one byte past each edge.
// Each case moves several 32 MiB buffers, so these run apart under the label
// "slow".
#include <gtest/gtest.h>

#include "RecordsTestSupport.h"
#include "SnapshotFileTestSupport.h"
#include "WorkSnapshotLines.h"
#include "murnvale/sharedprotocol/Sha256.h"
#include "murnvale/sharedprotocol/WorkSnapshotFile.h"
#include "murnvale/sharedprotocol/WorkSnapshotFormat.h"

namespace murnvale {
namespace {

using testing::readFile;
using testing::refusedWith;
using worksnapshot::kMaxLineBytes;

// An item whose line JSON, without newline, is exactly `size` bytes.
CloudWorkItem itemOfJsonSize(std::size_t size) {
    CloudWorkItem item = testing::sampleItem("big", "");
    std::size_t base = worksnapshot::encodeRecord(item).size();
    item.title.assign(size - base, 't');
    return item;
}

TEST(WorkSnapshotLimits, WriterTakesAnItemLineOfExactly32MiB) {
    testing::ScratchFolder folder;
    auto file = folder / "sync.jsonl";
    WorkSnapshotWriter w(file, testing::sampleSource());
    w.append(itemOfJsonSize(kMaxLineBytes - 1));  // with its newline: exactly the limit
    const std::string before = readFile(file);
    EXPECT_TRUE(refusedWith([&] { w.append(itemOfJsonSize(kMaxLineBytes)); }, "单项内容超过处理上限"));
    EXPECT_TRUE(readFile(file) == before) << "the refused item changed the file";
    w.finish();

    WorkSnapshotReader r(file);
    auto item = r.next();
    ASSERT_TRUE(item);
    EXPECT_EQ(item->title.size(), itemOfJsonSize(kMaxLineBytes - 1).title.size());
    EXPECT_FALSE(r.next());
}

TEST(WorkSnapshotLimits, HeaderAndClosingJsonOfExactly32MiBAreWritten) {
    testing::ScratchFolder folder;
    auto file = folder / "sync.jsonl";
    CloudWorkSource source = testing::sampleSource();
    std::size_t base = worksnapshot::encodeRecord(CloudWorkSnapshot(source, {})).size();
    source.cursor = std::string(worksnapshot::kMaxControlLineBytes - base - std::string(R"(,"previousCursor":"")").size(), 'c');
    {
        WorkSnapshotWriter w(file, source);
        w.finish();
    }
    auto lines = testing::linesOf(readFile(file));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].size(), worksnapshot::kMaxControlLineBytes);
    // Such a header is past the reader's own header limit.
    EXPECT_TRUE(refusedWith([&] { WorkSnapshotReader r(file); }, "同步文件头无效"));

    source.cursor->push_back('c');
    EXPECT_TRUE(refusedWith([&] { WorkSnapshotWriter w(file, source); }, "单项内容超过处理上限"));

    // The closing line cannot grow through the writer; its rule is the same.
    std::size_t closingBase = worksnapshot::encodeRecord(worksnapshot::Complete{0, ""}).size();
    worksnapshot::Complete closing{0, std::string(worksnapshot::kMaxControlLineBytes - closingBase, 'd')};
    EXPECT_EQ(worksnapshot::controlLine(closing).size(), worksnapshot::kMaxControlLineBytes + 1);
    closing.digest.push_back('d');
    EXPECT_TRUE(refusedWith([&] { worksnapshot::controlLine(closing); }, "单项内容超过处理上限"));
}

TEST(WorkSnapshotLimits, ReaderTakesALineOfExactly32MiBAndNoMore) {
    testing::ScratchFolder folder;
    auto file = folder / "sync.jsonl";
    const std::string header = worksnapshot::encodeRecord(CloudWorkSnapshot(testing::sampleSource(), {}));
    for (std::size_t size : {kMaxLineBytes, kMaxLineBytes + 1}) {
        std::string line = worksnapshot::encodeRecord(itemOfJsonSize(size)) + "\n";
        Sha256 digest;
        digest.update(line);
        std::string closing = worksnapshot::encodeRecord(worksnapshot::Complete{1, digest.hexDigest()});
        testing::writeFile(file, header + "\n" + line + closing + "\n");
        line.clear();
        line.shrink_to_fit();
        WorkSnapshotReader r(file);
        if (size == kMaxLineBytes) {
            auto item = r.next();
            ASSERT_TRUE(item);
            EXPECT_FALSE(r.next());
        } else {
            EXPECT_TRUE(refusedWith([&] { r.next(); }, "单项内容超过处理上限"));
        }
    }
}

}  // namespace
}  // namespace murnvale
