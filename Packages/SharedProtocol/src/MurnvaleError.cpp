// The product error's localised description.
#include "murnvale/sharedprotocol/MurnvaleError.h"

#include "murnvale/sharedprotocol/Localization.h"

namespace murnvale {

std::string MurnvaleError::description() const { return L10n::display(message_); }

const char* MurnvaleError::what() const noexcept {
    try {
        shown_ = description();
    } catch (...) {
        shown_ = message_;
    }
    return shown_.c_str();
}

}  // namespace murnvale
