// Looks for Photos library packages in the user's Pictures folder, to
// suggest the location of the Photos source. Stateless; writes nothing.
#pragma once

#include <optional>
#include <string>

#include "murnvale/platformmac/Environment.h"

namespace murnvale {

struct PhotosLibraryDiscoveryResult {
    enum class Kind { found, multiple, notFound, unavailable };
    Kind kind = Kind::notFound;
    std::optional<std::string> url;  // with found only

    static PhotosLibraryDiscoveryResult found(std::string u) { return {Kind::found, std::move(u)}; }
    static PhotosLibraryDiscoveryResult of(Kind k) { return {k, std::nullopt}; }
    friend bool operator==(const PhotosLibraryDiscoveryResult&, const PhotosLibraryDiscoveryResult&) = default;
};

namespace PhotosLibraryDiscovery {
PhotosLibraryDiscoveryResult discover(const std::string& home,
                                      const PlatformEnvironment& env = PlatformEnvironment::standard());
}

}  // namespace murnvale
