// Locating the outside programs: installed paths in packaged builds, the
// developer's MV_* variables otherwise, never both.
#include "murnvale/fileparsers/OutsideTools.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace murnvale::OutsideTools {

// Turns a tool's installed path or variable name into a path that can be started, or into nothing;
// both branches of locate end in the same test, which follows links and wants a regular file that
// this process may execute.
bool isExecutableFile(const std::filesystem::path& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::optional<std::filesystem::path> locate(const std::filesystem::path& installed, const std::string& variable,
                                            const OutsideToolSettings& settings) {
    if (settings.packaged) {
        if (isExecutableFile(installed)) return installed;
        return std::nullopt;
    }
    std::optional<std::string> value;
    if (settings.environment) {
        value = settings.environment(variable);
    } else if (const char* raw = std::getenv(variable.c_str())) {
        value = raw;
    }
    // A relative value would depend on the current directory, so bin/ffmpeg gives nothing.
    if (!value || value->empty() || value->front() != '/') return std::nullopt;
    if (!isExecutableFile(*value)) return std::nullopt;
    return std::filesystem::path(*value);
}

}  // namespace murnvale::OutsideTools
