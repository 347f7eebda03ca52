// One application per user session. The first MurnvaleApp owns "app.sock" in
// the agent's socket folder; a later start forwards the URLs it was given
// (the desktop passes a callback URL that way) to the first and exits.
//
// Both ends check each other: the forwarder connects only into a folder that
// is ours and 0700 and only to a listener of our user; the listener takes a
// message only from a peer of our user, at most kMessageLimitBytes, and
// answers one byte once it has the whole message. The message is the URLs,
// one a line; an empty message asks the first instance to come forward.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "murnvale/platformmac/AgentSocketOwner.h"

namespace murnvale {

class AppInstanceListener {
public:
    static constexpr std::size_t kMessageLimitBytes = 8 * 1024;
    // A peer that sends nothing for this long is dropped.
    static constexpr std::chrono::milliseconds kReadTimeout{2000};

    // Called on the listener's thread with the forwarded URLs (possibly none).
    using Delivery = std::function<void(std::vector<std::string> urls)>;

    // Takes "app.sock"; none when another instance holds it. Throws
    // std::system_error when the folder or the socket cannot be set up.
    static std::unique_ptr<AppInstanceListener> acquire(const AgentSocketLocation& location, Delivery delivery);
    ~AppInstanceListener();
    AppInstanceListener(const AppInstanceListener&) = delete;
    AppInstanceListener& operator=(const AppInstanceListener&) = delete;

    // Messages refused so far (another user, too long, cut off).
    std::size_t refused() const { return refused_.load(); }

private:
    AppInstanceListener(AgentSocketOwner owner, Delivery delivery);
    void run();
    void serve(int client);

    AgentSocketOwner owner_;
    Delivery delivery_;
    int listening_ = -1;
    int wake_[2] = {-1, -1};
    std::atomic<std::size_t> refused_{0};
    std::thread thread_;
};

enum class ForwardResult { delivered, noInstance, refused };

// Sends the URLs to the instance that owns "app.sock". noInstance when
// nobody listens (the caller becomes the first instance); refused when the
// folder or the listener is not ours, or the message was not taken.
ForwardResult forwardToRunningInstance(const AgentSocketLocation& location, const std::vector<std::string>& urls);

// The message's lines, empty ones dropped.
std::vector<std::string> splitForwardedURLs(const std::string& message);

}  // namespace murnvale
