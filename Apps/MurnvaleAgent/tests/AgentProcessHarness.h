// Starts the real test agent and the stand-in client as processes, each in a
// throw-away home: HOME and the XDG folders point into a temporary folder, so
// every test has its own socket folder and data folder.
//
// A Relay is one MurnvaleTestClient: frames written to it go to the agent
// unchanged, and what the agent sends back is read from it byte for byte.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

#include "murnvale/sharedprotocol/testing/Patience.h"

namespace murnvale::agenttest {

std::string agentExecutable();   // MurnvaleAgentTest
std::string clientExecutable();  // MurnvaleTestClient

struct Frame {
    std::uint64_t id = 0;
    std::string payload;
};

std::string frameBytes(std::uint64_t id, const std::string& payload);

// A process started with the given environment; killed and reaped on destruction.
class Process {
public:
    Process() = default;
    // `errorLog`, when given, receives the process's standard error (appended).
    Process(const std::vector<std::string>& argv, const std::vector<std::string>& environment, bool pipes,
            const std::string& errorLog = {});
    Process(Process&& other) noexcept;
    Process& operator=(Process&& other) noexcept;
    ~Process();

    pid_t pid() const { return pid_; }
    // Waits for the exit; none when it is still running after `timeout`.
    std::optional<int> waitForExit(std::chrono::milliseconds timeout);
    bool running();
    void kill(int signal);

    bool write(const std::string& bytes);
    void closeInput();
    // Reads exactly n bytes; none on end of file or timeout.
    std::optional<std::string> read(std::size_t n, std::chrono::milliseconds timeout);
    // True when the output ends without another byte within the timeout.
    bool outputEndsEmpty(std::chrono::milliseconds timeout);

private:
    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    std::optional<int> status_;
};

class Relay {
public:
    explicit Relay(Process process) : process_(std::move(process)) {}
    void send(std::uint64_t id, const std::string& payload) { process_.write(frameBytes(id, payload)); }
    void sendRaw(const std::string& bytes) { process_.write(bytes); }
    std::optional<Frame> read(std::chrono::milliseconds timeout = murnvale::testing::kPatience);
    // Sends and reads the reply, which must carry the same id.
    std::string call(std::uint64_t id, const std::string& payload);
    Process& process() { return process_; }

private:
    Process process_;
};

// One user's world: folders, environment, the agent and its clients.
class AgentHome {
public:
    AgentHome();
    ~AgentHome();

    std::string root;
    std::string runtimeDir;
    std::string dataFolder() const;  // <data home>/Murnvale
    std::string socketPath() const;
    std::vector<std::string> environment() const;

    // Starts MurnvaleAgentTest trusting `trusted` (default: the client) and waits for its socket.
    Process startAgent(const std::vector<std::string>& extra = {}, const std::string& trusted = {});
    // The same, run through `prefix` (for prlimit), its standard error appended to `errorLog`.
    Process startAgentThrough(const std::vector<std::string>& prefix, const std::string& trusted,
                              const std::string& errorLog);
    // A relay from the given client executable; `args` follow the agent option.
    Relay connect(const std::string& client = {}, std::vector<std::string> args = {"--no-start"});
    // A relay run through `prefix` (for setpriv).
    Relay connectThrough(const std::vector<std::string>& prefix, const std::string& client,
                         std::vector<std::string> args);

    bool waitForSocket(std::chrono::milliseconds timeout) const;
};

// A 32-byte key of `size` bytes in Base64 as "initialize" carries it.
std::string initializeRequest(std::optional<std::size_t> keySize, const std::string& language = {});

}  // namespace murnvale::agenttest
