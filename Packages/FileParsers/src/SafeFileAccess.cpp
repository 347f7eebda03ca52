// The no-follow walk and the reads and web items built on it. The last
// component is looked at (without following it) before it is opened: opening
// a FIFO would block and opening a device can act on the device.
#include "murnvale/fileparsers/SafeFileAccess.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>

#include "ExportInternal.h"
#include "murnvale/fileparsers/TextChunker.h"
#include "murnvale/sharedprotocol/MurnvaleError.h"

namespace murnvale {

// Opens absolute paths component by component from the root, and builds bounded reads and web text
// chunks on top. handle() does the walk, readHandle() is its form for files that must exist, and
// boundedRead() reads through the descriptor it returns. FileHandle owns each descriptor, so
// directories passed on the way are closed as the walk moves on. identityOf() captures a file's
// status for callers that compare it later. webURL() decides which addresses are acceptable, and
// webChunks() expects a URL that has already been parsed.
FileHandle::~FileHandle() { close(); }

// Closes the held descriptor before taking over the other's. Without the self check, moving a
// handle onto itself would close the descriptor it should keep.
FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = other.release();
    }
    return *this;
}

void FileHandle::close() {
    if (fd_ >= 0) ::close(fd_);
    // Marks the handle empty, so a second close cannot hit a number the system has since given to
    // another file.
    fd_ = -1;
}

// Nanoseconds separate two writes within one second. The change time is kept as well because a
// program can set the modification time back, but not this one.
FileIdentity FileIdentity::of(const struct stat& st) {
    FileIdentity id;
    id.device = st.st_dev;
    id.inode = st.st_ino;
    id.size = st.st_size;
    id.modifiedSeconds = st.st_mtim.tv_sec;
    id.modifiedNanoseconds = st.st_mtim.tv_nsec;
    id.changedSeconds = st.st_ctim.tv_sec;
    id.changedNanoseconds = st.st_ctim.tv_nsec;
    return id;
}

std::optional<FileIdentity> identityOf(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::nullopt;
    return FileIdentity::of(st);
}

namespace {

[[noreturn]] void fail(const char* message) { throw MurnvaleError(message); }

// Components after "/" of the path with "." and ".." removed without touching the disk.
std::vector<std::string> components(const std::string& text) {
    std::vector<std::string> out;
    // Starts after the leading slash, which handle() has already required. For "/a/./b/../c" the
    // list grows to a, b, loses b at "..", and ends as a, c.
    std::size_t pos = 1;
    while (pos <= text.size()) {
        std::size_t slash = text.find('/', pos);
        if (slash == std::string::npos) slash = text.size();
        std::string part = text.substr(pos, slash - pos);
        if (part == "..") {
            // At the root ".." has nothing to remove and is ignored, so "/../x" gives x.
            if (!out.empty()) out.pop_back();
        } else if (!part.empty() && part != ".") {
            out.push_back(std::move(part));
        }
        pos = slash + 1;
    }
    return out;
}

}  // namespace

