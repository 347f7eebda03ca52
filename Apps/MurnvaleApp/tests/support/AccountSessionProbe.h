// A signed-in account for the tests: the session's user and its token
// source, set from outside as a finished sign-in would set them.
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
        session_.tokens_ = [tokens] { return answer(tokens); };
        session_.setUser(AccountUser{userID});
    }
    // Each validAccessToken() awaits the Task that `tokens` makes.
    void signIn(const std::string& userID, std::function<Task<std::string>()> tokens) {
        session_.tokens_ = std::move(tokens);
        session_.setUser(AccountUser{userID});
    }
    void setBusy(bool busy) { session_.setBusy(busy); }
    // A user record without a confirmed sign-in or with one, as restores leave them.
    void setUser(std::optional<AccountUser> user) { session_.setUser(std::move(user)); }
    void setNeedsReauthentication(bool needs) { session_.setNeedsReauthentication(needs); }

private:
    static Task<std::string> answer(std::function<std::string()> tokens) { co_return tokens(); }
    AccountSession& session_;
};

}  // namespace murnvale::app
