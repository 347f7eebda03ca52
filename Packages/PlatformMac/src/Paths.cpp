// Lexical and resolved path forms; see Paths.h.
#include "murnvale/platformmac/Paths.h"

#include <climits>
#include <cstdlib>
#include <sys/stat.h>

#include "murnvale/sharedprotocol/Text.h"

namespace murnvale::paths {

namespace {
// Treats paths as text split at slashes; only resolved asks the file system. standardized gives
// the normal form that most other functions build on, and components turns a path into a list
// whose first element is "/" when it is absolute. Containment tests compare such lists element by
// element, so a shared name prefix is not mistaken for a parent folder. Repeated and trailing
// slashes vanish here, because empty segments are not returned.
std::vector<std::string_view> segments(std::string_view path) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < path.size()) {
        while (i < path.size() && path[i] == '/') ++i;
        std::size_t j = i;
        while (j < path.size() && path[j] != '/') ++j;
        if (j > i) out.push_back(path.substr(i, j - i));
        i = j;
    }
    return out;
}
}  // namespace

bool isAbsolute(std::string_view path) { return !path.empty() && path.front() == '/'; }

// Folds "." and ".." without looking at the disk: "/a/./b/../c/" becomes "/a/c".
std::string standardized(std::string_view path) {
    const bool absolute = isAbsolute(path);
    std::vector<std::string_view> kept;
    for (auto s : segments(path)) {
        if (s == ".") continue;
        if (s == "..") {
            // A ".." removes the name before it. With nothing to remove it is dropped at the root,
            // so "/../a" is "/a", but kept in a relative path, so "../a" stays as it is.
            if (!kept.empty() && kept.back() != "..") kept.pop_back();
            else if (!absolute) kept.push_back(s);
            continue;
        }
        kept.push_back(s);
    }
    std::string out = absolute ? "/" : "";
    for (std::size_t i = 0; i < kept.size(); ++i) {
        if (i > 0) out += '/';
        out += kept[i];
    }
    // A relative path that cancels out, such as "a/..", becomes "."; an empty path stays empty.
    if (!absolute && out.empty() && !path.empty()) out = ".";
    return out;
}

// Resolves links in the part that exists and keeps the rest as text. If "/a/b" is a link to "/c"
// and "new" does not exist, "/a/b/new" becomes "/c/new". Relative paths are only standardized.
std::string resolved(std::string_view path) {
    // The ".." segments are folded before links are followed, so "/link/../x" means "/x" wherever
    // the link leads.
    std::string standard = standardized(path);
    if (!isAbsolute(standard)) return standard;
    auto comps = components(standard);
    // Find the longest existing prefix, from the full path backwards.
    for (std::size_t n = comps.size(); n >= 1; --n) {
        std::string prefix = join(comps, n);
        char buffer[PATH_MAX];
        if (::realpath(prefix.c_str(), buffer) != nullptr) {
            std::string out = buffer;
            for (std::size_t i = n; i < comps.size(); ++i) out = appending(out, comps[i]);
            return standardized(out);
        }
    }
    return standard;
}

std::vector<std::string> components(std::string_view path) {
    std::vector<std::string> out;
    if (isAbsolute(path)) out.emplace_back("/");
    for (auto s : segments(path)) out.emplace_back(s);
    return out;
}

// Inverse of components for the first count elements; a count beyond the end takes them all.
std::string join(const std::vector<std::string>& comps, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count && i < comps.size(); ++i) {
        if (comps[i] == "/") {
            out = "/";
            continue;
        }
        if (!out.empty() && out.back() != '/') out += '/';
        out += comps[i];
    }
    return out;
}

// Equal lists match, and an empty prefix matches any item.
bool hasPrefix(const std::vector<std::string>& item, const std::vector<std::string>& prefix) {
    if (prefix.size() > item.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (item[i] != prefix[i]) return false;
    return true;
}

bool isInside(std::string_view item, std::string_view folder) {
    return hasPrefix(components(standardized(item)), components(standardized(folder)));
}

bool isStrictlyInside(std::string_view item, std::string_view folder) {
    auto a = components(standardized(item));
    auto b = components(standardized(folder));
    return a.size() > b.size() && hasPrefix(a, b);
}

// A leading slash in relative does not restart at the root: "/a" with "/b" gives "/a/b". A ".."
// can climb out of the base: "/a" with "../b" gives "/b".
std::string appending(std::string_view base, std::string_view relative) {
    std::string joined(base);
    if (!joined.empty() && joined.back() != '/') joined += '/';
    joined += relative;
    return standardized(joined);
}

// Works on the text as given, without folding, so "a/.." yields "..". Trailing slashes are
// skipped, and a path of slashes alone yields "/".
std::string lastComponent(std::string_view path) {
    std::size_t end = path.size();
    while (end > 1 && path[end - 1] == '/') --end;
    if (end == 0) return {};
    if (end == 1 && path[0] == '/') return "/";
    const auto slash = path.substr(0, end).rfind('/');
    return std::string(slash == std::string_view::npos ? path.substr(0, end) : path.substr(slash + 1, end - slash - 1));
}

std::string parent(std::string_view path) {
    auto comps = components(standardized(path));
    // The root and a single relative name are returned unchanged, so a loop that climbs must stop
    // when the path no longer changes.
    if (comps.size() <= 1) return comps.empty() ? std::string() : comps.front();
    return join(comps, comps.size() - 1);
}

std::string extension(std::string_view path) {
    std::string last = lastComponent(path);
    auto dot = last.rfind('.');
    // A leading or a final dot starts no extension, so ".profile" and "name." have none, while
    // "a.tar.gz" has "gz".
    if (dot == std::string::npos || dot == 0 || dot + 1 == last.size()) return {};
    return last.substr(dot + 1);
}

std::string lowercasedExtension(std::string_view path) { return lowercased(extension(path)); }

std::string stem(std::string_view path) {
    std::string last = lastComponent(path);
    std::string ext = extension(path);
    if (ext.empty()) return last;
    // The extra 1 is the dot: "a.tar.gz" keeps 8 - 2 - 1 = 5 characters, "a.tar".
    return last.substr(0, last.size() - ext.size() - 1);
}

std::string lowercased(std::string_view s) {
    std::string out(s);
    bool ascii = true;
    for (char& c : out) {
        if (static_cast<unsigned char>(c) >= 0x80) ascii = false;
        else if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    // One non-ASCII byte sends the whole original string through the Unicode version; the ASCII
    // result is then discarded.
    return ascii ? out : text::lowercased(s);
}

bool endsWith(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}
// substr cuts at the end of s, so a string shorter than the prefix simply compares unequal.
bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

}  // namespace murnvale::paths
