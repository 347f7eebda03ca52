// The user-facing text of any failure a store catches: a MurnvaleError's
// description in the current language, else the exception's own text.
#pragma once

#include <exception>
#include <string>

namespace murnvale::app {

std::string localizedDescription(const std::exception& error);
std::string localizedDescription(std::exception_ptr error);

}  // namespace murnvale::app
