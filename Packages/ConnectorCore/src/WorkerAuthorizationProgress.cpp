// The wait for a brokered credential: paced by the attempt's poll interval,
// throttling obeyed, transient failures ridden out with a capped back-off,
// never past the attempt's deadline.
#include <algorithm>
#include <cmath>

#include "murnvale/connectorcore/WorkerAuthorizationBroker.h"
#include "murnvale/sharedprotocol/Cancellation.h"

namespace murnvale {

namespace {

// Turns a stop request into OperationCancelled, which waitForResult passes on without weighing a
// retry.
void checkStop(const std::stop_token& stop) {
    if (stop.stop_requested()) throw OperationCancelled();
}

[[noreturn]] void expired() { throw WorkerAuthorizationError(WorkerAuthorizationError::Kind::expired); }

}  // namespace

// Rethrows the stored exception to sort it by type. A 503 or a lost connection gives true; a 404
// gives false, and so does a WorkerAuthorizationError, so a denied or cancelled attempt ends the
// wait at once.
bool WorkerAuthorizationBroker::retryablePollError(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const NativeConnectorError& e) {
        return e.kind() == NativeConnectorError::Kind::http && e.status() >= 500 && e.status() <= 599;
    } catch (const TransportError& e) {
        switch (e.code()) {
        case TransportErrorCode::timedOut:
        case TransportErrorCode::notConnectedToInternet:
        case TransportErrorCode::networkConnectionLost:
        case TransportErrorCode::cannotConnectToHost:
        case TransportErrorCode::cannotFindHost:
        case TransportErrorCode::dnsLookupFailed: return true;
        default: return false;
        }
    } catch (...) {
        return false;
    }
}

// Repeats result until it gives a credential, fails for good, is stopped or reaches the deadline.
// onWait may be empty; it runs on the calling thread before each sleep.
NativeCredential WorkerAuthorizationBroker::waitForResult(const WorkerAuthorizationSession& session,
                                                          const ProofKey& proof,
                                                          const std::function<void(WorkerAuthorizationWait)>& onWait,
                                                          std::stop_token stop) const {
    int failures = 0;
    checkStop(stop);
    for (;;) {
        if (!(session.expiresAt > options_.now())) expired();
        double delay = 0;
        WorkerAuthorizationWait kind = WorkerAuthorizationWait::browser;
        try {
            auto credential = result(session, proof, stop);
            if (credential) {
                // A credential that arrives after a stop request is dropped, and the caller sees a
                // cancellation.
                checkStop(stop);
                return *credential;
            }
            delay = session.pollInterval;
            // A pending answer proves the service reachable again, so the next failure starts from
            // the shortest back-off.
            failures = 0;
        } catch (const OperationCancelled&) {
            throw;
        } catch (...) {
            auto error = std::current_exception();
            // A request broken off by a stop may surface as some transport error; checking here
            // reports it as a cancellation and not as a failure to retry.
            checkStop(stop);
            try {
                std::rethrow_exception(error);
            } catch (const NativeConnectorError& e) {
                if (e.kind() != NativeConnectorError::Kind::throttled) {
                    if (!retryablePollError(error)) throw;
                    ++failures;
                    // Doubles with each failure: 2, 4, 8 and 16 seconds, then 32 cut to 30.
                    // Limiting the exponent to 5 keeps the power small however long the outage
                    // lasts.
                    delay = std::min(std::ldexp(1.0, std::min(failures, 5)), 30.0);
                    kind = WorkerAuthorizationWait::reconnecting;
                } else {
                    // Throttling uses the delay carried by the error and leaves the failure count
                    // as it was.
                    delay = e.seconds();
                    kind = WorkerAuthorizationWait::rateLimited;
                }
            } catch (...) {
                // Transport errors arrive here, as do the final outcomes thrown by result, which
                // are not retryable and leave unchanged.
                if (!retryablePollError(error)) throw;
                ++failures;
                delay = std::min(std::ldexp(1.0, std::min(failures, 5)), 30.0);
                kind = WorkerAuthorizationWait::reconnecting;
            }
        }
        // The clock is read again because the request itself took time.
        double remaining = session.expiresAt.secondsSince(options_.now());
        if (!(remaining > 0)) expired();
        if (onWait) onWait(kind);
        checkStop(stop);
        // With a delay of 8 seconds and 3 remaining, this sleeps 3, and the loop's first test then
        // reports the expiry.
        options_.sleeper->sleep(std::chrono::duration<double>(std::min(delay, remaining)), stop);
        checkStop(stop);
    }
}

}  // namespace murnvale