namespace NativeSourceReadTools {

// Returns nothing only when the last component is missing and missingAllowed is set; a missing
// parent folder throws even then.
std::optional<FileHandle> handle(const std::filesystem::path& path, bool missingAllowed,
                                 const CancellationCheck& cancelled) {
    throwIfCancelled(cancelled);
    const std::string& text = path.native();
    if (text.empty() || text.front() != '/') fail("本地来源需要本机文件");
    std::vector<std::string> parts = components(text);
    // Where the system links /var, /tmp and /etc into /private, walk below the link.
    if (!parts.empty() && (parts[0] == "var" || parts[0] == "tmp" || parts[0] == "etc")) {
        char resolved[PATH_MAX];
        std::string top = "/" + parts[0];
        // The prefix is added only if the link resolves exactly as expected: "/var/x" becomes
        // private, var, x when /var leads to /private/var. Elsewhere the path is walked as given.
        if (::realpath(top.c_str(), resolved) && std::string(resolved) == "/private" + top)
            parts.insert(parts.begin(), "private");
    }
    // A path such as "/" or "/.." leaves no component to open.
    if (parts.empty()) fail("本地来源需要普通文件");
    FileHandle current(::open("/", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (current.fd() < 0) fail("本地来源不可访问，请检查访问权限");
    for (std::size_t i = 0; i < parts.size(); ++i) {
        throwIfCancelled(cancelled);
        const std::string& part = parts[i];
        // c_str() would end at the zero byte, and a different, shorter name would be opened.
        if (part.find('\0') != std::string::npos) fail("本地来源路径无效");
        const bool last = i + 1 == parts.size();
        if (!last) {
            // Resolving each name relative to the open parent means that renaming a folder already
            // passed cannot redirect the walk. A link fails here because of O_NOFOLLOW.
            FileHandle next(::openat(current.fd(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (next.fd() < 0) fail("本地来源不可访问或包含符号链接，请重新检查来源");
            current = std::move(next);
            continue;
        }
        struct stat before {};
        if (::fstatat(current.fd(), part.c_str(), &before, AT_SYMLINK_NOFOLLOW) != 0) {
            if (missingAllowed && errno == ENOENT) return std::nullopt;
            fail("本地来源不可访问或包含符号链接，请重新检查来源");
        }
        if (S_ISLNK(before.st_mode)) fail("本地来源不可访问或包含符号链接，请重新检查来源");
        if (!S_ISREG(before.st_mode)) fail("本地来源需要普通文件");
        // If a FIFO takes the file's place after the look, O_NONBLOCK makes the open return at
        // once instead of waiting for a writer.
        FileHandle file(::openat(current.fd(), part.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (file.fd() < 0) {
            // A file deleted between the look and the open counts as missing too.
            if (missingAllowed && errno == ENOENT) return std::nullopt;
            fail("本地来源不可访问或包含符号链接，请重新检查来源");
        }
        struct stat after {};
        // Swapped between the look and the open: whatever is there now is not what was checked.
        if (::fstat(file.fd(), &after) != 0 || !S_ISREG(after.st_mode) || after.st_dev != before.st_dev ||
            after.st_ino != before.st_ino)
            fail("本地来源需要普通文件");
        int flags = ::fcntl(file.fd(), F_GETFL);
        // The flag was needed only for the open; callers get a descriptor with ordinary blocking
        // reads.
        if (flags >= 0) ::fcntl(file.fd(), F_SETFL, flags & ~O_NONBLOCK);
        return file;
    }
    // Not reached, since the list is not empty and its last component either returns or throws.
    fail("本地来源需要普通文件");
}

}  // namespace NativeSourceReadTools

namespace NativeLocalContentParser {

// Looks at the path without opening it, so the answer holds only for that moment; handle() repeats
// the check when it opens.
void requireRegularFile(const std::filesystem::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        throw std::filesystem::filesystem_error("lstat", path, std::error_code(errno, std::generic_category()));
    if (!S_ISREG(st.st_mode)) fail("本地来源需要普通文件，不支持符号链接");
}

FileHandle readHandle(const std::filesystem::path& path, const CancellationCheck& cancelled) {
    // Dereferencing is sound because, with missingAllowed false, handle() throws rather than
    // returning nothing.
    return std::move(*NativeSourceReadTools::handle(path, false, cancelled));
}

std::string boundedRead(const std::filesystem::path& path, std::size_t maximum, const CancellationCheck& cancelled) {
    FileHandle file = readHandle(path, cancelled);
    throwIfCancelled(cancelled);
    std::string out;
    while (true) {
        // Asks for one byte beyond the limit so that an oversized file shows itself. With a
        // maximum of 10 and 10 bytes read, it wants 1 more: end of file accepts the content, an
        // eleventh byte fails. The check below keeps the size within maximum, so the subtraction
        // cannot wrap.
        std::size_t want = std::min(maximum - out.size() + 1, kReadPiece);
        std::size_t at = out.size();
        out.resize(at + want);
        ssize_t n;
        do n = ::read(file.fd(), out.data() + at, want);
        while (n < 0 && errno == EINTR);
        if (n < 0)
            throw std::filesystem::filesystem_error("read", path, std::error_code(errno, std::generic_category()));
        // Trims the buffer to what arrived, as a read may return fewer bytes than requested.
        out.resize(at + static_cast<std::size_t>(n));
        if (n == 0) break;
        if (out.size() > maximum) fail("本地来源超过当前文件大小上限");
        throwIfCancelled(cancelled);
    }
    return out;
}

std::optional<Url> webURL(std::string_view text) {
    // An overlong address throws, whereas the other unsuitable ones return nothing and let the
    // caller skip them.
    if (text.size() > kMaximumWebAddressBytes) fail("Safari 网址超过当前长度上限");
    if (text.find('\0') != std::string_view::npos) return std::nullopt;
    auto url = Url::parse(text);
    if (!url) return std::nullopt;
    std::string scheme = exports::lowercased(url->scheme());
    if (scheme != "https" && scheme != "http") return std::nullopt;
    if (!url->host() || url->host()->empty()) return std::nullopt;
    // Addresses carrying a user name or password are dropped, which keeps credentials out of the
    // chunks.
    if (url->userInfo()) return std::nullopt;
    return url;
}

std::vector<ParsedChunk> webChunks(std::string_view id, std::string_view title, const Url& url, WorkContentKind kind,
                                   const std::optional<std::string>& date) {
    std::string display(title);
    // An untitled page is shown under its host, or under the full address if there is no host.
    if (display.empty()) display = url.host() && !url.host()->empty() ? *url.host() : url.absoluteString();
    std::string text = "标题：" + display + "\n网址：" + url.absoluteString();
    if (date) text += "\n访问时间：" + *date;
    auto chunks = DocumentParser::split(text, kind == WorkContentKind::bookmark ? "Safari 书签" : "Safari 浏览历史");
    // Only the locator gets the shortened title; the chunk text keeps the full one.
    std::string shortTitle = exports::graphemePrefix(display, kWebTitleCharacters);
    for (auto& chunk : chunks) {
        // A long text may split into several chunks, and the shared id marks them as one item.
        chunk.locator.itemID = std::string(id);
        chunk.locator.title = shortTitle;
        chunk.locator.kind = kind;
        chunk.locator.originalURL = url;
        // Without a date, the label set by split() stays.
        if (date) chunk.locator.label = "Safari 浏览历史 · " + *date;
    }
    return chunks;
}

}  // namespace NativeLocalContentParser

}  // namespace murnvale
