// The whole life of an agent process, shared by the production agent and the
// test agent: private file modes, logging, taking the socket (one agent per
// socket folder), the serial executor, the service, the socket loop, and the
// orderly end when the last client has gone.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "murnvale/indexcore/EmbeddingRuntime.h"
#include "murnvale/platformmac/AgentSocketOwner.h"

namespace murnvale::agentservice {

struct AgentLaunch {
    // The executable whose processes may connect.
    std::string trustedClient;
    // None: the real model runtime.
    std::shared_ptr<indexcore::EmbeddingRuntime> runtime;
};

// Exit codes beside EXIT_SUCCESS.
inline constexpr int kExitAnotherAgent = 3;  // the socket belongs to a running agent
inline constexpr int kExitNoSocket = 4;      // the socket folder or socket could not be set up

// Runs the agent; returns the process's exit code.
int runAgent(const AgentLaunch& launch);

}  // namespace murnvale::agentservice
