// The access probe on real folders; the refusal is checked from a child
// process that runs under an unprivileged user, since root reads everything.
#include <dirent.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "FakeHome.h"
#include "murnvale/platformmac/FullDiskAccess.h"

namespace murnvale {
namespace {
using testing::FakeHome;

// Counts the entries of /proc/self/fd, leaving out "." and "..". The descriptor opened for the
// listing is counted too, but equally in each call, so comparing two results stays exact.
std::size_t openDescriptors() {
    std::size_t n = 0;
    DIR* d = ::opendir("/proc/self/fd");
    while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
    return n;
}

// The probe's state as seen by `uid` (when running as root), else by ourselves.
FullDiskAccessState probeAs(uid_t uid, const std::string& folder) {
    // Only root can switch to another user; anyone else probes as itself, and the mode bits
    // already apply to them.
    if (::geteuid() != 0) return FullDiskAccess::directoryAccess(folder);
    // The switch of user happens in a child because it can't be undone, and the test process needs
    // its rights again for cleaning up.
    pid_t child = ::fork();
    if (child == 0) {
        // The group has to change first, since after setuid the process may no longer change it.
        // _exit keeps the child from running the exit handlers and test reporting of the parent.
        // Status 100 marks a failed switch, so no state may have that value.
        if (::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(100);
        ::_exit(static_cast<int>(FullDiskAccess::directoryAccess(folder)));
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_NE(WEXITSTATUS(status), 100);
    return static_cast<FullDiskAccessState>(WEXITSTATUS(status));
}

TEST(FullDiskAccess, ProbeStates) {
    FakeHome h;
    const std::string readable = h.mkdir("Library/Safari");
    const std::string locked = h.mkdir("Locked");
    ::chmod(locked.c_str(), 0);
    // The alias leads to a readable folder and is still reported as unknown below, so the probe
    // does not follow a link.
    h.link(readable, "Alias");
    EXPECT_EQ(FullDiskAccess::check(h.home), FullDiskAccessState::available);
    EXPECT_TRUE(FullDiskAccess::isReadableDirectory(readable));
    EXPECT_EQ(FullDiskAccess::directoryAccess(h.path("Missing")), FullDiskAccessState::unknown);
    EXPECT_EQ(FullDiskAccess::directoryAccess(h.path("Alias")), FullDiskAccessState::unknown);
    EXPECT_EQ(FullDiskAccess::directoryAccess("relative/path"), FullDiskAccessState::unknown);
    EXPECT_EQ(FullDiskAccess::directoryAccess(h.path("Library/Safari/../Safari")), FullDiskAccessState::available);
    EXPECT_EQ(probeAs(65534, locked), FullDiskAccessState::needsAuthorization);
    // Inner does not exist, but the locked parent hides that. The answer is therefore
    // needsAuthorization, and not unknown as for the missing folder in an open one.
    EXPECT_EQ(probeAs(65534, locked + "/Inner"), FullDiskAccessState::needsAuthorization);
    EXPECT_FALSE(FullDiskAccess::openSettings());

    FakeHome empty;
    // A home without the Safari folder gives no evidence either way, so the result is unknown and
    // not a refusal.
    EXPECT_EQ(FullDiskAccess::check(empty.home), FullDiskAccessState::unknown);
}

TEST(FullDiskAccess, NoDescriptorSurvives) {
    FakeHome h;
    const std::string deep = h.mkdir("a/b/c/d");
    // Counted after the folders are made, so only the probes lie between the two counts.
    const std::size_t before = openDescriptors();
    for (int i = 0; i < 500; ++i) {
        FullDiskAccess::directoryAccess(deep);
        // The first path succeeds and this one breaks off in the middle, so both the normal and
        // the early way out are covered. One descriptor lost on either would add 500 to the final
        // count.
        FullDiskAccess::directoryAccess(h.path("a/b/missing/d"));
    }
    EXPECT_EQ(openDescriptors(), before);
}

}  // namespace
}  // namespace murnvale
