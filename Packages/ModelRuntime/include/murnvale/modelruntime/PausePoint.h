// Places between the layers of a long forward pass at which the thread running
// it may do a short piece of other work first. The runtime's worker uses them
// to answer a search's query in the middle of a video encoding instead of
// after it. A thread without a hook passes them at the cost of one load.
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
