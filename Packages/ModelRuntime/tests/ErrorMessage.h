// Shared by the runtime's tests that check failures by their text: the message a
// call throws, so each test file need not carry its own copy.
#pragma once

#include <exception>
#include <string>

#include "murnvale/sharedprotocol/MurnvaleError.h"

namespace murnvale::rt::testing {

// "" when the call succeeds; other exceptions are tagged so they never pass for ours.
template <class F> std::string message(F&& f) {
    try {
        f();
        return "";
    } catch (const MurnvaleError& e) {
        return e.message();
    } catch (const std::exception& e) {
        return std::string("other: ") + e.what();
    }
}

}  // namespace murnvale::rt::testing
