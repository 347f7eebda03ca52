// A depth-first walk of a folder tree that never follows a symbolic link.
//
// Folders are opened with openat(O_NOFOLLOW | O_DIRECTORY) relative to their
// parent and every entry is read with fstatat(AT_SYMLINK_NOFOLLOW), so a link
// is listed as a link and never entered, and a folder swapped for a link
// during the walk cannot lead outside the tree. Entries come in pre-order
// (a folder before its contents), the root itself not included.
//
// Options skip hidden entries (and what lies below them) and the contents of
// packages: folders whose lower-cased extension is a document package
// extension, "app" or "photoslibrary"; the package itself is still returned.
// skipDescendants() after next() keeps the walk out of the folder just
// returned. A walker is used by one thread at a time.
#pragma once

#include <dirent.h>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace murnvale {

struct WalkEntry {
    std::string path;              // the root's path joined with the relative path
    std::string relativePath;      // below the root, without a leading "/"
    struct stat status {};         // from fstatat without following a link
    std::size_t depth = 1;         // 1 for direct entries of the root

    bool isDirectory() const { return S_ISDIR(status.st_mode); }
    bool isRegularFile() const { return S_ISREG(status.st_mode); }
    bool isSymbolicLink() const { return S_ISLNK(status.st_mode); }
};

struct WalkOptions {
    bool skipHidden = false;
    bool skipPackageContents = false;
};

class FileWalker {
public:
    using Options = WalkOptions;
    // Called with the path and errno of an entry or folder that cannot be read;
    // return true to go on, false to end the walk.
    using ErrorHandler = std::function<bool(const std::string& path, int error)>;

    // None (errno set) when the root cannot be opened as a folder; a final link is not followed.
    static std::unique_ptr<FileWalker> open(const std::string& root, Options options = {},
                                            ErrorHandler onError = nullptr);
    ~FileWalker();
    FileWalker(const FileWalker&) = delete;
    FileWalker& operator=(const FileWalker&) = delete;

    // The next entry, or none at the end (or after the error handler ended the walk).
    const WalkEntry* next();
    // Do not enter the folder that next() returned last.
    void skipDescendants() { pendingDescend_ = false; }

    // True for a folder name whose contents a package-skipping walk passes over.
    static bool isPackageName(const std::string& name);

private:
    struct Level {
        DIR* dir = nullptr;
        std::string path;
        std::string relative;
    };
    FileWalker(Options options, ErrorHandler onError) : options_(options), onError_(std::move(onError)) {}
    bool fail(const std::string& path, int error);
    void descend();

    Options options_;
    ErrorHandler onError_;
    std::vector<Level> stack_;
    WalkEntry current_;
    bool pendingDescend_ = false;
    bool stopped_ = false;
};

}  // namespace murnvale
