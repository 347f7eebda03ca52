// openssl's own SHA-256 rate at 16 KiB blocks, the yardstick of the benches
// that hash what they download or check.
#pragma once

#include <sstream>
#include <string>
#include <vector>

#include "murnvale/sharedprotocol/testing/Process.h"

namespace murnvale::testing {

struct OpensslSpeed {
    bool evp = true;       // through EVP, as the product hashes
    bool elapsed = false;  // the wall clock instead of openssl's own CPU time
    int seconds = 3;
};

// Bytes per second; negative when openssl cannot run or says nothing usable.
inline double opensslSha256Rate(const OpensslSpeed& how = {}) {
    // Options first: without -evp the name is an algorithm, and openssl
    // takes every word after the first algorithm as another one.
    std::vector<std::string> argv{"openssl", "speed", "-bytes", "16384", "-seconds", std::to_string(how.seconds)};
    if (how.elapsed) argv.push_back("-elapsed");
    if (how.evp) argv.push_back("-evp");
    argv.push_back("sha256");
    const auto speed = runProcess(argv);
    if (speed.status != 0) return -1;
    // The last line: "sha256   <rate>k", in thousands of bytes per second.
    std::istringstream lines(speed.out);
    std::string line, last;
    while (std::getline(lines, line))
        if (line.rfind("sha256", 0) == 0) last = line;
    const auto k = last.rfind('k');
    const auto space = last.rfind(' ', k);
    if (k == std::string::npos || space == std::string::npos) return -1;
    return std::stod(last.substr(space + 1, k - space - 1)) * 1000;
}

}  // namespace murnvale::testing
