// Token refresh and the background monitor: one shared refresh task at a
// time, the refresh-pending mark written before the single-use token is
// spent, the 30-second wait after a network failure, and the sign-out when
// the device session is over or the service refuses the account.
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

// Keeps the access token current without two refreshes spending the same refresh token.
// refreshIfNeeded() decides whether a refresh is due, joins a running one or starts runRefresh(),
// and turns the outcome into session state. Both use one RefreshRun, which tells how far a failed
// run got and so whether the old account is still usable. The monitor enters through the same
// method. After a wait the generation is compared again, since a newer operation may own the state
// by then.
std::string storageText() { return accountsession::errorText(AccountError::storage); }

}  // namespace

// Shared with the task because a run that throws returns nothing. sent turns true once the mark is
// stored and the request is about to go out; fresh is filled once new tokens have been accepted.
struct AccountSession::RefreshRun {
    std::optional<SavedAccount> pending;
    std::int64_t epoch = 0;
    SavedAccount saved;
    SavedAccount marked;
    bool sent = false;
    std::optional<SavedAccount> fresh;
};

void AccountSession::refreshCleanUp(std::int64_t epoch) {
    // An older run must not clear the task or the flag of a newer generation.
    if (generation_ != epoch) return;
    refreshTask_ = {};
    notify(Property::refreshTask);
    setRefreshing(false);
}

Task<void> AccountSession::refreshIfNeeded(bool force, std::stop_token stop) {
    if (!saved_) co_return;
    const SavedAccount saved = *saved_;
    const std::int64_t epoch = generation_;

    if (refreshTask_) {
        // The copy keeps the task reachable while waiting, as the caller that started it empties
        // the member. The joiner receives that run's failure too.
        auto running = refreshTask_;
        co_await running;
        if (stop.stop_requested()) throw OperationCancelled();
        if (generation_ == epoch) co_return;
        throw AccountError(AccountError::superseded);
    }

    // Written as a negated ">" so that the exact end time, and a NaN, count as expired.
    if (!(saved.tokens.sessionExpiresAt > now_().unixSeconds())) {
        logger()->info("Account device session expired");
        co_await localSignOut(epoch);
        if (generation_ != epoch) throw AccountError(AccountError::superseded);
        setMessage(AccountError(AccountError::unauthorized).errorDescription());
        throw AccountError(AccountError::unauthorized);
    }
    // The refresh token may already be spent, so it is not sent again, even when forced.
    if (saved.refreshPending) throw AccountError(AccountError::uncertain);

    const bool due = pendingSave_ || force || saved.expiresAt.secondsSince(now_()) < 300;
    if (!due) co_return;
    // An unsaved account skips this wait, since storing it does not need the service; runRefresh()
    // checks the wait again before sending.
    if (!pendingSave_ && now_() < refreshRetryAfter_) throw AccountError(refreshFailure_.value_or(AccountError::network));

    auto run = std::make_shared<RefreshRun>();
    run->pending = pendingSave_;
    run->epoch = epoch;
    run->saved = saved;
    run->marked = saved;
    run->marked.refreshPending = true;
    setRefreshing(true);
    refreshTask_ = SharedTask<SavedAccount>::start(
        executor_, [this, run](std::stop_token token) { return runRefresh(run, token); });
    notify(Property::refreshTask);

    std::exception_ptr failure;
    try {
        auto task = refreshTask_;
        co_await task;
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) {
        refreshCleanUp(epoch);
        co_return;
    }

    if (generation_ != epoch) {
        refreshCleanUp(epoch);
        throw AccountError(AccountError::superseded);
    }
    const auto kind = accountCase(failure);
    logger()->error("Account refresh failed: category={}", kind ? AccountError::name(*kind) : "uncertain");
    const bool transient = kind == AccountError::network || kind == AccountError::rateLimited;
    if (transient) setRefreshRetry(now_().addingSeconds(30), *kind);

    if (kind == AccountError::unauthorized || kind == AccountError::invalidSession) {
        std::exception_ptr clearError;
        try {
            co_await localSignOut(epoch);
        } catch (...) {
            clearError = std::current_exception();
        }
        if (clearError) {
            if (generation_ == epoch) setMessage(storageText());
            refreshCleanUp(epoch);
            std::rethrow_exception(clearError);
        }
        if (generation_ != epoch) throw AccountError(AccountError::superseded);
        setMessage(description(failure));
        refreshCleanUp(epoch);
        std::rethrow_exception(failure);
    }

    // The new tokens are in memory but not confirmed in storage. pendingSave_ still holds them, so
    // the next call is due and writes them first.
    if (run->fresh) {
        setMessage(storageText());
        refreshCleanUp(epoch);
        throw AccountError(AccountError::storage);
    }

    if (run->sent) {
        if (transient) {
            // The service refused before using the token: the account stays usable.
            setPendingSave(run->saved);
            std::exception_ptr writeError;
            try {
                co_await persistence_->save(run->saved, epoch);
                if (stop.stop_requested()) throw OperationCancelled();
            } catch (...) {
                writeError = std::current_exception();
            }
            if (!writeError && generation_ == epoch) {
                setPendingSave(std::nullopt);
            } else {
                if (generation_ == epoch) setMessage(storageText());
                refreshCleanUp(epoch);
                // Tested first because writeError is null when just the generation changed, and a
                // null exception pointer must not be rethrown.
                if (generation_ != epoch) throw AccountError(AccountError::superseded);
                std::rethrow_exception(writeError);
            }
        } else {
            // The token may have been spent: only a new sign-in continues.
            setSaved(run->marked);
            setAuthenticated(false);
            cancelMonitor();
        }
    }

    if (!(saved_ && saved_->expiresAt > now_())) setAuthenticated(false);
    setMessage(description(failure));
    refreshCleanUp(epoch);
    std::rethrow_exception(failure);
}

