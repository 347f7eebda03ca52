// A folder added to a running agent, end to end: the real scan walks it,
// parses, publishes and embeds each file, and the search then finds the
// files by name and by meaning.
#include <algorithm>
#include <filesystem>
#include <fstream>

#include "../../FileParsers/tests/PdfTestSupport.h"
#include "LocalPipelineFixture.h"

namespace murnvale::indexcore::test {
namespace {

class LocalIndexingTest : public LocalPipelineTest {
protected:
    IndexCoordinator& startScanning() {
        auto o = options();
        o.scanner = nullptr;  // the real scan
        o.onBattery = [] { return false; };
        o.thermalState = [] { return ThermalState::nominal; };
        coordinator = IndexCoordinator::create(executor, std::move(o));
        AgentRequest load("loadModel");
        load.path = "/models/embeddinggemma";
        EXPECT_FALSE(send(std::move(load)).error);
        return *coordinator;
    }

    std::vector<SearchResult> search(const std::string& query) {
        AgentRequest r("search");
        r.query = query;
        auto reply = send(std::move(r));
        EXPECT_FALSE(reply.error) << *reply.error;
        return reply.results.value_or(std::vector<SearchResult>{});
    }

    static std::string fixture(const std::string& name) {
        std::ifstream in(std::string(MURNVALE_TEST_DATA) + "/" + name, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
};

TEST_F(LocalIndexingTest, AnAddedFolderIsFoundByNameAndByMeaning) {
    write("notes.txt", lines(1, "alpha") + std::string(300, ' ') + "\n" + std::string(98, ' ') + "\n" +
                           "harmonic oscillator omega");
    write("report.pdf", murnvale::testing::makePdf({{200, 300}, {300, 200}, {200, 200}}));
    write("photo.jpg", fixture("photo.jpg"));
    write("broken.jpg", std::string("\xFF\xD8\xFF\xE0\x00\x10JFIF", 10) + std::string(64, '\x01'));
    write(".hidden.txt", "harmonic oscillator");
    auto& c = startScanning();

    ASSERT_FALSE(addRoot("docs", docs).error);
    ASSERT_TRUE(executor.runUntil([&] { return !c.roots().scanRunning(); }, std::chrono::seconds(120)));

    EXPECT_EQ(semanticKeys("notes.txt"), (std::vector<std::string>{"text-0", "text-2"}));
    EXPECT_EQ(semanticKeys("report.pdf"),
              (std::vector<std::string>{"page-0-image", "page-1-image", "page-2-image"}));
    EXPECT_EQ(semanticChunks("photo.jpg"),
              (std::vector<std::pair<std::string, Locator>>{{"image", Locator("图片画面")}}));
    for (auto name : {"notes.txt", "report.pdf", "photo.jpg"}) EXPECT_TRUE(complete(name)) << name;
    // The broken image is published (found by name) but its pass failed.
    EXPECT_TRUE(published("broken.jpg"));
    EXPECT_FALSE(complete("broken.jpg"));
    EXPECT_FALSE(published(".hidden.txt"));
    auto status = c.context().currentStatus();
    EXPECT_EQ(status.indexed, 4);
    EXPECT_EQ(status.failed, 1);
    EXPECT_EQ(status.lastError, "部分文件未完成：broken.jpg：图片无法解码");
    EXPECT_FALSE(status.running);

    auto hits = search("harmonic oscillator");
    ASSERT_FALSE(hits.empty());
    EXPECT_EQ(hits[0].name, "notes.txt");
    EXPECT_EQ(hits[0].reason, "内容语义匹配");
    for (const auto& hit : hits) EXPECT_NE(hit.name, ".hidden.txt");

    hits = search("photo");
    auto photo = std::find_if(hits.begin(), hits.end(), [](const SearchResult& r) { return r.name == "photo.jpg"; });
    ASSERT_NE(photo, hits.end());
    EXPECT_EQ(photo->reason.rfind("文件名匹配", 0), 0u) << photo->reason;

    // A second scan finds every file unchanged: no new encodes, nothing failed anew.
    const int texts = runtime->calls("encodeText"), images = runtime->calls("encodeImage");
    EXPECT_FALSE(send("rescan").error);
    ASSERT_TRUE(executor.runUntil([&] { return !c.roots().scanRunning(); }, std::chrono::seconds(120)));
    EXPECT_EQ(runtime->calls("encodeText"), texts);
    EXPECT_EQ(runtime->calls("encodeImage"), images + 0);
    EXPECT_EQ(c.context().currentStatus().indexed, 4);
}

// A profile of a current Firefox lives in the XDG config folder. The
// history database is a real one: firefox-esr 153 run headless on a fresh
// home visited a page of a loopback server, then the copy was vacuumed to
// 1 KB pages. Before any model is installed, the visited page is found by
// its title.
TEST_F(LocalIndexingTest, AVisitedPageOfAnXdgFirefoxProfileIsFoundByTitleWithoutTheModel) {
    const fs::path profile = home / ".config" / "mozilla" / "firefox" / "qbqwi5z5.default-esr";
    fs::create_directories(profile);
    {
        std::ofstream out(profile / "places.sqlite", std::ios::binary);
        out << fixture("firefox-places.sqlite");
    }
    auto o = options();
    o.scanner = nullptr;
    o.onBattery = [] { return false; };
    o.thermalState = [] { return ThermalState::nominal; };
    coordinator = IndexCoordinator::create(executor, std::move(o));
    AgentRequest choose("setEnhancedSources");
    choose.enhancedSourceIDs = std::vector<std::string>{"firefox"};
    auto chosen = send(std::move(choose));
    ASSERT_FALSE(chosen.error) << *chosen.error;
    ASSERT_TRUE(executor.runUntil([&] { return !coordinator->roots().scanRunning(); }, std::chrono::seconds(120)));
    const auto& roots = coordinator->state().roots;
    ASSERT_EQ(roots.size(), 1u);
    EXPECT_EQ(roots[0].path, (home / ".config" / "mozilla" / "firefox").string());
    EXPECT_FALSE(coordinator->context().currentStatus().semanticReady);

    auto hits = search("Lighthouse Maintenance");
    auto page = std::find_if(hits.begin(), hits.end(),
                             [](const SearchResult& r) { return r.name == "Quarterly Lighthouse Maintenance Schedule"; });
    ASSERT_NE(page, hits.end()) << hits.size() << " hits";
    EXPECT_EQ(page->reason, "标题匹配");
    ASSERT_TRUE(page->locator.originalURL);
    EXPECT_EQ(page->locator.originalURL->absoluteString(), "http://127.0.0.1:18457/lighthouse.html");
}

}  // namespace
}  // namespace murnvale::indexcore::test
