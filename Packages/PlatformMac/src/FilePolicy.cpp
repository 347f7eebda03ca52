// The file policy, file identity and versions; see FilePolicy.h.
#include "murnvale/platformmac/FilePolicy.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <system_error>
#include <sys/stat.h>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "murnvale/platformmac/FileWalker.h"
#include "murnvale/platformmac/Paths.h"
#include "murnvale/sharedprotocol/FileFormats.h"
#include "murnvale/sharedprotocol/Localization.h"
#include "murnvale/sharedprotocol/MurnvaleError.h"
#include "murnvale/sharedprotocol/Text.h"

namespace murnvale::FilePolicy {

namespace {
// Matches the whole name, and the caller must pass it in lower case.
bool inSensitive(const std::string& lower) {
    for (const auto& n : EnhancedLocalSources::sensitiveNames())
        if (n == lower) return true;
    return false;
}

// Uses lstat, so a link to a folder is not a folder here.
bool isDirectory(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The resolved home, kept for a second per thread: a scan asks for the same home for every file.
struct ResolvedHome {
    std::string home, resolved;
    std::vector<std::string> components;
    std::chrono::steady_clock::time_point at;
};

const ResolvedHome& resolvedHome(const std::string& home) {
    using Entry = ResolvedHome;
    // One slot per thread: a call with another home overwrites it, so a returned reference must
    // not be kept across such a call.
    thread_local Entry entry;
    const auto now = std::chrono::steady_clock::now();
    if (entry.home != home || entry.resolved.empty() || now - entry.at > std::chrono::seconds(1)) {
        entry.home = home;
        entry.resolved = paths::resolved(home);
        entry.components = paths::components(entry.resolved);
        entry.at = now;
    }
    return entry;
}

// source() and isSafeSelection() of an enhanced root, kept for a second per
// thread: a scan asks them for every file of the same root. Links on an
// item's path are still checked per item.
const std::optional<EnhancedLocalSource>& verifiedSource(const std::string& id, const std::string& root,
                                                         const std::string& home, const PlatformEnvironment& env) {
    struct Entry {
        std::string id, root, home;
        const PlatformEnvironment* env = nullptr;
        std::optional<EnhancedLocalSource> source;
        std::chrono::steady_clock::time_point at;
    };
    thread_local Entry entry;
    const auto now = std::chrono::steady_clock::now();
    // A refusal is cached like a success, so a change in access can take up to a second to show.
    // The environment is compared by address, not by content.
    if (entry.env != &env || entry.id != id || entry.root != root || entry.home != home ||
        now - entry.at > std::chrono::seconds(1)) {
        entry.id = id;
        entry.root = root;
        entry.home = home;
        entry.env = &env;
        entry.at = now;
        entry.source = EnhancedLocalSources::source(id, root, home, env);
        // Folding the safety check into the optional leaves callers a single test: a value means
        // both found and accepted.
        if (entry.source && !EnhancedLocalSources::isSafeSelection(*entry.source, home, env)) entry.source.reset();
    }
    return entry.source;
}

bool isChromiumLike(const std::string& id) { return id == "chrome" || id == "edge"; }

// Other programs' data on Linux: hidden folders directly inside the home and the XDG homes.
bool insideOtherProgramsData(const std::vector<std::string>& uc, const std::vector<std::string>& hc,
                             const PlatformEnvironment& env, const std::optional<EnhancedLocalSource>& protectedSource) {
    // A folder is excused when the protected source lies in it, since otherwise the source's own
    // location would refuse all its items. Without a protected source nothing is excused.
    auto excusedBy = [&](const std::vector<std::string>& folder) {
        return protectedSource && paths::hasPrefix(paths::components(protectedSource->url), folder);
    };
    // Looks only at the component right below the home. With home /home/u, the item
    // /home/u/.tool/x is judged by /home/u/.tool, while /home/u/src/.tool/x passes this test. The
    // size check also keeps the index valid for the home itself.
    if (uc.size() > hc.size() && paths::hasPrefix(uc, hc) && uc[hc.size()].front() == '.') {
        std::vector<std::string> hidden(uc.begin(), uc.begin() + static_cast<long>(hc.size()) + 1);
        if (!excusedBy(hidden)) return true;
    }
    const bool cached = env.dataHomeComponents.size() == env.dataHomes.size();
    // Needed besides the hidden folder test because the XDG variables can place these folders
    // outside the home or under a visible name.
    for (std::size_t i = 0; i < env.dataHomes.size(); ++i) {
        const auto computed = cached ? std::vector<std::string>() : paths::components(env.dataHomes[i]);
        const auto& dc = cached ? env.dataHomeComponents[i] : computed;
        if (paths::hasPrefix(uc, dc) && !excusedBy(dc)) return true;
    }
    return false;
}
}  // namespace

// permittedItem() compares these names with each path component, exactly and with case, so
// "library" is not excluded.
const std::unordered_set<std::string>& excluded() {
    static const std::unordered_set<std::string> names{
        ".git",   ".ssh",        ".gnupg",       ".aws",    ".azure",  ".kube",  "node_modules", ".build",
        ".venv",  ".venv-mlx",   ".venv-bench",  "Library", "System",  ".Trash", "Caches"};
    return names;
}

// Entries must be lower case, because isOrdinaryContentFile() compares them with a lowercased
// stem. The whole stem must match: token.txt is refused, token-list.txt is not.
const std::vector<std::string>& credentialWords() {
    static const std::vector<std::string> words{"password", "passwords", "credential", "credentials", "token",
                                                "tokens",   "secret",    "secrets",    "auth",        "authentication",
                                                "login",    "logins",    "login data", "cookie",      "session"};
    return words;
}

// Accepts "Default", or "Profile " followed only by number characters of any script. "Profile 1"
// passes; "Profile " and "Profile 1a" do not.
bool isProfileFolderName(std::string_view name) {
    if (name == "Default") return true;
    constexpr std::string_view prefix = "Profile ";
    if (!paths::startsWith(name, prefix) || name.size() == prefix.size()) return false;
    const char* s = name.data();
    int32_t i = static_cast<int32_t>(prefix.size());
    const int32_t length = static_cast<int32_t>(name.size());
    while (i < length) {
        UChar32 c;
        U8_NEXT(s, i, length, c);
        // U8_NEXT yields a negative value for malformed UTF-8, which refuses the name.
        if (c < 0) return false;
        const auto type = u_charType(c);
        if (type != U_DECIMAL_DIGIT_NUMBER && type != U_LETTER_NUMBER && type != U_OTHER_NUMBER) return false;
    }
    return true;
}

// Judges by name and extension only; the file is not opened.
bool isOrdinaryContentFile(const std::string& path) {
    const std::string stem = paths::lowercased(paths::stem(path));
    if (inSensitive(stem)) return false;
    for (const auto& w : credentialWords())
        if (w == stem) return false;
    return FileFormats::content().count(paths::lowercasedExtension(path)) > 0;
}

// Decides by source id which folders a scan may enter and which files it may take. The path must
// already be known to lie inside the source, because only the number of components is checked
// here; permittedItem() makes sure of that first.
bool permittedProtectedItem(const std::string& path, const EnhancedLocalSource& source) {
    const std::string u = paths::standardized(path);
    if (u == source.url) return true;
    const auto uc = paths::components(u);
    const std::size_t k = paths::components(source.url).size();
    if (uc.size() < k) return false;
    // The part below the source: for source /a/b and item /a/b/c/d this is c, d. The rules below
    // count depth on it.
    const std::vector<std::string> r(uc.begin() + static_cast<long>(k), uc.end());
    // A sensitive name at any depth below the source refuses the item, before any rule for the
    // source can admit it.
    for (const auto& c : r)
        if (inSensitive(paths::lowercased(c))) return false;
    const bool folder = isDirectory(u);
    const std::string last = uc.back();
    const std::string& id = source.id;
    // Refuses items at or below an application, photo library or framework bundle, whatever the
    // case of its suffix.
    auto noBundleComponent = [&] {
        for (const auto& c : r) {
            const std::string lower = paths::lowercased(c);
            if (paths::endsWith(lower, ".app") || paths::endsWith(lower, ".photoslibrary") ||
                paths::endsWith(lower, ".framework"))
                return false;
        }
        return true;
    };
    if (id == "safari") return !folder && r.size() == 1 && (last == "Bookmarks.plist" || last == "History.db");
    // Folders are admitted only directly below the source and files only one level deeper. So
    // Default/History passes, while any folder inside Default is refused and its content never
    // reached.
    if (isChromiumLike(id)) {
        if (r.empty() || !isProfileFolderName(r[0])) return false;
        if (folder) return r.size() == 1;
        return r.size() == 2 && (last == "History" || last == "Bookmarks");
    }
    if (id == "firefox") {
        // Profile folders have no fixed name pattern here, so only hidden ones are ruled out.
        if (r.empty() || r[0].front() == '.') return false;
        if (folder) return r.size() == 1;
        return r.size() == 2 && last == "places.sqlite";
    }
    if (id == "apple-messages") {
        // The database is accepted only directly below the source; everything else has to be under
        // Attachments and, if a file, pass the ordinary content test.
        if (r.size() == 1 && last == "chat.db") return !folder;
        if (r.empty() || r[0] != "Attachments") return false;
        return folder || isOrdinaryContentFile(u);
    }
    if (id == "apple-notes") return !folder && r.size() == 1 && last == "NoteStore.sqlite";
    if (id == "apple-photos") {
        // Other folders of the library are refused, so only files under these two are reached, and
        // of those only images and videos.
        if (r.empty() || (r[0] != "originals" && r[0] != "Masters")) return false;
        if (folder) return true;
        const std::string ext = paths::lowercasedExtension(u);
        return FileFormats::images().count(ext) > 0 || FileFormats::videos().count(ext) > 0;
    }
    if (id == "other-local-app" || id == "time-machine") {
        if (!noBundleComponent()) return false;
        return folder || isOrdinaryContentFile(u);
    }
    if (id == "apple-mail") {
        // Folders of any depth are let through, or the scan could not reach the messages in them.
        if (folder) return true;
        const std::string lowerLast = paths::lowercased(last);
        // A name ending in .partial.emlx also has the extension emlx, so it needs its own test.
        // Such a file can still pass by lying under Attachments.
        if (paths::lowercasedExtension(u) == "emlx" && !paths::endsWith(lowerLast, ".partial.emlx")) return true;
        // Stops before the last component: a file merely named Attachments does not qualify, one
        // below such a folder does.
        for (std::size_t i = 0; i + 1 < r.size(); ++i)
            if (r[i] == "Attachments") return true;
        return false;
    }
    // An id without a rule above admits nothing but the source folder itself, so a new protected
    // source needs its own branch.
    return false;
}

namespace {
// Both permitted() overloads end here. An item passes only if no check refuses it: own folders,
// then the rules of an enhanced source, excluded names, other programs' data, and finally file
// type and volume. A null known makes the function read the status itself.
bool permittedItem(const std::string& path, const struct stat* known, const std::optional<std::string>& authorizedRoot,
                   bool allowPlaceholder, const std::optional<std::string>& enhancedSourceID, const std::string& home,
                   const PlatformEnvironment& env) {
    if (!paths::isAbsolute(path)) return false;
    const std::string u = paths::standardized(path);
    const auto uc = paths::components(u);
    // Our own index, models, settings and temporary files are never content.
    if (env.isOwnFolderItem(uc)) return false;
    const ResolvedHome& resolved = resolvedHome(home);
    const std::string h = resolved.resolved;
    const auto& hc = resolved.components;
    std::optional<EnhancedLocalSource> p;

    if (enhancedSourceID) {
        if (!authorizedRoot) return false;
        const std::string root = paths::standardized(*authorizedRoot);
        // The source at that root and its safety, as the root's own checks give them.
        const auto& s = verifiedSource(*enhancedSourceID, *authorizedRoot, h, env);
        // The authorized root must be exactly the folder of the verified source; a folder above or
        // below it is refused.
        if (!s || s->url != root) return false;
        // No link anywhere on the item's path, the root's part included, checked for every item.
        if (paths::resolved(u) != u) return false;
        if (!paths::isInside(u, root)) return false;
        // Standard folders leave p empty. They get neither the rules per source nor the exceptions
        // below, and are treated like ordinary roots from here on.
        if (EnhancedLocalSources::standardFolderIDs().count(s->id) == 0) {
            // What protectedSourceRoot adds to the checks above for this same source.
            if (!EnhancedLocalSources::hasNoSymbolicLinks(root, u, false)) return false;
            if (!permittedProtectedItem(u, *s)) return false;
            p = s;
        }
    }

    bool inCloud = false;
    std::vector<std::string> cc;
    if (authorizedRoot && paths::isAbsolute(*authorizedRoot)) {
        cc = hc;
        cc.emplace_back("Library");
        cc.emplace_back("CloudStorage");
        const auto rc = paths::components(paths::standardized(*authorizedRoot));
        // The root must lie below CloudStorage, not be that folder itself, and the item must be
        // inside the root.
        inCloud = rc.size() > cc.size() && paths::hasPrefix(rc, cc) && paths::hasPrefix(uc, rc);
    }
    const std::size_t pCount = p ? paths::components(p->url).size() : 0;
    for (std::size_t i = 0; i < uc.size(); ++i) {
        const std::string& c = uc[i];
        // cc is the home plus two components, so this index is the one right after the home. With
        // a home of n components, i + 2 == n + 2 holds only for i = n; a deeper folder named
        // Library is still refused.
        if (inCloud && c == "Library" && i + 2 == cc.size()) continue;
        // Only a Library on the source's own path is excused, not one found inside the source.
        if (p && c == "Library" && i < pCount) continue;
        // Excuses the library that is the source itself, its last component. A second library
        // nested inside it is still refused below.
        if (p && p->id == "apple-photos" && i == pCount - 1 &&
            paths::endsWith(paths::lowercased(c), ".photoslibrary"))
            continue;
        if (excluded().count(c) > 0) return false;
        if (paths::endsWith(c, ".photoslibrary")) return false;
    }
    if (insideOtherProgramsData(uc, hc, env, p)) return false;

    struct stat st {};
    // A status passed in saves a system call per file. It must come from lstat, because stat
    // follows links and the link test below would never match.
    if (known != nullptr) st = *known;
    else if (::lstat(u.c_str(), &st) != 0) return false;
    if (S_ISLNK(st.st_mode)) return false;
    (void)allowPlaceholder;  // no dataless files on Linux
    if (!env.volumes) return true;
    // Only a volume known to be on the network is refused; an unknown one is let through, as is
    // any item when there is no volume table.
    auto local = env.volumes->isLocal(u, st.st_dev);
    return !(local && !*local);
}
}  // namespace

bool permitted(const std::string& path, const std::optional<std::string>& authorizedRoot, bool allowPlaceholder,
               const std::optional<std::string>& enhancedSourceID, const std::string& home,
               const PlatformEnvironment& env) {
    return permittedItem(path, nullptr, authorizedRoot, allowPlaceholder, enhancedSourceID, home, env);
}

// For callers that already hold the item's lstat status.
bool permitted(const std::string& path, const struct stat& status, const std::optional<std::string>& authorizedRoot,
               bool allowPlaceholder, const std::optional<std::string>& enhancedSourceID, const std::string& home,
               const PlatformEnvironment& env) {
    return permittedItem(path, &status, authorizedRoot, allowPlaceholder, enhancedSourceID, home, env);
}

bool isPlaceholder(const std::string&) { return false; }

// Device and inode, so the value survives a rename within the volume and is shared by hard links.
std::string identity(const struct stat& st) {
    return fmt::format("{}:{}", static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino));
}

// Gives a link its own identity, not that of its target, and throws if the path cannot be
// examined.
std::string identity(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) throw MurnvaleError(L10n::string("文件不可访问"));
    return identity(st);
}