Task<SavedAccount> AccountSession::runRefresh(std::shared_ptr<RefreshRun> run, std::stop_token stop) {
    auto check = [&] {
        if (stop.stop_requested()) throw OperationCancelled();
        if (generation_ != run->epoch) throw AccountError(AccountError::superseded);
    };
    if (run->pending) {
        co_await persistence_->save(*run->pending, run->epoch);
        check();
        setPendingSave(std::nullopt);
        setMessage(std::nullopt);
        // With 400 seconds left, storing the pending account is enough; with 200 it is stored and
        // then refreshed as well.
        if (run->pending->expiresAt.secondsSince(now_()) >= 300) co_return *run->pending;
        if (now_() < refreshRetryAfter_) throw AccountError(refreshFailure_.value_or(AccountError::network));
    }

    // If the program ends after this write, the stored mark keeps the token from being sent again.
    // If the write fails, sent stays false and the account in memory stays unmarked.
    co_await persistence_->save(run->marked, run->epoch);
    check();
    run->sent = true;
    AuthTokens fresh = co_await api_->refresh(run->saved.tokens.refreshToken, stop);

    fresh.validate();
    check();
    // A refresh may shorten the device session but not extend it, nor change the session or user
    // id; a mismatch leads to the sign-out path.
    if (fresh.sessionID != run->saved.tokens.sessionID ||
        fresh.sessionExpiresAt > run->saved.tokens.sessionExpiresAt || fresh.user.id != run->saved.user.id)
        throw AccountError(AccountError::unauthorized);
    check();

    // The device session caps the token: expires_in 3600 with 1000 seconds of session left gives
    // an expiry 1000 seconds ahead.
    const Date expires = std::min(now_().addingSeconds(static_cast<double>(fresh.expiresIn)),
                                  Date::fromUnixSeconds(fresh.sessionExpiresAt));
    SavedAccount next{fresh, fresh.user, expires, false};
    run->fresh = next;
    // Memory takes the new tokens before storage does, so a failed write does not lose them while
    // the program runs.
    setSaved(next);
    setPendingSave(next);
    if (phase_ != Phase::cancelling) setUser(fresh.user);

    co_await persistence_->save(next, run->epoch);
    check();
    setPendingSave(std::nullopt);
    setMessage(std::nullopt);
    setRefreshRetry(kDistantPast, std::nullopt);
    co_return next;
}

void AccountSession::startMonitor() {
    cancelMonitor();
    monitor_ = SharedTask<void>::start(executor_, [weak = weak_from_this(), sleep = sleep_](std::stop_token stop) {
        return monitorLoop(weak, sleep, stop);
    });
    notify(Property::monitor);
}

Task<void> AccountSession::monitorLoop(std::weak_ptr<AccountSession> session, Sleep sleep, std::stop_token stop) {
    while (!stop.stop_requested()) {
        bool slept = true;
        try {
            // No strong reference is held while sleeping, so the loop does not keep the session
            // alive.
            co_await sleep(60, stop);
        } catch (...) {
            slept = false;
        }
        if (!slept || stop.stop_requested()) co_return;
        auto self = session.lock();
        if (!self) co_return;
        try {
            // A failure is dropped so that the next tick can try again. Ticks come about 60
            // seconds apart: a token with 330 seconds left is passed over, then refreshed at about
            // 270, inside the 300-second window.
            co_await self->refreshIfNeeded(false);
        } catch (...) {
        }
    }
}

}  // namespace murnvale
