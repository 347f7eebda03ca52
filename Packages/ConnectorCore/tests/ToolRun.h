// The developer tool run as a process: its standard output, its exit status
// and what it wrote to standard error (through a file in a test's folder).
#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "ConnectorTestSupport.h"

namespace connectortest {

struct Ran {
    int status = -1;
    std::string out, err;
};

// `arguments` follow the tool's path as shell words; `errFile` takes stderr.
inline Ran runConnectorTool(const std::string& arguments, const std::filesystem::path& errFile) {
    std::string command = std::string(MURNVALE_CONNECTOR_TOOL) + " " + arguments + " 2>'" + errFile.string() + "'";
    Ran r;
    FILE* p = ::popen(command.c_str(), "r");
    if (!p) return r;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, p)) > 0;) r.out.append(buffer, n);
    int status = ::pclose(p);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.err = readFile(errFile);
    return r;
}

}  // namespace connectortest
