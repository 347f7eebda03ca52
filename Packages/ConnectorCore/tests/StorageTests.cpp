// Per-sync folders: private modes under any umask, the owner file, the sweep
// of folders whose owner is gone (a real forked child), what the sweep must
// leave alone, and the disk-full test over nested errors.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <system_error>

#include "ConnectorTestSupport.h"
#include "murnvale/connectorcore/NativeConnection.h"
#include "murnvale/connectorcore/NativeSyncStorage.h"
#include "murnvale/sharedprotocol/Uuid.h"

using namespace murnvale;
using namespace connectortest;
namespace fs = std::filesystem;

namespace {

// Reads the entry itself and not what a link points to. The mask keeps the set-ID and sticky bits
// too, so a stray one would fail the comparison with 0700 or 0600.
mode_t modeOf(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

// The umask belongs to the whole process, so the old value is put back on every way out of the
// scope. With zero nothing is masked, and private modes must come from the calls under test.
class UmaskZero {
public:
    UmaskZero() : old_(::umask(0)) {}
    ~UmaskZero() { ::umask(old_); }

private:
    mode_t old_;
};

// A private parent, as the hand-over folder is.
fs::path privateParent(const ScratchDir& scratch, const std::string& name = "handover") {
    fs::path p = scratch / name;
    fs::create_directory(p);
    // The mode is set explicitly, because a folder from create_directory depends on the umask and
    // makeDirectory refuses a parent that is not private.
    fs::permissions(p, fs::perms::owner_all);
    return p;
}

// Makes by hand a folder named as makeDirectory names it, but with any owner text. The payload
// file lets a test see whether the content was touched.
fs::path folderWithOwner(const fs::path& parent, const std::string& owner) {
    fs::path f = parent / ("native-sync-" + uuid::random());
    fs::create_directory(f);
    std::ofstream(f / NativeSyncStorage::kOwnerFile) << owner;
    std::ofstream(f / "payload") << "x";
    return f;
}

// The layout must match the real owner file byte for byte, as the first test compares them. The
// pid is a long long so that values beyond pid_t can be written.
std::string ownerJSON(long long pid, const std::string& format = NativeSyncStorage::kFormat) {
    return R"({"format":")" + format + R"(","pid":)" + std::to_string(pid) + "}";
}

// Returns the ID of a process that has ended. Waiting for the child matters: until it is reaped,
// its ID still names an existing process.
pid_t deadProcess() {
    pid_t child = ::fork();
    // Leaves at once, without running the exit handlers or flushing the buffers copied from the
    // test process.
    if (child == 0) ::_exit(0);
    int status = 0;
    ::waitpid(child, &status, 0);
    return child;
}

}  // namespace

TEST(NativeSyncStorage, FoldersAndFilesArePrivateUnderAnyUmask) {
    ScratchDir scratch;
    UmaskZero umask;
    fs::path parent = scratch / "cache" / "murnvale";  // missing: made 0700
    fs::path folder = NativeSyncStorage::makeDirectory(parent);
    EXPECT_EQ(modeOf(parent), 0700u);
    EXPECT_EQ(folder.parent_path(), parent);
    EXPECT_TRUE(folder.filename().string().starts_with("native-sync-"));
    // The prefix has 12 characters and the UUID 36.
    EXPECT_EQ(folder.filename().string().size(), 12u + 36u);
    EXPECT_EQ(modeOf(folder), 0700u);
    EXPECT_EQ(modeOf(folder / NativeSyncStorage::kOwnerFile), 0600u);
    EXPECT_EQ(readFile(folder / NativeSyncStorage::kOwnerFile), ownerJSON(::getpid()));

    // The caller owns the descriptor returned and must close it.
    int fd = NativeSyncStorage::createPrivateFile(folder / "download");
    ::close(fd);
    EXPECT_EQ(modeOf(folder / "download"), 0600u);

    // A link at the destination is replaced; its target keeps its bytes.
    std::ofstream(scratch / "target") << "keep";
    fs::create_symlink(scratch / "target", folder / "linked");
    fd = NativeSyncStorage::createPrivateFile(folder / "linked");
    EXPECT_EQ(::write(fd, "new", 3), 3);
    ::close(fd);
    EXPECT_EQ(readFile(scratch / "target"), "keep");
    EXPECT_FALSE(fs::is_symlink(folder / "linked"));
    EXPECT_EQ(readFile(folder / "linked"), "new");
}

TEST(NativeSyncStorage, RefusesParentsThatAreNotPrivate) {
    ScratchDir scratch;
    fs::path open = scratch / "open";
    fs::create_directory(open);
    // Mode 0755: others can read the folder though they cannot write to it, and that is enough for
    // a refusal.
    fs::permissions(open, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    fs::path real = privateParent(scratch, "real");
    // The link leads to a folder that is private itself, so the refusal comes from the link. That
    // real stays empty shows nothing was made through it first.
    fs::create_directory_symlink(real, scratch / "linked");
    std::ofstream(scratch / "file") << "x";
    for (const fs::path& parent : {open, scratch / "linked", scratch / "file"}) {
        EXPECT_THROW(NativeSyncStorage::makeDirectory(parent), std::system_error) << parent;
    }
    EXPECT_TRUE(fs::is_empty(real));
    EXPECT_TRUE(fs::is_empty(open));
}

TEST(NativeSyncStorage, SweepsFoldersOfGoneProcesses) {
    ScratchDir scratch;
    fs::path parent = privateParent(scratch);
    // A real child makes its folder and exits without cleaning up.
    pid_t child = ::fork();
    // Both branches end in _exit, so the child never returns into the test runner and never
    // destroys its copy of scratch, which would delete the parent's folders.
    if (child == 0) {
        try {
            NativeSyncStorage::makeDirectory(parent);
        } catch (...) {
            ::_exit(1);
        }
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A failure to make the folder in the child shows up here as exit status 1.
    ASSERT_EQ(WEXITSTATUS(status), 0);
    std::vector<fs::path> orphans;
    for (const auto& e : fs::directory_iterator(parent)) orphans.push_back(e.path());
    // The orphan's path is taken now, while it is the one entry in the parent.
    ASSERT_EQ(orphans.size(), 1u);

    const pid_t dead = deadProcess();
    fs::path live = folderWithOwner(parent, ownerJSON(::getpid()));
    fs::path init = folderWithOwner(parent, ownerJSON(1));  // another user's process: EPERM, alive
    // After the two living owners come owner files that name no usable process. Pids 0 and -5
    // would address process groups in a kill call. The last one narrows to the dead pid in 32
    // bits: with 1234, 4294968530 becomes 1234, so a check after narrowing would wrongly sweep it.
    std::vector<fs::path> kept{
        live,
        init,
        folderWithOwner(parent, std::string(1100, ' ') + ownerJSON(dead)),
        folderWithOwner(parent, ownerJSON(0)),
        folderWithOwner(parent, ownerJSON(-5)),
        folderWithOwner(parent, ownerJSON(dead, "orlivo.native-sync.v2")),
        folderWithOwner(parent, R"({"format":"orlivo.native-sync.v1"})"),
        folderWithOwner(parent, "not json"),
        folderWithOwner(parent, ownerJSON(4294967296LL + dead)),
    };
    // The owner file is a link to a sound one: the folder stays.
    fs::path linkedOwner = parent / ("native-sync-" + uuid::random());
    fs::create_directory(linkedOwner);
    // The text behind the link names a dead process, so following the link would get the folder
    // swept.
    std::ofstream(scratch / "owner.json") << ownerJSON(dead);
    fs::create_symlink(scratch / "owner.json", linkedOwner / NativeSyncStorage::kOwnerFile);
    kept.push_back(linkedOwner);
    // A name that is not a UUID, and a plain file with a good name.
    kept.push_back(parent / "native-sync-not-a-uuid");
    fs::create_directory(kept.back());
    std::ofstream(kept.back() / NativeSyncStorage::kOwnerFile) << ownerJSON(dead);
    fs::path plain = parent / ("native-sync-" + uuid::random());
    std::ofstream(plain) << ownerJSON(dead);
    kept.push_back(plain);
    // A link to an abandoned folder elsewhere: not followed, its target untouched.
    fs::path outside = privateParent(scratch, "outside");
    fs::path target = folderWithOwner(outside, ownerJSON(dead));
    // The link has the same well-formed name as its target, so its name is no reason to spare it.
    fs::path link = parent / target.filename();
    fs::create_directory_symlink(target, link);
    kept.push_back(link);

    fs::path abandoned = folderWithOwner(parent, ownerJSON(dead));
    // Making a folder is what runs the sweep, so everything to be swept or kept must be in place
    // before this call.
    fs::path made = NativeSyncStorage::makeDirectory(parent);

    EXPECT_FALSE(fs::exists(orphans[0]));
    EXPECT_FALSE(fs::exists(abandoned));
    EXPECT_TRUE(fs::exists(made));
    // symlink_status looks at the entry itself, so a link counts as kept for its own sake and not
    // because its target exists.
    for (const auto& k : kept) EXPECT_TRUE(fs::exists(fs::symlink_status(k))) << k;
    EXPECT_TRUE(fs::exists(target / "payload"));
    EXPECT_EQ(readFile(scratch / "owner.json"), ownerJSON(dead));
}

TEST(NativeSyncStorage, OutOfSpaceWithinEightNestedErrors) {
    // Wraps an error in the given number of outer ones, so 7 levels make the inner error the
    // eighth in the chain and 8 levels make it the ninth.
    auto nestedIn = [](std::exception_ptr inner, int levels) {
        for (int i = 0; i < levels; ++i) {
            try {
                // throw_with_nested records the exception being handled, so it must run inside a
                // handler for the inner error. The outer handler then takes the wrapped one as the
                // inner error of the next level.
                try {
                    std::rethrow_exception(inner);
                } catch (...) {
                    std::throw_with_nested(std::runtime_error("level"));
                }
            } catch (...) {
                inner = std::current_exception();
            }
        }
        return inner;
    };
    auto sys = [](int err) { return std::make_exception_ptr(std::system_error(err, std::generic_category(), "w")); };
    struct Case {
        std::string name;
        std::exception_ptr error;
        bool full;
    };
    // A full quota counts as a full disk. The search goes down to the eighth error and no further,
    // so the same ENOSPC is found under 7 levels and missed under 8.
    const std::vector<Case> cases{
        {"ENOSPC", sys(ENOSPC), true},
        {"EDQUOT", sys(EDQUOT), true},
        {"filesystem error", std::make_exception_ptr(fs::filesystem_error("w", std::error_code(ENOSPC, std::system_category()))), true},
        {"EIO", sys(EIO), false},
        {"one level deep", nestedIn(sys(ENOSPC), 1), true},
        {"eighth error", nestedIn(sys(ENOSPC), 7), true},
        {"ninth error", nestedIn(sys(ENOSPC), 8), false},
        {"other error", std::make_exception_ptr(std::runtime_error("x")), false},
    };
    for (const auto& c : cases) EXPECT_EQ(NativeSyncStorage::isOutOfSpace(c.error), c.full) << c.name;

    EXPECT_EQ(NativeSyncStorage::failureMessage(sys(ENOSPC)),
              "There is not enough disk space on this computer; the sync did not finish. Free up space and try again.");
    auto limit = std::make_exception_ptr(NativeConnectorError(NativeConnectorError::Kind::limit));
    // An error that is not about space keeps its own description.
    EXPECT_EQ(NativeSyncStorage::failureMessage(limit), NativeConnectorError(NativeConnectorError::Kind::limit).errorDescription());
}
