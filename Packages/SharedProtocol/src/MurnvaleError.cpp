// The product error's localised description.
#include "murnvale/sharedprotocol/MurnvaleError.h"

#include "murnvale/sharedprotocol/Localization.h"

namespace murnvale {

namespace {

// A library's words are no label of ours: matching them against the tables
// could turn one of their words (" bytes") into another language's.
bool isProductText(ErrorKind kind) { return kind == ErrorKind::failure || kind == ErrorKind::database; }

}  // namespace

std::string MurnvaleError::description() const {
    return isProductText(kind_) ? L10n::display(message_) : message_;
}

const char* MurnvaleError::what() const noexcept {
    try {
        shown_ = description();
    } catch (...) {
        shown_ = message_;
    }
    return shown_.c_str();
}

}  // namespace murnvale
