// Every direct read with a live token: the credential is refreshed first
// when it expires within 60 s, or once after the service refused it, and
// each refreshed credential is saved before it is read with.
//
// A value; perform() runs on the caller's thread, one step after the other.
#pragma once

#include <functional>
#include <stop_token>

#include "murnvale/connectorcore/NativeOAuth.h"
#include "murnvale/sharedprotocol/Cancellation.h"

namespace murnvale {

class NativeAuthorizedRead {
public:
    static constexpr double kRefreshMargin = 60;

    explicit NativeAuthorizedRead(NativeOAuth oauth) : oauth_(std::move(oauth)) {}

    // What `read` returns; the errors of read, save and the refresh pass unchanged.
    template <class T>
    T perform(const NativeCredential& credential, const std::function<void(const NativeCredential&)>& save,
              const std::function<T(const NativeCredential&)>& read, std::stop_token stop = {}) const {
        check(stop);
        if (credential.expiresAt.secondsSince(oauth_.options().now()) < kRefreshMargin) {
            NativeCredential fresh = oauth_.refresh(credential, stop);
            save(fresh);
            return read(fresh);
        }
        try {
            return read(credential);
        } catch (const NativeConnectorError& e) {
            if (e.kind() != NativeConnectorError::Kind::accessDenied) throw;
        }
        check(stop);
        NativeCredential fresh = oauth_.refresh(credential, stop);
        save(fresh);
        check(stop);
        return read(fresh);
    }

private:
    static void check(const std::stop_token& stop) {
        if (stop.stop_requested()) throw OperationCancelled();
    }

    NativeOAuth oauth_;
};

}  // namespace murnvale
