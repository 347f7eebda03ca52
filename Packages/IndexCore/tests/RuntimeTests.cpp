// The word-hash test runtime behaves like a runtime, and the adapter over
// the real model runtime answers through Deferreds, without a model and on a
// small generated one, with no thread of its own besides the runtime's worker.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <future>
#include <iterator>

#include "murnvale/indexcore/testing/WordHashRuntime.h"
#include "murnvale/modelruntime/ModelFolderGenerator.h"
#include "murnvale/sharedprotocol/Cancellation.h"
#include "murnvale/sharedprotocol/Executor.h"
#include "murnvale/sharedprotocol/MurnvaleError.h"

namespace murnvale::indexcore {
namespace {

// Blocks the calling thread until the Deferred completes, then takes its value or lets its stored
// error throw, which errorOf relies on. The callback refers to the promise on this stack frame, so
// the function must not return before it has fired. Something other than the blocked thread has to
// complete the Deferred, or the wait never ends.
template <class T>
T wait(const Deferred<T>& d) {
    std::promise<void> done;
    d.onComplete([&] { done.set_value(); });
    done.get_future().wait();
    if constexpr (std::is_void_v<T>) d.take();
    else return d.take();
}

// Turns the outcome into a string to compare: the message of a MurnvaleError, "cancelled" for a
// cancellation, and an empty string on success, with the value dropped. Other exception types pass
// through to the test.
template <class T>
std::string errorOf(const Deferred<T>& d) {
    try {
        wait(d);
    } catch (const MurnvaleError& e) {
        return e.message();
    } catch (const OperationCancelled&) {
        return "cancelled";  // not-localized
    }
    return "";
}

// Counts the entries of /proc/self/task, where Linux keeps one directory per live thread of the
// process.
std::size_t threadCount() {
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                                                  std::filesystem::directory_iterator()));
}

// Where the coordinator's code continues after awaiting the model.
Task<bool> resumesOn(EmbeddingRuntime& runtime, const ThreadExecutor& executor) {
    co_await runtime.encodeText("a river in spring", std::nullopt);
    // Sampled before the second await, since a later resume on the executor could hide a wrong one
    // here.
    const bool afterText = executor.isCurrent();
    co_await runtime.encodeQuery("river");
    co_return afterText && executor.isCurrent();
}

// For vectors of length one this is their cosine similarity. The loop runs over the size of a, so
// b must be at least as long.
float dot(const std::vector<float>& a, const std::vector<float>& b) {
    float s = 0;
    for (std::size_t i = 0; i < a.size(); ++i) s += a[i] * b[i];
    return s;
}

TEST(WordHashRuntimeTest, VectorsAreNormalisedAndSharedWordsAreNear) {
    testing::WordHashRuntime runtime;
    EXPECT_EQ(errorOf(runtime.encodeText("x", std::nullopt)), "语义模型未加载");
    EXPECT_FALSE(wait(runtime.spaceID()));
    wait(runtime.load("/models/m"));
    EXPECT_EQ(wait(runtime.spaceID()), std::string(testing::WordHashRuntime::kDefaultSpaceID));

    auto quarterly = wait(runtime.encodeText("Quarterly revenue report", std::nullopt));
    auto query = wait(runtime.encodeQuery("revenue report"));
    auto other = wait(runtime.encodeText("holiday photos from the beach", std::nullopt));
    auto chinese = wait(runtime.encodeText("季度报告", std::nullopt));
    ASSERT_EQ(quarterly.size(), EmbeddingProfile::dimension);
    EXPECT_NEAR(dot(quarterly, quarterly), 1.0f, 1e-4);
    EXPECT_EQ(query.space, testing::WordHashRuntime::kDefaultSpaceID);
    // The query shares two words with the first text and none with the other, so a clear margin is
    // expected and not just a higher score.
    EXPECT_GT(dot(query.vector, quarterly), dot(query.vector, other) + 0.3f);
    // The query is the last two characters of the stored text, which has no spaces, so splitting
    // at spaces alone would find no shared word.
    EXPECT_GT(dot(wait(runtime.encodeQuery("报告")).vector, chinese), 0.3f);
    EXPECT_EQ(wait(runtime.encodeText("", std::nullopt)).size(), EmbeddingProfile::dimension);  // never all zero

    EXPECT_EQ(errorOf(runtime.encodeAudio(std::vector<float>(160, 0.1f))), "音频需要至少 161 个有效 16 kHz PCM 样本");
    EXPECT_EQ(wait(runtime.encodeAudio(std::vector<float>(161, 0.1f))).size(), EmbeddingProfile::dimension);
    EXPECT_EQ(errorOf(runtime.encodeVideo({}, {}, std::nullopt)), "视频输入需要 1–32 帧及有效的对应时间戳");
    // The five are the refused "x", the two English texts, the Chinese one and the empty one; the
    // two encodeQuery calls are not among them.
    EXPECT_EQ(runtime.calls("encodeText"), 5);  // the refused call counts too
}

