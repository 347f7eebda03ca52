// Small helpers shared by the model-delivery tests: a scratch folder under
// the build tree, a scripted transport that records what it is asked, and
// file helpers.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "murnvale/modeldelivery/ModelHTTP.h"

namespace testsupport {

// Owns one uniquely named folder for as long as the object lives. The constructor creates it under
// the parent, which must already exist, and the destructor removes the whole tree.
class ScratchDir {
public:
    explicit ScratchDir(const std::filesystem::path& parent = std::filesystem::current_path()) {
        std::string pattern = (parent / "scratch-XXXXXX").string();
        // mkdtemp overwrites the six X's in place, so it needs the string's own writable buffer;
        // the finished name is only then stored in path_.
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp");
        path_ = pattern;
    }
    ~ScratchDir() {
        std::error_code ignored;
        // The error_code overload reports a failed removal through the code; an exception leaving
        // a destructor would end the test process.
        std::filesystem::remove_all(path_, ignored);
    }
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

inline void writeFile(const std::filesystem::path& file, const std::string& bytes) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A missing file and an empty one both give an empty string; present() tells them apart.
inline std::string readFile(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline bool present(const std::filesystem::path& p) {
    struct stat st{};
    // lstat does not follow a symbolic link, so a dangling link still counts as present.
    return ::lstat(p.c_str(), &st) == 0;
}

// A transport whose answers the test scripts; it records every request.
class ScriptedHTTP : public murnvale::ModelHTTP {
public:
    using Script = std::function<murnvale::ModelHTTPResponse(const murnvale::ModelHTTPRequest&,
                                                             const murnvale::ModelHTTPRequestPurpose&)>;
    explicit ScriptedHTTP(Script script) : script_(std::move(script)) {}

    murnvale::ModelHTTPResponse send(const murnvale::ModelHTTPRequest& request, std::size_t limit,
                                     const murnvale::ModelHTTPRequestPurpose& purpose, std::stop_token) override {
        {
            // The lock ends before the script runs, so a script may call requests() or limits()
            // without deadlock. Concurrent sends can run the script at the same time, and a
            // request is on record even if the script throws.
            std::lock_guard lock(mutex_);
            requests_.push_back(request);
            purposes_.push_back(purpose);
            limits_.push_back(limit);
        }
        return script_(request, purpose);
    }
    std::vector<murnvale::ModelHTTPRequest> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    std::vector<std::size_t> limits() const {
        std::lock_guard lock(mutex_);
        return limits_;
    }
    // The Range headers of the file requests, in order.
    std::vector<std::string> ranges() const {
        std::lock_guard lock(mutex_);
        std::vector<std::string> out;
        // Requests without the header are skipped, so positions here need not match those in
        // requests().
        for (const auto& r : requests_)
            if (auto range = r.header("Range")) out.push_back(*range);
        return out;
    }
    std::size_t sessionRequests() const {
        std::lock_guard lock(mutex_);
        std::size_t n = 0;
        for (const auto& p : purposes_) n += p.kind == murnvale::ModelHTTPRequestPurpose::Kind::accountSession;
        return n;
    }

private:
    Script script_;
    mutable std::mutex mutex_;
    // The three lists grow together under one lock, so the same index describes the same request
    // in each.
    std::vector<murnvale::ModelHTTPRequest> requests_;
    std::vector<murnvale::ModelHTTPRequestPurpose> purposes_;
    std::vector<std::size_t> limits_;
};

}  // namespace testsupport
