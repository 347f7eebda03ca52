// A Drive video fetched again for playback, outside any sync. The file must
// still be the one the sync recorded (same id, Drive version, size and
// download right) and still lie below the source's collection, both before
// and after the transfer; the bytes must then match the recorded digest.
// Whatever was written is removed on any failure.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <set>
#include <system_error>

#include "ReaderSupport.h"
#include "murnvale/sharedprotocol/Cancellation.h"
#include "murnvale/sharedprotocol/Localization.h"
#include "murnvale/sharedprotocol/Sha256.h"

namespace fs = std::filesystem;

namespace murnvale {

namespace {

using namespace readers;

// Bounds the folders fetched in one climb. The climb gives up once the 100th is fetched, before
// its parents are compared, so a match must come from the parents of the 99th at the latest.
constexpr int kMaxAncestors = 100;

[[noreturn]] void changed() {
    throw NativeConnectorError::configuration(L10n::string("云端视频已更新或不可下载，请同步该来源后重试"));
}
[[noreturn]] void movedOut() {
    throw NativeConnectorError::configuration(L10n::string("视频已移出所选目录，请同步该来源后重试"));
}

// Missing parents, or parents that are not an array, give an empty list, and entries that are not
// text are left out. The climb in validate() treats an empty list as the top of the tree.
std::vector<std::string> parentsOf(const json::Value& object) {
    std::vector<std::string> out;
    if (const auto* parents = member(object, "parents"); parents && parents->is_array())
        for (const auto& p : *parents)
            if (p.is_string()) out.push_back(p.get<std::string>());
    return out;
}

// Size and lower-case SHA-256 of a file, read once.
std::pair<std::int64_t, std::string> measure(const fs::path& file) {
    // O_NOFOLLOW makes the open fail if the path itself is a symbolic link, so the digest is never
    // that of a link's target.
    int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "video");
    constexpr std::size_t kBlock = 1 << 20;
    // One block of 1 MiB on the heap is reused for each read, so memory stays the same however
    // long the video is.
    auto block = std::make_unique<char[]>(kBlock);
    Sha256 hash;
    std::int64_t size = 0;
    for (;;) {
        ssize_t n = ::read(fd, block.get(), kBlock);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            throw std::system_error(err, std::generic_category(), "video");
        }
        if (n == 0) break;
        hash.update(block.get(), static_cast<std::size_t>(n));
        size += n;
    }
    ::close(fd);
    return {size, hash.hexDigest()};
}

}  // namespace

// Checks the request locally, then validates, downloads, validates again and measures. The order
// matters: the second validation covers changes made during the transfer, and the digest covers
// the bytes that arrived.
void NativeContentClient::downloadDriveVideo(const CloudWorkItem& item, const CloudWorkSource& source,
                                             const fs::path& destination, std::stop_token stop) const {
    const Url& driveOrigin = options_.endpoints.apiOrigin(NativePlatform::googleDrive);
    bool inSource = false;
    for (const auto& c : source.collections) inSource = inSource || c.id == item.collectionID;
    // Without an asset the extension is empty, so the asset is not touched before the check below
    // has proved it present. For "clip.MP4" the dot is dropped and "MP4" is classified.
    std::string extension = item.asset ? fs::path(item.asset->filename).extension().string() : "";
    if (!extension.empty()) extension.erase(0, 1);
    const bool isVideo = modality::classify(extension) == Modality::video;
    // These checks run before any request and outside the try block, so a mismatch costs no
    // traffic and leaves whatever is at the destination alone.
    if (credential_.platform != NativePlatform::googleDrive || source.providerID != "google-drive" ||
        source.connectionID != credential_.connectionID || !(source.serviceURL == driveOrigin) || !inSource ||
        !item.asset || !isVideo)
        fail(Kind::invalidResponse);
    const CloudWorkAsset& asset = *item.asset;
    const std::string filePath = "drive/v3/files/" + nativePathSegment(item.id);

    auto validate = [&] {
        json::Value meta =
            get(filePath, {{"fields", "id,version,trashed,size,parents,capabilities(canDownload)"},
                           {"supportsAllDrives", "true"}},
                std::nullopt, stop);
        if (nativeString(meta, "id") != item.id || isTrue(meta, "trashed") || !drivefields::canDownload(meta)) changed();
        // Rebuilds the version as the sync wrote it for a downloaded ordinary file: Drive version
        // 12 gives "12:true:true:" and the collection's hash. An item recorded with downloads off
        // holds "12:true:false:" and does not match. The format must stay in step with
        // DriveReader.
        if (item.version != drivefields::version(nativeString(meta, "version"), true, true, false) + ":" +
                                nativeHash(item.collectionID))
            changed();
        const auto* size = member(meta, "size");
        // Drive sends the size as text. An absent, non-text or malformed size gives no value,
        // which does not equal a recorded byte count.
        auto bytes = size && size->is_string() ? drivefields::decimal(size->get_ref<const std::string&>())
                                               : std::nullopt;
        if (bytes != asset.byteCount) changed();

        // Parents hold real ids: "root" is matched by the id Drive gives it.
        std::set<std::string> targets{item.collectionID};
        if (item.collectionID == "root")
            targets.insert(nativeString(get("drive/v3/files/root", {{"fields", "id"}, {"supportsAllDrives", "true"}},
                                            std::nullopt, stop),
                                        "id"));
        auto below = [&](const std::vector<std::string>& parents) {
            for (const auto& p : parents)
                if (targets.contains(p)) return true;
            return false;
        };
        std::vector<std::string> follow = parentsOf(meta);
        // A file directly in the collection is settled here, without fetching a folder.
        if (below(follow)) return;
        std::set<std::string> fetched;
        for (;;) {
            // Any parent may match, but only the first is climbed. An empty list means that the
            // top was reached without a match, and a folder already fetched means a loop, which
            // would otherwise repeat up to the cap.
            if (follow.empty() || fetched.contains(follow.front())) movedOut();
            const std::string folder = follow.front();
            fetched.insert(folder);
            json::Value parent = get("drive/v3/files/" + nativePathSegment(folder),
                                     {{"fields", "id,parents,trashed"}, {"supportsAllDrives", "true"}},
                                     std::nullopt, stop);
            // A trashed folder on the way up makes the video inaccessible even though the file
            // itself is not marked as trashed.
            if (isTrue(parent, "trashed")) fail(Kind::accessDenied);
            if (fetched.size() == kMaxAncestors) movedOut();
            follow = parentsOf(parent);
            if (below(follow)) return;
        }
    };

    try {
        validate();
        download(nativeURL(driveOrigin, filePath, {{"alt", "media"}, {"supportsAllDrives", "true"}}), destination,
                 true, stop);
        // The transfer may end just as a stop arrives; this avoids the second round of requests
        // and still goes through the cleanup below.
        if (stop.stop_requested()) throw OperationCancelled();
        validate();
        auto [size, digest] = measure(destination);
        // The recorded digest is lowered because measure() gives lower-case hex, and the
        // comparison is by character.
        if (size != asset.byteCount || digest != lowerASCII(asset.sha256)) fail(Kind::invalidResponse);
    } catch (...) {
        std::error_code ignored;
        // The form with an error code does not throw for a failed removal, so the original error
        // is the one passed on. The removal also runs when the first validation fails, so a file
        // that was there before the call is deleted too.
        fs::remove(destination, ignored);
        throw;
    }
}

}  // namespace murnvale
