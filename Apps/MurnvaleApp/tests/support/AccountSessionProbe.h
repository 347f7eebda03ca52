// A signed-in account for the tests of other stores and views: the session's
// user and its token source, set from outside as a finished sign-in would
// set them, without the service or the keyring.
#pragma once

#include <functional>
#include <string>

#include "Stores/AccountSession.h"

namespace murnvale::app {

class AccountSessionProbe {
public:
    explicit AccountSessionProbe(AccountSession& session) : session_(session) {}

    // `tokens` answers each validAccessToken(); it may throw.
    void signIn(const std::string& userID, std::function<std::string()> tokens) {
        session_.probe().tokens = [tokens] { return answer(tokens); };
        setUser(AccountUser{userID, "", std::nullopt});
    }
    // Each validAccessToken() awaits the Task that `tokens` makes.
    void signIn(const std::string& userID, std::function<Task<std::string>()> tokens) {
        session_.probe().tokens = std::move(tokens);
        setUser(AccountUser{userID, "", std::nullopt});
    }
    void setBusy(bool busy) {
        session_.probe().busy = busy;
        Q_EMIT session_.isBusyChanged();
        Q_EMIT session_.stateChanged();
    }
    // A user record without a confirmed sign-in or with one, as restores leave them.
    void setUser(std::optional<AccountUser> user) {
        auto& p = session_.probe();
        p.user = std::move(user);
        ++p.generation;
        Q_EMIT session_.userChanged();
        Q_EMIT session_.stateChanged();
        session_.identityChanged();
    }
    void setNeedsReauthentication(bool needs) {
        session_.probe().needsReauthentication = needs;
        Q_EMIT session_.needsReauthenticationChanged();
        Q_EMIT session_.stateChanged();
    }

private:
    static Task<std::string> answer(std::function<std::string()> tokens) { co_return tokens(); }
    AccountSession& session_;
};

}  // namespace murnvale::app
