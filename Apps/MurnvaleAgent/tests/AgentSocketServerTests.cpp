// The socket server in this process, with a stand-in service: lifetime
// rules with short durations, replies racing from many threads onto one
// connection, replies for connections that are gone, and the bounds on
// request bytes held for pipelining clients. The test binary is its own
// trusted client.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <filesystem>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "AgentProcess.h"
#include "AgentSocketServer.h"
#include "murnvale/platformmac/AgentFrame.h"
#include "murnvale/platformmac/AgentSocketLocation.h"

namespace murnvale::agentservice {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Answers each request with its own bytes, from a fresh thread, or keeps the reply for later.
class EchoService final : public IndexAgentProtocol {
public:
    bool hold = false;
    std::mutex mutex;
    std::vector<Reply> held;
    std::atomic<int> requests{0};

    void request(Bytes request, Reply reply) override {
        ++requests;
        if (hold) {
            std::lock_guard lock(mutex);
            held.push_back(std::move(reply));
            return;
        }
        std::thread([request = std::move(request), reply = std::move(reply)]() mutable { reply(request); }).detach();
    }
};

// Works through requests one at a time in their order of arrival, as the
// agent's executor does: a request tagged "big:" takes `work`, others none.
// It keeps the largest number of request bytes it held unanswered, per tag
// (the part before ':') and in total.
class QueueService final : public IndexAgentProtocol {
public:
    explicit QueueService(std::chrono::milliseconds work) : work_(work), worker_([this] { run(); }) {}
    ~QueueService() override {
        {
            std::lock_guard lock(mutex_);
            ending_ = true;
        }
        wake_.notify_all();
        worker_.join();
    }

    void request(Bytes request, Reply reply) override {
        std::string text(request.begin(), request.end());
        std::string tag = text.substr(0, text.find(':'));
        std::lock_guard lock(mutex_);
        if (tag == "status") queuedAheadOfStatus = queue_.size();
        heldByTag[tag] += request.size();
        held_ += request.size();
        mostByTag[tag] = std::max(mostByTag[tag], heldByTag[tag]);
        mostHeld = std::max(mostHeld, held_);
        queue_.push_back({tag, request.size(), std::move(reply)});
        wake_.notify_all();
    }

    std::map<std::string, std::size_t> mostByTag;
    std::size_t mostHeld = 0;
    std::optional<std::size_t> queuedAheadOfStatus;
    std::mutex& mutex() { return mutex_; }

private:
    struct Job {
        std::string tag;
        std::size_t size;
        Reply reply;
    };
    void run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [this] { return ending_ || !queue_.empty(); });
            if (queue_.empty()) return;
            auto job = std::move(queue_.front());
            queue_.pop_front();
            lock.unlock();
            if (job.tag.starts_with("big")) std::this_thread::sleep_for(work_);  // the work being stood in for
            lock.lock();
            heldByTag[job.tag] -= job.size;
            held_ -= job.size;
            lock.unlock();
            job.reply(Bytes(job.tag));
            lock.lock();
        }
    }

    std::chrono::milliseconds work_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Job> queue_;
    std::map<std::string, std::size_t> heldByTag;
    std::size_t held_ = 0;
    bool ending_ = false;
    std::thread worker_;
};

class ServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/murnvale-server-XXXXXX";
        root = ::mkdtemp(pattern);
        location = AgentSocketLocation::inFolder(root + "/murnvale");
        auto owner = AgentSocketOwner::acquire(location, kAgentSocketName);
        ASSERT_TRUE(owner);
        owner_.emplace(std::move(*owner));
        options.trustedClient = fs::read_symlink("/proc/self/exe").string();
    }
    void TearDown() override {
        owner_.reset();
        fs::remove_all(root);
    }

    // Runs the server on its own thread; the future is ready when run() returned.
    std::future<void> serve() { return serve(service); }
    std::future<void> serve(IndexAgentProtocol& with) {
        server = std::make_unique<AgentSocketServer>(owner_->takeListeningSocket(), with, options);
        return std::async(std::launch::async, [this] { server->run(); });
    }

    int connectClient() {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, location.socketPath.c_str());
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        return fd;
    }

    static void sendFrame(int fd, std::uint64_t id, const std::string& payload) {
        auto header = agentframe::encodeHeader({id, static_cast<std::uint32_t>(payload.size())});
        std::string bytes(header.begin(), header.end());
        bytes += payload;
        ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), (ssize_t)bytes.size());
    }

    // Pipelines `count` requests of `size` bytes tagged `tag` from a thread of
    // its own (the server may stop reading); joined by the caller.
    static std::thread pipeline(int fd, const std::string& tag, int count, std::size_t size) {
        return std::thread([fd, tag, count, size] {
            std::string payload = tag + ":" + std::string(size - tag.size() - 1, 'q');
            for (int id = 1; id <= count; ++id) sendFrame(fd, static_cast<std::uint64_t>(id), payload);
        });
    }

    static std::optional<std::pair<std::uint64_t, std::string>> readFrame(int fd) {
        auto readAll = [fd](void* data, std::size_t size) {
            auto* p = static_cast<char*>(data);
            while (size > 0) {
                auto n = ::recv(fd, p, size, 0);
                if (n <= 0) return false;
                p += n;
                size -= static_cast<std::size_t>(n);
            }
            return true;
        };
        agentframe::HeaderBytes raw{};
        if (!readAll(raw.data(), raw.size())) return std::nullopt;
        auto header = agentframe::decodeHeader(raw);
        if (!header) return std::nullopt;
        std::string payload(header->length, '\0');
        if (!readAll(payload.data(), payload.size())) return std::nullopt;
        return std::make_pair(header->id, payload);
    }

    std::string root;
    AgentSocketLocation location;
    std::optional<AgentSocketOwner> owner_;
    AgentServerOptions options;
    EchoService service;
    std::unique_ptr<AgentSocketServer> server;
};

TEST_F(ServerTest, EndsWhenNoClientCameAndRefusedOnesDoNotCount) {
    options.trustedClient = "/bin/sh";  // nobody here runs it
    // Long enough for the peer check (it hashes this test binary) to finish first.
    options.waitForFirstClient = 2s;
    auto started = std::chrono::steady_clock::now();
    auto done = serve();
    int stranger = connectClient();
    sendFrame(stranger, 1, "{}");
    char byte;
    EXPECT_LE(::recv(stranger, &byte, 1, 0), 0) << "a refused peer is closed without a byte";
    ::close(stranger);
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
    EXPECT_GE(std::chrono::steady_clock::now() - started, 2s);
    EXPECT_EQ(server->counters().refused, 1u);
    EXPECT_EQ(server->counters().accepted, 0u);
    EXPECT_EQ(service.requests, 0);
}

TEST_F(ServerTest, LingersAfterTheLastClientOnlyAndANewClientKeepsItAlive) {
    options.lingerAfterLastClient = 300ms;
    options.waitForFirstClient = 60s;
    auto done = serve();
    int a = connectClient();
    sendFrame(a, 1, "x");
    ASSERT_TRUE(readFrame(a));
    int b = connectClient();
    sendFrame(b, 1, "y");
    ASSERT_TRUE(readFrame(b));
    ::close(a);
    EXPECT_EQ(done.wait_for(700ms), std::future_status::timeout) << "one client is still there";
    ::close(b);
    int c = connectClient();  // within the linger: keeps it alive
    sendFrame(c, 1, "z");
    ASSERT_TRUE(readFrame(c));
    EXPECT_EQ(done.wait_for(700ms), std::future_status::timeout);
    auto closed = std::chrono::steady_clock::now();
    ::close(c);
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
    EXPECT_GE(std::chrono::steady_clock::now() - closed, 250ms);
}

TEST_F(ServerTest, RepliesFromManyThreadsArriveWholeWithTheirIds) {
    auto done = serve();
    int fd = connectClient();
    std::set<std::uint64_t> expected;
    for (std::uint64_t id = 1; id <= 200; ++id) {
        sendFrame(fd, id, std::string(static_cast<std::size_t>(id * 97 % 5000), static_cast<char>('a' + id % 26)));
        expected.insert(id);
    }
    std::set<std::uint64_t> seen;
    for (int i = 0; i < 200; ++i) {
        auto frame = readFrame(fd);
        ASSERT_TRUE(frame);
        EXPECT_EQ(frame->second, std::string(static_cast<std::size_t>(frame->first * 97 % 5000),
                                             static_cast<char>('a' + frame->first % 26)));
        seen.insert(frame->first);
    }
    EXPECT_EQ(seen, expected);
    ::close(fd);
    server->stop();
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
}

