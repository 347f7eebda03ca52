// Photos library discovery; see PhotosLibraryDiscovery.h.
#include "murnvale/platformmac/PhotosLibraryDiscovery.h"

#include <algorithm>
#include <dirent.h>
#include <sys/stat.h>
#include <vector>

#include "murnvale/platformmac/EnhancedLocalSources.h"
#include "murnvale/platformmac/Paths.h"

namespace murnvale::PhotosLibraryDiscovery {

// A path is returned only when exactly one usable library lies directly in the Pictures source;
// otherwise the kind says why. Subfolders are not searched.
PhotosLibraryDiscoveryResult discover(const std::string& home, const PlatformEnvironment& env) {
    using Kind = PhotosLibraryDiscoveryResult::Kind;
    const std::string h = paths::resolved(home);
    std::optional<EnhancedLocalSource> pictures;
    for (const auto& s : EnhancedLocalSources::all(h, env))
        if (s.id == "pictures") pictures = s;
    if (!pictures) return PhotosLibraryDiscoveryResult::of(Kind::unavailable);
    struct stat st {};
    // A failed lstat here counts as nothing to find, while a folder that exists but is refused or
    // cannot be opened counts as unavailable.
    if (::lstat(pictures->url.c_str(), &st) != 0) return PhotosLibraryDiscoveryResult::of(Kind::notFound);
    if (!EnhancedLocalSources::isSafeSelection(*pictures, h, env))
        return PhotosLibraryDiscoveryResult::of(Kind::unavailable);
    DIR* dir = ::opendir(pictures->url.c_str());
    if (dir == nullptr) return PhotosLibraryDiscoveryResult::of(Kind::unavailable);
    std::vector<std::string> names;
    while (dirent* d = ::readdir(dir)) {
        std::string name = d->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(dir);
    // readdir promises no order, and the loop below stops at the first decisive entry. With sorted
    // names, A and B usable and C refused gives multiple each time, while a refused A gives
    // unavailable.
    std::sort(names.begin(), names.end());
    std::optional<std::string> collected;
    for (const auto& name : names) {
        if (paths::lowercasedExtension(name) != "photoslibrary") continue;
        const std::string path = paths::appending(pictures->url, name);
        struct stat entry {};
        if (::lstat(path.c_str(), &entry) != 0) return PhotosLibraryDiscoveryResult::of(Kind::unavailable);
        // Links and plain files with the extension are passed over, so they neither fail the
        // search nor count as a second library.
        if (S_ISLNK(entry.st_mode) || !S_ISDIR(entry.st_mode)) continue;
        auto source = EnhancedLocalSources::source("apple-photos", path, h, env);
        // A refused library ends the search instead of being skipped, so a single result is not
        // reported while another candidate was left unjudged.
        if (!source || !EnhancedLocalSources::isSafeSelection(*source, h, env))
            return PhotosLibraryDiscoveryResult::of(Kind::unavailable);
        if (collected) return PhotosLibraryDiscoveryResult::of(Kind::multiple);
        collected = source->url;
    }
    if (collected) return PhotosLibraryDiscoveryResult::found(*collected);
    return PhotosLibraryDiscoveryResult::of(Kind::notFound);
}

}  // namespace murnvale::PhotosLibraryDiscovery
