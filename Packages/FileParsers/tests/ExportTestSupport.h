// Helpers of the export tests: temporary export files and short views of chunks.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "ExportInternal.h"
#include "murnvale/fileparsers/WorkExportParser.h"
#include "murnvale/sharedprotocol/MurnvaleError.h"

namespace murnvale::testing {

// A private folder per test process, removed at exit.
inline const std::filesystem::path& scratchFolder() {
    // Never destroyed: the exit handler below runs after static destructors
    // of objects made after it, and this path must still be there for it.
    static const std::filesystem::path* folder = [] {
        auto* p = new std::filesystem::path(std::filesystem::temp_directory_path() /
                                            ("murnvale-fileparsers-" + std::to_string(::getpid())));
        std::filesystem::create_directories(*p);
        std::filesystem::permissions(*p, std::filesystem::perms::owner_all);
        std::atexit([] { std::error_code ec; std::filesystem::remove_all(*folder, ec); });
        return p;
    }();
    return *folder;
}

inline std::filesystem::path writeFile(const std::string& name, std::string_view bytes) {
    auto path = scratchFolder() / name;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return path;
}

inline std::vector<ParsedChunk> parseFile(const std::string& name, std::string_view bytes) {
    return WorkExportParser::parse(writeFile(name, bytes));
}

// The message of the MurnvaleError that `f` throws, or "" when it throws none.
template <class F>
std::string failureOf(F&& f) {
    try {
        f();
    } catch (const MurnvaleError& e) {
        return e.message();
    }
    return "";
}

inline std::vector<std::string> texts(const std::vector<ParsedChunk>& chunks) {
    std::vector<std::string> out;
    for (const auto& c : chunks) out.push_back(c.text);
    return out;
}

inline std::vector<std::string> labels(const std::vector<ParsedChunk>& chunks) {
    std::vector<std::string> out;
    for (const auto& c : chunks) out.push_back(c.locator.label);
    return out;
}

inline std::string repeat(std::string_view s, std::size_t n) {
    std::string out;
    out.reserve(s.size() * n);
    for (std::size_t i = 0; i < n; ++i) out.append(s);
    return out;
}

}  // namespace murnvale::testing
