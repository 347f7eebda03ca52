// Every test process keeps its settings (language, preferences) in a folder
// of its own: ctest runs the cases as parallel processes, and a case that
// chooses French must not change the language another one reads.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

namespace murnvale::app::testing {

class PrivateSettingsFolder {
public:
    PrivateSettingsFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "murnvale-app-settings-XXXXXX").string();
        if (::mkdtemp(pattern.data())) {
            folder_ = pattern;
            ::setenv("XDG_CONFIG_HOME", folder_.c_str(), 1);
        }
    }
    ~PrivateSettingsFolder() {
        std::error_code ignored;
        if (!folder_.empty()) std::filesystem::remove_all(folder_, ignored);
    }
    PrivateSettingsFolder(const PrivateSettingsFolder&) = delete;
    PrivateSettingsFolder& operator=(const PrivateSettingsFolder&) = delete;

private:
    std::filesystem::path folder_;
};

}  // namespace murnvale::app::testing
