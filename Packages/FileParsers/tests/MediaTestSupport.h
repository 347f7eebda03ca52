// Shared pieces of the media preparation tests: private folders under the
// test cache (never /tmp), executable fake tools, fixtures made by the real
// ffmpeg through the runner, and a look at /proc for leftover processes.
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "murnvale/fileparsers/NativeLocalFileSnapshot.h"
#include "murnvale/fileparsers/PreparedMediaFile.h"
#include "murnvale/sharedprotocol/ErrorText.h"
#include "murnvale/sharedprotocol/MurnvaleError.h"
#include "murnvale/sharedprotocol/Uuid.h"

namespace murnvale::testing {

namespace fs = std::filesystem;

// A fresh 0700 folder that is removed with the object.
struct TestFolder {
    fs::path path;
    explicit TestFolder(const std::string& prefix = "media-test-") {
        path = NativeLocalFileSnapshot::userTemporaryFolder() / (prefix + uuid::random());
        fs::create_directories(path);
        fs::permissions(path, fs::perms::owner_all);
    }
    ~TestFolder() {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
    fs::path operator/(const std::string& name) const { return path / name; }
};

inline void writeFile(const fs::path& path, const std::string& bytes, fs::perms perms = fs::perms::owner_read |
                                                                                       fs::perms::owner_write) {
    std::ofstream(path, std::ios::binary) << bytes;
    fs::permissions(path, perms);
}

inline std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// An executable /bin/sh script.
inline fs::path writeScript(const fs::path& path, const std::string& body) {
    writeFile(path, "#!/bin/sh\n" + body + "\n", fs::perms::owner_all);
    return path;
}

// The message of the MurnvaleError that `f` throws, or "" when it throws none.
template <typename F>
std::string errorOf(F&& f) {
    try {
        f();
    } catch (const MurnvaleError& e) {
        return e.message();
    }
    return {};
}

// The text a user would read of what `f` throws, as a reply or a status
// shows it; "" when it throws nothing.
template <typename F>
std::string shownFailure(F&& f) {
    try {
        f();
    } catch (...) {
        return errorText(std::current_exception(), ErrorTextForm::display);
    }
    return {};
}

// Fails the test when a shown failure text quotes `privateFolder` (a
// workspace's home) or a library's wording of a file error.
inline void expectNothingPrivate(const std::string& shown, const fs::path& privateFolder) {
    for (const std::string& word : {privateFolder.string(), std::string("murnvale-pages-"), std::string("Orlivo-media-"),
                                    std::string("filesystem error"), std::string("No such file")})
        EXPECT_EQ(shown.find(word), std::string::npos) << shown;
}

// Processes whose command line is exactly `argv`.
inline std::vector<pid_t> processesWithCommandLine(const std::vector<std::string>& argv) {
    std::string wanted;
    for (const auto& a : argv) wanted += a + '\0';
    std::vector<pid_t> out;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        auto name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        if (readFile(entry.path() / "cmdline") == wanted) out.push_back(std::stoi(name));
    }
    return out;
}

inline std::vector<std::string> filesIn(const fs::path& folder) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
    return out;
}

inline bool hasResidue(const fs::path& folder, const std::string& prefix, const std::string& suffix = "") {
    if (!fs::exists(folder)) return false;
    for (const auto& name : filesIn(folder))
        if (name.rfind(prefix, 0) == 0 && name.size() >= suffix.size() &&
            name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
            return true;
    return false;
}

// Makes a media fixture with the real ffmpeg, run through the runner itself.
inline fs::path makeMedia(const TestFolder& folder, const std::string& name, const std::vector<std::string>& args) {
    std::vector<std::string> full{"-nostdin", "-v", "error", "-y"};
    full.insert(full.end(), args.begin(), args.end());
    full.push_back((folder / name).string());
    PreparedMediaFile::run("/usr/bin/ffmpeg", full, folder.path, 120, 65'536);
    return folder / name;
}

// Tool settings of a developer build whose MV_* variables name the real tools.
inline OutsideToolSettings realTools() {
    OutsideToolSettings tools;
    tools.packaged = false;
    tools.environment = [](const std::string& name) -> std::optional<std::string> {
        if (name == "MV_FFMPEG_EXECUTABLE") return "/usr/bin/ffmpeg";
        if (name == "MV_FFPROBE_EXECUTABLE") return "/usr/bin/ffprobe";
        if (name == "MV_OFFICE_EXECUTABLE") return "/usr/lib/libreoffice/program/soffice";
        return std::nullopt;
    };
    return tools;
}

inline OutsideToolSettings noTools() {
    OutsideToolSettings tools;
    tools.packaged = false;
    tools.environment = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
    return tools;
}

}  // namespace murnvale::testing