TEST_F(ServerTest, RepliesForClosedConnectionsAreDropped) {
    service.hold = true;
    auto done = serve();
    int gone = connectClient();
    sendFrame(gone, 7, "pending");
    int stays = connectClient();
    sendFrame(stays, 8, "pending too");
    while (service.requests < 2) std::this_thread::sleep_for(5ms);
    ::close(gone);
    std::this_thread::sleep_for(100ms);
    {
        std::lock_guard lock(service.mutex);
        for (auto& reply : service.held) reply(Bytes("late"));
    }
    auto frame = readFrame(stays);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->first, 8u);
    // A reply that comes after the loop has ended has nowhere to go, and must not crash.
    sendFrame(stays, 9, "answered after the end");
    while (service.requests < 3) std::this_thread::sleep_for(5ms);
    server->stop();
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
    server.reset();
    {
        std::lock_guard lock(service.mutex);
        service.held.at(2)(Bytes("too late"));
    }
    ::close(stays);
}

// Clients that pipeline large requests faster than the service answers them:
// the server stops reading a connection at its bound and all connections at
// the total, and still every request gets its one reply.
TEST_F(ServerTest, HeldRequestBytesStayWithinTheBoundsAndEveryRequestIsAnswered) {
    // Far slower than reading a request, so an unbounded server would hold many.
    QueueService queue(200ms);
    auto done = serve(queue);
    constexpr int kConnections = 5, kRequests = 5;
    constexpr std::size_t kSize = 1'500'000;
    std::vector<int> fds;
    std::vector<std::thread> writers;
    for (int c = 0; c < kConnections; ++c) {
        fds.push_back(connectClient());
        writers.push_back(pipeline(fds.back(), "big" + std::to_string(c), kRequests, kSize));
    }
    for (int c = 0; c < kConnections; ++c) {
        std::multiset<std::uint64_t> ids;
        for (int i = 0; i < kRequests; ++i) {
            auto frame = readFrame(fds[c]);
            ASSERT_TRUE(frame);
            EXPECT_EQ(frame->second, "big" + std::to_string(c));
            ids.insert(frame->first);
        }
        EXPECT_EQ(ids, (std::multiset<std::uint64_t>{1, 2, 3, 4, 5}));
    }
    for (auto& writer : writers) writer.join();
    {
        std::lock_guard lock(queue.mutex());
        for (const auto& [tag, most] : queue.mostByTag) EXPECT_LE(most, kConnectionHeldBytes) << tag;
        EXPECT_LE(queue.mostHeld, kTotalHeldBytes);
    }
    for (int fd : fds) ::close(fd);
    server->stop();
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
}

// A cheap request of a second client waits behind what the first one has in
// the service, never behind everything the first one has sent.
TEST_F(ServerTest, AnotherClientsRequestIsNotQueuedBehindOnesPipeline) {
    // Far slower than reading a request, so an unbounded server would read them all ahead.
    QueueService queue(500ms);
    auto done = serve(queue);
    int busy = connectClient();
    constexpr int kRequests = 8;
    auto writer = pipeline(busy, "big", kRequests, 3'000'000);
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(readFrame(busy));  // the service is at work on them
    int other = connectClient();
    sendFrame(other, 1, "status:");
    auto reply = readFrame(other);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->second, "status");
    {
        std::lock_guard lock(queue.mutex());
        ASSERT_TRUE(queue.queuedAheadOfStatus);
        EXPECT_LE(*queue.queuedAheadOfStatus, 1u) << "requests of the first client queued ahead";
    }
    for (int i = 2; i < kRequests; ++i) ASSERT_TRUE(readFrame(busy));
    writer.join();
    ::close(busy);
    ::close(other);
    server->stop();
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
}

}  // namespace
}  // namespace murnvale::agentservice
