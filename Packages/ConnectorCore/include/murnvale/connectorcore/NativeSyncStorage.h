// The private folder of one direct sync: downloaded files and the mail
// snapshot file wait there until the agent has taken them over.
//
// Folders are "native-sync-" + a random UUID directly in the hand-over folder
// ($XDG_CACHE_HOME/murnvale, which the agent accepts files below), never in
// the shared system temp folder. The hand-over folder is made 0700 when
// missing and otherwise must be ours, 0700 and not a link. An owner file
// names the creating process; a later makeDirectory() in the same parent
// removes folders whose owner is gone. Files are made 0600 whatever the
// umask and never written through a link.
//
// Static operations with no state; any thread may call them.
#pragma once

#include <sys/types.h>

#include <exception>
#include <filesystem>
#include <functional>
#include <string>

namespace murnvale {

class NativeSyncStorage {
public:
    static constexpr const char* kPrefix = "native-sync-";
    static constexpr const char* kOwnerFile = ".orlivo-native-sync.json";
    static constexpr const char* kFormat = "orlivo.native-sync.v1";
    static constexpr std::size_t kOwnerFileLimit = 1024;

    // $XDG_CACHE_HOME/murnvale (or ~/.cache/murnvale).
    static std::filesystem::path handOverFolder();

    // A new folder in `parent`, after sweeping abandoned ones. Throws
    // std::system_error when the parent is not a private folder of ours or
    // the folder or its owner file cannot be made (nothing is left behind).
    static std::filesystem::path makeDirectory(const std::filesystem::path& parent = handOverFolder());

    // Removes the folders in `parent` whose owner file names a process that
    // `processIsAlive` calls gone; anything unexpected stays. Throws only when
    // the parent cannot be listed.
    static void cleanAbandoned(const std::filesystem::path& parent, const std::function<bool(pid_t)>& processIsAlive);
    // Alive unless kill(pid, 0) fails with ESRCH.
    static bool processIsAlive(pid_t pid);

    // ENOSPC or EDQUOT in a std::system_error, the error itself or nested
    // below it (std::nested_exception), within 8 errors in all.
    static bool isOutOfSpace(const std::exception_ptr& error);
    // The disk-full text when isOutOfSpace, else the error's own text.
    static std::string failureMessage(const std::exception_ptr& error);

    // A new regular file at `path`, 0600, never through a link: what stood
    // there is unlinked first (a link's target is kept). Returns the descriptor.
    static int createPrivateFile(const std::filesystem::path& path);
};

}  // namespace murnvale
