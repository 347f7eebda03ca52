// The client end of the agent socket: frame bytes, the socket folder rules,
// peer identity from /proc, and the connector's checks and reply matching
// against servers on real sockets in this process. The test binary itself
// plays the trusted agent (its own executable is the expected one).
#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>
#include <vector>

#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "murnvale/platformmac/AgentConnector.h"
#include "murnvale/platformmac/AgentFrame.h"
#include "murnvale/platformmac/AgentSocketLocation.h"
#include "murnvale/platformmac/PeerIdentity.h"
#include "murnvale/sharedprotocol/MurnvaleError.h"

namespace murnvale {
namespace {

namespace fs = std::filesystem;

// Exercises the agent client from the frame bytes upward, with real files, processes and sockets.
// The fixture binds a listening socket in a temporary folder; where a test needs a server, a
// std::async thread accepts and plays scripted frames while the test thread drives an
// AgentConnection. Client and server share one process, so the peer check passes unless a test
// swaps the expected executable. Tests wait for the server thread before they end, because it uses
// the fixture's socket. Callback tests can post to a manual executor, which runs work only when
// the test pumps it.
struct TempFolder {
    std::string path;
    TempFolder() {
        char pattern[] = "/tmp/murnvale-agentsock-XXXXXX";
        path = ::mkdtemp(pattern);
    }
    ~TempFolder() {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
};

std::string selfExecutable() { return fs::read_symlink("/proc/self/exe").string(); }

// Turns the expected failure into comparable text. A body that throws nothing yields "no error",
// which then fails the comparison, and an exception of another type passes through and fails the
// test.
std::string messageOf(const std::function<void()>& body) {
    try {
        body();
    } catch (const MurnvaleError& e) {
        return e.message();
    }
    return "no error";
}

TEST(AgentFrame, HeaderIsMagicThenBigEndianIdAndLength) {
    // Each byte of the two numbers differs, so a swapped or shifted byte shows. The magic takes
    // bytes 0 to 3, the id bytes 4 to 11 and the length bytes 12 to 15, 16 in all.
    auto bytes = agentframe::encodeHeader({0x0102030405060708ull, 0x0A0B0C0Du});
    const std::array<std::uint8_t, 16> expected{'M', 'V', 'A', '1', 1, 2, 3, 4, 5, 6, 7, 8, 0x0A, 0x0B, 0x0C, 0x0D};
    EXPECT_EQ(bytes, expected);
    auto back = agentframe::decodeHeader(bytes);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->id, 0x0102030405060708ull);
    EXPECT_EQ(back->length, 0x0A0B0C0Du);
    // Changes the last magic byte only, giving "MVA2"; the rest of the header is still well
    // formed.
    bytes[3] = '2';
    EXPECT_FALSE(agentframe::decodeHeader(bytes));
}

TEST(AgentSocketFolder, CreatedPrivateTightenedAndRefusedWhenNotOurs) {
    TempFolder temp;
    // None of the three levels exists yet, so the call has to create the whole chain.
    auto folder = temp.path + "/a/b/murnvale";
    prepareAgentSocketFolder(folder);
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    // The mask 07777 takes in the setuid, setgid and sticky bits too, so a stray one of these also
    // fails the comparison.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    ASSERT_EQ(::stat((temp.path + "/a").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u) << "a parent we create is private too";
    EXPECT_FALSE(checkAgentSocketFolder(folder));

    ::chmod(folder.c_str(), 0777);
    // The check only reports the wide mode and leaves it alone; the prepare call that follows is
    // what brings 0777 back to 0700.
    EXPECT_EQ(checkAgentSocketFolder(folder), std::errc::operation_not_permitted) << "the client refuses an open folder";
    prepareAgentSocketFolder(folder);
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);

    auto link = temp.path + "/link";
    // The target is a folder that passes by itself, so the link alone is the ground for refusal.
    fs::create_directory_symlink(folder, link);
    EXPECT_THROW(prepareAgentSocketFolder(link), std::system_error);
    EXPECT_EQ(checkAgentSocketFolder(link), std::errc::too_many_symbolic_link_levels);
    EXPECT_EQ(checkAgentSocketFolder(temp.path + "/absent"), std::errc::no_such_file_or_directory);

