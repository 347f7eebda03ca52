// One changed file from parse to stored vectors: the keys and labels each
// kind gets, the chunk cap inside the parse, failures after publication,
// the embedding-only pass that resumes at the first missing chunk, and the
// export wait that abandons a file still being written.
#include <fstream>

#include "../../FileParsers/tests/PdfTestSupport.h"
#include "LocalPipelineFixture.h"

namespace murnvale::indexcore::test {
namespace {

std::string fixture(const std::string& name) {
    std::ifstream in(std::string(MURNVALE_TEST_DATA) + "/" + name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(LocalPipelineTest, EachKindGetsItsKeysAndLabels) {
    // Three chunks, the middle one only blanks and newlines.
    write("notes.txt", lines(1, "alpha") + std::string(300, ' ') + "\n" + std::string(98, ' ') + "\n" + "omega words");
    write("report.pdf", murnvale::testing::makePdf({{200, 300}, {300, 200}, {200, 200}}));
    write("photo.jpg", fixture("photo.jpg"));
    auto& c = start();
    auto revision = c.searchRevision();

    runPass({{"notes.txt", "report.pdf", "photo.jpg"}});

    EXPECT_EQ(outcomes, (std::map<std::string, std::string>{
                            {"notes.txt", kDone}, {"report.pdf", kDone}, {"photo.jpg", kDone}}));
    EXPECT_EQ(publishedChunks("notes.txt"), 3);
    EXPECT_EQ(semanticKeys("notes.txt"), (std::vector<std::string>{"text-0", "text-2"}));
    EXPECT_EQ(semanticChunks("notes.txt")[1].second.label, "正文 · 行 4–4");

    // The published text of the PDF stays for search, but its vectors come from its pages.
    EXPECT_GE(publishedChunks("report.pdf"), 1);
    std::vector<std::pair<std::string, Locator>> pages;
    for (int p = 0; p < 3; ++p)
        pages.emplace_back("page-" + std::to_string(p) + "-image",
                           Locator("第 " + std::to_string(p + 1) + " 页 · 页面画面", p + 1));
    EXPECT_EQ(semanticChunks("report.pdf"), pages);

    EXPECT_EQ(semanticChunks("photo.jpg"), (std::vector<std::pair<std::string, Locator>>{{"image", Locator("图片画面")}}));

    for (auto name : {"notes.txt", "report.pdf", "photo.jpg"}) EXPECT_TRUE(complete(name)) << name;
    EXPECT_EQ(runtime->calls("encodeText"), 2);
    EXPECT_EQ(runtime->calls("encodeImage"), 4);
    EXPECT_EQ(c.state().indexed, 3);
    // Three publications, six stored chunks, three completions.
    EXPECT_EQ(c.searchRevision() - revision, 3u + 6u + 3u);
}

TEST_F(LocalPipelineTest, TextChunksAreTitledByTheFileName) {
    write("Meeting Notes.md", "budget review\n");
    start();
    runPass({{"Meeting Notes.md"}});
    ASSERT_EQ(outcomes["Meeting Notes.md"], kDone);
    // The stored vector is the text's with the file's name as its title.
    auto vectors = storage::testing::IndexProbe(coordinator->database()).semanticVectors();
    ASSERT_FALSE(vectors.empty());
    EXPECT_EQ(vectors.front(),
              testing::WordHashRuntime::textVector("budget review\n", std::string("Meeting Notes.md")));
}

TEST_F(LocalPipelineTest, FailuresAfterPublicationKeepThePublishedFile) {
    write("broken.jpg", std::string("\xFF\xD8\xFF\xE0", 4) + std::string(64, '\x5A'));
    write("note.txt", "kept words\n");
    auto& c = start();
    runtime->failNext("encodeText", std::make_exception_ptr(MurnvaleError("EmbeddingGemma 2 模型输出无效")));

    runPass({{"broken.jpg", "note.txt"}});

    EXPECT_EQ(outcomes["broken.jpg"], "图片无法解码");
    EXPECT_EQ(outcomes["note.txt"], "EmbeddingGemma 2 模型输出无效");
    for (auto name : {"broken.jpg", "note.txt"}) {
        EXPECT_TRUE(published(name)) << name;
        EXPECT_FALSE(complete(name)) << name;
        EXPECT_TRUE(semanticKeys(name).empty()) << name;
    }
    EXPECT_EQ(runtime->calls("encodeImage"), 0);
    EXPECT_EQ(c.state().indexed, 2);
}

TEST_F(LocalPipelineTest, WithoutAModelAFileIsPublishedAndItsFailureCleared) {
    write("plain.txt", "words\n");
    auto& c = start(false);
    c.context().recordFileFailure("docs", path("plain.txt"), "部分文件未完成：文件不可访问");
    ASSERT_EQ(c.context().currentStatus().failed, 1);

    runPass({{"plain.txt"}});

    EXPECT_EQ(outcomes["plain.txt"], kDone);
    EXPECT_TRUE(published("plain.txt"));
    EXPECT_FALSE(complete("plain.txt"));
    EXPECT_EQ(runtime->calls("encodeText"), 0);
    EXPECT_EQ(c.context().currentStatus().failed, 0);
}

// The cap travels into the parse: exactly 10,000 chunks are published, one
// more fails the file before anything is published, and so does an export
// whose rows would give more (its parse stops at the first chunk too many).
TEST_F(LocalPipelineTest, ChunkCapHoldsAtTenThousand) {
    write("limit.txt", lines(10'000));
    write("over.txt", lines(10'001));
    std::string rows = "title,body\n";
    for (int i = 0; i < 5'001; ++i) rows += "row " + std::to_string(i) + "," + std::string(390, 'b') + "\n";
    write("rows.csv", rows);  // two chunks a row
    write("huge.csv", "");
    fs::resize_file(path("huge.csv"), 50u << 20);  // far beyond the export cap, refused after one bounded read
    start(false);

    runPass({{"limit.txt", "over.txt", "rows.csv", "huge.csv"}});

    EXPECT_EQ(outcomes["limit.txt"], kDone);
    EXPECT_EQ(publishedChunks("limit.txt"), 10'000);
    EXPECT_EQ(outcomes["over.txt"], "文件超过当前切块上限");
    EXPECT_EQ(outcomes["rows.csv"], "文件超过当前切块上限");
    EXPECT_EQ(outcomes["huge.csv"], "导出文件超过当前 4 MB 上限，请拆分后导入");
    for (auto name : {"over.txt", "rows.csv", "huge.csv"}) EXPECT_FALSE(published(name)) << name;
}

// A runtime failure at text-6 keeps text-0..5; the embedding-only pass of the
// next scan encodes text-6 onward only and publishes nothing again.
TEST_F(LocalPipelineTest, EmbeddingOnlyPassResumesAtTheFirstMissingChunk) {
    write("ten.txt", lines(10, "delta"));
    auto& c = start();
    runtime->close("encodeText");
    startPass({{"ten.txt"}});
    letThrough("encodeText", 6);
    ASSERT_TRUE(waitAtGate("encodeText"));
    runtime->failNext("encodeText", std::make_exception_ptr(MurnvaleError("EmbeddingGemma 2 模型输出无效")));
    runtime->open("encodeText");
    finishScan();

    EXPECT_EQ(outcomes["ten.txt"], "EmbeddingGemma 2 模型输出无效");
    EXPECT_EQ(semanticKeys("ten.txt"),
              (std::vector<std::string>{"text-0", "text-1", "text-2", "text-3", "text-4", "text-5"}));
    EXPECT_FALSE(complete("ten.txt"));
    EXPECT_EQ(runtime->calls("encodeText"), 7);

    auto indexed = c.state().indexed;
    auto revision = c.searchRevision();
    auto generation = publishedChunks("ten.txt");
    runPass({{"ten.txt"}, true});

    EXPECT_EQ(outcomes["ten.txt"], kDone);
    EXPECT_EQ(runtime->calls("encodeText"), 7 + 4);
    EXPECT_EQ(semanticKeys("ten.txt").size(), 10u);
    EXPECT_TRUE(complete("ten.txt"));
    EXPECT_EQ(publishedChunks("ten.txt"), generation);
    EXPECT_EQ(c.state().indexed, indexed);
    EXPECT_EQ(c.searchRevision() - revision, 4u + 1u);  // the stored chunks and the completion only
}

TEST_F(LocalPipelineTest, AnExportChangedDuringItsWaitIsLeftForTheNextScan) {
    write("meeting.ics", "BEGIN:VCALENDAR\nBEGIN:VEVENT\nSUMMARY:Plan\nEND:VEVENT\nEND:VCALENDAR\n");
    start(false);
    startPass({{"meeting.ics"}});
    ASSERT_TRUE(executor.runUntil([&] { return filesStarted == 1; }, kPatience));  // it now sleeps through the export wait
    std::ofstream(path("meeting.ics"), std::ios::app) << "\n";
    finishScan();
    EXPECT_EQ(outcomes["meeting.ics"], "文件或索引配置已变化，将在下一轮继续");
    EXPECT_FALSE(published("meeting.ics"));

    runPass({{"meeting.ics"}});
    EXPECT_EQ(outcomes["meeting.ics"], kDone);
    EXPECT_TRUE(published("meeting.ics"));
}

}  // namespace
}  // namespace murnvale::indexcore::test
