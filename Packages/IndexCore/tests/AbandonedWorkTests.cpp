// A coordinator whose executor is destroyed while its work is still out on
// the utility pool (a cloud attachment being parsed, a preview being copied):
// the work is cancelled, what finishes later must not touch the dead
// executor, and the coordinator it kept alive must still close its index and
// remove the copies it made. The sanitizers of the test build see any use
// after free.
#include <chrono>
#include <thread>

#include "CloudPipelineFixture.h"
#include "PreviewFixture.h"

namespace murnvale::indexcore::test {
namespace {

bool eventually(const std::function<bool()>& done) { return waitUntil(done); }

// Ends the fixture's coordinator and opens the same data folder on `own`.
std::shared_ptr<IndexCoordinator> reopen(ManualExecutor& fixtureExecutor, std::shared_ptr<IndexCoordinator>& coordinator,
                                         ManualExecutor& own, IndexCoordinator::Options options) {
    fixtureExecutor.runUntilIdle();
    coordinator.reset();
    fixtureExecutor.runUntilIdle();
    return IndexCoordinator::create(own, std::move(options));
}

class AbandonedCloudWorkTest : public CloudPipelineTest {
protected:
    IndexCoordinator::Options pipelineOptions() {
        auto o = options();
        o.onBattery = [this] { return battery; };
        o.thermalState = [this] { return heat; };
        return o;
    }
};

TEST_F(AbandonedCloudWorkTest, AParseInFlightWhenTheExecutorGoesIsCancelledAndLeavesNothingBehind) {
    auto own = std::make_unique<ManualExecutor>();
    coordinator = reopen(executor, coordinator, *own, pipelineOptions());
    AgentRequest load("loadModel");
    load.path = (root / "model").string();
    auto loaded = start(*own, coordinator->handle(std::move(load)));
    ASSERT_TRUE(own->runUntil([&] { return loaded.isReady(); }));
    ASSERT_TRUE(coordinator->state().semanticReady);

    addSource("drive");
    std::string id = addItem("drive", "doc", "Notes", {}, "doc.txt", "words of the attachment");
    auto gate = std::make_shared<ThreadGate>();
    seam->parseWorkDocument = [gate](const fs::path&, std::stop_token stop) {
        gate->wait(stop);
        return std::vector<ParsedChunk>{ParsedChunk{"late words", Locator("正文"), std::nullopt}};
    };
    coordinator->cloudIndexing().begin();
    ASSERT_TRUE(own->runUntil([&] { return gate->reached(); }));
    ASSERT_EQ(previewCopies().size(), 1u);

    // The run keeps the coordinator alive; the executor goes while the parse
    // runs, which the cancelled run then stops without being let go.
    std::weak_ptr<IndexCoordinator> held = coordinator;
    coordinator.reset();
    own.reset();
    const bool ended = eventually([&] { return held.expired(); });
    gate->release();
    ASSERT_TRUE(ended);
    EXPECT_TRUE(eventually([&] { return previewCopies().empty(); }));

    // The data folder's lock was released, and the late parse stored nothing.
    coordinator = IndexCoordinator::create(executor, options());
    EXPECT_TRUE(mediaKeys(id).empty());
    EXPECT_EQ(pending(), std::vector<std::string>{id});
}

class AbandonedPreviewTest : public PreviewTest {};

TEST_F(AbandonedPreviewTest, APreviewCopiedAfterTheExecutorWentIsDeleted) {
    make();
    addEnhancedSources({"other-local-app"});
    write(appFolder() / "doc.txt", "report");
    auto own = std::make_unique<ManualExecutor>();
    coordinator = reopen(executor, coordinator, *own, options());

    auto gate = std::make_shared<ThreadGate>();
    seam->aroundLocalPreviewCopy = ([gate](bool copied) {
        if (copied) gate->wait();
    });
    AgentRequest request("localPreview");
    request.path = (appFolder() / "doc.txt").string();
    auto reply = start(*own, coordinator->handle(std::move(request)));
    ASSERT_TRUE(own->runUntil([&] { return gate->reached(); }));
    ASSERT_EQ(entries(handOver()).size(), 1u);

    std::weak_ptr<IndexCoordinator> held = coordinator;
    coordinator.reset();
    own.reset();
    gate->release();
    ASSERT_TRUE(eventually([&] { return held.expired(); }));
    EXPECT_TRUE(eventually([&] { return entries(handOver()).empty(); }));
    // Nobody is left to answer: the abandoned start fails the reply as
    // cancelled once the chain is destroyed, whereas any answer of the
    // coordinator, an error included, would be a response.
    ASSERT_TRUE(eventually([&] { return reply.isReady(); }));
    EXPECT_THROW(reply.take(), OperationCancelled);
    coordinator = IndexCoordinator::create(executor, options());
}

}  // namespace
}  // namespace murnvale::indexcore::test
