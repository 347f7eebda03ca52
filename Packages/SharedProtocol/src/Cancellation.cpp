// Recognising the cancellation error, and the words it is shown with.
#include "murnvale/sharedprotocol/Cancellation.h"

#include <system_error>

namespace murnvale {

bool isCancellation(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const OperationCancelled&) {
        return true;
    } catch (...) {
        return false;
    }
}

std::string cancellationDescription() { return std::make_error_code(std::errc::operation_canceled).message(); }

}  // namespace murnvale
