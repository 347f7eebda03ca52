// The account session as the application's views and stores see it: a
// QObject over AccountCore's sign-in session that turns its changes into
// signals, takes callback addresses as QUrl and runs the session on the GUI
// thread's executor. Keyring calls go through the session's persistence
// worker and service calls through the client's threads, never the GUI.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QObject>
#include <QUrl>

#include "murnvale/accountcore/AccountSession.h"
#include "murnvale/sharedprotocol/Executor.h"

namespace murnvale::app {

using murnvale::AccountBrowser;
using murnvale::AccountError;
using murnvale::AccountUser;
using Phase = murnvale::AccountSession::Phase;

class AccountSession final : public QObject, private murnvale::AccountSession::Listener {
    Q_OBJECT
public:
    struct Parts {
        std::shared_ptr<SerialExecutor> executor;  // the GUI thread's; one of its own when empty
        std::shared_ptr<AccountAPI> api;           // ValdruneAPI over the configured settings when empty
        std::shared_ptr<AccountPersistence> persistence;  // a vault in memory when empty
        std::shared_ptr<AccountBrowser> browser;
        murnvale::AccountSession::Clock now = murnvale::AccountSession::wallClock();
        murnvale::AccountSession::Sleep sleep = murnvale::AccountSession::boottimeSleep();
    };
    explicit AccountSession(std::shared_ptr<AccountBrowser> browser = nullptr);
    explicit AccountSession(Parts parts);
    ~AccountSession() override;

    const std::shared_ptr<AccountBrowser>& browser() const { return browser_; }
    SerialExecutor& executor() const { return *executor_; }
    murnvale::AccountSession& core() { return *core_; }
    const murnvale::AccountSession& core() const { return *core_; }

    // Restores the saved account; later calls await the same restoration.
    Task<void> start();
    bool started() const { return core_->initialized(); }

    Phase phase() const { return core_->phase(); }
    const std::optional<AccountUser>& user() const { return probe_ ? probe_->user : core_->user(); }
    bool isAuthenticated() const { return probe_ ? probe_->user.has_value() : core_->isAuthenticated(); }
    const std::optional<std::string>& message() const { return core_->message(); }
    bool refreshing() const { return core_->refreshing(); }
    bool isBusy() const { return probe_ ? probe_->busy : core_->isBusy(); }
    bool needsReauthentication() const { return probe_ ? probe_->needsReauthentication : core_->needsReauthentication(); }
    std::string statusLabel() const;
    long long sessionGeneration() const { return core_->sessionGeneration() + (probe_ ? probe_->generation : 0); }

    bool showAccount() const { return core_->showAccount(); }
    void setShowAccount(bool show) { core_->setShowAccount(show); }

    // True only for the callback of a browser sign-in now waiting.
    bool handleDesktopCallback(const QUrl& url);

    void login() { core_->login(); }
    void cancelLogin() { core_->cancelLogin(); }
    Task<void> confirmLogin() { return core_->confirmLogin(); }
    Task<void> restore(bool allowInteraction) { return core_->restore(allowInteraction); }
    Task<void> refreshIfNeeded(bool force) { return core_->refreshIfNeeded(force); }

    // A current access token of the signed-in account; throws
    // AccountError::unauthorized when nobody is signed in.
    Task<std::string> validAccessToken();
    // Signs out: afterwards nobody is signed in. Never throws.
    Task<void> logout();

    // Called on the GUI thread whenever the signed-in identity changes.
    std::function<void()> onIdentityChange;

Q_SIGNALS:
    // Any observable change of the session.
    void stateChanged();
    void showAccountChanged();
    void userChanged();
    // Also when only the confirmation online changed, with the same user.
    void isAuthenticatedChanged();
    void isBusyChanged();
    void needsReauthenticationChanged();

private:
    // Tests that need a signed-in account without a sign-in set it through it.
    friend class AccountSessionProbe;
    using TokenSource = std::function<Task<std::string>()>;
    struct Probe {
        std::optional<AccountUser> user;
        TokenSource tokens;
        bool busy = false;
        bool needsReauthentication = false;
        long long generation = 0;
    };
    Probe& probe();

    void changed(murnvale::AccountSession::Property property) override;
    void identityChanged();

    std::shared_ptr<SerialExecutor> executor_;
    std::shared_ptr<AccountBrowser> browser_;
    std::shared_ptr<murnvale::AccountSession> core_;
    std::optional<Probe> probe_;
};

}  // namespace murnvale::app
