// The environment a test hands a program it starts: this process's own,
// with the entries of `extra` ("NAME=value") in place of those of the same
// name, and the names in `dropped` left out.
#pragma once

#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace murnvale::app::testing {

inline std::vector<std::string> childEnvironment(const std::vector<std::string>& extra,
                                                 const std::vector<std::string>& dropped = {}) {
    auto nameOf = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
    std::vector<std::string> env = extra;
    for (char** e = environ; *e; ++e) {
        const std::string_view entry(*e);
        bool skipped = false;
        for (const auto& mine : extra) skipped |= nameOf(entry) == nameOf(mine);
        for (const auto& name : dropped) skipped |= nameOf(entry) == name;
        if (!skipped) env.emplace_back(entry);
    }
    return env;
}

}  // namespace murnvale::app::testing
