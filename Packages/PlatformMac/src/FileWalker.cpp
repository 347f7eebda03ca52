// The no-follow folder walk; see FileWalker.h.
#include "murnvale/platformmac/FileWalker.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "murnvale/platformmac/Paths.h"
#include "murnvale/sharedprotocol/FileFormats.h"

namespace murnvale {

// Walks a folder tree depth first through a stack of open directory handles, one per level, and
// hands back one entry per call. open() puts the root on the stack without reporting it as an
// entry. next() reads from the top level, and a folder it has returned is entered only at the
// start of the following call, through descend(). Errors go to the caller's handler, whose answer
// decides whether the walk goes on or stops for good. Symbolic links are reported as entries but
// not followed.
bool FileWalker::isPackageName(const std::string& name) {
    const std::string ext = paths::lowercasedExtension(name);
    if (ext.empty()) return false;
    return ext == "app" || ext == "photoslibrary" || FileFormats::packages().count(ext) > 0;
}

std::unique_ptr<FileWalker> FileWalker::open(const std::string& root, Options options, ErrorHandler onError) {
    int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return nullptr;
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
        int saved = errno;
        ::close(fd);
        // close() may overwrite errno, which callers read after a null return.
        errno = saved;
        return nullptr;
    }
    std::unique_ptr<FileWalker> walker(new FileWalker(options, std::move(onError)));
    std::string path = root;
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    walker->stack_.push_back(Level{dir, path, ""});
    return walker;
}

FileWalker::~FileWalker() {
    for (auto& level : stack_) ::closedir(level.dir);
}

bool FileWalker::fail(const std::string& path, int error) {
    // A missing handler counts as a refusal, so the first error then ends the walk.
    if (onError_ && onError_(path, error)) return true;
    stopped_ = true;
    return false;
}

void FileWalker::descend() {
    pendingDescend_ = false;
    Level& top = stack_.back();
    const std::string name = paths::lastComponent(current_.path);
    // Opened relative to the parent's handle and with O_NOFOLLOW, so a folder replaced by a link
    // since it was listed fails here instead of being entered.
    int fd = ::openat(::dirfd(top.dir), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        fail(current_.path, errno);
        return;
    }
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
        int saved = errno;
        ::close(fd);
        fail(current_.path, saved);
        return;
    }
    stack_.push_back(Level{dir, current_.path, current_.relativePath});
}

const WalkEntry* FileWalker::next() {
    if (stopped_) return nullptr;
    if (pendingDescend_) {
        descend();
        if (stopped_) return nullptr;
    }
    while (!stack_.empty()) {
        Level& top = stack_.back();
        // readdir() returns null both at the end and on failure; only a cleared errno tells them
        // apart.
        errno = 0;
        dirent* d = ::readdir(top.dir);
        if (d == nullptr) {
            int error = errno;
            // Copied before pop_back(), which destroys the level that top refers to.
            std::string path = top.path;
            ::closedir(top.dir);
            stack_.pop_back();
            if (error != 0 && !fail(path, error)) return nullptr;
            continue;
        }
        const std::string name = d->d_name;
        if (name == "." || name == "..") continue;
        if (options_.skipHidden && name[0] == '.') continue;
        WalkEntry entry;
        entry.path = top.path == "/" ? "/" + name : top.path + "/" + name;
        entry.relativePath = top.relative.empty() ? name : top.relative + "/" + name;
        // The root's direct children get depth 1, since the stack then holds the root alone.
        entry.depth = stack_.size();
        if (::fstatat(::dirfd(top.dir), d->d_name, &entry.status, AT_SYMLINK_NOFOLLOW) != 0) {
            if (!fail(entry.path, errno)) return nullptr;
            continue;
        }
        current_ = std::move(entry);
        pendingDescend_ = current_.isDirectory() && !(options_.skipPackageContents && isPackageName(name));
        // Points into the walker, so the following call overwrites the entry.
        return &current_;
    }
    return nullptr;
}

}  // namespace murnvale
