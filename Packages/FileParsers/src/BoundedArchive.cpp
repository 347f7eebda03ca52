// libzip in process in place of an unzip child: the archive is opened by a
// no-follow descriptor, member bytes come in fixed pieces and are refused
// before they would pass the cap, and no buffer is sized from what the
// archive declares.
#include "murnvale/fileparsers/BoundedArchive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "ExportInternal.h"
#include "murnvale/sharedprotocol/MurnvaleError.h"

namespace murnvale {

namespace {

[[noreturn]] void fail(const char* message) { throw MurnvaleError(message); }

constexpr const char* kCorrupt = "归档损坏、加密或读取超时";

struct ZipCloser {
    void operator()(zip_t* z) const { zip_discard(z); }
};
using Zip = std::unique_ptr<zip_t, ZipCloser>;

struct ZipFileCloser {
    void operator()(zip_file_t* f) const { zip_fclose(f); }
};

// Opens the archive without following a link or blocking on a pipe; the size comes from the descriptor.
Zip openArchive(const std::filesystem::path& url) {
    struct stat before {};
    if (::lstat(url.c_str(), &before) != 0)
        throw std::filesystem::filesystem_error("lstat", url, std::error_code(errno, std::generic_category()));
    if (!S_ISREG(before.st_mode)) fail("本地来源需要普通文件，不支持符号链接");
    int fd = ::open(url.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) throw std::filesystem::filesystem_error("open", url, std::error_code(errno, std::generic_category()));
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_ino != before.st_ino || st.st_dev != before.st_dev) {
        ::close(fd);
        fail("本地来源需要普通文件，不支持符号链接");
    }
    if (st.st_size > BoundedArchive::kMaximumArchiveBytes) {
        ::close(fd);
        fail("归档超过 100 MB 上限");
    }
    int error = 0;
    zip_t* z = zip_fdopen(fd, ZIP_RDONLY, &error);  // owns fd on success
    if (!z) {
        ::close(fd);
        fail(kCorrupt);
    }
    return Zip(z);
}

std::string rawName(zip_t* z, zip_uint64_t i) {
    const char* name = zip_get_name(z, i, ZIP_FL_ENC_RAW);
    return name ? std::string(name) : std::string();
}

}  // namespace

BoundedArchive::BoundedArchive(std::filesystem::path url, const CancellationCheck& cancelled) : url_(std::move(url)) {
    throwIfCancelled(cancelled);
    Zip z = openArchive(url_);
    zip_int64_t count = zip_get_num_entries(z.get(), 0);
    if (count < 0) fail(kCorrupt);
    // The listing as unzip -Z1 would print it: one name a line, capped like its output.
    std::string listing;
    for (zip_int64_t i = 0; i < count; ++i) {
        std::string name = exports::utf8Lenient(rawName(z.get(), static_cast<zip_uint64_t>(i)));
        if (listing.size() + name.size() + 1 > kMaximumListingBytes) fail("归档解压内容超过处理上限");
        listing += name;
        listing += '\n';
    }
    std::vector<std::string> names;
    std::string current;
    for (std::size_t pos = 0; pos < listing.size();) {
        std::size_t len = 1;
        char32_t c = exports::codePointAt(listing, pos, &len);
        bool newline = (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029;
        if (newline) {
            if (!current.empty()) names.push_back(std::move(current));
            current.clear();
        } else {
            current.append(listing, pos, len);
        }
        pos += len;
    }
    if (!current.empty()) names.push_back(std::move(current));
    if (names.size() > kMaximumMembers) fail("归档条目过多或重复");
    for (auto& name : names)
        if (!entries_.insert(std::move(name)).second) fail("归档条目过多或重复");
}

std::string BoundedArchive::read(const std::string& name, std::int64_t maximum,
                                 const CancellationCheck& cancelled) const {
    auto refused = [&] {
        if (maximum < 0 || !entries_.count(name)) return true;
        if (name.front() == '/' || name.front() == '-' || name.find('\\') != std::string::npos) return true;
        for (const auto& part : exports::splitOn(name, "/"))
            if (part == "..") return true;
        return name.find_first_of("*?[]") != std::string::npos;
    };
    if (refused()) fail("归档成员路径无效");
    throwIfCancelled(cancelled);
    const auto deadline = std::chrono::steady_clock::now() + timeLimit;
    Zip z = openArchive(url_);
    zip_int64_t index = zip_name_locate(z.get(), name.c_str(), ZIP_FL_ENC_RAW);
    if (index < 0) {
        // A name that was not valid UTF-8 is listed in its repaired form.
        zip_int64_t count = zip_get_num_entries(z.get(), 0);
        for (zip_int64_t i = 0; i < count && index < 0; ++i)
            if (exports::utf8Lenient(rawName(z.get(), static_cast<zip_uint64_t>(i))) == name) index = i;
    }
    if (index < 0) fail(kCorrupt);
    std::unique_ptr<zip_file_t, ZipFileCloser> file(zip_fopen_index(z.get(), static_cast<zip_uint64_t>(index), 0));
    if (!file) fail(kCorrupt);
    std::string out;
    std::vector<char> piece(kReadPiece);
    while (true) {
        if (std::chrono::steady_clock::now() >= deadline) fail(kCorrupt);
        zip_int64_t n = zip_fread(file.get(), piece.data(), piece.size());
        if (n < 0) fail(kCorrupt);
        if (n == 0) break;
        throwIfCancelled(cancelled);
        if (out.size() + static_cast<std::size_t>(n) > static_cast<std::uint64_t>(maximum))
            fail("归档解压内容超过处理上限");
        out.append(piece.data(), static_cast<std::size_t>(n));
    }
    return out;
}

}  // namespace murnvale
