// The single-instance socket: a later start's URLs reach the first instance
// in order; oversized messages and peers of another user are refused.
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "murnvale/platformmac/AppInstance.h"
#include "murnvale/platformmac/testing/SecretTestSupport.h"

namespace fs = std::filesystem;
using namespace murnvale;
using namespace std::chrono_literals;

namespace {

// Runs the first instance's listener and the forwarder of later starts in one process, over a
// socket in a temporary folder. The listener's callback stores each list of URLs under the mutex
// and signals the condition variable, on which waitForDeliveries blocks. sendRaw goes round the
// forwarder to reach the listener's own checks. Tests read the stored lists without the lock, so
// they first wait for everything they sent that should arrive.
class AppInstanceTest : public ::testing::Test {
protected:
    void SetUp() override {
        root = murnvale::testing::makeTemporaryFolder("murnvale-instance");
        location = AgentSocketLocation::inFolder((root / "run/murnvale").string());
    }
    void TearDown() override { fs::remove_all(root); }

    // Gives null while another listener owns the socket. The callback holds a pointer to the
    // fixture, so the listener must be destroyed first; the tests keep it in a local variable for
    // that.
    std::unique_ptr<AppInstanceListener> listen() {
        return AppInstanceListener::acquire(location, [this](std::vector<std::string> urls) {
            std::lock_guard lock(mutex);
            deliveries.push_back(std::move(urls));
            changed.notify_all();
        });
    }
    bool waitForDeliveries(std::size_t count) {
        std::unique_lock lock(mutex);
        // The condition is tested before sleeping, so deliveries that came earlier count too.
        // After 5 seconds without enough of them the result is false.
        return changed.wait_for(lock, 5s, [&] { return deliveries.size() >= count; });
    }
    // Connects without the forwarder's checks and sends raw bytes; returns the
    // reply's byte count (0 or -1: closed without the acknowledgement).
    ssize_t sendRaw(const std::string& bytes) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, (location.folder + "/app.sock").c_str());
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(fd);
            return -1;
        }
        ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        ::shutdown(fd, SHUT_WR);
        // Only the sending side has been shut down, so the listener sees the end of the stream
        // while its one-byte answer can still come back.
        char ack;
        auto n = ::recv(fd, &ack, 1, 0);
        ::close(fd);
        return n;
    }

    fs::path root;
    AgentSocketLocation location;
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::vector<std::string>> deliveries;
};

}  // namespace

TEST_F(AppInstanceTest, LaterStartsForwardTheirURLsToTheFirst) {
    EXPECT_EQ(forwardToRunningInstance(location, {"murnvale://x"}), ForwardResult::noInstance) << "no folder yet";
    auto first = listen();
    ASSERT_TRUE(first);
    EXPECT_FALSE(listen()) << "one instance per socket";
    EXPECT_EQ(forwardToRunningInstance(location, {"murnvale://oauth/callback?x=1", "valdrune-orlivo://auth"}),
              ForwardResult::delivered);
    EXPECT_EQ(forwardToRunningInstance(location, {}), ForwardResult::delivered);
    ASSERT_TRUE(waitForDeliveries(2));
    EXPECT_EQ(deliveries[0], (std::vector<std::string>{"murnvale://oauth/callback?x=1", "valdrune-orlivo://auth"}));
    EXPECT_TRUE(deliveries[1].empty()) << "a plain second start asks the first to come forward";
    // Destroying the listener is what frees the socket, so it has to happen before the next
    // forward.
    first.reset();
    EXPECT_EQ(forwardToRunningInstance(location, {"murnvale://x"}), ForwardResult::noInstance)
        << "the socket file goes with its owner";
}

TEST_F(AppInstanceTest, OversizedMessageIsRefusedAndNothingDelivered) {
    auto first = listen();
    ASSERT_TRUE(first);
    // The limit's worth of letters plus the 11 characters of the scheme puts the message 11 bytes
    // over.
    std::string url = "murnvale://" + std::string(AppInstanceListener::kMessageLimitBytes, 'a');
    EXPECT_EQ(forwardToRunningInstance(location, {url}), ForwardResult::refused);
    EXPECT_LE(sendRaw(url + "\n"), 0) << "closed without the acknowledgement";
    // Two attempts were refused but the count is 1: the forwarder turned down the first without
    // the listener counting it.
    EXPECT_EQ(first->refused(), 1u);
    // The listener must go on serving after a refusal; 1 is the single acknowledgement byte.
    EXPECT_EQ(sendRaw("murnvale://ok\n"), 1);
    ASSERT_TRUE(waitForDeliveries(1));
    EXPECT_EQ(deliveries.size(), 1u);
    EXPECT_EQ(deliveries[0], std::vector<std::string>{"murnvale://ok"});
}

TEST_F(AppInstanceTest, PeerOfAnotherUserIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a peer under another user id";
    auto first = listen();
    ASSERT_TRUE(first);
    // Open the way so that only the listener's own check stands between.
    fs::permissions(root, fs::perms::all);
    fs::permissions(root / "run", fs::perms::all);
    fs::permissions(location.folder, fs::perms::all);
    fs::permissions(location.folder + "/app.sock", fs::perms::all);
    // The child ends through _exit on both paths, so it never runs the fixture's cleanup, which
    // would delete the folder under the parent.
    pid_t child = ::fork();
    if (child == 0) {
        // The group ids change first, because without root's user id the process may no longer
        // change them. Status 2 marks a failed switch, apart from 1 for a message that was
        // acknowledged.
        if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(2);
        ::_exit(sendRaw("murnvale://oauth/callback?x=1\n") <= 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "connected and closed without the acknowledgement";
    // The child also exits with 0 if it could not connect at all; this count shows that the
    // listener met the peer and turned it away.
    EXPECT_EQ(first->refused(), 1u);
    EXPECT_TRUE(deliveries.empty());
}
