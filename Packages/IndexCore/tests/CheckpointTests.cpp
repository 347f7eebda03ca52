// The chunk checkpoint under the conditions that make it wait or give up:
// pause, battery and heat; a stored chunk that needs no work; a model
// change, a root removal, a purge or a change of the file while a chunk is
// encoded; chunks queued ahead of their turn; and requests answered while a
// page is being rendered.
#include <filesystem>
#include <sstream>

#include "../../FileParsers/tests/ArchiveTestSupport.h"
#include "../../FileParsers/tests/PdfTestSupport.h"
#include "LocalPipelineFixture.h"
#include "murnvale/storage/IndexedFiles.h"

namespace murnvale::indexcore::test {
namespace {

constexpr const char* kChanged = "文件或索引配置已变化，将在下一轮继续";

// Runs the coordinator for a while with nothing to wait for.
void idleFor(ManualExecutor& executor, std::chrono::milliseconds time) {
    executor.runUntil([] { return false; }, time);
}

TEST_F(LocalPipelineTest, WaitsWhilePausedOnBatteryOrHot) {
    struct Case {
        std::string name;
        std::function<void()> hold, release;
        std::string shown;
    };
    const Case cases[] = {
        {"paused", [&] { send("pause"); }, [&] { send("resume"); }, "已暂停"},
        {"battery", [&] { battery = true; }, [&] { battery = false; }, "等待接电或温度恢复"},
        {"serious", [&] { thermal = ThermalState::serious; }, [&] { thermal = ThermalState::nominal; },
         "等待接电或温度恢复"},
        {"critical", [&] { thermal = ThermalState::critical; }, [&] { thermal = ThermalState::nominal; },
         "等待接电或温度恢复"},
    };
    for (const auto& c : cases) write(c.name + ".txt", lines(2, c.name));
    write("fair.txt", lines(2, "fair"));
    start();

    for (const auto& c : cases) {
        int before = runtime->calls("encodeText");
        runtime->close("encodeText");
        startPass({{c.name + ".txt"}});
        ASSERT_TRUE(waitAtGate("encodeText")) << c.name;
        c.hold();
        runtime->open("encodeText");
        idleFor(executor, std::chrono::milliseconds(700));  // more than one step of the wait
        EXPECT_EQ(coordinator->state().current, c.shown) << c.name;
        EXPECT_EQ(runtime->calls("encodeText"), before + 1) << c.name << ": no chunk advances while it waits";
        EXPECT_EQ(semanticKeys(c.name + ".txt").size(), 1u) << c.name;

        c.release();
        finishScan();
        EXPECT_EQ(outcomes[c.name + ".txt"], kDone) << c.name;
        EXPECT_EQ(semanticKeys(c.name + ".txt").size(), 2u) << c.name;
    }

    // A fair machine is no reason to wait: the pass ends while it stays fair.
    thermal = ThermalState::fair;
    runPass({{"fair.txt"}});
    EXPECT_EQ(outcomes["fair.txt"], kDone);
    EXPECT_TRUE(complete("fair.txt"));
}

// A file's text chunks queue behind the one being encoded, so that the
// runtime can run them together; each is still stored in order with its own vector.
TEST_F(LocalPipelineTest, TextChunksQueueAheadAndAreStoredInOrder) {
    write("six.txt", lines(6, "echo"));
    start();
    const int before = runtime->calls("encodeText");
    runtime->close("encodeText");
    startPass({{"six.txt"}});
    ASSERT_TRUE(waitAtGate("encodeText"));
    // The coordinator does not run now, so every call that passes was queued while the first one waited.
    runtime->open("encodeText");
    EXPECT_TRUE(waitUntil([&] { return runtime->calls("encodeText") == before + 6; }));
    finishScan();

    EXPECT_EQ(outcomes["six.txt"], kDone);
    EXPECT_EQ(semanticKeys("six.txt"), (std::vector<std::string>{"text-0", "text-1", "text-2", "text-3", "text-4", "text-5"}));
    const auto vectors = storage::testing::IndexProbe(coordinator->database()).semanticVectors();
    ASSERT_EQ(vectors.size(), 6u);
    std::istringstream text(lines(6, "echo"));
    std::string line;
    for (std::size_t i = 0; std::getline(text, line); ++i)
        EXPECT_EQ(vectors[i], testing::WordHashRuntime::textVector(line + "\n", std::string("six.txt"))) << "text-" << i;
    EXPECT_TRUE(complete("six.txt"));
}

// A document's embedded images queue behind the one being encoded too, and are stored in order under their keys.
TEST_F(LocalPipelineTest, EmbeddedImagesQueueAheadAndAreStoredInOrder) {
    const std::string photo = murnvale::testing::readAll(std::string(MURNVALE_TEST_DATA) + "/photo.jpg");
    murnvale::testing::writeZip(path("pics.sketch"), {{"pages/page-1.json", R"({"name":"cover"})"}, {"images/a.png", photo},
                                                      {"images/b.png", photo}, {"images/c.png", photo}});
    start();
    const int before = runtime->calls("encodeImage");
    runtime->close("encodeImage");
    startPass({{"pics.sketch"}});
    ASSERT_TRUE(waitAtGate("encodeImage"));
    // The coordinator does not run now, so every call that passes was queued while the first one waited.
    runtime->open("encodeImage");
    EXPECT_TRUE(waitUntil([&] { return runtime->calls("encodeImage") == before + 3; }));
    finishScan();

    EXPECT_EQ(outcomes["pics.sketch"], kDone);
    std::vector<std::string> images;
    for (const auto& key : semanticKeys("pics.sketch"))
        if (key.rfind("embedded-image-", 0) == 0) images.push_back(key);
    EXPECT_EQ(images, (std::vector<std::string>{"embedded-image-0", "embedded-image-1", "embedded-image-2"}));
    EXPECT_TRUE(complete("pics.sketch"));
}

TEST_F(LocalPipelineTest, AStoredChunkReturnsAtOnceEvenWhilePausedAndOnBattery) {
    write("kept.txt", lines(1, "kept"));
    auto& c = start();
    runPass({{"kept.txt"}});
    ASSERT_EQ(semanticKeys("kept.txt"), std::vector<std::string>{"text-0"});
    send("pause");
    battery = true;

    Work work;
    work.path = path("kept.txt");
    work.root = c.state().roots.at(0);
    work.id = id("kept.txt");
    work.version = c.localFiles().indexVersion(work.path);
    work.epoch = c.epoch();
    work.space = std::string(testing::WordHashRuntime::kDefaultSpaceID);
    int encoded = 0;
    auto encoder = [&encoded]() -> Task<std::vector<float>> {
        ++encoded;
        co_return testing::WordHashRuntime::textVector("never");
    };
    ParsedChunk chunk;
    chunk.text = "kept";
    auto done = murnvale::start(executor, checkpointOwning(c.localIndexing(), work, "text-0", chunk, encoder));
    ASSERT_TRUE(executor.runUntil([&] { return done.isReady(); }, std::chrono::milliseconds(200)));
    done.take();
    EXPECT_EQ(encoded, 0);
    EXPECT_EQ(c.state().current, "索引已暂停");  // the pause text, untouched by the checkpoint
}

// Whatever overtakes a chunk while it is encoded, nothing of it is stored.
TEST_F(LocalPipelineTest, AnOvertakenEncodeStoresNothing) {
    AgentRequest load("loadModel");
    load.path = "/models/other";
    AgentRequest removeRoot("removeRoot");
    removeRoot.id = "docs";
    struct Case {
        std::string name;
        std::optional<AgentRequest> request;  // none: the file is changed instead
        std::string outcome;
    };
    const Case cases[] = {
        {"loadModel", load, kCancelled},
        {"unloadModel", AgentRequest("unloadModel"), kCancelled},
        {"removeRoot", removeRoot, kCancelled},
        {"purge", AgentRequest("purge"), kCancelled},
        {"changed", std::nullopt, kChanged},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write("one.txt", lines(1, "one"));
        start();
        runtime->close("encodeText");
        startPass({{"one.txt"}});
        ASSERT_TRUE(waitAtGate("encodeText"));

        // The model calls wait behind the held encode, so those replies come later.
        std::optional<Deferred<AgentResponse>> reply;
        if (c.request) reply = CoordinatorTest::begin(*c.request);
        else std::ofstream(path("one.txt"), std::ios::app) << "more\n";
        runtime->open("encodeText");
        ASSERT_TRUE(executor.runUntil([&] { return outcomes.count("one.txt") > 0; }, kPatience));
        EXPECT_EQ(outcomes["one.txt"], c.outcome);
        if (reply) {
            EXPECT_FALSE(finish(*reply).error);
        }
        if (!coordinator->purged()) {
            EXPECT_TRUE(semanticKeys("one.txt").empty());
        }
        EXPECT_EQ(runtime->calls("encodeText"), 1);

        executor.runUntil([&] { return !coordinator->roots().scanRunning(); }, kPatience);
        coordinator.reset();
        executor.runUntilIdle();
        fs::remove_all(data);
        outcomes.clear();
        runtime->clearFailures();
        runtime = std::make_shared<testing::WordHashRuntime>();
    }
}

TEST_F(LocalPipelineTest, StatusAndSearchAreAnsweredWhileAPageRenders) {
    write("report.pdf", murnvale::testing::makePdf({{200, 200}, {200, 200}}));
    start();
    std::atomic<bool> rendering{false}, release{false};
    seam->beforePageRender = [&](int) {
        rendering = true;
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    struct Release {
        std::atomic<bool>& flag;
        ~Release() { flag = true; }
    } guard{release};

    startPass({{"report.pdf"}});
    ASSERT_TRUE(executor.runUntil([&] { return rendering.load(); }, kPatience));
    auto status = CoordinatorTest::send("status");
    ASSERT_TRUE(status.status);
    EXPECT_EQ(status.status->current, "report.pdf · 第 1 页 · 页面画面");
    EXPECT_TRUE(status.status->running);
    AgentRequest search("search");
    search.query = "report";
    EXPECT_TRUE(CoordinatorTest::send(std::move(search)).status);  // answered, whatever the answer
    EXPECT_EQ(runtime->calls("encodeImage"), 0);

    release = true;
    finishScan();
    EXPECT_EQ(outcomes["report.pdf"], kDone);
    EXPECT_EQ(semanticKeys("report.pdf"), (std::vector<std::string>{"page-0-image", "page-1-image"}));
}

}  // namespace
}  // namespace murnvale::indexcore::test
