// The shared utility pool and timer: long jobs in one lane leave room for
// others, and a stop token reaches queued work, running work and waits.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "UtilityWork.h"
#include "murnvale/sharedprotocol/testing/Patience.h"

namespace murnvale::indexcore {
namespace {

// Waits (at most 10 s) for a Deferred on the test thread; true when it completed.
template <class T>
bool completes(const Deferred<T>& deferred) {
    auto done = std::make_shared<std::promise<void>>();
    auto future = done->get_future();
    deferred.onComplete([done] { done->set_value(); });
    return future.wait_for(murnvale::testing::kPatience) == std::future_status::ready;
}

template <class T>
bool cancelled(const Deferred<T>& deferred) {
    try {
        deferred.take();
    } catch (const OperationCancelled&) {
        return true;
    }
    return false;
}

// A scan's long job and a cloud run's long job run at once, and a preview still finds a thread.
TEST(UtilityPoolTest, LongLocalAndCloudJobsLeaveAThreadForAPreview) {
    std::promise<void> open;
    std::shared_future<void> opened = open.get_future().share();
    auto longJob = [opened](const CancellationCheck&) {
        opened.wait();
        return 1;
    };
    auto scan = onUtilityPool({}, longJob);
    auto cloud = onUtilityPool({}, longJob, UtilityLane::cloud);
    auto preview = onUtilityPool({}, [](const CancellationCheck&) { return 2; });
    EXPECT_TRUE(completes(preview));
    EXPECT_EQ(preview.take(), 2);
    EXPECT_FALSE(scan.isReady());
    EXPECT_FALSE(cloud.isReady());
    open.set_value();
    ASSERT_TRUE(completes(scan));
    ASSERT_TRUE(completes(cloud));
    EXPECT_EQ(scan.take() + cloud.take(), 2);
}

TEST(UtilityPoolTest, TheStopTokenReachesQueuedAndRunningWork) {
    std::stop_source before;
    before.request_stop();
    std::atomic<bool> ran{false};
    auto skipped = onUtilityPool(before.get_token(), [&](const CancellationCheck&) { return ran = true; });
    ASSERT_TRUE(completes(skipped));
    EXPECT_TRUE(cancelled(skipped));
    EXPECT_FALSE(ran);

    std::stop_source during;
    std::promise<void> started;
    auto running = onUtilityPool(during.get_token(), [&](const CancellationCheck& stop) {
        started.set_value();
        while (!stop()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return 3;
    }, UtilityLane::cloud);
    started.get_future().wait();
    during.request_stop();
    ASSERT_TRUE(completes(running));
    EXPECT_EQ(running.take(), 3);
}

TEST(UtilityTimerTest, ASleepEndsAtItsDeadlineOrWithTheStop) {
    auto plain = sleepFor(std::chrono::milliseconds(1), {});
    ASSERT_TRUE(completes(plain));
    EXPECT_NO_THROW(plain.take());

    std::stop_source stopped;
    stopped.request_stop();
    auto refused = sleepFor(std::chrono::hours(1), stopped.get_token());
    ASSERT_TRUE(refused.isReady());
    EXPECT_TRUE(cancelled(refused));

    std::stop_source later;
    auto waiting = sleepFor(std::chrono::hours(1), later.get_token());
    EXPECT_FALSE(waiting.isReady());
    later.request_stop();
    ASSERT_TRUE(completes(waiting));
    EXPECT_TRUE(cancelled(waiting));
}

}  // namespace
}  // namespace murnvale::indexcore
