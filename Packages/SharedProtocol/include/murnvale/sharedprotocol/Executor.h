// The coordinator's way of running one piece of work at a time without locks:
// a serial executor (jobs run one after another, never two at once) and a
// coroutine type, Task<T>, whose every resumption happens on that executor.
//
// How resumption works: a Task starts only when awaited by another Task or
// started with start()/spawn(); it inherits the executor of whoever starts
// it. Awaiting a Task transfers control directly (no post) and the awaiting
// coroutine continues when the awaited one returns, still on the executor.
// Awaiting a Deferred (a runtime call, completed on the runtime's worker
// thread) registers a callback that posts the coroutine's resumption onto
// the executor; so code after a co_await always runs on the executor again,
// and other queued jobs may have run in between. Exceptions travel through
// co_await like through a function call.
//
// ThreadExecutor runs jobs on a thread of its own (the agent); ManualExecutor
// runs them on the calling thread when a test asks (runUntilIdle/runUntil).
// post() may be called from any thread.
//
// An executor may be destroyed while work on other threads still holds a
// coroutine of it. Those resumptions go through the executor's lifetime,
// which refuses them once it is gone; a resumption that is refused, or that
// was still queued when the executor died, ends its coroutine instead: the
// whole chain of awaiting tasks is destroyed, one chain at a time, on the
// utility timer thread, so nothing resumes on a dead executor and no frame
// stays suspended for ever.
#pragma once

#include <chrono>
#include <condition_variable>
#include <coroutine>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <utility>

#include "murnvale/sharedprotocol/Cancellation.h"
#include "murnvale/sharedprotocol/Deferred.h"

namespace murnvale {

class SerialExecutor;

// Outlives its executor: posts through it are refused once the executor is gone.
class ExecutorLifetime {
public:
    // Queues `job` on the executor; once it is gone the job is dropped unrun.
    void post(std::function<void()> job);
    // Requested once the dying executor runs no job any more, before its queued jobs are dropped.
    std::stop_token ended() const { return ended_.get_token(); }

private:
    friend class SerialExecutor;
    explicit ExecutorLifetime(SerialExecutor* executor) : executor_(executor) {}
    std::mutex mutex_;
    SerialExecutor* executor_;
    std::stop_source ended_;
};

class SerialExecutor {
public:
    SerialExecutor();
    virtual ~SerialExecutor();
    // Queues `job` to run after every job queued before it; never runs it inline.
    virtual void post(std::function<void()> job) = 0;
    // For threads that may outlive the executor.
    const std::shared_ptr<ExecutorLifetime>& lifetime() const { return lifetime_; }

protected:
    // Called first by every final destructor: from then on the lifetime refuses posts.
    void retire() noexcept;
    // Called by every final destructor once no job runs any more.
    void end() noexcept;

private:
    std::shared_ptr<ExecutorLifetime> lifetime_;
};

// One worker thread. Destruction stops the thread after the job in flight;
// jobs still queued are dropped (a coroutine's resumption abandons its chain).
class ThreadExecutor final : public SerialExecutor {
public:
    ThreadExecutor();
    ~ThreadExecutor() override;
    ThreadExecutor(const ThreadExecutor&) = delete;
    ThreadExecutor& operator=(const ThreadExecutor&) = delete;

    void post(std::function<void()> job) override;
    // True on the executor's own thread.
    bool isCurrent() const { return std::this_thread::get_id() == thread_.get_id(); }

private:
    void run();
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;
    bool stopping_ = false;
    std::thread thread_;
};

// Runs queued jobs only when told to, on the caller's thread.
class ManualExecutor final : public SerialExecutor {
public:
    ManualExecutor() = default;
    ~ManualExecutor() override;
    ManualExecutor(const ManualExecutor&) = delete;
    ManualExecutor& operator=(const ManualExecutor&) = delete;

    void post(std::function<void()> job) override;
    // Runs jobs until none is queued; returns how many ran.
    std::size_t runUntilIdle();
    // Runs jobs, waiting for posts from other threads, until `done` holds or
    // the timeout passes; returns whether `done` holds.
    bool runUntil(const std::function<bool()>& done,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10));
    std::size_t queued() const;

private:
    mutable std::mutex mutex_;
    std::condition_variable posted_;
    std::deque<std::function<void()>> jobs_;
};

template <class T>
class Task;

