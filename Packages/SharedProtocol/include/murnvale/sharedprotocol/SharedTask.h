// A started Task that any number of coroutines may await, and that can be
// asked to stop. Stores whose operations meet at one running job (a restore
// that a second caller joins, one refresh shared by every caller) keep a
// SharedTask instead of a Task, which only one coroutine may await.
//
// The body receives a stop token; cancel() requests it and the body checks
// it at its suspension points (cancellation is cooperative). Every waiter
// receives the same result, a copy of the value or the same error, and is
// resumed by a post onto its own executor, like an awaited Deferred.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <type_traits>
#include <variant>
#include <vector>

#include "murnvale/sharedprotocol/Executor.h"

namespace murnvale {

template <class T = void>
class SharedTask {
    struct State;

public:
    using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

    SharedTask() = default;

    // Starts `body` on `executor` (from a posted job, never inline).
    static SharedTask start(SerialExecutor& executor, std::function<Task<T>(std::stop_token)> body) {
        SharedTask shared;
        shared.state_ = std::make_shared<State>();
        auto state = shared.state_;
        Deferred<T> result = murnvale::start(executor, body(state->stop.get_token()));
        result.onComplete([state, result] {
            try {
                if constexpr (std::is_void_v<T>) {
                    result.take();
                    state->complete(std::monostate{}, nullptr);
                } else {
                    state->complete(result.take(), nullptr);
                }
            } catch (...) {
                state->complete(std::nullopt, std::current_exception());
            }
        });
        return shared;
    }

    explicit operator bool() const { return state_ != nullptr; }
    void cancel() const {
        if (state_) state_->stop.request_stop();
    }
    bool cancelled() const { return state_ && state_->stop.stop_requested(); }
    bool done() const {
        if (!state_) return true;
        std::lock_guard lock(state_->mutex);
        return state_->finished;
    }
    // The same task: handles compare by the job they name.
    friend bool operator==(const SharedTask& a, const SharedTask& b) { return a.state_ == b.state_; }

    struct Awaiter {
        std::shared_ptr<State> state;
        bool await_ready() const {
            std::lock_guard lock(state->mutex);
            return state->finished;
        }
        template <class P>
        void await_suspend(std::coroutine_handle<P> self) {
            std::shared_ptr<ExecutorLifetime> lifetime = self.promise().executor->lifetime();
            std::coroutine_handle<> root = self.promise().root;
            std::coroutine_handle<> resumed = self;
            auto resume = [lifetime, resumed, root] { lifetime->post(task_detail::Resumption(resumed, root)); };
            {
                std::lock_guard lock(state->mutex);
                if (!state->finished) {
                    state->waiters.push_back(std::move(resume));
                    return;
                }
            }
            resume();
        }
        T await_resume() const {
            std::lock_guard lock(state->mutex);
            if (state->error) std::rethrow_exception(state->error);
            if constexpr (!std::is_void_v<T>) return *state->value;
        }
    };
    Awaiter operator co_await() const { return Awaiter{state_}; }

private:
    struct State {
        std::mutex mutex;
        bool finished = false;
        std::optional<Stored> value;
        std::exception_ptr error;
        std::vector<std::function<void()>> waiters;
        std::stop_source stop;

        void complete(std::optional<Stored> v, std::exception_ptr e) {
            std::vector<std::function<void()>> wake;
            {
                std::lock_guard lock(mutex);
                finished = true;
                value = std::move(v);
                error = std::move(e);
                wake.swap(waiters);
            }
            for (auto& w : wake) w();
        }
    };
    std::shared_ptr<State> state_;
};

}  // namespace murnvale