TEST(WordHashRuntimeTest, GatesFailuresAndOvertakenLoads) {
    testing::WordHashRuntime runtime;
    runtime.close("load");
    auto first = runtime.load("/a");
    // The load must be seen waiting at the gate before the unload is issued, otherwise the order
    // under test is not certain.
    ASSERT_TRUE(runtime.waitUntilWaiting("load"));
    auto unload = runtime.unload();  // issued after the load started: it wins
    runtime.open("load");
    EXPECT_EQ(errorOf(first), "cancelled");
    wait(unload);
    EXPECT_FALSE(runtime.loaded());

    // The failure is used up by the load of /b, so the load of /c below succeeds.
    runtime.failNext("load", std::make_exception_ptr(MurnvaleError("EmbeddingGemma 2 模型输出无效")));
    EXPECT_EQ(errorOf(runtime.load("/b")), "EmbeddingGemma 2 模型输出无效");
    runtime.setSpaceID("space-2");
    wait(runtime.load("/c"));
    EXPECT_EQ(wait(runtime.spaceID()), "space-2");
    EXPECT_EQ(runtime.loadedFolder(), std::filesystem::path("/c"));
    // The cancelled, the failed and the successful load each count.
    EXPECT_EQ(runtime.calls("load"), 3);
}

TEST(ModelRuntimeAdapterTest, AnswersWithoutAModel) {
    auto runtime = makeModelRuntime();
    wait(runtime->unload());
    EXPECT_FALSE(wait(runtime->spaceID()));
    EXPECT_EQ(errorOf(runtime->encodeText("x", std::nullopt)), "语义模型未加载");
    // 200 samples are above the minimum of 161, so the refusal can only be about the missing
    // model.
    EXPECT_EQ(errorOf(runtime->encodeAudio(std::vector<float>(200, 0.0f))), "语义模型未加载");
    EXPECT_THROW(wait(runtime->load("/nonexistent/model")), std::exception);
}

TEST(ModelRuntimeAdapterTest, EncodesWithASmallGeneratedModel) {
    namespace fs = std::filesystem;
    // The process id keeps test processes running at the same time out of each other's folder.
    const fs::path folder = fs::temp_directory_path() / ("murnvale-adapter-model-" + std::to_string(::getpid()));
    ModelFolderOptions options;
    options.tiny = true;
    generateModelFolder(folder, options);
    // Taken just before the runtime is made, so the difference is what its construction starts.
    const std::size_t before = threadCount();
    auto runtime = makeModelRuntime([](const std::string& config) { return generatedBackbone(config, true); });
    EXPECT_EQ(threadCount(), before + 1) << "only the runtime's worker";
    wait(runtime->load(folder));
    // The space id is there at once from the load, without a call on the worker.
    auto asked = runtime->spaceID();
    ASSERT_TRUE(asked.isReady());
    auto space = asked.take();
    ASSERT_TRUE(space);
    {
        ThreadExecutor executor;
        EXPECT_TRUE(wait(start(executor, resumesOn(*runtime, executor))));
    }
    for (auto vector : {wait(runtime->encodeText("a river in spring", std::string("Notes"))),
                        wait(runtime->encodeQuery("river")).vector}) {
        ASSERT_EQ(vector.size(), EmbeddingProfile::dimension);
        EXPECT_TRUE(std::all_of(vector.begin(), vector.end(), [](float x) { return std::isfinite(x); }));
    }
    EXPECT_EQ(wait(runtime->encodeQuery("river")).space, *space);
    // Audio reaches the model's audio tower; too few samples are refused.
    std::vector<float> tone(32'000);
    // At 16 kHz this is two seconds of a tone near 127 Hz: 0.05 × 16000 / 2π.
    for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = 0.3f * std::sin(0.05f * static_cast<float>(i));
    const auto audio = wait(runtime->encodeAudio(tone));
    ASSERT_EQ(audio.size(), EmbeddingProfile::dimension);
    EXPECT_TRUE(std::all_of(audio.begin(), audio.end(), [](float x) { return std::isfinite(x); }));
    EXPECT_EQ(errorOf(runtime->encodeAudio(std::vector<float>(160, 0.1f))), "音频需要至少 161 个有效 16 kHz PCM 样本");

    // An unload counts from its call; a failed load keeps the model and its space.
    EXPECT_THROW(wait(runtime->load(folder / "missing")), std::exception);
    EXPECT_EQ(runtime->spaceID().take(), space);
    auto unloading = runtime->unload();
    // Read before the unload is waited for, so the space must be gone as soon as unload() has been
    // called.
    EXPECT_FALSE(runtime->spaceID().take());
    wait(unloading);
    EXPECT_EQ(errorOf(runtime->encodeQuery("river")), "语义模型未加载");
    wait(runtime->load(folder));
    // Loading the same folder again must give the same space id as the first load.
    EXPECT_EQ(runtime->spaceID().take(), space);
    wait(runtime->unload());
    EXPECT_FALSE(runtime->spaceID().take());
    fs::remove_all(folder);
}

}  // namespace
}  // namespace murnvale::indexcore
