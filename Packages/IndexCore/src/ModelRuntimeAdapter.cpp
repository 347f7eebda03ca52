// The on-device model runtime behind the coordinator's EmbeddingRuntime
// interface. MLXModelRuntime answers with std::future; a waiter thread of our
// own turns each future into a Deferred as it completes, so nothing ever
// blocks the coordinator's executor. The runtime finishes its jobs in call
// order except loads (whose tokenizer step runs beside the worker) and short
// reads (the space id and query vectors, which go ahead of encodings), so each
// of those has a waiter of its own and everything else shares one FIFO waiter.
#include <deque>
#include <future>
#include <list>
#include <thread>

#include "murnvale/indexcore/EmbeddingRuntime.h"
#include "murnvale/modelruntime/MLXModelRuntime.h"

namespace murnvale::indexcore {
namespace {

// Runs blocking waits one after another on a thread of its own.
class FutureWaiter {
public:
    FutureWaiter() : thread_([this] { run(); }) {}
    ~FutureWaiter() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }
    void add(std::function<void()> wait) {
        {
            std::lock_guard lock(mutex_);
            waits_.push_back(std::move(wait));
        }
        wake_.notify_all();
    }

private:
    void run() {
        for (;;) {
            std::function<void()> wait;
            {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [&] { return stopping_ || !waits_.empty(); });
                if (waits_.empty()) return;  // stopping, and every wait delivered
                wait = std::move(waits_.front());
                waits_.pop_front();
            }
            wait();
        }
    }
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> waits_;
    bool stopping_ = false;
    std::thread thread_;
};

template <class T, class U = T>
void deliver(FutureWaiter& waiter, std::future<U> future, Deferred<T> result) {
    auto shared = std::make_shared<std::future<U>>(std::move(future));
    waiter.add([shared, result] {
        completeWith(result, [&]() -> T {
            if constexpr (std::is_void_v<T>) shared->get();
            else return T(shared->get());
        });
    });
}

class ModelRuntimeAdapter final : public EmbeddingRuntime {
public:
    ModelRuntimeAdapter() = default;
    explicit ModelRuntimeAdapter(MLXModelRuntime::Options options) : runtime_(std::move(options)) {}

    Deferred<void> load(std::filesystem::path folder) override {
        Deferred<void> result;
        deliver(loadWaiter_, runtime_.load(std::move(folder)), result);
        return result;
    }
    Deferred<void> unload() override { return forward<void>(runtime_.unload()); }
    Deferred<std::optional<std::string>> spaceID() override {
        Deferred<std::optional<std::string>> result;
        deliver(readWaiter_, runtime_.spaceID(), result);
        return result;
    }
    Deferred<QueryVector> encodeQuery(std::string query) override {
        Deferred<QueryVector> result;
        auto shared = std::make_shared<std::future<MLXModelRuntime::QueryVector>>(runtime_.encodeQuery(std::move(query)));
        readWaiter_.add([shared, result] {
            completeWith(result, [&] {
                auto q = shared->get();
                return QueryVector{std::move(q.space), std::move(q.vector)};
            });
        });
        return result;
    }
    Deferred<std::vector<float>> encodeText(std::string text, std::optional<std::string> title) override {
        return forward<std::vector<float>>(runtime_.encodeText(std::move(text), std::move(title)));
    }
    Deferred<std::vector<float>> encodeImage(DecodedImage image) override {
        return forward<std::vector<float>>(runtime_.encodeImage(std::move(image)));
    }
    Deferred<std::vector<float>> encodeAudio(std::vector<float> samples) override {
        return forward<std::vector<float>>(runtime_.encodeAudio(std::move(samples)));
    }
    Deferred<std::vector<float>> encodeVideo(std::vector<DecodedImage> frames, std::vector<double> timestamps,
                                             std::optional<std::vector<float>> audioSamples) override {
        return forward<std::vector<float>>(
            runtime_.encodeVideo(std::move(frames), std::move(timestamps), std::move(audioSamples)));
    }

private:
    template <class T, class U>
    Deferred<T> forward(std::future<U> future) {
        Deferred<T> result;
        deliver<T, U>(waiter_, std::move(future), result);
        return result;
    }

    // Declared first so that it outlives the waiters, whose futures it completes.
    MLXModelRuntime runtime_;
    FutureWaiter waiter_;
    FutureWaiter loadWaiter_;
    FutureWaiter readWaiter_;
};

}  // namespace

std::shared_ptr<EmbeddingRuntime> makeModelRuntime() { return std::make_shared<ModelRuntimeAdapter>(); }

std::shared_ptr<EmbeddingRuntime> makeModelRuntime(BackboneBuilder backbone) {
    MLXModelRuntime::Options options;
    options.backbone = std::move(backbone);
    return std::make_shared<ModelRuntimeAdapter>(std::move(options));
}

}  // namespace murnvale::indexcore
