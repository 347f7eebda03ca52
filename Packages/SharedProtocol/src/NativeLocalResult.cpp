// Deciding how to open hits of other applications' local data.
#include "murnvale/sharedprotocol/NativeLocalResult.h"

#include <string_view>

#include "murnvale/sharedprotocol/Localization.h"

namespace murnvale::NativeLocalResult {

namespace {

// The last component of a file path; trailing slashes do not count.
std::string_view lastPathComponent(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    if (path == "/") return path;
    auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

bool isBrowserRecord(const SearchResult& result) {
    if (!result.source) return false;
    const std::string& provider = result.source->providerID;
    if (provider != "safari" && provider != "chrome" && provider != "edge" && provider != "firefox") return false;
    auto kind = result.locator.kind;
    return kind == WorkContentKind::page || kind == WorkContentKind::bookmark;
}

std::optional<Url> browserURL(const SearchResult& result) {
    if (!isBrowserRecord(result) || !result.source->originalURL) return std::nullopt;
    const Url& url = *result.source->originalURL;
    if (url.scheme() != "https" && url.scheme() != "http") return std::nullopt;  // scheme() is lower case
    if (!url.host() || url.host()->empty()) return std::nullopt;
    // Any user part at all, even an empty one, is refused: the address would
    // hand credentials, or a look-alike host, to the browser.
    if (url.userInfo()) return std::nullopt;
    return url;
}

std::optional<std::string> applicationBundleID(const SearchResult& result) {
    if (!result.source) return std::nullopt;
    std::string_view file = lastPathComponent(result.path);
    const std::string& provider = result.source->providerID;
    if (provider == "apple-notes" && file == "NoteStore.sqlite") return "com.apple.Notes";
    if (provider == "apple-messages" && file == "chat.db") return "com.apple.MobileSMS";
    return std::nullopt;
}

std::optional<std::string> applicationName(const SearchResult& result) {
    if (!applicationBundleID(result)) return std::nullopt;
    if (result.source->providerID == "apple-notes") return L10n::string("备忘录");
    return L10n::string("信息");
}

}  // namespace murnvale::NativeLocalResult