namespace task_detail {

struct PromiseBase {
    SerialExecutor* executor = nullptr;
    std::coroutine_handle<> continuation;
    // The detached coroutine that started the chain this one belongs to; destroying it frees them all.
    std::coroutine_handle<> root;
    std::exception_ptr error;

    void unhandled_exception() noexcept { error = std::current_exception(); }

    struct FinalAwaiter {
        bool await_ready() const noexcept { return false; }
        template <class P>
        std::coroutine_handle<> await_suspend(std::coroutine_handle<P> self) noexcept {
            auto next = self.promise().continuation;
            return next ? next : std::noop_coroutine();
        }
        void await_resume() const noexcept {}
    };
};

template <class T>
struct Promise : PromiseBase {
    std::optional<T> value;
    Task<T> get_return_object() noexcept;
    std::suspend_always initial_suspend() const noexcept { return {}; }
    FinalAwaiter final_suspend() const noexcept { return {}; }
    template <class U>
    void return_value(U&& v) {
        value.emplace(std::forward<U>(v));
    }
    T result() {
        if (error) std::rethrow_exception(error);
        return std::move(*value);
    }
};

template <>
struct Promise<void> : PromiseBase {
    Task<void> get_return_object() noexcept;
    std::suspend_always initial_suspend() const noexcept { return {}; }
    FinalAwaiter final_suspend() const noexcept { return {}; }
    void return_void() const noexcept {}
    void result() {
        if (error) std::rethrow_exception(error);
    }
};

// A self-destroying coroutine that runs one Task to its end.
struct Detached {
    struct promise_type : PromiseBase {
        Detached get_return_object() noexcept {
            return Detached{std::coroutine_handle<promise_type>::from_promise(*this)};
        }
        std::suspend_always initial_suspend() const noexcept { return {}; }
        std::suspend_never final_suspend() const noexcept { return {}; }
        void return_void() const noexcept {}
    };
    std::coroutine_handle<promise_type> handle;
};

void logDetachedFailure(std::exception_ptr error) noexcept;

// Destroys an abandoned chain from its root, on the utility timer thread.
void abandon(std::coroutine_handle<> root) noexcept;

// One posted resumption of a coroutine. Dropped without having run (refused
// by a dead executor, or still queued when it died) it abandons the chain.
class Resumption {
public:
    Resumption(std::coroutine_handle<> self, std::coroutine_handle<> root)
        : state_(std::make_shared<State>(self, root)) {}
    void operator()() const {
        state_->ran = true;
        state_->self.resume();
    }

private:
    struct State {
        State(std::coroutine_handle<> s, std::coroutine_handle<> r) : self(s), root(r) {}
        ~State() {
            if (!ran && root) abandon(root);
        }
        std::coroutine_handle<> self;
        std::coroutine_handle<> root;
        bool ran = false;
    };
    std::shared_ptr<State> state_;
};

}  // namespace task_detail

// A lazily started coroutine returning T. Move-only; destroying a Task that
// never started (or has finished) frees its frame.
template <class T = void>
class [[nodiscard]] Task {
public:
    using promise_type = task_detail::Promise<T>;
    using Handle = std::coroutine_handle<promise_type>;

