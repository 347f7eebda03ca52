// See ZipInternal.h. No buffer is ever sized from what an archive declares.
#include "ZipInternal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "ExportInternal.h"
#include "murnvale/sharedprotocol/MurnvaleError.h"

namespace murnvale::zipping {

namespace {

struct ZipFileCloser {
    void operator()(zip_file_t* f) const { zip_fclose(f); }
};

[[noreturn]] void failErrno(const char* what, const std::filesystem::path& path) {
    throw std::filesystem::filesystem_error(what, path, std::error_code(errno, std::generic_category()));
}

}  // namespace

Zip open(const std::filesystem::path& path, std::optional<std::int64_t> maximumBytes, const char* tooLarge,
         const char* corrupt) {
    struct stat before {};
    if (::lstat(path.c_str(), &before) != 0) failErrno("lstat", path);
    if (!S_ISREG(before.st_mode)) throw MurnvaleError("本地来源需要普通文件，不支持符号链接");
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) failErrno("open", path);
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_ino != before.st_ino || st.st_dev != before.st_dev) {
        ::close(fd);
        throw MurnvaleError("本地来源需要普通文件，不支持符号链接");
    }
    if (maximumBytes && st.st_size > *maximumBytes) {
        ::close(fd);
        throw MurnvaleError(tooLarge);
    }
    int error = 0;
    zip_t* z = zip_fdopen(fd, ZIP_RDONLY, &error);  // takes the descriptor on success
    if (!z) {
        ::close(fd);
        throw MurnvaleError(corrupt);
    }
    return Zip(z);
}

std::string listing(zip_t* z, std::size_t cap, const char* tooLarge) {
    zip_int64_t count = zip_get_num_entries(z, 0);
    std::string out;
    for (zip_int64_t i = 0; i < count; ++i) {
        const char* raw = zip_get_name(z, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
        std::string name = exports::utf8Lenient(raw ? raw : "");
        if (out.size() + name.size() + 1 > cap) throw MurnvaleError(tooLarge);
        out += name;
        out += '\n';
    }
    return out;
}

std::string readMember(zip_t* z, zip_uint64_t index, std::uint64_t maximum,
                       std::chrono::steady_clock::time_point deadline, const char* tooLarge, const char* corrupt,
                       const CancellationCheck& cancelled) {
    std::unique_ptr<zip_file_t, ZipFileCloser> file(zip_fopen_index(z, index, 0));
    if (!file) throw MurnvaleError(corrupt);
    std::string out;
    std::vector<char> piece(32'768);
    while (true) {
        if (std::chrono::steady_clock::now() >= deadline) throw MurnvaleError(corrupt);
        zip_int64_t n = zip_fread(file.get(), piece.data(), piece.size());
        if (n < 0) throw MurnvaleError(corrupt);
        if (n == 0) break;
        throwIfCancelled(cancelled);
        if (out.size() + static_cast<std::uint64_t>(n) > maximum) throw MurnvaleError(tooLarge);
        out.append(piece.data(), static_cast<std::size_t>(n));
    }
    return out;
}

}  // namespace murnvale::zipping
