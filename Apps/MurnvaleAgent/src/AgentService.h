// Turns the bytes of one request into exactly one reply. It answers
// "initialize" itself, by creating the index coordinator on first use, and
// hands every other action to the coordinator.
//
// Thread-safety: request() may be called from any thread and returns at
// once. "initialize" and the read of the coordinator run as jobs on the
// coordinator's own serial executor, so a request that arrives while the
// index is being opened waits behind it, and no lock is needed. `reply` runs
// once per request, on the executor or on the calling thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>

#include "murnvale/indexcore/EmbeddingRuntime.h"
#include "murnvale/sharedprotocol/Executor.h"
#include "murnvale/indexcore/IndexCoordinator.h"
#include "murnvale/sharedprotocol/AgentProtocol.h"

namespace murnvale::agentservice {

struct AgentServiceOptions {
    std::filesystem::path dataDirectory;    // ${XDG_DATA_HOME:-~/.local/share}/Murnvale
    std::filesystem::path localSourceHome;  // the user's home folder
    // The model runtime handed to the coordinator; none: the real one.
    std::shared_ptr<indexcore::EmbeddingRuntime> runtime;
};

class AgentService final : public IndexAgentProtocol {
public:
    static constexpr std::size_t kKeyBytes = 32;

    AgentService(murnvale::SerialExecutor& executor, AgentServiceOptions options);
    ~AgentService() override;

    void request(Bytes request, Reply reply) override;

    // Cancels the coordinator's work and releases it on the executor, then
    // waits until the work that held it has ended and the index is closed;
    // false when that did not happen within `timeout`. At exit.
    bool shutdown(std::chrono::milliseconds timeout);

private:
    void initialize(AgentRequest& request, const Reply& reply);

    murnvale::SerialExecutor& executor_;
    AgentServiceOptions options_;
    // Touched only on the executor.
    std::shared_ptr<indexcore::IndexCoordinator> coordinator_;
};

// The one reply of a request, encoded; empty when it cannot be encoded.
Bytes encodeReply(const AgentResponse& response);

}  // namespace murnvale::agentservice
