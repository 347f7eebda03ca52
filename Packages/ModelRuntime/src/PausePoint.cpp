/*
 * Keeps one unowned hook pointer per thread and calls it at pause points; with none set, they do
 * nothing.
 */
#include "murnvale/modelruntime/PausePoint.h"

namespace murnvale::rt {

namespace {
thread_local PauseHook* tHook = nullptr;
}

void setPauseHook(PauseHook* hook) { tHook = hook; }

void pausePoint() {
    if (tHook) tHook->paused();
}

}  // namespace murnvale::rt
