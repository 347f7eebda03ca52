// A throw-away home for a bench that starts the agent: a fresh folder under
// /tmp with "run" (0700) and "home", and HOME and the XDG folders of this
// process pointing into it, so the agent it starts has its own socket and
// data folder.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

#include <sys/stat.h>

namespace murnvale::bench {

// `pattern` ends in "XXXXXX"; returns the folder made.
inline std::string throwAwayHome(std::string pattern) {
    std::string root = ::mkdtemp(pattern.data());
    for (auto d : {"/run", "/home"}) std::filesystem::create_directories(root + d);
    ::chmod((root + "/run").c_str(), 0700);
    ::setenv("HOME", (root + "/home").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (root + "/run").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root + "/home/.local/share").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root + "/home/.config").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (root + "/home/.cache").c_str(), 1);
    return root;
}

}  // namespace murnvale::bench
