// The agent's side of the socket: accepts connections, checks each peer
// before reading a byte, reads and writes frames, and decides when the agent
// has outlived its clients.
//
// One Asio io_context, run by run() on the caller's thread, owns every
// socket. A new connection's credentials are taken at accept; the digest of
// the peer's executable is computed on a separate checking thread, so a big
// executable never stalls the loop. A refused peer is closed without a byte.
// Replies may be produced on any thread; they are posted back to the loop,
// written one frame at a time per connection, in the order they complete.
// A reply for a connection that has closed is dropped.
//
// Lifetime: the server stops `lingerAfterLastClient` after the last accepted
// connection closes, or `waitForFirstClient` after start when none was ever
// accepted. Refused connections never count. stop() may be called from any
// thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "murnvale/sharedprotocol/AgentProtocol.h"

namespace murnvale::agentservice {

struct AgentServerOptions {
    // The one executable whose processes may talk to us.
    std::string trustedClient;
    std::chrono::milliseconds lingerAfterLastClient{3000};
    std::chrono::milliseconds waitForFirstClient{60000};
    // Stop on SIGINT and SIGTERM (blocked by the caller in every thread).
    bool handleStopSignals = false;
};

class AgentSocketServer {
public:
    // Takes over `listeningSocket`, a bound and listening Unix stream socket.
    AgentSocketServer(int listeningSocket, IndexAgentProtocol& service, AgentServerOptions options);
    ~AgentSocketServer();
    AgentSocketServer(const AgentSocketServer&) = delete;
    AgentSocketServer& operator=(const AgentSocketServer&) = delete;

    // Serves until the lifetime ends or stop(); then every connection is closed.
    void run();
    void stop();

    struct Counters {
        std::uint64_t accepted = 0;
        std::uint64_t refused = 0;
    };
    Counters counters() const;

    // Defined in the source file only; public so its helpers can name it.
    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace murnvale::agentservice
