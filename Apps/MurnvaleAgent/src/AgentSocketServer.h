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
// spinning. Admitted connections are never closed to make room. The acceptor
// also waits while fewer than headroom descriptors are free (kDescriptorHeadroom
// and kCheckDescriptors for each check that may run), so that taking a
// connection never leaves its check, or the rest of the agent, without one.
// A check that still could not open its files for want of descriptors is no
// verdict: its connection keeps waiting (within kCheckBound of its accept),
// the acceptor stays paused so that new sockets do not take the descriptors
// it needs, and the check runs again when a connection closes or after
// kStarvedCheckRetry.
//
// Requests handed to the service and not yet answered are "held": a
// connection's next payload is read only while its held bytes and everyone's
// stay within kConnectionHeldBytes and kTotalHeldBytes (a connection holding
// nothing may always take one request). A connection over its bound is not
// read at all, so the client's writes wait in the kernel, nothing is dropped,
// and a client that pipelines large requests keeps at most one of them queued
// ahead of other connections' requests.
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
// A check waiting for descriptors, or an acceptor waiting for headroom, looks
// again at the latest after this; most retries come sooner, when a
// connection closes.
inline constexpr std::chrono::milliseconds kStarvedCheckRetry{50};
// Descriptors left free for the rest of the agent when a connection is
// taken: the index's journal and temporary files, a sandboxed child's pipes
// and memory files, the log. An agent at its very last descriptor fails in
// places far from the socket.
inline constexpr std::size_t kDescriptorHeadroom = 8;
// What one peer check opens at once: the trusted executable and a /proc file.
inline constexpr std::size_t kCheckDescriptors = 2;
// One request at the size limit, or many small ones: the service works on one
// request at a time, so more queued from one client only costs memory (the
// decoded copy of each) and delays every other client.
inline constexpr std::size_t kConnectionHeldBytes = 4 * 1024 * 1024;
// Four connections' worth: bounds the agent's request memory whatever the
// number of clients, while a few clients with large requests still overlap.
inline constexpr std::size_t kTotalHeldBytes = 4 * kConnectionHeldBytes;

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
        // Times a peer check had to wait for a descriptor.
        std::uint64_t starvedChecks = 0;
    };
    Counters counters() const;

    // Defined in the source file only; public so its helpers can name it.
    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace murnvale::agentservice
