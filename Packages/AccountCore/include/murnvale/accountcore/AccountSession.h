// The application's one sign-in state machine for the maker's account
// service: it restores the saved account at start-up and confirms it online,
// signs in through the browser with a proof key, refreshes the tokens before
// they run out (under a refresh-pending mark in storage), signs out, and
// hands a current access token to the rest of the application.
//
// Everything runs on one serial executor (the application's GUI loop, a
// manual executor in tests): every member is read and written there only.
// Service calls and keyring calls run elsewhere (the client's threads, the
// persistence worker) and resume here. Attempts are numbered by
// `generation`; after every suspension an operation compares the number it
// started with and changes nothing once a newer restore, sign-in or
// sign-out has taken over.
//
// Observable state goes to the listener: a write of a value equal to the
// stored one stays silent, except for `saved`, `pendingSave`, `loginBackup`
// and `activeSession`, which notify on every write.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <variant>

#include "murnvale/accountcore/AccountModels.h"
#include "murnvale/accountcore/AccountPersistence.h"
#include "murnvale/accountcore/ValdruneAPI.h"
#include "murnvale/sharedprotocol/Executor.h"
#include "murnvale/sharedprotocol/SharedTask.h"

namespace murnvale {

// How the session shows the sign-in page. open() throws when the page cannot
// be shown; the completion, called on the session's executor at most once
// (or never), brings the URL the browser returned with or an error.
class AccountBrowser {
public:
    using Result = std::variant<std::string, std::exception_ptr>;
    using Completion = std::function<void(Result)>;
    virtual ~AccountBrowser() = default;
    virtual void open(const Url& url, Completion completion) = 0;
    virtual void cancel() = 0;
};

class AccountSession : public std::enable_shared_from_this<AccountSession> {
public:
    enum class Phase { idle, restoring, requesting, waiting, verifying, cancelling };
    static std::string_view phaseName(Phase phase);

    enum class Property {
        phase, user, isAuthenticated, message, loginDeadline, refreshing, showAccount, generation, initialized,
        saved, pendingSave, loginBackup, activeSession, loginTask, refreshTask, monitor, refreshRetryAfter,
        confirmationRetryAfter, refreshFailure,
    };
    class Listener {
    public:
        virtual ~Listener() = default;
        virtual void changed(Property property) = 0;
    };

    using Clock = std::function<Date()>;
    // Waits so many seconds; fails with OperationCancelled when stopped.
    using Sleep = std::function<Deferred<void>(double seconds, std::stop_token stop)>;
    static Clock wallClock();
    // Counts time on CLOCK_BOOTTIME, so a suspended machine's sleep counts too.
    static Sleep boottimeSleep();
    static constexpr Date kDistantPast{-63113904000.0};

    // Create with std::make_shared: the monitor and the browser completion hold the session weakly.
    AccountSession(SerialExecutor& executor, std::shared_ptr<AccountAPI> api,
                   std::shared_ptr<AccountPersistence> persistence, std::shared_ptr<AccountBrowser> browser,
                   Clock now = wallClock(), Sleep sleep = boottimeSleep());
    ~AccountSession();

    void setListener(Listener* listener) { listener_ = listener; }
    // Called after the identity changed (user id, authentication, generation).
    std::function<void()> onIdentityChange;

    // ---- state ----
    Phase phase() const { return phase_; }
    const std::optional<AccountUser>& user() const { return user_; }
    bool isAuthenticated() const { return isAuthenticated_; }
    const std::optional<std::string>& message() const { return message_; }
    const std::optional<Date>& loginDeadline() const { return loginDeadline_; }
    bool refreshing() const { return refreshing_; }
    bool showAccount() const { return showAccount_; }
    void setShowAccount(bool show);
    bool isBusy() const { return phase_ != Phase::idle; }
    std::int64_t sessionGeneration() const { return generation_; }
    bool needsReauthentication() const { return saved_ && saved_->refreshPending; }
    std::string statusLabel() const;
    bool initialized() const { return initialized_; }
    const std::optional<SavedAccount>& saved() const { return saved_; }
    const std::optional<SavedAccount>& pendingSave() const { return pendingSave_; }
    const std::optional<DesktopSession>& activeSession() const { return activeSession_; }
    bool monitorRunning() const { return monitor_ && !monitor_.cancelled() && !monitor_.done(); }
    Date confirmationRetryAfter() const { return confirmationRetryAfter_; }
    Date refreshRetryAfter() const { return refreshRetryAfter_; }
    // The session's clock, which the views count down with.
    Date now() const { return now_(); }

