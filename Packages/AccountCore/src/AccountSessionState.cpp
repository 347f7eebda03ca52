// The session's observable state: setters that notify only on change, the
// identity-change rule, the status label, the error text and the local
// sign-out that the refresh and the confirmation share.
#include "murnvale/accountcore/AccountSession.h"

#include "murnvale/sharedprotocol/Cancellation.h"
#include "murnvale/sharedprotocol/Localization.h"

namespace murnvale {

// Holds the session's state behind setters that write the field first and then notify the
// listener, so a listener reads the new value. Changes of user identity, authentication or
// generation also run onIdentityChange, synchronously within the setter. Asynchronous work
// elsewhere in the class relies on bumpGeneration: it remembers the number and gives up its result
// when the number has moved on. localSignOut combines the setters with clearing the keychain.
AccountSession::AccountSession(SerialExecutor& executor, std::shared_ptr<AccountAPI> api,
                               std::shared_ptr<AccountPersistence> persistence, std::shared_ptr<AccountBrowser> browser,
                               Clock now, Sleep sleep)
    : executor_(executor),
      api_(std::move(api)),
      persistence_(std::move(persistence)),
      browser_(std::move(browser)),
      now_(std::move(now)),
      sleep_(std::move(sleep)) {}

AccountSession::~AccountSession() {
    monitor_.cancel();
    loginTask_.cancel();
}

std::string_view AccountSession::phaseName(Phase phase) {
    switch (phase) {
        case Phase::idle: return "idle";
        case Phase::restoring: return "restoring";
        case Phase::requesting: return "requesting";
        case Phase::waiting: return "waiting";
        case Phase::verifying: return "verifying";
        case Phase::cancelling: return "cancelling";
    }
    // Reached only for a value outside the enumerators. Without a default case, compilers can warn
    // when a new phase is not listed above.
    return "idle";
}

AccountSession::Clock AccountSession::wallClock() {
    return [] { return Date::now(); };
}

// Rethrows to recover the type. A null pointer or an error that is not an AccountError gets the
// general retry text.
std::string AccountSession::description(const std::exception_ptr& error) {
    try {
        if (error) std::rethrow_exception(error);
    } catch (const AccountError& e) {
        return e.errorDescription();
    } catch (...) {
    }
    return L10n::string("登录操作未完成，请稍后重试。");
}

// The first matching condition wins, so running work hides the account's own state. An
// authenticated account whose token expired at 10:00 shows the waiting label at 10:05, and so does
// one without a saved record, because the missing expiry counts as the distant past.
std::string AccountSession::statusLabel() const {
    if (phase_ == Phase::restoring) return L10n::string("正在确认登录");
    if (refreshing_) return L10n::string("正在更新登录状态");
    if (needsReauthentication()) return L10n::string("需要重新登录");
    if (!user_) return L10n::string("未登录");
    Date expires = saved_ ? saved_->expiresAt : kDistantPast;
    if (isAuthenticated_ && expires > now_()) return L10n::string("已登录");
    return L10n::string("等待联网确认登录");
}

void AccountSession::notify(Property property) {
    if (listener_) listener_->changed(property);
}

void AccountSession::setPhase(Phase phase) {
    if (phase_ == phase) return;
    phase_ = phase;
    notify(Property::phase);
}

void AccountSession::setUser(std::optional<AccountUser> user) {
    if (user_ == user) return;
    // Identity means presence or id. If the same id comes back with other fields changed,
    // listeners hear of the user but onIdentityChange does not run; going from no user to a user
    // runs it.
    const bool identity = user.has_value() != user_.has_value() || (user && user->id != user_->id);
    user_ = std::move(user);
    notify(Property::user);
    if (identity && onIdentityChange) onIdentityChange();
}

void AccountSession::setAuthenticated(bool authenticated) {
    if (isAuthenticated_ == authenticated) return;
    isAuthenticated_ = authenticated;
    notify(Property::isAuthenticated);
    if (onIdentityChange) onIdentityChange();
}

void AccountSession::setMessage(std::optional<std::string> message) {
    if (message_ == message) return;
    message_ = std::move(message);
    notify(Property::message);
}

void AccountSession::setLoginDeadline(std::optional<Date> deadline) {
    if (loginDeadline_ == deadline) return;
    loginDeadline_ = deadline;
    notify(Property::loginDeadline);
}

void AccountSession::setRefreshing(bool refreshing) {
    if (refreshing_ == refreshing) return;
    refreshing_ = refreshing;
    notify(Property::refreshing);
}

void AccountSession::setShowAccount(bool show) {
    if (showAccount_ == show) return;
    showAccount_ = show;
    notify(Property::showAccount);
}

void AccountSession::setInitialized(bool initialized) {
    if (initialized_ == initialized) return;
    initialized_ = initialized;
    notify(Property::initialized);
}

// Notifies on each call, even for an equal value, unlike the setters that compare first. The same
// holds for the pending save, the login backup and the active session.
void AccountSession::setSaved(std::optional<SavedAccount> saved) {
    saved_ = std::move(saved);
    notify(Property::saved);
}

void AccountSession::setPendingSave(std::optional<SavedAccount> pending) {
    pendingSave_ = std::move(pending);
    notify(Property::pendingSave);
}

void AccountSession::setLoginBackup(std::optional<SavedAccount> backup) {
    loginBackup_ = std::move(backup);
    notify(Property::loginBackup);
}

void AccountSession::setActiveSession(std::optional<DesktopSession> session) {
    activeSession_ = std::move(session);
    notify(Property::activeSession);
}

// The two fields are compared separately, so a new time with the same failure sends one
// notification.
void AccountSession::setRefreshRetry(Date after, std::optional<AccountError::Case> failure) {
    if (refreshRetryAfter_ != after) {
        refreshRetryAfter_ = after;
        notify(Property::refreshRetryAfter);
    }
    if (refreshFailure_ != failure) {
        refreshFailure_ = failure;
        notify(Property::refreshFailure);
    }
}

void AccountSession::setConfirmationRetryAfter(Date after) {
    if (confirmationRetryAfter_ == after) return;
    confirmationRetryAfter_ = after;
    notify(Property::confirmationRetryAfter);
}

// Makes all earlier copies of the number stale, so callers must read generation_ after this call.
// The confirmation delay is dropped too, because it belonged to the previous generation.
void AccountSession::bumpGeneration() {
    ++generation_;
    notify(Property::generation);
    setConfirmationRetryAfter(kDistantPast);
    if (onIdentityChange) onIdentityChange();
}

void AccountSession::cancelMonitor() {
    if (monitor_) monitor_.cancel();
}

// Memory is cleared before the first suspension, so no other code sees the old account while the
// keychain is busy. If clear throws, the session is signed out in memory and the caller has to
// report the storage failure. Generation and phase are left alone, so the caller can still compare
// its epoch.
Task<void> AccountSession::localSignOut(std::int64_t epoch) {
    setAuthenticated(false);
    setSaved(std::nullopt);
    setPendingSave(std::nullopt);
    setUser(std::nullopt);
    cancelMonitor();
    co_await persistence_->clear(epoch);
}

}  // namespace murnvale
