// Small helpers shared by the fuzz targets: readers that take a path get the
// input through a file in a private folder, and the failures a reader
// documents are told apart from faults (anything else escapes and aborts).
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "murnvale/sharedprotocol/Cancellation.h"
#include "murnvale/sharedprotocol/Json.h"
#include "murnvale/sharedprotocol/MurnvaleError.h"

namespace murnvale::fuzz {

inline std::string_view bytes(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// A 0700 folder of this process, removed at exit.
inline const std::filesystem::path& workFolder() {
    static const std::filesystem::path folder = [] {
        std::string pattern = (std::filesystem::temp_directory_path() / "murnvale-fuzz-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) std::abort();
        static std::filesystem::path remove = pattern;
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(remove, ignored);
        });
        return std::filesystem::path(pattern);
    }();
    return folder;
}

// Writes the input as `name` in the work folder, replacing the last one.
inline std::filesystem::path inputFile(std::string_view name, std::string_view contents) {
    const auto path = workFolder() / std::string(name);
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
    FILE* file = std::fopen(path.c_str(), "wb");
    if (!file) std::abort();
    if (!contents.empty() && std::fwrite(contents.data(), 1, contents.size(), file) != contents.size()) std::abort();
    std::fclose(file);
    return path;
}

// Runs `body`, swallowing only the failures readers are allowed to report:
// the product error, JSON and file-system errors, cancellation, and the
// platform libraries' runtime errors that some readers pass on unchanged.
// A logic error, bad_alloc or anything else escapes and counts as a fault.
template <typename Body>
void expectingReaderErrors(Body&& body) {
    try {
        body();
    } catch (const MurnvaleError&) {
    } catch (const json::Error&) {
    } catch (const OperationCancelled&) {
    } catch (const std::filesystem::filesystem_error&) {
    } catch (const std::system_error&) {
    } catch (const std::runtime_error&) {
    }
}

}  // namespace murnvale::fuzz
