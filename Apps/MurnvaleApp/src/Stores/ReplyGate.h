// Completes one waiting request exactly once, whichever of its reply, a
// transport error and its time-out comes first; later ones are dropped.
// resolve() may be called from any thread.
#pragma once

#include <exception>

#include "murnvale/sharedprotocol/AgentProtocol.h"
#include "murnvale/sharedprotocol/Deferred.h"

namespace murnvale::app {

class ReplyGate {
public:
    void resolve(AgentResponse response) const { result_.resolve(std::move(response)); }
    void resolve(std::exception_ptr error) const { result_.fail(std::move(error)); }
    // What the waiting coroutine awaits.
    const Deferred<AgentResponse>& result() const { return result_; }

private:
    Deferred<AgentResponse> result_;  // takes the first completion only
};

}  // namespace murnvale::app
