// The client end of the agent's socket, for the application and the tests.
//
// open() finds the agent's socket, checks the folder it lies in, connects
// and checks the process at the other end (our user, running the expected
// agent executable) before a single byte is sent: a same-user program that
// bound the socket first never sees a request, and so never the index key.
// When no agent answers, it starts the agent executable itself and retries
// for up to five seconds. The agent it starts gets PR_SET_PDEATHSIG, so it
// ends with the process that started it.
//
// An AgentConnection is thread-safe: send() may be called from any thread.
// Replies are matched to requests by id on the connection's reader thread;
// a reply over kReplyLimitBytes, a bad frame or a closed socket ends the
// connection and fails every waiting reply with "本地服务已断开，重新连接后即可继续搜索。".
//
// Callers that must not block (the application's GUI thread) use the
// callback form of send() and onClose(). A callback given an executor is
// posted to it; without one it runs on the reader thread (or at once on the
// calling thread when the connection has already ended).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "murnvale/platformmac/AgentSocketLocation.h"
#include "murnvale/platformmac/PeerIdentity.h"
#include "murnvale/sharedprotocol/Base64.h"
#include "murnvale/sharedprotocol/Executor.h"

namespace murnvale {

struct AgentConnectorOptions {
    // The agent we expect at the other end, and start when none answers.
    std::string agentExecutable;
    // Extra arguments for a started agent (the test agent's options).
    std::vector<std::string> agentArguments;
    AgentSocketLocation location = AgentSocketLocation::standard();
    bool startAgentWhenAbsent = true;
    std::chrono::milliseconds startTimeout{5000};
    // Shared so a process checks a given agent build only once.
    std::shared_ptr<ExecutableDigests> digests;

    // The agent of our own installation: "MurnvaleAgent" beside this executable.
    static AgentConnectorOptions forInstallation();
};

class AgentConnection : public std::enable_shared_from_this<AgentConnection> {
public:
    struct PendingReply {
        std::uint64_t id = 0;
        std::future<Bytes> reply;  // empty bytes: the agent refused to read the request
    };
    // The reply bytes, or the error (the loss error) with empty bytes.
    using ReplyCallback = std::function<void(Bytes reply, std::exception_ptr error)>;

    // Connects and checks the agent. Throws MurnvaleError "索引代理尚未连接"
    // when no trusted agent answers in time.
    static std::shared_ptr<AgentConnection> open(const AgentConnectorOptions& options);
    ~AgentConnection();
    AgentConnection(const AgentConnection&) = delete;
    AgentConnection& operator=(const AgentConnection&) = delete;

    // Sends one request; its reply arrives through the future.
    PendingReply send(const Bytes& request);
    // Sends one request; `done` runs exactly once with its reply or the loss
    // error, unless the request is abandoned first. Returns the request's id.
    std::uint64_t send(const Bytes& request, ReplyCallback done,
                       std::shared_ptr<ExecutorLifetime> executor = nullptr);
    // Runs `handler` once when the connection ends, whoever ends it; at once
    // when it has already ended. An empty handler clears it, so a caller
    // that closes the connection on purpose is not told.
    void onClose(std::function<void()> handler, std::shared_ptr<ExecutorLifetime> executor = nullptr);
    // Sends and waits; throws MurnvaleError "请求超时，请查看索引状态" after
    // `timeout` (a late reply is then dropped) or the loss error.
    Bytes call(const Bytes& request, std::chrono::milliseconds timeout);
    // Forget a request: its reply, if it comes, is dropped.
    void abandon(std::uint64_t id);

    bool isOpen() const { return open_.load(); }
    void close();
    // The pid of the checked agent.
    pid_t agentProcess() const { return agentPid_; }

private:
    AgentConnection(int socket, pid_t agent);
    // One waiting request: a future's promise or a callback.
    struct Waiter {
        std::optional<std::promise<Bytes>> promise;
        ReplyCallback callback;
        std::shared_ptr<ExecutorLifetime> executor;
    };
    void readLoop();
    void fail();
    void complete(Waiter waiter, Bytes reply, std::exception_ptr error);
    static void deliver(const std::shared_ptr<ExecutorLifetime>& executor, std::function<void()> job);
    std::uint64_t enqueue(const Bytes& request, Waiter waiter);

    int socket_;
    pid_t agentPid_;
    std::atomic<bool> open_{true};
    std::mutex writeMutex_;
    std::mutex pendingMutex_;
    std::map<std::uint64_t, Waiter> pending_;
    std::uint64_t nextID_ = 1;
    std::function<void()> closeHandler_;  // guarded by pendingMutex_
    std::shared_ptr<ExecutorLifetime> closeExecutor_;
    bool closeReported_ = false;          // guarded by pendingMutex_
    std::thread reader_;
};

// The pieces of open(), for callers (and tests) that need a step alone.
namespace agentclient {

enum class ConnectResult { connected, absent, refused };

// One attempt: connect to the socket and verify the peer; `socket` is set on success.
ConnectResult connectOnce(const AgentConnectorOptions& options, int& socket, pid_t& agent);

struct VerifiedSocket {
    int socket = -1;  // the caller owns it
    pid_t agent = 0;
};
// What open() does before it builds the connection: attempts, starting the
// agent when it is absent, until the timeout. Throws MurnvaleError "索引代理尚未连接".
VerifiedSocket connect(const AgentConnectorOptions& options);

// Starts the executable with the arguments, stdin and stdout on /dev/null,
// other descriptors closed, PR_SET_PDEATHSIG = SIGTERM tied to a thread that
// lives as long as this process. Returns the child's pid; throws
// std::system_error when it could not be started.
pid_t startDetachedChild(const std::string& executable, const std::vector<std::string>& arguments);

}  // namespace agentclient

}  // namespace murnvale
