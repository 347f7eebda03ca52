// Small file helpers that the page renderer and the media preparer both need
// for their private workspaces. Not part of the public API.
#pragma once

#include <filesystem>
#include <string>
#include <system_error>

namespace murnvale::workspace {

// The extension without its dot, ASCII letters lowered ("PDF" and "pdf" match).
inline std::string lowerExtension(const std::filesystem::path& file) {
    std::string ext = file.extension().string();
    if (!ext.empty()) ext.erase(0, 1);
    for (char& c : ext)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return ext;
}

// Best effort: a workspace left behind is not worth failing the caller for.
inline void removeTree(const std::filesystem::path& path) {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
}

}  // namespace murnvale::workspace
