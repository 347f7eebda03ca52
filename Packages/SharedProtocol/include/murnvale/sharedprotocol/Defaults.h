// User defaults: one JSON settings file per program in
// $XDG_CONFIG_HOME/murnvale/ (default ~/.config/murnvale/), mode 0600,
// replaced atomically on every write. Keys and values are those the
// platform's user defaults would hold.
//
// Thread-safe: reads and writes may come from any thread.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "murnvale/sharedprotocol/Json.h"

namespace murnvale {

class Defaults {
public:
    virtual ~Defaults() = default;
    virtual std::optional<json::Value> value(std::string_view key) const = 0;
    virtual void setValue(std::string_view key, json::Value value) = 0;
    virtual void removeValue(std::string_view key) = 0;

    // A string value; none when missing or not a string.
    std::optional<std::string> string(std::string_view key) const;
    // A number; a Bool reads as 0 or 1; none when missing or of another type.
    std::optional<double> number(std::string_view key) const;
    // A Bool; none when missing or not a Bool.
    std::optional<bool> boolean(std::string_view key) const;
    void setString(std::string_view key, const std::string& value) { setValue(key, value); }
};

// Defaults kept in one JSON file. Reads never fail: a missing file reads as
// empty, and a malformed one is moved aside with a ".bad" suffix (and logged)
// rather than overwritten. Every write re-reads the file under the lock, so
// writers of different keys, in this process or another, all persist.
class FileDefaults final : public Defaults {
public:
    explicit FileDefaults(std::filesystem::path file);

    std::optional<json::Value> value(std::string_view key) const override;
    void setValue(std::string_view key, json::Value value) override;
    void removeValue(std::string_view key) override;
    const std::filesystem::path& file() const { return file_; }

    // $XDG_CONFIG_HOME/murnvale/<program>.json
    static std::filesystem::path standardFile(std::string_view program);

private:
    void reload();      // called with mutex_ held
    void save() const;  // called with mutex_ held
    std::filesystem::path file_;
    mutable std::mutex mutex_;
    json::Value values_;
};

// The running program's name ("MurnvaleAgent", "MurnvaleApp"); set once by main,
// else the executable's file name.
void setProgramName(std::string name);
std::string programName();

// The process's defaults over FileDefaults::standardFile(programName()).
Defaults& standardDefaults();

// Writes bytes to `file` through a temporary file in the same folder and a rename,
// creating the folder 0700 and the file 0600. Throws std::runtime_error on failure.
void writeFileAtomically(const std::filesystem::path& file, std::string_view bytes);

}  // namespace murnvale