// A package extension alone is not enough: a regular file with one falls through to the ordinary
// version. A failed lstat throws system_error with errno for a package extension, and
// MurnvaleError otherwise.
std::string version(const std::string& path, const CancellationCheck& cancelled) {
    if (FileFormats::packages().count(paths::lowercasedExtension(path)) > 0) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) throw std::system_error(errno, std::generic_category(), "lstat");
        if (S_ISDIR(st.st_mode)) return packageVersion(path, cancelled);
    }
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) throw MurnvaleError(L10n::string("文件已移除或不可访问"));
    return version(path, st, cancelled);
}

// For ordinary files the string is built from the given status without reading the disk. A
// replaced file shows by its inode, an edit by its size or modification time.
std::string version(const std::string& path, const struct stat& st, const CancellationCheck& cancelled) {
    if (S_ISDIR(st.st_mode) && FileFormats::packages().count(paths::lowercasedExtension(path)) > 0)
        return packageVersion(path, cancelled);
    return fmt::format("{}:{}:{}:{}:{}", static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                       static_cast<std::int64_t>(st.st_size), static_cast<std::int64_t>(st.st_mtim.tv_sec),
                       static_cast<std::int64_t>(st.st_mtim.tv_nsec));
}

// A folder's own time does not change when a file deeper inside is edited, so the version is a
// hash over the metadata of all members. File contents are not read.
std::string packageVersion(const std::string& path, const CancellationCheck& cancelled) {
    struct stat root {};
    if (::lstat(path.c_str(), &root) != 0 || !S_ISDIR(root.st_mode)) throw MurnvaleError("文档包不可读取");
    bool walkFailed = false;
    // The callback only records the failure; it is tested after the loop, so that an incomplete
    // listing never yields a version.
    auto walker = FileWalker::open(path, {}, [&](const std::string&, int) {
        walkFailed = true;
        return false;
    });
    if (!walker) throw MurnvaleError("文档包不可读取");
    std::vector<std::string> lines;
    std::int64_t total = 0;
    while (const WalkEntry* e = walker->next()) {
        if (cancelled && cancelled()) throw OperationCancelled();
        // Checked before the line is added, so exactly kPackageMemberLimit members still pass.
        // Folders count as members too.
        if (lines.size() >= kPackageMemberLimit) throw MurnvaleError("文档包含符号链接、占位文件或条目过多");
        const auto& st = e->status;
        if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) throw MurnvaleError("文档包含符号链接、占位文件或条目过多");
        if (S_ISREG(st.st_mode)) {
            // Subtracting from the limit avoids overflow in the sum, and total never exceeds the
            // limit, so the difference is not negative. With a limit of 100 and a total of 70, a
            // file of 30 passes and one of 31 throws.
            if (st.st_size < 0 || st.st_size > kPackageByteLimit - total) throw MurnvaleError("文档包超过 100 MB 上限");
            total += st.st_size;
        }
        // Normalized to NFC so that composed and decomposed spellings of a name give the same
        // line.
        lines.push_back(text::nfc(fmt::format("/{}:{}:{}:{}:{}", e->relativePath, static_cast<std::uint64_t>(st.st_ino),
                                              static_cast<std::int64_t>(st.st_size),
                                              static_cast<std::int64_t>(st.st_mtim.tv_sec),
                                              static_cast<std::int64_t>(st.st_mtim.tv_nsec))));
    }
    if (walkFailed) throw MurnvaleError("文档包部分成员不可访问");
    // Byte order of UTF-8 is code point order.
    std::sort(lines.begin(), lines.end());
    std::string joined;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) joined += '\n';
        joined += lines[i];
    }
    // The root's own device and inode are part of the version, so a copy of the package differs
    // from the original.
    return fmt::format("package:{}:{}:{}", static_cast<std::uint64_t>(root.st_dev),
                       static_cast<std::uint64_t>(root.st_ino), hash(joined));
}

// SHA-256 as 64 lowercase hex digits.
std::string hash(std::string_view text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr);
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(length * 2);
    for (unsigned i = 0; i < length; ++i) {
        // High half first: the byte 0x3a gives 3, then index 10, which is a.
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 15];
    }
    return out;
}

// Without a power supply object the machine counts as not on battery.
bool onBattery(const PlatformEnvironment& env) { return env.power && env.power->onBattery(); }

}  // namespace murnvale::FilePolicy
