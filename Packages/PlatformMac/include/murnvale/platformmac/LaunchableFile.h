// Whether handing a file to the desktop's default opener could run it: an
// executable (any execute bit, or ELF bytes), a script ("#!") or a desktop
// entry (".desktop"). An indexed file is outside input, so the application
// reveals such a file in the file manager instead of opening it.
// Stateless; callable from any thread.
#pragma once

#include <string>

namespace murnvale::LaunchableFile {

// Follows links, as the opener would. A file that cannot be read is not
// launchable: opening it fails on its own.
bool wouldLaunch(const std::string& path);

}  // namespace murnvale::LaunchableFile