    // Giving a folder to another user needs root, so other users run the test without this part.
    // The mode is already 0700, which leaves the owner as the only difference.
    if (::geteuid() == 0) {
        auto other = temp.path + "/other";
        ::mkdir(other.c_str(), 0700);
        ASSERT_EQ(::chown(other.c_str(), 65534, 65534), 0);
        EXPECT_THROW(prepareAgentSocketFolder(other), std::system_error);
        EXPECT_EQ(checkAgentSocketFolder(other), std::errc::operation_not_permitted);
    }
}

TEST(AgentSocketFolder, StandardLocationFollowsTheRuntimeFolder) {
    const char* saved = std::getenv("XDG_RUNTIME_DIR");
    // A copy, because the pointer from getenv may no longer hold the old value once setenv has
    // run.
    std::string keep = saved ? saved : "";
    ::setenv("XDG_RUNTIME_DIR", "/run/user/4242", 1);
    EXPECT_EQ(AgentSocketLocation::standard().socketPath, "/run/user/4242/murnvale/agent.sock");
    EXPECT_EQ(AgentSocketLocation::standard().lockPath, "/run/user/4242/murnvale/agent.sock.lock");
    ::unsetenv("XDG_RUNTIME_DIR");
    ::setenv("XDG_CACHE_HOME", "/tmp/cache-home", 1);
    // With no runtime folder set, the location moves below the cache home, and the last level is
    // then "run".
    EXPECT_EQ(AgentSocketLocation::standard().folder, "/tmp/cache-home/murnvale/run");
    ::unsetenv("XDG_CACHE_HOME");
    if (saved) ::setenv("XDG_RUNTIME_DIR", keep.c_str(), 1);
}

TEST(PeerIdentity, SameExecutableIsTrustedOneByteMoreIsNot) {
    TempFolder temp;
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    // Both ends of the pair were made here, so the peer of pair[0] is this very process.
    auto peer = peerCredentials(pair[0]);
    ASSERT_TRUE(peer);
    EXPECT_EQ(peer->pid, ::getpid());
    EXPECT_EQ(peer->uid, ::getuid());

    auto started = processStartTime(::getpid());
    ASSERT_TRUE(started);
    EXPECT_GT(*started, 0u);
    EXPECT_FALSE(processStartTime(0));

    ExecutableDigests digests;
    // This deadline has already passed, so a verdict other than tooSlow shows that the answer came
    // without reading file contents.
    auto past = std::chrono::steady_clock::now() - std::chrono::seconds(1);
    EXPECT_EQ(verifyPeer(pair[0], selfExecutable(), digests, past), PeerVerdict::trusted)
        << "the very file we run needs no reading";
    auto copy = temp.path + "/copy";
    fs::copy_file(selfExecutable(), copy);
    EXPECT_EQ(verifyPeer(pair[0], copy, digests, past), PeerVerdict::tooSlow) << "a copy must be read in time";
    EXPECT_EQ(verifyPeer(pair[0], copy, digests), PeerVerdict::trusted) << "the bytes decide, not the path";
    {
        // One byte changed in place: the same size, so only the digest can tell.
        std::fstream file(copy, std::ios::in | std::ios::out | std::ios::binary);
        // Opening with both in and out keeps the contents; out alone would cut the file to nothing
        // and the size would give the change away.
        file.seekp(-1, std::ios::end);
        file.put('x');
    }
    EXPECT_EQ(verifyPeer(pair[0], copy, digests), PeerVerdict::otherExecutable)
        << "the cache must notice the changed file";
    // Puts the original bytes back first, so that the append leaves a file exactly one byte
    // longer.
    fs::copy_file(selfExecutable(), copy, fs::copy_options::overwrite_existing);
    std::ofstream(copy, std::ios::app) << 'x';
    EXPECT_EQ(verifyPeer(pair[0], copy, digests, past), PeerVerdict::otherExecutable)
        << "another size is refused without reading";
    EXPECT_EQ(verifyPeer(pair[0], temp.path + "/missing", digests), PeerVerdict::noReference);
    EXPECT_EQ(verifyPeer(pair[0], temp.path, digests), PeerVerdict::noReference) << "a folder is no executable";

    PeerCredentials stranger = *peer;
    // Only the uid is altered. The pid still names this process and the executable still matches,
    // so the verdict rests on the user alone.
    stranger.uid = ::getuid() + 1;
    EXPECT_EQ(verifyPeer(stranger, selfExecutable(), digests), PeerVerdict::otherUser);
    ::close(pair[0]);
    ::close(pair[1]);
}

// With every descriptor taken the check cannot open its files: that is no
// verdict on the peer, whichever open fails; with enough free it passes.
TEST(PeerIdentity, ACheckWithoutDescriptorsIsNoRefusal) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    auto peer = peerCredentials(pair[0]);
    ASSERT_TRUE(peer);
    const std::string self = selfExecutable();
    // The reference and the start time are open together, then the running executable.
    struct Case {
        int freeDescriptors;
        PeerVerdict verdict;
    };
    // With 0 free the first open fails; with 1 the first succeeds and the second, needed at the
    // same time, fails; 2 cover the peak.
    for (auto c : {Case{0, PeerVerdict::outOfDescriptors}, Case{1, PeerVerdict::outOfDescriptors},
                   Case{2, PeerVerdict::trusted}}) {
        // The lowered limit and the filled descriptor table belong to the child and vanish with
        // it, so the test process keeps its own descriptors.
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            rlimit limit{};
            ::getrlimit(RLIMIT_NOFILE, &limit);
            // A soft limit of at most 256 keeps the filling loop short where the usual limit is
            // large.
            limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 256);
            ::setrlimit(RLIMIT_NOFILE, &limit);
            std::vector<int> taken;
            // dup takes the lowest free number each time and fails once the limit is reached, so
            // no gap is left below it.
            for (int fd; (fd = ::dup(pair[0])) >= 0;) taken.push_back(fd);
            for (int i = 0; i < c.freeDescriptors && !taken.empty(); ++i) {
                ::close(taken.back());
                taken.pop_back();
            }
            // The child starts with an empty digest cache. Its verdict travels back as the exit
            // status, which carries only 0 to 255, and _exit keeps the child from running the
            // parent's test cleanup.
            ExecutableDigests digests;
            ::_exit(static_cast<int>(verifyPeer(*peer, self, digests)));
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), static_cast<int>(c.verdict)) << c.freeDescriptors << " free";
    }
    EXPECT_STREQ(describe(PeerVerdict::outOfDescriptors), "no descriptor left for the check");
    ::close(pair[0]);
    ::close(pair[1]);
}

