// Tasks on serial executors: where code after a co_await runs, how errors
// travel, that awaiting a value from another thread resumes on the executor,
// and what becomes of a waiting task whose executor is destroyed.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>

#include "murnvale/sharedprotocol/Executor.h"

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

}  // namespace
}  // namespace murnvale
