// The application's executor: jobs posted from any thread run one at a time
// on the thread of the QObject it is bound to (the GUI thread), through Qt's
// event queue. The stores' coroutines (Task<T> of SharedProtocol) run on it,
// so every resumption after an agent reply, a worker's result or a sleep
// lands on the GUI thread where the stores' fields live.
//
// post() may be called from any thread. Jobs still queued when the executor
// is destroyed are dropped, which abandons their coroutines.
#pragma once

#include <QObject>
#include <QPointer>

#include "murnvale/sharedprotocol/Executor.h"

namespace murnvale::app {

class QtExecutor final : public SerialExecutor {
public:
    // Binds to `context`'s thread; without one, to the application object's.
    explicit QtExecutor(QObject* context = nullptr);
    ~QtExecutor() override;
    QtExecutor(const QtExecutor&) = delete;
    QtExecutor& operator=(const QtExecutor&) = delete;

    void post(std::function<void()> job) override;

private:
    QObject* target_;
};

}  // namespace murnvale::app
