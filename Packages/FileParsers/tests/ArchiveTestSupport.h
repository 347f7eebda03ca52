// Builds small ZIP archives with libzip for the archive, book and design-file tests.
#pragma once

#include <zip.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "murnvale/sharedprotocol/MurnvaleError.h"

namespace murnvale::testing {

// The message of the product error a call throws, or "<no error>".
template <typename F>
std::string messageOf(F&& f) {
    try {
        f();
    } catch (const MurnvaleError& e) {
        return e.message();
    }
    return "<no error>";
}


struct ZipMember {
    std::string name;
    std::string bytes;
    bool encrypted = false;
    bool directory = false;
    bool stored = false;  // no compression, so a test can damage known bytes
};

inline std::string readAll(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void writeZip(const std::filesystem::path& path, const std::vector<ZipMember>& members) {
    int error = 0;
    zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (!z) throw std::runtime_error("zip_open");
    for (const auto& m : members) {
        if (m.directory) {
            zip_dir_add(z, m.name.c_str(), ZIP_FL_ENC_UTF_8);
            continue;
        }
        // libzip keeps the buffer until zip_close, so give it its own copy.
        zip_source_t* src = nullptr;
        if (m.bytes.empty()) {
            src = zip_source_buffer(z, nullptr, 0, 0);
        } else {
            void* copy = std::malloc(m.bytes.size());
            std::memcpy(copy, m.bytes.data(), m.bytes.size());
            src = zip_source_buffer(z, copy, m.bytes.size(), 1);
        }
        zip_int64_t index = zip_file_add(z, m.name.c_str(), src, ZIP_FL_ENC_UTF_8);
        if (index < 0) throw std::runtime_error("zip_file_add " + m.name);
        if (m.stored || m.bytes.size() < 64) zip_set_file_compression(z, static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0);
        if (m.encrypted) zip_file_set_encryption(z, static_cast<zip_uint64_t>(index), ZIP_EM_AES_256, "secret");
    }
    if (zip_close(z) != 0) throw std::runtime_error("zip_close");
}

}  // namespace murnvale::testing
