// The sections of connector_readers_bench: each reader family registers its
// figures from its own file, and main runs them in name order (or only those
// named on the command line). A section prints its figures and returns
// non-zero when it could not run or missed a target.
#pragma once

#include <sys/resource.h>

#include <functional>
#include <map>
#include <string>

#include "murnvale/connectorcore/NativeConnection.h"

namespace readerbench {

using Section = std::function<int()>;

inline std::map<std::string, Section>& sections() {
    static std::map<std::string, Section> all;
    return all;
}

struct Register {
    Register(const std::string& name, Section run) { sections().emplace(name, std::move(run)); }
};

// User and system CPU seconds of this process so far.
inline double cpuSeconds() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Every service's API origin on the fake host "<raw id>.bench".
inline murnvale::ConnectorEndpoints benchEndpoints() {
    auto e = murnvale::ConnectorEndpoints::defaults();
    for (auto p : murnvale::native::allPlatforms)
        e.apiOrigins[p] = *murnvale::Url::parse("https://" + std::string(murnvale::native::rawValue(p)) + ".bench");
    return e;
}

inline std::string host(murnvale::NativePlatform p) { return std::string(murnvale::native::rawValue(p)) + ".bench"; }

}  // namespace readerbench
