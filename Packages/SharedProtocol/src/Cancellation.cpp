// Recognising the cancellation error, and the words it is shown with.
#include "murnvale/sharedprotocol/Cancellation.h"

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

// The source text, a key of the string tables, which L10n::display words in
// the chosen language: the C library's own words would reach a person in English.
std::string cancellationDescription() { return "操作已取消。"; }

}  // namespace murnvale
