// A value that another thread delivers later: the result of one call on the
// model runtime's worker, or of a task started on an executor. It exists so
// that the coordinator can wait for such results without blocking its
// executor: a coroutine awaits a Deferred (see Executor.h) and is resumed on
// its own executor once the value arrives.
//
// A Deferred is a cheap handle to shared state; copies see the same result.
// resolve()/fail() may be called from any thread, once; onComplete() takes
// one callback, which runs on the thread that completes the value (or at
// once when it is already complete). Executor.h makes it awaitable.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <variant>

namespace murnvale {

template <class T>
class Deferred {
public:
    using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

    Deferred() : state_(std::make_shared<State>()) {}

    // A value that is already there.
    static Deferred ready(Stored value) {
        Deferred d;
        d.resolve(std::move(value));
        return d;
    }
    static Deferred ready()
        requires std::is_void_v<T>
    {
        Deferred d;
        d.resolve(std::monostate{});
        return d;
    }
    static Deferred failed(std::exception_ptr error) {
        Deferred d;
        d.fail(std::move(error));
        return d;
    }

    // Completes with a value or an error; later completions are ignored.
    void resolve(Stored value) const { complete(std::move(value), nullptr); }
    void resolve() const
        requires std::is_void_v<T>
    {
        complete(std::monostate{}, nullptr);
    }
    void fail(std::exception_ptr error) const { complete(std::nullopt, std::move(error)); }

    bool isReady() const {
        std::lock_guard lock(state_->mutex);
        return state_->done;
    }

    // Runs `callback` once the value is there: now, when it already is.
    void onComplete(std::function<void()> callback) const {
        {
            std::lock_guard lock(state_->mutex);
            if (!state_->done) {
                state_->callback = std::move(callback);
                return;
            }
        }
        callback();
    }

    // The value, or the error rethrown; only once complete.
    Stored take() const {
        std::lock_guard lock(state_->mutex);
        if (!state_->done) throw std::logic_error("Deferred read before completion");  // not-localized
        if (state_->error) std::rethrow_exception(state_->error);
        return std::move(*state_->value);
    }

private:
    struct State {
        std::mutex mutex;
        bool done = false;
        std::optional<Stored> value;
        std::exception_ptr error;
        std::function<void()> callback;
    };

    void complete(std::optional<Stored> value, std::exception_ptr error) const {
        std::function<void()> callback;
        {
            std::lock_guard lock(state_->mutex);
            if (state_->done) return;
            state_->done = true;
            state_->value = std::move(value);
            state_->error = std::move(error);
            callback = std::move(state_->callback);
        }
        if (callback) callback();
    }

    std::shared_ptr<State> state_;
};

// Runs `body` and delivers its result (or its exception) into `deferred`.
template <class T, class F>
void completeWith(const Deferred<T>& deferred, F&& body) {
    try {
        if constexpr (std::is_void_v<T>) {
            body();
            deferred.resolve();
        } else {
            deferred.resolve(body());
        }
    } catch (...) {
        deferred.fail(std::current_exception());
    }
}

}  // namespace murnvale
