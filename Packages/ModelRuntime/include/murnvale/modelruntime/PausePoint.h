// Places in a long forward pass at which the thread running it may do a short
// piece of other work first: between layers and their halves, and, while the
// idle-class pool is hurried, inside each of its calls, while its workers only
// finish the chunks they hold (ThreadPool::setHurried). The runtime's worker
// uses them to answer a search's query in the middle of an encoding instead of
// after it. The work done at a pause must leave the paused forward's tensors
// alone, and must not throw. A thread without a hook passes them at the cost of
// one load.
#pragma once

namespace murnvale::rt {

class PauseHook {
public:
    virtual void paused() = 0;

protected:
    ~PauseHook() = default;
};

// The calling thread's hook; null removes it.
void setPauseHook(PauseHook* hook);
void pausePoint();

}  // namespace murnvale::rt
