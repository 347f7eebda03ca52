// For tests in every package: the kind of the MurnvaleError a call throws, so a
// test checks what failed by its kind and not by its words.
#pragma once

#include <optional>

#include "murnvale/sharedprotocol/MurnvaleError.h"

namespace murnvale::testing {

// None when the call succeeds; any other exception passes through and fails the test.
template <class F>
std::optional<ErrorKind> thrownKind(F&& f) {
    try {
        f();
    } catch (const MurnvaleError& e) {
        return e.kind();
    }
    return std::nullopt;
}

}  // namespace murnvale::testing