// A listening socket at the standard place in a fresh runtime folder; this
// process is the server.
class ConnectorTest : public ::testing::Test {
protected:
    void SetUp() override {
        location = AgentSocketLocation::inFolder(temp.path + "/murnvale");
        // bind creates the socket file but not its folder, so the folder has to come first.
        prepareAgentSocketFolder(location.folder);
        listening = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // sun_path holds 108 bytes on Linux, the terminator included, so the temporary path has to
        // stay short.
        std::strcpy(address.sun_path, location.socketPath.c_str());
        ASSERT_EQ(::bind(listening, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        // From here on the kernel queues connections, so a client may connect before the server
        // thread reaches accept.
        ASSERT_EQ(::listen(listening, 4), 0);
        options.location = location;
        options.agentExecutable = selfExecutable();
        // Keeps the client from launching the expected executable, which here would be another run
        // of this test binary.
        options.startAgentWhenAbsent = false;
    }
    void TearDown() override { ::close(listening); }

    // A stream socket may hand over fewer bytes than asked, so the loop goes on until size is
    // reached. End of stream or an error before that gives false.
    static bool readAll(int fd, void* data, std::size_t size) {
        auto* p = static_cast<std::uint8_t*>(data);
        while (size > 0) {
            auto n = ::recv(fd, p, size, 0);
            if (n <= 0) return false;
            p += n;
            size -= static_cast<std::size_t>(n);
        }
        return true;
    }
    // A given length replaces the payload's size in the header, so a test can announce bytes it
    // never sends. MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE
    // that would end the test run.
    static void writeFrame(int fd, std::uint64_t id, std::string_view payload, std::optional<std::uint32_t> length = {}) {
        auto header = agentframe::encodeHeader({id, length.value_or(static_cast<std::uint32_t>(payload.size()))});
        ASSERT_EQ(::send(fd, header.data(), header.size(), MSG_NOSIGNAL), 16);
        if (!payload.empty()) ASSERT_EQ(::send(fd, payload.data(), payload.size(), MSG_NOSIGNAL), (ssize_t)payload.size());
    }
    // End of stream before a full header gives a default header and an empty payload. The decoded
    // header is used without a check, so the sender must supply the right magic.
    static std::pair<agentframe::Header, std::string> readFrame(int fd) {
        agentframe::HeaderBytes raw{};
        if (!readAll(fd, raw.data(), raw.size())) return {};
        auto header = *agentframe::decodeHeader(raw);
        std::string payload(header.length, '\0');
        readAll(fd, payload.data(), payload.size());
        return {header, payload};
    }

    // TearDown runs before the members are destroyed, so the listening socket is closed before its
    // folder is removed.
    TempFolder temp;
    AgentSocketLocation location;
    AgentConnectorOptions options;
    int listening = -1;
};

TEST_F(ConnectorTest, ServerOfAnotherExecutableReceivesNothing) {
    // The one fault this check exists for: a same-user program that bound the
    // socket first must never see a request (the first one carries the key).
    options.agentExecutable = "/bin/sh";
    // The server needs its own thread, since open and the blocking accept have to proceed
    // together. recv returns 0 if the client hangs up without sending, and 1 if even one byte
    // arrived.
    auto received = std::async(std::launch::async, [this] {
        int peer = ::accept(listening, nullptr, nullptr);
        char byte;
        auto n = ::recv(peer, &byte, 1, 0);
        ::close(peer);
        return n;
    });
    // A peer that fails the check gives the same message as a socket with no server.
    EXPECT_EQ(messageOf([&] { AgentConnection::open(options); }), "索引代理尚未连接");
    EXPECT_EQ(received.get(), 0) << "the impostor got a byte";
}

TEST_F(ConnectorTest, NoServerAndNoStartIsNotConnected) {
    ::close(listening);
    ::unlink(location.socketPath.c_str());
    // Keeps TearDown from closing the old number again, which by then could belong to another open
    // file.
    listening = -1;
    EXPECT_EQ(messageOf([&] { AgentConnection::open(options); }), "索引代理尚未连接");
}

TEST_F(ConnectorTest, RepliesMatchByIdInCompletionOrderAndLateRepliesAreDropped) {
    auto server = std::async(std::launch::async, [this] {
        int peer = ::accept(listening, nullptr, nullptr);
        // All three requests are read before the first reply goes out, so the answers can come
        // back in an order other than that of sending.
        auto first = readFrame(peer);
        auto second = readFrame(peer);
        auto third = readFrame(peer);
        writeFrame(peer, second.first.id, "second:" + second.second);
        // No request carries this id. The replies after it must still arrive, so an unknown id may
        // not end the connection.
        writeFrame(peer, 999, "nobody asked");
        writeFrame(peer, third.first.id, "abandoned");
        writeFrame(peer, first.first.id, "first:" + first.second);
        auto fourth = readFrame(peer);
        writeFrame(peer, fourth.first.id, "");
        ::close(peer);
    });
    auto connection = AgentConnection::open(options);
    auto a = connection->send(Bytes("A"));
    auto b = connection->send(Bytes("B"));
    auto c = connection->send(Bytes("C"));
    // The server answers this id all the same. Whether that reply comes before or after this call,
    // A and D must still get theirs.
    connection->abandon(c.id);
    EXPECT_EQ(b.reply.get(), Bytes("second:B"));
    EXPECT_EQ(a.reply.get(), Bytes("first:A"));
    EXPECT_EQ(connection->call(Bytes("D"), std::chrono::seconds(10)), Bytes()) << "length 0 is the empty reply";
    // Waits until the server has closed its end, so that E meets a connection that is over and not
    // one about to end.
    server.get();
    EXPECT_EQ(messageOf([&] { connection->call(Bytes("E"), std::chrono::seconds(10)); }),
              "本地服务已断开，重新连接后即可继续搜索。");
}

TEST_F(ConnectorTest, OversizedReplyEndsTheConnectionAndTimeoutsAbandon) {
    // Holds back the oversized header until the timeout has been checked and the second request is
    // waiting for its reply.
    std::promise<void> release;
    auto server = std::async(std::launch::async, [this, released = release.get_future()]() mutable {
        int peer = ::accept(listening, nullptr, nullptr);
        auto slow = readFrame(peer);
        auto big = readFrame(peer);
        released.wait();
        // Announce one byte over the cap; the client must not allocate it.
        writeFrame(peer, big.first.id, "", static_cast<std::uint32_t>(agentframe::kReplyLimitBytes + 1));
        // Reads on until the client hangs up, so the end of the connection is the client's doing
        // and not caused by the server closing first.
        char byte;
        while (::recv(peer, &byte, 1, 0) > 0) {
        }
        ::close(peer);
    });
    auto connection = AgentConnection::open(options);
    // The server never answers this request. The next one goes out on the same connection, so a
    // timeout gives up one request and not the whole link.
    EXPECT_EQ(messageOf([&] { connection->call(Bytes("slow"), std::chrono::milliseconds(50)); }),
              "请求超时，请查看索引状态");
    auto big = connection->send(Bytes("big"));
    release.set_value();
    EXPECT_EQ(messageOf([&] { big.reply.get(); }), "本地服务已断开，重新连接后即可继续搜索。");
    EXPECT_FALSE(connection->isOpen());
    // The server loop ends only when the client's end closes, so the connection is released before
    // waiting for the server.
    connection.reset();
    server.get();
}

TEST(ChildStarter, ReportsAnExecutableThatCannotStart) {
    // A failed start has to reach the caller as an exception, not as the pid of a child that never
    // ran the program.
    EXPECT_THROW(agentclient::startDetachedChild("/nonexistent/agent", {}), std::system_error);
    TempFolder temp;
    auto marker = temp.path + "/ran";
    // The shell writes the marker only if its standard output is not a terminal, so the file
    // proves both that it ran and that it was cut off from one.
    auto pid = agentclient::startDetachedChild("/bin/sh", {"-c", "test -t 1 || echo ok > " + marker});
    EXPECT_GT(pid, 0);
    // Polls for at most 3000 times 10 ms, about 30 seconds, and stops as soon as the marker
    // appears.
    for (int i = 0; i < 3000 && !fs::exists(marker); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(fs::exists(marker));
}

}  // namespace
}  // namespace murnvale

namespace murnvale {
namespace {

// Collects the callbacks of one connection, posted to a manual executor as the application's GUI thread would.
struct CallbackLog {
    std::mutex mutex;
    std::vector<std::string> events;
    void add(std::string e) {
        std::lock_guard lock(mutex);
        events.push_back(std::move(e));
    }
    // Returns a copy made under the lock, so the caller can compare it while callbacks may still
    // add events.
    std::vector<std::string> all() {
        std::lock_guard lock(mutex);
        return events;
    }
};

// Flattens both outcomes to one string: a null error means the bytes are the reply, otherwise the
// exception is rethrown to get at its text.
std::string describeReply(const Bytes& reply, std::exception_ptr error) {
    if (!error) return "reply:" + std::string(reply.begin(), reply.end());
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return std::string("error:") + e.what();
    }
}

TEST_F(ConnectorTest, CallbacksRunOnTheirExecutorOnceEachAndTheCloseIsReportedOnce) {
    auto server = std::async(std::launch::async, [this] {
        int peer = ::accept(listening, nullptr, nullptr);
        auto answered = readFrame(peer);
        auto unanswered = readFrame(peer);
        writeFrame(peer, answered.first.id, "pong");
        ::close(peer);  // the second request is never answered
        return unanswered.first.id;
    });
    ManualExecutor gui;
    CallbackLog log;
    auto connection = AgentConnection::open(options);
    connection->onClose([&] { log.add("closed"); }, gui.lifetime());
    connection->send(Bytes("ping"), [&](Bytes r, std::exception_ptr e) { log.add(describeReply(r, e)); },
                     gui.lifetime());
    connection->send(Bytes("lost"), [&](Bytes r, std::exception_ptr e) { log.add(describeReply(r, e)); },
                     gui.lifetime());
    server.get();
    // The server thread has finished, but the client may not have posted its callbacks yet, so
    // this pumps until all three are logged.
    ASSERT_TRUE(gui.runUntil([&] { return log.all().size() == 3; }));
    // Gives a wrongly repeated callback its chance to run before the log is compared.
    gui.runUntilIdle();
    EXPECT_EQ(log.all(), (std::vector<std::string>{"reply:pong", "error:本地服务已断开，重新连接后即可继续搜索。",
                                                   "closed"}));

    // Ended: a later send fails at once, a later close handler is told at once, a close reports nothing more.
    connection->send(Bytes("late"), [&](Bytes r, std::exception_ptr e) { log.add(describeReply(r, e)); });
    connection->onClose([&] { log.add("closed again"); });
    connection->close();
    gui.runUntilIdle();
    auto events = log.all();
    // Three earlier events plus the late send's error and the late handler make five; a report
    // from close() would be a sixth.
    ASSERT_EQ(events.size(), 5u);
    EXPECT_EQ(events[3], "error:本地服务已断开，重新连接后即可继续搜索。");
    EXPECT_EQ(events[4], "closed again");
}

TEST_F(ConnectorTest, ClearedCloseHandlerIsNotToldOfADeliberateClose) {
    auto server = std::async(std::launch::async, [this] {
        int peer = ::accept(listening, nullptr, nullptr);
        char byte;
        while (::recv(peer, &byte, 1, 0) > 0) {
        }
        ::close(peer);
    });
    bool told = false;
    auto connection = AgentConnection::open(options);
    connection->onClose([&] { told = true; });
    // An empty handler takes the place of the one set before it.
    connection->onClose({});
    connection->close();
    // Dropping the connection before the flag is read also covers a report made during
    // destruction.
    connection.reset();
    server.get();
    EXPECT_FALSE(told);
}

}  // namespace
}  // namespace murnvale
