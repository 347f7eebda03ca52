// Owning a named socket in the agent's socket folder: the flocked lock file
// beside it and the listening socket. The agent owns "agent.sock" (one agent
// per socket folder); the application owns "app.sock" (one application per
// user session, a second start forwards its URLs to the first).
#pragma once

#include <optional>
#include <string>

#include "murnvale/platformmac/AgentSocketLocation.h"

namespace murnvale {

inline constexpr const char* kAgentSocketName = "agent.sock";
inline constexpr const char* kAppSocketName = "app.sock";

class AgentSocketOwner {
public:
    // Prepares the location's folder (0700, ours), takes "<name>.lock" and
    // listens on "<name>" in it. None when another process holds the lock.
    // Throws std::system_error otherwise.
    static std::optional<AgentSocketOwner> acquire(const AgentSocketLocation& location, const std::string& socketName);
    AgentSocketOwner(AgentSocketOwner&& other) noexcept;
    AgentSocketOwner& operator=(AgentSocketOwner&&) = delete;
    ~AgentSocketOwner();

    // Hands the listening socket over (once).
    int takeListeningSocket();
    // Removes the socket file while the lock is still held.
    void removeSocketFile();
    const std::string& socketPath() const { return socketPath_; }

private:
    AgentSocketOwner(std::string socketPath, int lock, int listening)
        : socketPath_(std::move(socketPath)), lock_(lock), listening_(listening) {}
    std::string socketPath_;
    int lock_ = -1;
    int listening_ = -1;
};

}  // namespace murnvale
