// Where the outside programs (ffprobe, ffmpeg, the office converter) come
// from. An installed (packaged) build takes them from their installed paths
// only and never reads the MV_* variables, so nothing in the environment can
// swap a decoder; a developer build takes them only from those variables,
// and only as absolute paths of executable files.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace murnvale {

#ifdef MURNVALE_PACKAGED_BUILD
inline constexpr bool kPackagedBuild = true;
#else
inline constexpr bool kPackagedBuild = false;
#endif

struct OutsideToolSettings {
    bool packaged = kPackagedBuild;
    std::filesystem::path ffmpeg = "/usr/bin/ffmpeg";
    std::filesystem::path ffprobe = "/usr/bin/ffprobe";
    std::filesystem::path office = "/usr/lib/libreoffice/program/soffice";
    // Reads an environment variable; empty means the process environment.
    std::function<std::optional<std::string>(const std::string&)> environment;
};

namespace OutsideTools {

// Whether the path names an executable regular file.
bool isExecutableFile(const std::filesystem::path& path);

// Packaged: `installed` when it is an executable file. Developer build: the
// variable's value when it begins with "/" and names an executable file.
std::optional<std::filesystem::path> locate(const std::filesystem::path& installed, const std::string& variable,
                                            const OutsideToolSettings& settings);

}  // namespace OutsideTools

}  // namespace murnvale
