// The owner of a named socket: one owner per name, names side by side, a
// stale socket file of a dead owner replaced.
#include <cstring>
#include <filesystem>

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "murnvale/platformmac/testing/SecretTestSupport.h"
#include "murnvale/platformmac/AgentSocketOwner.h"

namespace fs = std::filesystem;
using namespace murnvale;

namespace {

bool accepts(const std::string& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

}  // namespace

TEST(AgentSocketOwner, OneOwnerPerNameAndNamesSideBySide) {
    auto root = murnvale::testing::makeTemporaryFolder("murnvale-owner");
    auto location = AgentSocketLocation::inFolder((root / "run/murnvale").string());
    {
        auto agent = AgentSocketOwner::acquire(location, kAgentSocketName);
        ASSERT_TRUE(agent);
        EXPECT_EQ(agent->socketPath(), location.socketPath);
        EXPECT_FALSE(AgentSocketOwner::acquire(location, kAgentSocketName)) << "the lock is held";
        auto app = AgentSocketOwner::acquire(location, kAppSocketName);
        ASSERT_TRUE(app) << "another name has its own lock";
        EXPECT_EQ(app->socketPath(), location.folder + "/app.sock");
        EXPECT_TRUE(accepts(agent->socketPath()));
        EXPECT_TRUE(accepts(app->socketPath()));
        struct stat st {};
        ASSERT_EQ(::stat(location.folder.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0700u);
    }
    // The owner is gone and its socket file stays behind: the next owner replaces it.
    ASSERT_TRUE(fs::exists(location.folder + "/app.sock"));
    auto again = AgentSocketOwner::acquire(location, kAppSocketName);
    ASSERT_TRUE(again);
    EXPECT_TRUE(accepts(again->socketPath()));
    EXPECT_THROW(AgentSocketOwner::acquire(location, "../escape.sock"), std::system_error);
    fs::remove_all(root);
}
