// Tasks on serial executors: where code after a co_await runs, how errors
// travel, that awaiting a value from another thread resumes on the executor,
// and what becomes of a waiting task whose executor is destroyed, and of
// those that wait for it.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>

#include "murnvale/sharedprotocol/Executor.h"
#include "murnvale/sharedprotocol/SharedTask.h"

namespace murnvale {
namespace {

Task<int> twice(int v) { co_return v * 2; }

Task<int> failing() {
    throw std::runtime_error("boom");  // not-localized
    co_return 0;
}

Task<int> sum(std::vector<std::string>& trace, Deferred<int> fromElsewhere) {
    trace.push_back("start");
    int a = co_await twice(2);
    trace.push_back("after child");
    int b = co_await fromElsewhere;
    trace.push_back("after deferred");
    try {
        co_await failing();
    } catch (const std::runtime_error&) {
        trace.push_back("caught");
    }
    co_return a + b;
}

TEST(ExecutorTest, ManualExecutorRunsTasksOnlyWhenDrivenAndResumesAfterOtherJobs) {
    ManualExecutor executor;
    std::vector<std::string> trace;
    Deferred<int> value;
    auto result = start(executor, sum(trace, value));
    EXPECT_TRUE(trace.empty());  // never inline
    executor.runUntilIdle();
    EXPECT_EQ(trace, (std::vector<std::string>{"start", "after child"}));

    executor.post([&] { trace.push_back("queued job"); });
    std::thread([value] { value.resolve(40); }).join();  // the resumption queues behind the job
    executor.runUntilIdle();
    EXPECT_EQ(trace, (std::vector<std::string>{"start", "after child", "queued job", "after deferred", "caught"}));
    ASSERT_TRUE(result.isReady());
    EXPECT_EQ(result.take(), 44);
}

TEST(ExecutorTest, ErrorsReachTheStarterAndDetachedTasksEndQuietly) {
    ManualExecutor executor;
    auto result = start(executor, failing());
    executor.runUntilIdle();
    EXPECT_THROW(result.take(), std::runtime_error);

    bool ran = false;
    auto body = [&]() -> Task<void> {
        ran = true;
        throw std::runtime_error("ignored");  // not-localized
        co_return;
    };
    spawn(executor, body());
    executor.runUntilIdle();
    EXPECT_TRUE(ran);
}

TEST(ExecutorTest, ThreadExecutorResumesOnItsOwnThread) {
    ThreadExecutor executor;
    Deferred<int> value;
    std::promise<bool> onExecutor;
    auto body = [&]() -> Task<int> {
        int v = co_await value;
        onExecutor.set_value(executor.isCurrent());
        co_return v + 1;
    };
    auto result = start(executor, body());
    std::thread([value] { value.resolve(1); }).join();
    EXPECT_TRUE(onExecutor.get_future().get());
    std::promise<int> out;
    result.onComplete([&] { out.set_value(result.take()); });
    EXPECT_EQ(out.get_future().get(), 2);
}

// Signals when the coroutine frame that holds it is destroyed.
struct FrameEnd {
    std::shared_ptr<std::promise<void>> gone;
    ~FrameEnd() { gone->set_value(); }
};

Task<int> awaitValue(Deferred<int> value, std::shared_ptr<bool> resumed) {
    int v = co_await value;
    *resumed = true;
    co_return v;
}

Task<void> holdFrame(Deferred<int> value, std::shared_ptr<std::promise<void>> gone, std::shared_ptr<bool> resumed) {
    FrameEnd end{std::move(gone)};
    auto waiting = awaitValue(value, resumed);
    co_await std::move(waiting);
    *resumed = true;
}

// The executor goes while the task waits: the value that arrives later must
// neither post to the dead executor nor leave the frames suspended for ever.
TEST(ExecutorTest, ATaskWhoseExecutorIsGoneIsEndedInsteadOfResumed) {
    for (bool valueFirst : {false, true}) {
        SCOPED_TRACE(valueFirst ? "resumption still queued when the executor went" : "value after the executor went");
        Deferred<int> value;
        auto gone = std::make_shared<std::promise<void>>();
        auto ended = gone->get_future();
        auto resumed = std::make_shared<bool>(false);
        auto executor = std::make_unique<ManualExecutor>();
        spawn(*executor, holdFrame(value, gone, resumed));
        executor->runUntilIdle();
        if (valueFirst) std::thread([value] { value.resolve(1); }).join();
        executor.reset();
        if (!valueFirst) std::thread([value] { value.resolve(1); }).join();
        ASSERT_EQ(ended.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        EXPECT_FALSE(*resumed);
    }
}

// A started task whose chain is abandoned, before it began or while it
// waited, fails its result as cancelled instead of leaving it open for ever.
TEST(ExecutorTest, AnAbandonedStartFailsItsResult) {
    for (bool began : {false, true}) {
        SCOPED_TRACE(began ? "abandoned while it waited" : "abandoned before it began");
        Deferred<int> value;
        auto resumed = std::make_shared<bool>(false);
        auto executor = std::make_unique<ManualExecutor>();
        auto result = start(*executor, awaitValue(value, resumed));
        if (began) executor->runUntilIdle();
        executor.reset();
        std::thread([value] { value.resolve(1); }).join();
        std::promise<void> completed;
        result.onComplete([&] { completed.set_value(); });
        ASSERT_EQ(completed.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
        EXPECT_THROW(result.take(), OperationCancelled);
        EXPECT_FALSE(*resumed);
    }
}

Task<void> awaitShared(SharedTask<int> shared, std::shared_ptr<std::promise<void>> gone, std::shared_ptr<bool> cancelled) {
    FrameEnd end{std::move(gone)};
    try {
        co_await shared;
    } catch (const OperationCancelled&) {
        *cancelled = true;
    }
}

// The shared job's executor goes while two coroutines wait for it: the one
// on another executor is resumed with the cancellation, the one on the
// same executor is ended; neither frame is left behind.
TEST(ExecutorTest, WaitersOfASharedTaskWhoseExecutorWentAreResumedOrEnded) {
    Deferred<int> value;
    auto resumed = std::make_shared<bool>(false);
    auto executor = std::make_unique<ManualExecutor>();
    ManualExecutor elsewhere;
    auto shared = SharedTask<int>::start(*executor, [value, resumed](std::stop_token) { return awaitValue(value, resumed); });
    auto sameGone = std::make_shared<std::promise<void>>();
    auto sameEnded = sameGone->get_future();
    auto sameCancelled = std::make_shared<bool>(false);
    spawn(*executor, awaitShared(shared, sameGone, sameCancelled));
    auto otherGone = std::make_shared<std::promise<void>>();
    auto otherEnded = otherGone->get_future();
    auto otherCancelled = std::make_shared<bool>(false);
    spawn(elsewhere, awaitShared(shared, otherGone, otherCancelled));
    executor->runUntilIdle();
    elsewhere.runUntilIdle();
    executor.reset();
    std::thread([value] { value.resolve(1); }).join();
    ASSERT_EQ(sameEnded.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_FALSE(*sameCancelled) << "ended, not resumed";
    ASSERT_TRUE(elsewhere.runUntil([&] { return *otherCancelled; }));
    EXPECT_EQ(otherEnded.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    EXPECT_FALSE(*resumed);
}

// A job that delivers a result: run, it gives the body's value; dropped
// unrun with its executor, it fails the result as cancelled.
TEST(ExecutorTest, AJobDroppedUnrunFailsItsResult) {
    for (bool run : {true, false}) {
        SCOPED_TRACE(run ? "run" : "dropped");
        auto executor = std::make_unique<ManualExecutor>();
        auto result = postCompleting<int>(*executor, [] { return 7; });
        EXPECT_FALSE(result.isReady()) << "never inline";
        if (run) executor->runUntilIdle();
        executor.reset();
        ASSERT_TRUE(result.isReady());
        if (run) EXPECT_EQ(result.take(), 7);
        else EXPECT_THROW(result.take(), OperationCancelled);
    }
}

}  // namespace
}  // namespace murnvale