    // ---- start, restore and confirmation ----
    Task<void> start();
    Task<void> restore(bool allowInteraction);
    Task<void> confirmLogin();

    // ---- refresh and monitor ----
    Task<void> refreshIfNeeded(bool force, std::stop_token stop = {});
    void startMonitor();

    // ---- browser sign-in ----
    void login();
    void cancelLogin();
    bool handleDesktopCallback(std::string_view url);

    // ---- sign-out and tokens ----
    Task<void> logout();
    Task<std::string> validAccessToken();

    // The text shown for an error: an account error's own, else the generic one.
    static std::string description(const std::exception_ptr& error);

private:
    struct RefreshRun;

    // Setters that notify on change.
    void setPhase(Phase phase);
    void setUser(std::optional<AccountUser> user);
    void setAuthenticated(bool authenticated);
    void setMessage(std::optional<std::string> message);
    void setLoginDeadline(std::optional<Date> deadline);
    void setRefreshing(bool refreshing);
    void setInitialized(bool initialized);
    void setSaved(std::optional<SavedAccount> saved);
    void setPendingSave(std::optional<SavedAccount> pending);
    void setLoginBackup(std::optional<SavedAccount> backup);
    void setActiveSession(std::optional<DesktopSession> session);
    void setRefreshRetry(Date after, std::optional<AccountError::Case> failure);
    void setConfirmationRetryAfter(Date after);
    void bumpGeneration();
    void notify(Property property);
    void cancelMonitor();

    Task<void> localSignOut(std::int64_t epoch);
    Task<void> performRestore(std::int64_t epoch, bool allowInteraction, std::stop_token stop);
    Task<void> beginConfirmation();
    Task<void> performConfirmation(std::int64_t epoch, std::stop_token stop);
    Task<SavedAccount> runRefresh(std::shared_ptr<RefreshRun> run, std::stop_token stop);
    void refreshCleanUp(std::int64_t epoch);
    static Task<void> monitorLoop(std::weak_ptr<AccountSession> session, Sleep sleep, std::stop_token stop);

    Task<void> attempt(std::int64_t generation, std::stop_token stop);
    Task<void> attemptSteps(std::int64_t generation, std::stop_token stop);
    void attemptFailed(std::int64_t generation, const std::exception_ptr& error);
    void browserReturned(std::int64_t generation, const DesktopSession& session, const AccountBrowser::Result& result);
    void abortLogin(std::optional<std::string> message);
    Task<void> settleAbort(std::optional<SavedAccount> backup, std::int64_t generation);

    SerialExecutor& executor_;
    std::shared_ptr<AccountAPI> api_;
    std::shared_ptr<AccountPersistence> persistence_;
    std::shared_ptr<AccountBrowser> browser_;
    Clock now_;
    Sleep sleep_;
    Listener* listener_ = nullptr;

    Phase phase_ = Phase::idle;
    std::optional<AccountUser> user_;
    bool isAuthenticated_ = false;
    std::optional<std::string> message_;
    std::optional<Date> loginDeadline_;
    bool refreshing_ = false;
    bool showAccount_ = false;
    std::int64_t generation_ = 0;
    bool initialized_ = false;
    std::optional<SavedAccount> saved_;
    std::optional<SavedAccount> pendingSave_;
    std::optional<SavedAccount> loginBackup_;
    std::optional<DesktopSession> activeSession_;
    SharedTask<void> loginTask_;
    SharedTask<SavedAccount> refreshTask_;
    SharedTask<void> restorationTask_;
    SharedTask<void> confirmationTask_;
    SharedTask<void> monitor_;
    Date refreshRetryAfter_ = kDistantPast;
    Date confirmationRetryAfter_ = kDistantPast;
    std::optional<AccountError::Case> refreshFailure_;
};

}  // namespace murnvale
