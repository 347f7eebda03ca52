// Receives one OAuth authorisation redirect on the loopback interface
// (RFC 8252, section 7.3): listens on 127.0.0.1 on a port the system picks,
// accepts the browser's request to /callback, checks its `state`, answers
// with a short plain-text page and hands back the full callback URL.
//
// Each object is used once. Its state lives on its own Asio thread and is
// touched only through a strand; start(), waitForCallback() and cancel() may
// be called from any thread and return at once. A connection that has not
// completed a request within the idle limit is closed without an answer, so
// idle local connections cannot hold every slot; the wait itself has no time
// limit, the caller ends it with cancel().
//
// Errors reach the futures: OperationCancelled for cancellation (and a
// second start), std::system_error for the listener, MurnvaleError
// "授权回调未就绪" for a start that the loopback finished before it was ready.
#pragma once

#include <chrono>
#include <cstddef>
#include <future>
#include <memory>
#include <string>

#include "murnvale/platformmac/Environment.h"

namespace murnvale {

class OAuthLoopback {
public:
    static constexpr std::size_t kMaxConnections = 8;
    static constexpr std::size_t kMaxRequestBytes = 8192;

    struct Options {
        // How long a connection may take to send a complete request.
        std::chrono::milliseconds idleLimit{10'000};
        // Test seam: a pause before the listener reports ready.
        std::chrono::milliseconds readyDelay{0};
    };

    explicit OAuthLoopback(std::string expectedState);
    OAuthLoopback(std::string expectedState, Options options);
    // Finishes with cancellation if still open and stops the thread; an
    // answer being written completes first.
    ~OAuthLoopback();
    OAuthLoopback(const OAuthLoopback&) = delete;
    OAuthLoopback& operator=(const OAuthLoopback&) = delete;

    // The redirect URI "http://127.0.0.1:<port>/callback" once listening.
    std::future<std::string> start(const CancellationCheck& cancelled = {});
    // The accepted callback URL, with its whole query as received.
    std::future<std::string> waitForCallback();
    void cancel();

    // The listener's local address ("127.0.0.1"); empty when not listening.
    // Blocks on the loopback's thread; never call it from a future's continuation there.
    std::string listeningAddress();

    struct Core;

private:
    std::shared_ptr<Core> core_;
};

}  // namespace murnvale
