// Reading the feed and choosing the offer.
#include "Updates/UpdateFeed.h"

#include <algorithm>

#include "Updates/UpdateError.h"
#include "murnvale/sharedprotocol/Base64.h"

namespace murnvale::updates {

// Splits at the dots and converts each part by hand, so a sign, a space or a suffix such as
// "-beta" refuses the whole text.
std::optional<std::vector<std::uint64_t>> parseVersion(std::string_view text) {
    std::vector<std::uint64_t> parts;
    if (text.empty()) return std::nullopt;
    std::size_t start = 0;
    while (true) {
        auto dot = text.find('.', start);
        // After a trailing dot, `start` equals the length and the part comes out empty, so "1." is
        // refused, as are ".1" and "1..2".
        auto part = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        // Eighteen digits always fit; nobody numbers a release beyond that.
        if (part.empty() || part.size() > 18) return std::nullopt;
        std::uint64_t value = 0;
        for (char c : part) {
            if (c < '0' || c > '9') return std::nullopt;
            // For "10" the value goes 0, 1, 10.
            value = value * 10 + static_cast<std::uint64_t>(c - '0');
        }
        parts.push_back(value);
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return parts;
}

int compareVersions(std::string_view a, std::string_view b) {
    // A text that does not parse becomes an empty list and would compare like "0", which is why
    // callers run parseVersion first.
    auto x = parseVersion(a).value_or(std::vector<std::uint64_t>{});
    auto y = parseVersion(b).value_or(std::vector<std::uint64_t>{});
    for (std::size_t i = 0; i < std::max(x.size(), y.size()); ++i) {
        // Parts compare as numbers, not as text: "1.10" against "1.9" is equal at 1, then 10
        // against 9 gives 1.
        std::uint64_t p = i < x.size() ? x[i] : 0, q = i < y.size() ? y[i] : 0;
        if (p != q) return p < q ? -1 : 1;
    }
    return 0;
}

UpdateItem UpdateItem::fromJson(const json::ObjectReader& in) {
    UpdateItem item;
    item.version = in.required<std::string>("version");
    if (!parseVersion(item.version)) json::fail(in.path().key("version"), "not a dotted version");
    item.displayVersion = in.required<std::string>("displayVersion");
    item.url = in.required<Url>("url");
    item.informationOnly = in.optional<bool>("informationOnly").value_or(false);
    // An information-only item keeps whatever length and signature it carries, without the range
    // and size checks that apply to a downloadable one.
    if (item.informationOnly) {
        item.length = in.optional<std::int64_t>("length").value_or(0);
        item.ed25519 = in.optional<std::string>("ed25519").value_or("");
    } else {
        item.length = in.required<std::int64_t>("length");
        // The cap itself is allowed; zero and negative lengths are not.
        if (item.length <= 0 || item.length > kMaxArchiveBytes) json::fail(in.path().key("length"), "out of range");
        item.ed25519 = in.required<std::string>("ed25519");
        auto signature = base64Decode(item.ed25519);
        if (!signature || signature->size() != 64) json::fail(in.path().key("ed25519"), "not a signature");
    }
    return item;
}

void UpdateItem::toJson(json::ObjectWriter& out) const {
    out.required("version", version);
    out.required("displayVersion", displayVersion);
    out.required("url", url);
    // Information-only items leave out a zero length and an empty signature, which fromJson reads
    // back as the same defaults.
    if (!informationOnly || length) out.required("length", length);
    if (!informationOnly || !ed25519.empty()) out.required("ed25519", ed25519);
    out.required("informationOnly", informationOnly);
}

UpdateFeed UpdateFeed::fromJson(const json::ObjectReader& in) {
    UpdateFeed feed;
    feed.items = in.required<std::vector<UpdateItem>>("items");
    return feed;
}

void UpdateFeed::toJson(json::ObjectWriter& out) const { out.required("items", items); }

UpdateFeed UpdateFeed::parse(std::string_view bytes) {
    try {
        return json::decode<UpdateFeed>(bytes);
    } catch (const json::Error& e) {
        // This handler comes first because json::Error can tell where in the document the problem
        // lies; the general one below has only a message.
        throw UpdateError(UpdateError::Kind::feed, "the feed is malformed at " + e.path() + ": " + e.problem());
    } catch (const std::exception& e) {
        throw UpdateError(UpdateError::Kind::feed, std::string("the feed is not JSON: ") + e.what());
    }
}

std::optional<UpdateItem> chooseOffer(const UpdateFeed& feed, std::string_view currentVersion) {
    // An unreadable running version would compare as zero and make nearly every item look newer,
    // so it gets no offer at all.
    if (!parseVersion(currentVersion)) return std::nullopt;
    const UpdateItem* best = nullptr;
    // Only a strictly higher version replaces the best so far, so of "1.2" and "1.2.0" the one
    // listed first stays. The feed's order does not matter otherwise, and information-only items
    // compete like the rest.
    for (const auto& item : feed.items)
        if (compareVersions(item.version, currentVersion) > 0 &&
            (!best || compareVersions(item.version, best->version) > 0))
            best = &item;
    if (!best) return std::nullopt;
    return *best;
}

}  // namespace murnvale::updates
