// Telling the cancellation error apart from every other failure: the
// pipelines record failures but end silently when overtaken.
#pragma once

#include <exception>

#include "murnvale/sharedprotocol/Cancellation.h"

namespace murnvale::indexcore {

inline bool isCancellation(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const OperationCancelled&) {
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace murnvale::indexcore
