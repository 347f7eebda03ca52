// The browser sign-in: a desktop session bound to a proof key, the sign-in
// page in the browser, polling until the browser step is done, the return
// URL, and abandoning an attempt with the keychain put back as it was. An
// account the keychain could not keep is signed out at the service.
#include <algorithm>

#include "AccountSessionSupport.h"
#include "murnvale/accountcore/AccountSession.h"
#include "murnvale/sharedprotocol/Cancellation.h"
#include "murnvale/sharedprotocol/Localization.h"
#include "murnvale/sharedprotocol/Logging.h"

namespace murnvale {

using accountsession::accountCase;
using accountsession::logger;

namespace {

// Between 2-second polls; never past the deadline.
constexpr double kPollInterval = 2;
// This wait comes on top of the normal interval, so a rate-limited poll is followed by 12 seconds
// of pause, less if the deadline is nearer.
constexpr double kRateLimitedWait = 10;
// Counts failures since the last pending answer: four are retried and the fifth ends the attempt.
constexpr int kNetworkFailuresAllowed = 4;
// Upper limit in seconds on what the service grants: an expiresIn of 900 gives a deadline 600
// seconds ahead, one of 300 stays 300.
constexpr std::int64_t kLongestSignIn = 600;

// The keyring refused the new account: the person signs in again once it is unlocked.
struct UnsavedSignIn final : std::exception {
    const char* what() const noexcept override { return "the signed-in account could not be stored"; }
};

// Tells this one error from the rest by rethrowing it, since an exception_ptr cannot be inspected
// directly. Null gives false.
bool unsaved(const std::exception_ptr& error) {
    try {
        if (error) std::rethrow_exception(error);
    } catch (const UnsavedSignIn&) {
        return true;
    } catch (...) {
    }
    return false;
}

// Tokens the session will not keep would stay valid at the service until they
// expire; they are revoked in the background, a failure only logged.
Task<void> revokeUnkept(std::shared_ptr<AccountAPI> api, std::string refreshToken) {
    try {
        co_await api->logout(std::move(refreshToken), {});
    } catch (...) {
        logger()->warn("the service did not confirm the end of a session that was not kept");
    }
}

}  // namespace

// Starts only from idle, with no refresh running and either no user or one that must sign in
// again. The attempt then runs in loginTask_: attemptSteps does the work and attemptFailed tidies
// up after an error. Both get the generation taken here, which abortLogin and logout make stale.
void AccountSession::login() {
    if (phase_ != Phase::idle || refreshing_) return;
    if (user_ && !needsReauthentication()) return;
    // Kept so that settleAbort can write the previous account back if this attempt is abandoned.
    setLoginBackup(saved_);
    setInitialized(true);
    bumpGeneration();
    const std::int64_t generation = generation_;
    setPhase(Phase::requesting);
    setMessage(std::nullopt);
    loginTask_ = SharedTask<void>::start(
        executor_, [this, generation](std::stop_token stop) { return attempt(generation, stop); });
    notify(Property::loginTask);
}

Task<void> AccountSession::attempt(std::int64_t generation, std::stop_token stop) {
    std::exception_ptr failure;
    try {
        co_await attemptSteps(generation, stop);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) attemptFailed(generation, failure);
}

Task<void> AccountSession::attemptSteps(std::int64_t generation, std::stop_token stop) {
    auto check = [&] {
        if (stop.stop_requested()) throw OperationCancelled();
        if (generation_ != generation) throw AccountError(AccountError::superseded);
    };
    co_await persistence_->activate(generation);
    if (stop.stop_requested()) throw OperationCancelled();

    // The verifier stays in this coroutine. The service gets only the challenge now and the
    // verifier at the exchange, which ties the tokens to this attempt.
    const std::string verifier = PKCE::verifier();
    DesktopSession session = co_await api_->createSession(PKCE::challenge(verifier), stop);
    session.validate();
    check();

    const Date deadline = now_().addingSeconds(static_cast<double>(std::min(session.expiresIn, kLongestSignIn)));
    // The session and the deadline are set before the browser opens, because browserReturned and
    // handleDesktopCallback ignore results without an active session.
    setActiveSession(session);
    setLoginDeadline(deadline);
    setPhase(Phase::waiting);
    // The weak pointer lets a late browser result find the session gone instead of keeping it
    // alive.
    browser_->open(session.loginURL, [weak = weak_from_this(), generation, session](AccountBrowser::Result result) {
        if (auto self = weak.lock()) self->browserReturned(generation, session, result);
    });

    // Never negative, so a wait near the deadline shrinks to the time left: with 1.5 seconds
    // remaining, the 2-second pause takes 1.5.
    auto left = [&] { return std::max(0.0, deadline.secondsSince(now_())); };
    std::optional<AuthTokens> tokens;
    int networkFailures = 0;
    while (now_() < deadline && !tokens) {
        check();
        // The error is carried out of the handler because the waits below need co_await, which a
        // catch block may not contain.
        std::exception_ptr failure;
        try {
            tokens = co_await api_->exchange(session.sessionID, verifier, stop);
        } catch (...) {
            failure = std::current_exception();
        }
        if (tokens) continue;
        const auto kind = accountCase(failure);
        if (kind == AccountError::pending) {
            networkFailures = 0;
        } else if (kind == AccountError::network) {
            // A rate-limited answer does not reset this count; only a pending one does.
            if (++networkFailures > kNetworkFailuresAllowed) throw AccountError(AccountError::network);
            setMessage(L10n::string("网络暂时中断，正在重试…"));
        } else if (kind == AccountError::rateLimited) {
            co_await sleep_(std::min(kRateLimitedWait, left()), stop);
        } else {
            std::rethrow_exception(failure);
        }
        co_await sleep_(std::min(kPollInterval, left()), stop);
    }
    // Tokens that arrive after the deadline are refused too, so leaving the loop with tokens is
    // not enough.
    if (!tokens || !(now_() < deadline)) throw AccountError(AccountError::expired);
    tokens->validate();

    check();
    setPhase(Phase::verifying);
    check();
    // The earlier limit wins: a token good for 3600 seconds in a session that ends in 1000 is
    // treated as expiring in 1000.
    const Date expires = std::min(now_().addingSeconds(static_cast<double>(tokens->expiresIn)),
                                  Date::fromUnixSeconds(tokens->sessionExpiresAt));
    SavedAccount account{*tokens, tokens->user, expires, false};
    std::exception_ptr notKept;
    try {
        co_await persistence_->save(account, generation);
        // Checked inside the try block, so an attempt overtaken during the save also has its new
        // tokens revoked.
        check();
    } catch (...) {
        notKept = std::current_exception();
    }
    if (notKept) {
        // The API pointer and the token are passed by value, so the revocation does not depend on
        // this coroutine's frame.
        spawn(executor_, revokeUnkept(api_, tokens->refreshToken));
        // Storage failures get their own type so that attemptFailed can explain that the sign-in
        // itself had succeeded.
        if (accountCase(notKept) == AccountError::storage) throw UnsavedSignIn();
        std::rethrow_exception(notKept);
    }

    setSaved(account);
    setPendingSave(std::nullopt);
    setLoginBackup(std::nullopt);
    setUser(tokens->user);
    setPhase(Phase::idle);
    setAuthenticated(true);
    setMessage(std::nullopt);
    setRefreshRetry(kDistantPast, std::nullopt);
    // The active session is cleared before the browser is cancelled, so a result the cancel might
    // cause is ignored by browserReturned.
    setActiveSession(std::nullopt);
    setLoginDeadline(std::nullopt);
    browser_->cancel();
    startMonitor();
}

void AccountSession::attemptFailed(std::int64_t generation, const std::exception_ptr& error) {
    // After abortLogin or logout the generation has moved on, and the old attempt's error must not
    // touch their phase or message.
    if (generation_ != generation) return;
    const auto kind = unsaved(error) ? AccountError::storage : accountCase(error);
    logger()->error("Login failed in phase {}: {}", phaseName(phase_),
                    AccountError::name(kind.value_or(AccountError::invalidResponse)));
    setActiveSession(std::nullopt);
    setLoginDeadline(std::nullopt);
    setPhase(Phase::idle);
    if (isCancellation(error)) setMessage(std::nullopt);
    else if (unsaved(error))
        setMessage(L10n::string("登录已完成，但密钥环无法保存登录状态，因此已结束本次登录。请解锁密钥环后重新登录。"));
    else setMessage(description(error));
    setLoginBackup(std::nullopt);
    browser_->cancel();
}

// A matching URL only changes the message; the polling loop still fetches the tokens. An error or
// a URL that does not match abandons the attempt, and a cancelled browser does so without a
// message.
void AccountSession::browserReturned(std::int64_t generation, const DesktopSession& session,
                                     const AccountBrowser::Result& result) {
    if (generation_ != generation || !activeSession_) return;
    if (const auto* error = std::get_if<std::exception_ptr>(&result)) {
        if (isCancellation(*error)) abortLogin(std::nullopt);
        else abortLogin(AccountError(AccountError::browserUnavailable).errorDescription());
        return;
    }
    if (session.matchesCallback(std::get<std::string>(result)))
        setMessage(L10n::string("浏览器授权已完成，正在确认账户…"));
    else
        abortLogin(AccountError(AccountError::invalidSession).errorDescription());
}

// True means the URL belongs to the waiting attempt and came in time. It shows the account view
// but does not finish the sign-in, which is left to polling.
bool AccountSession::handleDesktopCallback(std::string_view url) {
    if (phase_ != Phase::waiting || !activeSession_ || !activeSession_->matchesCallback(url) || !loginDeadline_ ||
        !(now_() < *loginDeadline_))
        return false;
    setShowAccount(true);
    setMessage(L10n::string("已返回应用，正在确认账户…"));
    return true;
}

// Acts only in the three sign-in phases, so a restore or a sign-out in progress is not disturbed.
void AccountSession::cancelLogin() {
    if (phase_ == Phase::requesting || phase_ == Phase::waiting || phase_ == Phase::verifying)
        abortLogin(std::nullopt);
}

void AccountSession::abortLogin(std::optional<std::string> message) {
    // Copied before the fields are reset, because the keychain work runs later and needs the old
    // account.
    auto backup = loginBackup_;
    // Bumped before the cancel, so the attempt finds itself superseded however it ends.
    bumpGeneration();
    const std::int64_t generation = generation_;
    loginTask_.cancel();
    setActiveSession(std::nullopt);
    setLoginDeadline(std::nullopt);
    browser_->cancel();
    // Holds the phase away from idle until settleAbort is done, so login cannot start while the
    // keychain is being put back.
    setPhase(Phase::cancelling);
    setMessage(std::move(message));
    setLoginBackup(std::nullopt);
    spawn(executor_, settleAbort(std::move(backup), generation));
}

// Writes the previous account back, or clears the keychain if there was none. The message from
// abortLogin stays unless this step fails, and the phase returns to idle in both cases while the
// generation is unchanged.
Task<void> AccountSession::settleAbort(std::optional<SavedAccount> backup, std::int64_t generation) {
    std::exception_ptr failure;
    try {
        if (backup) {
            co_await persistence_->activate(generation);
            co_await persistence_->save(*backup, generation);
        } else {
            co_await persistence_->clear(generation);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure && generation_ == generation) setMessage(description(failure));
    if (generation_ == generation) setPhase(Phase::idle);
}

}  // namespace murnvale
