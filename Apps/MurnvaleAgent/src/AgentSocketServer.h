// The agent's side of the socket: accepts connections, checks each peer
// before reading a byte, reads and writes frames, and decides when the agent
// has outlived its clients.
//
// One Asio io_context, run by run() on the caller's thread, owns every
// socket. A new connection's credentials are taken at accept; the peer's
// executable is checked on a thread of the server's own checking pool, so a
// big executable never stalls the loop, and any process of the user may
// connect: at most kPendingChecks connections wait for their check at once
// (each on a thread of its own, each bounded by kCheckBound); further ones are
// closed at once. A refused peer is closed without a byte. Refusals are logged
// once per burst, and an accept that fails for want of descriptors pauses the
// acceptor (kFirstAcceptPause, doubling up to kLongestAcceptPause) instead of
// spinning. Admitted connections are never closed to make room.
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
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "murnvale/sharedprotocol/AgentProtocol.h"

namespace murnvale::agentservice {

inline constexpr std::size_t kPendingChecks = 16;
inline constexpr std::chrono::milliseconds kCheckBound{2000};
inline constexpr std::chrono::milliseconds kFirstAcceptPause{100};
inline constexpr std::chrono::milliseconds kLongestAcceptPause{1000};
// Refusals within this time after a logged one are summed into one line.
inline constexpr std::chrono::milliseconds kRefusalLogWindow{1000};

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