    Task() = default;
    explicit Task(Handle h) noexcept : handle_(h) {}
    Task(Task&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
    Task& operator=(Task&& other) noexcept {
        if (this != &other) {
            if (handle_) handle_.destroy();
            handle_ = std::exchange(other.handle_, {});
        }
        return *this;
    }
    Task(const Task&) = delete;
    Task& operator=(const Task&) = delete;
    ~Task() {
        if (handle_) handle_.destroy();
    }

    struct Awaiter {
        Handle child;
        bool await_ready() const noexcept { return !child || child.done(); }
        template <class P>
        std::coroutine_handle<> await_suspend(std::coroutine_handle<P> parent) noexcept {
            child.promise().executor = parent.promise().executor;
            child.promise().continuation = parent;
            child.promise().root = parent.promise().root;
            return child;
        }
        T await_resume() { return child.promise().result(); }
    };
    Awaiter operator co_await() && noexcept { return Awaiter{handle_}; }

    Handle release() noexcept { return std::exchange(handle_, {}); }

private:
    Handle handle_;
};

namespace task_detail {
template <class T>
Task<T> Promise<T>::get_return_object() noexcept {
    return Task<T>(std::coroutine_handle<Promise<T>>::from_promise(*this));
}
inline Task<void> Promise<void>::get_return_object() noexcept {
    return Task<void>(std::coroutine_handle<Promise<void>>::from_promise(*this));
}
}  // namespace task_detail

// Awaiting a Deferred: the coroutine resumes through a post onto its
// executor, made through the executor's lifetime since the Deferred may
// complete on a thread that outlives it.
template <class T>
struct DeferredAwaiter {
    Deferred<T> deferred;
    bool await_ready() const { return deferred.isReady(); }
    template <class P>
    void await_suspend(std::coroutine_handle<P> self) {
        std::shared_ptr<ExecutorLifetime> lifetime = self.promise().executor->lifetime();
        std::coroutine_handle<> root = self.promise().root;
        std::coroutine_handle<> resumed = self;
        deferred.onComplete([lifetime, resumed, root] { lifetime->post(task_detail::Resumption(resumed, root)); });
    }
    T await_resume() {
        if constexpr (std::is_void_v<T>) deferred.take();
        else return deferred.take();
    }
};
template <class T>
DeferredAwaiter<T> operator co_await(const Deferred<T>& deferred) {
    return DeferredAwaiter<T>{deferred};
}

// Moves the awaiting coroutine to the back of its executor's queue, letting queued jobs run first.
struct Reschedule {
    bool await_ready() const noexcept { return false; }
    template <class P>
    void await_suspend(std::coroutine_handle<P> self) {
        self.promise().executor->post(task_detail::Resumption(self, self.promise().root));
    }
    void await_resume() const noexcept {}
};
inline Reschedule reschedule() { return {}; }

namespace task_detail {
// Fails the result of a started task whose chain was abandoned before it
// finished (or before it began), so that whoever awaits it is resumed, or
// abandoned in turn, instead of waiting for ever. It is a parameter of the
// detached coroutine, which a frame destroyed before its first resumption
// still destroys; after a completion its failure changes nothing.
template <class T>
class FailWhenAbandoned {
public:
    explicit FailWhenAbandoned(Deferred<T> result) : result_(std::move(result)) {}
    FailWhenAbandoned(FailWhenAbandoned&& other) noexcept
        : result_(other.result_), armed_(std::exchange(other.armed_, false)) {}
    FailWhenAbandoned& operator=(FailWhenAbandoned&&) = delete;
    ~FailWhenAbandoned() {
        if (armed_) result_.fail(std::make_exception_ptr(OperationCancelled()));
    }
    const Deferred<T>& result() const { return result_; }

private:
    Deferred<T> result_;
    bool armed_ = true;
};

template <class T>
Detached runDetached(Task<T> task, FailWhenAbandoned<T> abandoned) {
    const Deferred<T>& result = abandoned.result();
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(task);
            result.resolve();
        } else {
            result.resolve(co_await std::move(task));
        }
    } catch (...) {
        result.fail(std::current_exception());
    }
}
inline Detached runDetached(Task<void> task) {
    try {
        co_await std::move(task);
    } catch (...) {
        logDetachedFailure(std::current_exception());
    }
}
}  // namespace task_detail

// Starts `task` on `executor` (from a posted job, never inline) and delivers its result.
template <class T>
Deferred<T> start(SerialExecutor& executor, Task<T> task) {
    Deferred<T> result;
    auto handle = task_detail::runDetached(std::move(task), task_detail::FailWhenAbandoned<T>(result)).handle;
    handle.promise().executor = &executor;
    handle.promise().root = handle;
    executor.post(task_detail::Resumption(handle, handle));
    return result;
}

// Runs `body` as a job on `executor` and delivers its result. A job dropped
// unrun (the executor ended first) fails the result as cancelled, so that a
// coroutine awaiting it is resumed or ended rather than left waiting.
template <class T, class F>
Deferred<T> postCompleting(SerialExecutor& executor, F body) {
    struct Job {
        Deferred<T> result;
        F body;
        bool ran = false;
        ~Job() {
            if (!ran) result.fail(std::make_exception_ptr(OperationCancelled()));
        }
    };
    auto job = std::make_shared<Job>(Deferred<T>(), std::move(body));
    Deferred<T> result = job->result;
    executor.post([job] {
        job->ran = true;
        completeWith(job->result, job->body);
    });
    return result;
}

// Starts `task` on `executor` with nobody waiting; an escaping error is logged.
inline void spawn(SerialExecutor& executor, Task<void> task) {
    auto handle = task_detail::runDetached(std::move(task)).handle;
    handle.promise().executor = &executor;
    handle.promise().root = handle;
    executor.post(task_detail::Resumption(handle, handle));
}

}  // namespace murnvale
