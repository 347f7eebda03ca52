// The project's one way to stop long work cooperatively: a check the work
// calls at its suspension points, and the error it throws when told to stop.
// The error is not a MurnvaleError, so callers can tell a stop from a failure;
// it is the only error that means "stopped", in every package.
#pragma once

#include <exception>
#include <functional>
#include <stop_token>
#include <string>

namespace murnvale {

// Returns true when the caller's work has been cancelled.
using CancellationCheck = std::function<bool()>;

// Thrown when a cancellation check answered true.
class OperationCancelled : public std::exception {
public:
    const char* what() const noexcept override { return "cancelled"; }
};

// A check over a stop token.
inline CancellationCheck cancellationCheck(std::stop_token token) {
    return [token] { return token.stop_requested(); };
}

// Throws OperationCancelled when the check says so; an empty check never does.
inline void throwIfCancelled(const CancellationCheck& cancelled) {
    if (cancelled && cancelled()) throw OperationCancelled();
}

// Whether the error is the cancellation: work records failures but ends silently when stopped.
bool isCancellation(const std::exception_ptr& error);

// The text a cancelled request or a status line shows.
std::string cancellationDescription();

}  // namespace murnvale
