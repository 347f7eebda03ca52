// The update feed: one signed JSON document listing the published versions.
//
//   {"items":[{"version":"0.2.0","displayVersion":"0.2","url":"https://…/Orlivo-0.2.0.tar.gz",
//              "length":123,"ed25519":"<Base64 signature of the archive>","informationOnly":false}]}
//
// Read strictly: a member of the wrong type, a version that is not
// dot-separated non-negative integers, an archive without its length or
// signature, or a length over the cap refuses the whole feed. Unknown
// members are ignored. An information-only item points at a web page and
// needs neither length nor signature.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "murnvale/sharedprotocol/Json.h"
#include "murnvale/sharedprotocol/Url.h"

namespace murnvale::updates {

inline constexpr std::size_t kMaxFeedBytes = 1 << 20;
inline constexpr std::size_t kMaxSignatureBytes = 1 << 10;
inline constexpr std::int64_t kMaxArchiveBytes = std::int64_t{512} << 20;

// "1.10.0" as {1, 10, 0}; none unless every part is a decimal number.
std::optional<std::vector<std::uint64_t>> parseVersion(std::string_view text);
// Missing parts count as 0, so "1.2" equals "1.2.0". Both must parse.
int compareVersions(std::string_view a, std::string_view b);

struct UpdateItem {
    std::string version;
    std::string displayVersion;
    Url url = *Url::parse("https://invalid.invalid/");
    std::int64_t length = 0;
    std::string ed25519;  // Base64 of the archive's 64-byte signature
    bool informationOnly = false;

    static UpdateItem fromJson(const json::ObjectReader& in);
    void toJson(json::ObjectWriter& out) const;
    friend bool operator==(const UpdateItem&, const UpdateItem&) = default;
};

struct UpdateFeed {
    std::vector<UpdateItem> items;

    // Throws UpdateError(feed) when the bytes are not a valid feed.
    static UpdateFeed parse(std::string_view bytes);
    static UpdateFeed fromJson(const json::ObjectReader& in);
    void toJson(json::ObjectWriter& out) const;
};

// The highest version above `currentVersion`; never an equal or lower one.
std::optional<UpdateItem> chooseOffer(const UpdateFeed& feed, std::string_view currentVersion);

}  // namespace murnvale::updates
