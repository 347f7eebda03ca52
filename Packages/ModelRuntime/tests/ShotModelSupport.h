// Shared by the shot model's tests: a folder for the model files a test
// writes, removed with it, and a file's bytes for its digest.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace murnvale::testing {

struct ScratchFolder {
    const std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("murnvale-shot-model-" + std::to_string(::getpid()));
    ScratchFolder() { std::filesystem::create_directories(path); }
    ~ScratchFolder() { std::error_code ec; std::filesystem::remove_all(path, ec); }
};

inline std::string readBytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace murnvale::testing
