// The account service's client: five HTTPS JSON calls (start a browser
// sign-in, exchange it for tokens, refresh, read the user, sign out) and the
// mapping of every failure onto AccountError.
//
// AccountAPI is what the session sees: each call runs off the caller's
// executor and delivers its result as a Deferred; stopping the token cancels
// the transfer (OperationCancelled). ValdruneAPI sends each request through
// ModelDelivery's libcurl hop on a thread of its own: https only, redirects
// never followed (a 3xx is the answer), no cookies or cache, answers over
// 1 MiB cut off while they arrive. "Single-use" calls (exchange, refresh)
// report a failure whose outcome at the service is unknown as `uncertain`.
// Log lines carry path, status, code and case only, never a token or body.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "murnvale/accountcore/AccountModels.h"
#include "murnvale/accountcore/AccountSettings.h"
#include "murnvale/sharedprotocol/Deferred.h"

namespace murnvale {

class AccountAPI {
public:
    virtual ~AccountAPI() = default;
    virtual Deferred<DesktopSession> createSession(std::string challenge, std::stop_token stop) = 0;
    virtual Deferred<AuthTokens> exchange(std::string sessionID, std::string verifier, std::stop_token stop) = 0;
    virtual Deferred<AuthTokens> refresh(std::string refreshToken, std::stop_token stop) = 0;
    virtual Deferred<AccountUser> user(std::string accessToken, std::stop_token stop) = 0;
    virtual Deferred<void> logout(std::string refreshToken, std::stop_token stop) = 0;
};

struct ValdruneAPIOptions {
    // Connect time-out and the longest time without a byte.
    std::chrono::seconds idleTimeout{15};
    // No transfer lasts longer.
    std::chrono::seconds totalTimeout{20};
    // The request's own limit; the shorter of it and the total applies.
    std::chrono::seconds requestTimeout{60};
    // Test seams, from code only: a CA bundle and "host:port:address:port" routes.
    std::optional<std::filesystem::path> caFile;
    std::vector<std::string> connectTo;
};

class ValdruneAPI final : public AccountAPI {
public:
    // Answers larger than this are refused.
    static constexpr std::size_t kMaxAnswerBytes = 1048576;

    explicit ValdruneAPI(ValdruneAPIOptions options = {}, AccountSettings settings = AccountSettings::current());

    Deferred<DesktopSession> createSession(std::string challenge, std::stop_token stop) override;
    Deferred<AuthTokens> exchange(std::string sessionID, std::string verifier, std::stop_token stop) override;
    Deferred<AuthTokens> refresh(std::string refreshToken, std::stop_token stop) override;
    Deferred<AccountUser> user(std::string accessToken, std::stop_token stop) override;
    Deferred<void> logout(std::string refreshToken, std::stop_token stop) override;

    // The same calls on the caller's thread.
    DesktopSession createSessionNow(const std::string& challenge, std::stop_token stop = {}) const;
    AuthTokens exchangeNow(const std::string& sessionID, const std::string& verifier, std::stop_token stop = {}) const;
    AuthTokens refreshNow(const std::string& refreshToken, std::stop_token stop = {}) const;
    AccountUser userNow(const std::string& accessToken, std::stop_token stop = {}) const;
    void logoutNow(const std::string& refreshToken, std::stop_token stop = {}) const;

    // The error of an error answer, by status first and then by code.
    static AccountError failure(int status, const std::string& code);

    const ValdruneAPIOptions& options() const { return state_->options; }

private:
    struct State {
        ValdruneAPIOptions options;
        AccountSettings settings;
    };
    std::string request(const std::string& path, const std::optional<json::Value>& body,
                        const std::optional<std::string>& accessToken, bool singleUse, std::stop_token stop) const;
    template <class T, class F>
    Deferred<T> later(F&& call);

    std::shared_ptr<const State> state_;
};

}  // namespace murnvale
