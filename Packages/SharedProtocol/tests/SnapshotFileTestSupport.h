// Scratch folders, raw file access and refusal checks for the work snapshot
// file tests.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "murnvale/sharedprotocol/Localization.h"
#include "murnvale/sharedprotocol/MurnvaleError.h"

namespace murnvale::testing {

// A private folder removed when the test ends.
class ScratchFolder {
public:
    ScratchFolder() {
        std::string pattern = (std::filesystem::path(::testing::TempDir()) / "murnvale-snapshot-XXXXXX").string();
        // mkdtemp replaces the trailing X's in place, so it needs a writable, null-terminated copy
        // of the pattern.
        std::vector<char> buf(pattern.begin(), pattern.end());
        buf.push_back('\0');
        if (!::mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
        path_ = buf.data();
    }
    ~ScratchFolder() {
        // The error_code overload keeps a failed removal from throwing out of the destructor,
        // which would end the test program.
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    // Only joins the path; nothing is created.
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// A file that cannot be opened reads as an empty string, not as an error.
inline std::string readFile(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void writeFile(const std::filesystem::path& p, const std::string& bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// Returns only lines ended by a newline: "a\nb" gives just "a", and an empty line is kept as an
// empty string.
inline std::vector<std::string> linesOf(const std::string& bytes) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t nl; (nl = bytes.find('\n', start)) != std::string::npos; start = nl + 1)
        lines.push_back(bytes.substr(start, nl - start));
    return lines;
}

inline mode_t modeOf(const std::filesystem::path& p) {
    // Zeroed first, so a missing file gives mode 0. lstat describes a symbolic link itself, not
    // its target.
    struct stat st {};
    ::lstat(p.c_str(), &st);
    // Keeps the permission, set-ID and sticky bits and drops the file type.
    return st.st_mode & 07777;
}

// The product error with the looked-up text of `key`; anything else fails.
inline ::testing::AssertionResult refusedWith(const std::function<void()>& action, const char* key) {
    try {
        action();
    } catch (const MurnvaleError& e) {
        // Both texts are in the current language, so the action must not change it.
        if (e.message() == L10n::string(key)) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "refused with \"" << e.message() << "\", expected \"" << key << "\"";
    } catch (const std::exception& e) {
        return ::testing::AssertionFailure() << "failed with " << e.what() << ", expected \"" << key << "\"";
    }
    // Reached only when the action returned normally.
    return ::testing::AssertionFailure() << "did not fail, expected \"" << key << "\"";
}

}  // namespace murnvale::testing
