// What a failed sync run reports for its source: the state and message sent
// to the agent and the wait before the next scheduled run. Not for the
// task-cancellation error, which reports nothing.
#pragma once

#include <exception>
#include <string>

#include "murnvale/sharedprotocol/CloudWorkSource.h"

namespace murnvale::app {

struct SyncFailure {
    WorkSourceState state = WorkSourceState::failed;
    std::string message;
    double retrySeconds = 0;
};

// needsAuthorization for a refused credential or direct access, else failed;
// the disk-full text when the error (or one nested below it) is a full disk,
// else the error's own text; the service's or platform's retry seconds when
// throttled, else 600 s for a full disk, else 60 s.
SyncFailure syncFailure(const std::exception_ptr& error);

}  // namespace murnvale::app
