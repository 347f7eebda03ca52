// Wording any exception (see ErrorText.h).
#include "murnvale/sharedprotocol/ErrorText.h"

#include <system_error>

#include "murnvale/sharedprotocol/Cancellation.h"
#include "murnvale/sharedprotocol/MurnvaleError.h"

namespace murnvale {

std::string errorText(const std::exception_ptr& error, ErrorTextForm form) {
    try {
        std::rethrow_exception(error);
    } catch (const MurnvaleError& e) {
        return form == ErrorTextForm::display ? e.description() : e.message();
    } catch (const OperationCancelled&) {
        return cancellationDescription();
    } catch (const std::system_error& e) {
        return e.code().message();
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        // Nothing of ours throws a non-exception; what does is treated as the work ending.
        return cancellationDescription();
    }
}

}  // namespace murnvale
