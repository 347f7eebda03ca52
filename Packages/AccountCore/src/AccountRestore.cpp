// Start-up: the stored account read back from the keychain and confirmed
// with the service before it counts as signed in, and the later retries of
// that confirmation.
#include "AccountSessionSupport.h"
#include "murnvale/accountcore/AccountSession.h"
#include "murnvale/sharedprotocol/Cancellation.h"

namespace murnvale {

using accountsession::accountCase;
using accountsession::errorText;

// Brings a stored account back in two stages: performRestore loads the record and publishes its
// user, then performConfirmation asks the service for that user and only on a match sets
// isAuthenticated_. Each stage runs as one shared task, so callers that arrive meanwhile await the
// running one. Both stages carry the generation_ value they started under and compare it after
// suspending, so a result is dropped once a sign-in or sign-out has bumped it. confirmLogin enters
// at the second stage for later retries.
Task<void> AccountSession::start() {
    if (initialized_) {
        if (restorationTask_) {
            auto running = restorationTask_;
            co_await running;
        }
        co_return;
    }
    setInitialized(true);
    co_await restore(false);
}

Task<void> AccountSession::restore(bool allowInteraction) {
    if (restorationTask_) {
        auto running = restorationTask_;
        co_await running;
        co_return;
    }
    if (phase_ != Phase::idle || user_) co_return;
    // The bump comes before the copy, so epoch names this restore and work begun under the older
    // number no longer matches.
    bumpGeneration();
    const std::int64_t epoch = generation_;
    setPhase(Phase::restoring);
    setMessage(std::nullopt);
    setAuthenticated(false);
    restorationTask_ = SharedTask<void>::start(executor_, [this, epoch, allowInteraction](std::stop_token stop) {
        return performRestore(epoch, allowInteraction, stop);
    });
    // The local copy keeps the task awaitable: performRestore empties restorationTask_ before it
    // finishes.
    auto running = restorationTask_;
    co_await running;
}

Task<void> AccountSession::performRestore(std::int64_t epoch, bool allowInteraction, std::stop_token stop) {
    std::exception_ptr failure;
    std::optional<SavedAccount> record;
    try {
        co_await persistence_->activate(epoch);
        record = co_await persistence_->read(epoch, allowInteraction);
        // Both keychain calls suspend, so a cancel or a newer generation is looked for before the
        // record is published.
        if (stop.stop_requested()) throw OperationCancelled();
        if (generation_ != epoch) throw AccountError(AccountError::superseded);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) {
        setSaved(record);
        setUser(record ? std::optional<AccountUser>(record->user) : std::nullopt);
        // restorationTask_ stays set during this wait, so whoever awaits the restore also waits
        // for the confirmation.
        if (record) co_await beginConfirmation();
    } else if (generation_ == epoch && phase_ != Phase::cancelling) {
        setAuthenticated(false);
        setMessage(description(failure));
    }
    // Under a newer generation the handle and the phase belong to other work and must be left
    // alone.
    if (generation_ == epoch) {
        restorationTask_ = {};
        if (phase_ == Phase::restoring) setPhase(Phase::idle);
    }
}

Task<void> AccountSession::beginConfirmation() {
    if (confirmationTask_) {
        auto running = confirmationTask_;
        co_await running;
        co_return;
    }
    if (!saved_ || !user_ || user_->id != saved_->user.id) {
        setAuthenticated(false);
        co_return;
    }
    const double now = now_().unixSeconds();
    if (needsReauthentication() && now < saved_->tokens.sessionExpiresAt) {
        setMessage(errorText(AccountError::uncertain));
        co_return;
    }
    // A confirmed account whose access and session expiry both lie ahead needs no call to the
    // service.
    if (isAuthenticated_ && saved_->expiresAt > now_() && now < saved_->tokens.sessionExpiresAt) co_return;
    // After a temporary failure at 12:00:00 calls return here until 12:00:30, and the earlier
    // message stays.
    if (now_() < confirmationRetryAfter_) co_return;

    const std::int64_t epoch = generation_;
    setPhase(Phase::restoring);
    setMessage(std::nullopt);
    setAuthenticated(false);
    confirmationTask_ = SharedTask<void>::start(
        executor_, [this, epoch](std::stop_token stop) { return performConfirmation(epoch, stop); });
    auto running = confirmationTask_;
    co_await running;
}

// Waits for a running restore instead of starting a second check, since the restore confirms by
// itself. performRestore calls beginConfirmation directly: through this method it would wait for
// its own task.
Task<void> AccountSession::confirmLogin() {
    if (confirmationTask_) {
        auto running = confirmationTask_;
        co_await running;
        co_return;
    }
    if (restorationTask_) {
        auto running = restorationTask_;
        co_await running;
        co_return;
    }
    if (phase_ != Phase::idle) co_return;
    co_await beginConfirmation();
}

Task<void> AccountSession::performConfirmation(std::int64_t epoch, std::stop_token stop) {
    auto check = [&] {
        if (stop.stop_requested()) throw OperationCancelled();
        if (generation_ != epoch) throw AccountError(AccountError::superseded);
    };
    std::exception_ptr failure;
    AccountUser served;
    try {
        co_await refreshIfNeeded(false, stop);
        check();
        if (!saved_) throw AccountError(AccountError::unauthorized);
        // The id is copied because saved_ can change or be emptied during the request. The answer
        // must match both this copy and the account held afterwards.
        const std::string savedID = saved_->user.id;
        served = co_await api_->user(saved_->tokens.accessToken, stop);
        check();
        if (!saved_ || served.id != savedID || served.id != saved_->user.id)
            throw AccountError(AccountError::unauthorized);
    } catch (...) {
        failure = std::current_exception();
    }

    if (!failure) {
        setUser(served);
        setMessage(std::nullopt);
        setConfirmationRetryAfter(kDistantPast);
        // Idle is set before authenticated because validAccessToken demands both, and
        // setAuthenticated runs onIdentityChange at once.
        setPhase(Phase::idle);
        setAuthenticated(true);
        startMonitor();
    } else if (generation_ == epoch && phase_ != Phase::cancelling) {
        setAuthenticated(false);
        // The failure is handled outside the catch block because C++ does not allow co_await
        // inside a handler, and localSignOut has to be awaited.
        const auto kind = accountCase(failure);
        if (kind == AccountError::unauthorized || kind == AccountError::invalidSession) {
            bool cleared = true;
            try {
                co_await localSignOut(epoch);
            } catch (...) {
                cleared = false;
            }
            if (generation_ == epoch) setMessage(cleared ? description(failure) : errorText(AccountError::storage));
        } else {
            // These failures say nothing against the account, so it is kept and the next attempt
            // is held back 30 seconds. Other errors set no delay.
            if (kind == AccountError::network || kind == AccountError::rateLimited ||
                kind == AccountError::invalidResponse || kind == AccountError::storage)
                setConfirmationRetryAfter(now_().addingSeconds(30));
            setMessage(isCancellation(failure) ? std::nullopt : std::optional<std::string>(description(failure)));
        }
    }
    if (generation_ == epoch) {
        confirmationTask_ = {};
        if (phase_ == Phase::restoring) setPhase(Phase::idle);
    }
}

}  // namespace murnvale
