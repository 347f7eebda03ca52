// Sign-out (local state at once, the keychain before the service) and the
// access token other parts of the application ask for.
#include "AccountSessionSupport.h"
#include "murnvale/accountcore/AccountSession.h"
#include "murnvale/sharedprotocol/Localization.h"

namespace murnvale {

// Signs out in memory first, then clears the keychain, then asks the service to revoke the refresh
// token, collecting failures so that one step does not prevent the next. The cancelling phase
// blocks a second logout meanwhile. validAccessToken is the reading side: it hands out a token
// only while the session is idle, authenticated and unchanged across a refresh.
Task<void> AccountSession::logout() {
    if (phase_ == Phase::cancelling) co_return;
    setPhase(Phase::cancelling);
    setAuthenticated(false);
    setUser(std::nullopt);
    setMessage(std::nullopt);
    cancelMonitor();
    restorationTask_.cancel();
    restorationTask_ = {};
    confirmationTask_.cancel();
    confirmationTask_ = {};

    std::optional<std::string> revoke;
    // Copied now because saved_ is emptied before the service is called.
    if (saved_) revoke = saved_->tokens.refreshToken;
    if (refreshTask_) {
        // The refresh may replace the token: revoke the newest one.
        std::optional<SavedAccount> refreshed;
        try {
            // The refresh is awaited before the generation is bumped. If it replaces token A with
            // B, B is revoked; if it fails, the token still held is used, or none.
            auto running = refreshTask_;
            refreshed = co_await running;
        } catch (...) {
        }
        if (refreshed) revoke = refreshed->tokens.refreshToken;
        else revoke = saved_ ? std::optional<std::string>(saved_->tokens.refreshToken) : std::nullopt;
    }

    // From here on, work started earlier no longer matches, and the keychain is cleared under the
    // new number.
    bumpGeneration();
    const std::int64_t generation = generation_;
    loginTask_.cancel();
    if (refreshTask_) {
        refreshTask_ = {};
        notify(Property::refreshTask);
    }
    setRefreshing(false);
    setActiveSession(std::nullopt);
    setLoginDeadline(std::nullopt);
    browser_->cancel();
    setSaved(std::nullopt);
    setPendingSave(std::nullopt);
    setLoginBackup(std::nullopt);
    setUser(std::nullopt);
    setRefreshRetry(kDistantPast, std::nullopt);

    std::vector<std::string> failures;
    bool cleared = true;
    try {
        co_await persistence_->clear(generation);
    } catch (...) {
        cleared = false;
    }
    if (!cleared) failures.push_back(L10n::string("本机钥匙串清理未完成，请重试清理。"));
    if (revoke) {
        bool revoked = true;
        try {
            co_await api_->logout(*revoke, {});
        } catch (...) {
            revoked = false;
        }
        if (!revoked) failures.push_back(L10n::string("已退出本机登录，但未能确认服务端会话撤销。"));
    }
    // Newer work may have begun during the two calls; its message and phase must stay.
    if (generation_ != generation) co_return;
    std::string joined;
    for (const auto& f : failures) joined += (joined.empty() ? "" : " ") + f;
    setMessage(failures.empty() ? std::nullopt : std::optional<std::string>(joined));
    setPhase(Phase::idle);
}

// Throws unauthorized unless the account is confirmed and the session idle. The refresh can
// suspend, so the conditions are tested again with the generation and the expiry, and the token is
// read from saved_ only afterwards, which gives the refreshed one.
Task<std::string> AccountSession::validAccessToken() {
    if (!(isAuthenticated_ && saved_ && user_ && phase_ == Phase::idle))
        throw AccountError(AccountError::unauthorized);
    const std::int64_t generation = generation_;
    co_await refreshIfNeeded(false);
    if (!(generation_ == generation && isAuthenticated_ && phase_ == Phase::idle && user_ && saved_ &&
          saved_->expiresAt > now_()))
        throw AccountError(AccountError::unauthorized);
    co_return saved_->tokens.accessToken;
}

}  // namespace murnvale
