// A stand-in agent for the store tests: a Unix socket server in the test
// process, in a temporary AgentSocketLocation, that speaks agentframe frames
// and answers each AgentRequest through a script. Since the server is the
// test executable itself, connector options whose agentExecutable is the
// test executable pass the real peer check.
//
// The script runs on the server's thread. It may answer at once, hold the
// reply (answered later with reply()), or answer raw bytes. Every decoded
// request is recorded in arrival order. Thread-safe.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "murnvale/platformmac/AgentConnector.h"
#include "murnvale/platformmac/AgentSocketLocation.h"
#include "murnvale/sharedprotocol/AgentProtocol.h"

namespace murnvale::app::testing {

// What the script does with one request.
struct Hold {};
using ScriptedReply = std::variant<AgentResponse, Hold, Bytes>;

class ScriptedAgent {
public:
    using Script = std::function<ScriptedReply(const AgentRequest&)>;

    // Serves in a new temporary folder; the default script answers every
    // action with the current status (and "ready" for "initialize").
    ScriptedAgent();
    ~ScriptedAgent();
    ScriptedAgent(const ScriptedAgent&) = delete;
    ScriptedAgent& operator=(const ScriptedAgent&) = delete;

    void setScript(Script script);
    // The status the default script reports.
    void setStatus(IndexStatus status);
    IndexStatus statusNow() const;

    // Options that reach this server and trust it (no agent is started).
    AgentConnectorOptions options() const;
    const AgentSocketLocation& location() const { return location_; }

    // Every request received, in order.
    std::vector<AgentRequest> requests() const;
    std::vector<std::string> actions() const;
    std::size_t count(const std::string& action) const;
    void clearRequests();
    // Waits until `n` requests of `action` arrived, running the GUI thread's
    // events meanwhile (call it on that thread).
    bool waitFor(const std::string& action, std::size_t n = 1,
                 std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

    // Ids of held requests of `action`, oldest first.
    std::vector<std::uint64_t> held(const std::string& action) const;
    // Answers a held request.
    void reply(std::uint64_t id, const AgentResponse& response);
    // Ends every client connection, as a crashed agent would.
    void dropClients();
    std::size_t connectionsAccepted() const { return accepted_.load(); }

    // The default answer to a request.
    AgentResponse standardReply(const AgentRequest& request) const;

private:
    struct Client {
        int socket = -1;
        std::mutex writeMutex;
    };
    void acceptLoop();
    void serve(std::shared_ptr<Client> client);
    void write(Client& client, std::uint64_t id, const Bytes& payload);

    std::filesystem::path folder_;
    AgentSocketLocation location_;
    int listener_ = -1;
    std::atomic<bool> stopping_{false};
    std::atomic<std::size_t> accepted_{0};
    std::thread acceptThread_;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    Script script_;
    IndexStatus status_;
    std::vector<AgentRequest> requests_;
    // Requests recorded whose answer (held or written) is not decided yet, by
    // action: waitFor counts a request only once its hold can be seen.
    std::map<std::string, std::size_t> undecided_;
    struct HeldRequest {
        std::uint64_t id;
        std::string action;
        std::weak_ptr<Client> client;
    };
    std::vector<HeldRequest> held_;
    std::vector<std::shared_ptr<Client>> clients_;
    std::vector<std::shared_ptr<Client>> allClients_;  // closed at the end
    std::vector<std::thread> serveThreads_;
};

// A fresh temporary folder, removed with the object.
class TemporaryFolder {
public:
    TemporaryFolder();
    ~TemporaryFolder();
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// This test executable's path.
std::string ownExecutable();

}  // namespace murnvale::app::testing
