// The sign-in loopback receiver driven by a raw TCP client, as a browser (or
// any local process) would reach it.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "murnvale/platformmac/testing/SecretTestSupport.h"
#include "murnvale/platformmac/OAuthLoopback.h"
#include "murnvale/sharedprotocol/MurnvaleError.h"

namespace murnvale {
namespace {

using namespace std::chrono_literals;

const std::string kHeaders =
    "\r\nContent-Type: text/plain; charset=utf-8\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n";
// The answers carry no Content-Length, so the body ends where the connection closes and a client
// has to read up to EOF. Both strings are built from kHeaders, which must stay defined above them
// because globals in one file are initialised in order.
const std::string kAccepted = "HTTP/1.1 200 OK" + kHeaders + "已收到授权，可以返回 Orlivo。";
const std::string kRefused = "HTTP/1.1 400 Bad Request" + kHeaders + "无效的授权回调";

// A blocking TCP client that owns one socket and closes it on destruction. Errors are not thrown:
// a failed connect is kept for connected(), and a failed send shows up in what readToEnd returns.
class Client {
public:
    explicit Client(std::uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // TCP_NODELAY stops the kernel from gathering small writes, so bytes sent one at a time go
        // out as separate segments.
        int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~Client() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool connected() const { return connected_; }
    // Closes only the sending half. The peer sees the end of the request, while an answer could
    // still be read here.
    void finishSending() { ::shutdown(fd_, SHUT_WR); }
    void send(std::string_view bytes) {
        while (!bytes.empty()) {
            // The receiver may close while bytes are still being sent. MSG_NOSIGNAL turns that
            // into an error return, where SIGPIPE would end the whole test process.
            ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
    }
    // Everything up to EOF; "(timeout)" appended when none came in time.
    std::string readToEnd(std::chrono::milliseconds limit = 5000ms) {
        std::string out;
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (true) {
            // The time left is worked out again each round, so the limit covers the whole read and
            // a slow trickle of bytes cannot extend it.
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left <= 0ms) return out + "(timeout)";
            pollfd p{fd_, POLLIN, 0};
            // A timeout or an interrupted poll returns to the top of the loop, where the deadline
            // decides whether to go on.
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char buf[4096];
            ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) return out;  // EOF (or reset: closed without an answer)
            out.append(buf, static_cast<std::size_t>(n));
        }
    }

private:
    int fd_ = -1;
    bool connected_ = false;
};

std::uint16_t portOf(const std::string& redirect) {
    auto colon = redirect.rfind(':');
    return static_cast<std::uint16_t>(std::stoi(redirect.substr(colon + 1)));
}

std::string request(const std::string& target, const std::string& method = "GET") {
    return method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
}

// Waits for the future and names how it ended. get() uses the future up, so each one can be asked
// only once. "(no error)" means it delivered a value.
template <class T>
std::string errorOf(std::future<T>& f) {
    try {
        f.get();
    } catch (const OperationCancelled&) {
        return "cancelled";
    } catch (const MurnvaleError& e) {
        return e.message();
    } catch (const std::exception& e) {
        return std::string("other: ") + e.what();
    }
    return "(no error)";
}

class OAuthLoopbackTest : public ::testing::Test {
protected:
    // The expected answers and error messages are the Chinese texts, so the language is fixed
    // before the first test runs.
    static void SetUpTestSuite() { testing::useSimplifiedChinese(); }
};

TEST_F(OAuthLoopbackTest, AcceptsTheRedirectAndAnswersBeforeClosing) {
    OAuthLoopback loopback("s");
    std::string redirect = loopback.start().get();
    auto port = portOf(redirect);
    EXPECT_EQ(redirect, "http://127.0.0.1:" + std::to_string(port) + "/callback");
    EXPECT_EQ(loopback.listeningAddress(), "127.0.0.1");
    auto callback = loopback.waitForCallback();

    // One byte per segment, the header end arriving last.
    Client client(port);
    ASSERT_TRUE(client.connected());
    // The receiver has to collect the request across many reads and may judge it only once the
    // blank line is complete.
    for (char c : request("/callback?code=c&state=s")) {
        client.send(std::string_view(&c, 1));
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(client.readToEnd(), kAccepted);
    EXPECT_EQ(callback.get(), "http://127.0.0.1:" + std::to_string(port) + "/callback?code=c&state=s");

    // Finished: the listener is gone, a later wait answers at once, cancel changes nothing.
    EXPECT_FALSE(Client(port).connected());
    // Comes after success on purpose: the address that was received must survive it and still be
    // handed to the second wait.
    loopback.cancel();
    EXPECT_EQ(loopback.waitForCallback().get(), "http://127.0.0.1:" + std::to_string(port) + "/callback?code=c&state=s");
}

TEST_F(OAuthLoopbackTest, RefusesBadRequestsAndKeepsListening) {
    // A state with a space in it lets the cases below tell the escape %20, which matches, from a
    // plus sign, which does not.
    OAuthLoopback loopback("s p");
    auto port = portOf(loopback.start().get());
    auto callback = loopback.waitForCallback();
    struct Case {
        const char* name;
        std::string bytes;
    };
    // Most rows change one thing in a request that would otherwise pass. A repeated state is
    // refused even though both values match, and "two tokens" is a request line without the HTTP
    // version.
    const Case cases[] = {
        {"no query", request("/callback")},
        {"POST", request("/callback?code=c&state=s%20p", "POST")},
        {"wrong path", request("/other?code=c&state=s%20p")},
        {"wrong state", request("/callback?code=c&state=x")},
        {"plus is no space", request("/callback?code=c&state=s+p")},
        {"state twice", request("/callback?state=s%20p&code=c&state=s%20p")},
        {"no state", request("/callback?code=c")},
        {"state without value", request("/callback?code=c&state")},
        {"broken escape", request("/callback?code=%zz&state=s%20p")},
        {"two tokens", "GET /callback?state=s%20p\r\n\r\n"},
    };
    for (const auto& c : cases) {
        Client client(port);
        client.send(c.bytes);
        EXPECT_EQ(client.readToEnd(), kRefused) << c.name;
    }
    // Asking with a zero timeout does not block. The ten refusals must have left the wait open,
    // neither fulfilled nor failed.
    EXPECT_EQ(callback.wait_for(0s), std::future_status::timeout);
    Client good(port);
    good.send(request("/callback?code=c&state=s%20p"));
    EXPECT_EQ(good.readToEnd(), kAccepted);
    // The address is handed on as it was sent, with %20 still escaped.
    EXPECT_EQ(callback.get(), "http://127.0.0.1:" + std::to_string(port) + "/callback?code=c&state=s%20p");
}

TEST_F(OAuthLoopbackTest, OversizedOrUnfinishedRequestsGetNoAnswer) {
    OAuthLoopback loopback("s");
    auto port = portOf(loopback.start().get());
    auto callback = loopback.waitForCallback();

    // 8,193 bytes whose header end is the last 4: the size test comes first.
    std::string big = "GET /callback?code=c&state=s HTTP/1.1\r\nX-Pad: ";
    // The text so far is 46 bytes and the end is 4, so 8,143 letters bring the total to 8,193, one
    // more than 8,192. Path and state are valid, which leaves size as the only reason to drop it.
    big += std::string(8193 - big.size() - 4, 'a') + "\r\n\r\n";
    ASSERT_EQ(big.size(), 8193u);
    {
        Client client(port);
        client.send(big);
        EXPECT_EQ(client.readToEnd(), "");
    }
    {
        // The peer ends before the header end.
        Client client(port);
        client.send("GET /callback?code=c&state=s HTTP/1.1\r\n");
        client.finishSending();
        EXPECT_EQ(client.readToEnd(), "");
    }
    Client good(port);
    good.send(request("/callback?code=c&state=s"));
    EXPECT_EQ(good.readToEnd(), kAccepted);
    // get() rethrows a failure, so this shows that the dropped connections did not end the wait.
    EXPECT_NO_THROW(callback.get());
}

TEST_F(OAuthLoopbackTest, NinthConnectionIsClosedAtOnce) {
    OAuthLoopback loopback("s");
    auto port = portOf(loopback.start().get());
    std::vector<std::unique_ptr<Client>> idle;
    // These connect and send nothing, which occupies every slot the receiver allows.
    for (std::size_t i = 0; i < OAuthLoopback::kMaxConnections; ++i) idle.push_back(std::make_unique<Client>(port));
    Client ninth(port);
    // An empty result means the connection was closed without an answer. Had it been left waiting,
    // the text would be "(timeout)".
    EXPECT_EQ(ninth.readToEnd(2000ms), "");
    // The eight stay open (the default idle limit is far away).
    EXPECT_EQ(idle.front()->readToEnd(200ms), "(timeout)");
}

TEST_F(OAuthLoopbackTest, IdleConnectionsAreDroppedSoTheRedirectGetsIn) {
    // The limit is shortened to 300 ms so that the 3,000 ms reads below comfortably outlast it.
    OAuthLoopback loopback("s", OAuthLoopback::Options{.idleLimit = 300ms});
    auto port = portOf(loopback.start().get());
    auto callback = loopback.waitForCallback();
    std::vector<std::unique_ptr<Client>> idle;
    for (std::size_t i = 0; i < OAuthLoopback::kMaxConnections; ++i) idle.push_back(std::make_unique<Client>(port));
    // Reading each one to EOF also makes sure the slots are being given back before the real
    // redirect connects.
    for (auto& c : idle) EXPECT_EQ(c->readToEnd(3000ms), "");  // dropped, no answer
    Client good(port);
    good.send(request("/callback?code=c&state=s"));
    EXPECT_EQ(good.readToEnd(), kAccepted);
    EXPECT_NO_THROW(callback.get());
}

TEST_F(OAuthLoopbackTest, CancelEndsTheWaitAndClosesTheListener) {
    OAuthLoopback loopback("s");
    auto port = portOf(loopback.start().get());
    auto callback = loopback.waitForCallback();
    // An open connection that has sent nothing; cancelling must close it as well as the listener.
    Client pending(port);
    loopback.cancel();
    EXPECT_EQ(errorOf(callback), "cancelled");
    EXPECT_FALSE(Client(port).connected());
    EXPECT_EQ(pending.readToEnd(), "");
    // A cancelled receiver cannot be started again. The call still returns a future, and that
    // future carries the cancellation.
    auto again = loopback.start();
    EXPECT_EQ(errorOf(again), "cancelled");
}

TEST_F(OAuthLoopbackTest, CancelWhileStartWaitsAndStartTwice) {
    {
        // The ten-second delay keeps start() unfinished, so cancel() is sure to arrive while it
        // waits.
        OAuthLoopback loopback("s", OAuthLoopback::Options{.readyDelay = 10'000ms});
        auto started = loopback.start();
        auto callback = loopback.waitForCallback();
        loopback.cancel();
        // The two futures end differently: start() reports that the callback was not ready, while
        // the wait reports the cancellation.
        EXPECT_EQ(errorOf(started), "授权回调未就绪");
        EXPECT_EQ(errorOf(callback), "cancelled");
    }
    {
        OAuthLoopback loopback("s");
        auto port = portOf(loopback.start().get());
        // Only the second start fails. The first listener keeps its port and still accepts the
        // redirect below.
        auto second = loopback.start();
        EXPECT_EQ(errorOf(second), "cancelled");
        auto callback = loopback.waitForCallback();
        Client good(port);
        good.send(request("/callback?code=c&state=s"));
        EXPECT_EQ(good.readToEnd(), kAccepted);
        EXPECT_NO_THROW(callback.get());
    }
    {
        OAuthLoopback loopback("s");
        // The function passed in answers true straight away, and start() then ends as cancelled.
        auto started = loopback.start([] { return true; });
        EXPECT_EQ(errorOf(started), "cancelled");
    }
}

}  // namespace
}  // namespace murnvale
