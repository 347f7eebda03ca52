// The platform's own file errors where no errno fits: a read of something
// that is not a folder tree, and an unspecified read failure. Thrown as
// std::system_error in this category; other file errors use errno values
// in std::generic_category().
#pragma once

#include <system_error>

namespace murnvale {

enum class FileError {
    readUnknown = 256,            // an unspecified read failure
    readUnsupportedScheme = 262,  // not a folder, or a link
};

const std::error_category& fileErrorCategory();
inline std::error_code make_error_code(FileError e) { return {static_cast<int>(e), fileErrorCategory()}; }

}  // namespace murnvale

template <>
struct std::is_error_code_enum<murnvale::FileError> : std::true_type {};
