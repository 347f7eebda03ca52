// libzip in process in place of an unzip child: the archive is opened by a
// no-follow descriptor, member bytes come in fixed pieces and are refused
// before they would pass the cap, and no buffer is sized from what the
// archive declares.
#include "murnvale/fileparsers/BoundedArchive.h"

#include <zip.h>

#include <vector>

#include "ExportInternal.h"
#include "ZipInternal.h"
#include "murnvale/sharedprotocol/MurnvaleError.h"

namespace murnvale {

namespace {

[[noreturn]] void fail(const char* message) { throw MurnvaleError(message); }

constexpr const char* kCorrupt = "归档损坏、加密或读取超时";

using zipping::Zip;

Zip openArchive(const std::filesystem::path& url) {
    return zipping::open(url, BoundedArchive::kMaximumArchiveBytes, "归档超过 100 MB 上限", kCorrupt);
}

std::string rawName(zip_t* z, zip_uint64_t i) {
    const char* name = zip_get_name(z, i, ZIP_FL_ENC_RAW);
    return name ? std::string(name) : std::string();
}

}  // namespace

BoundedArchive::BoundedArchive(std::filesystem::path url, const CancellationCheck& cancelled) : url_(std::move(url)) {
    throwIfCancelled(cancelled);
    Zip z = openArchive(url_);
    // The listing as unzip -Z1 would print it: one name a line, capped like its output.
    std::string listing = zipping::listing(z.get(), kMaximumListingBytes, "归档解压内容超过处理上限");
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
    return zipping::readMember(z.get(), static_cast<zip_uint64_t>(index), static_cast<std::uint64_t>(maximum),
                               deadline, "归档解压内容超过处理上限", kCorrupt, cancelled);
}

}  // namespace murnvale
