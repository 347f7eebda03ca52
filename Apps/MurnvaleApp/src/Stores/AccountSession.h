// The user's account at the maker's account service, as the application
// store, the model download and the entry use it. Until sign-in lands this
// session holds nobody: not signed in, not busy, generation 0, no token, and
// it accepts no callback URL.
#pragma once

#include <exception>
#include <functional>
#include <optional>
#include <string>

#include <QObject>
#include <QUrl>

#include "murnvale/sharedprotocol/Executor.h"

namespace murnvale::app {

struct AccountUser {
    std::string id;
};

// A failure of the account; each case has one user-facing message.
class AccountError : public std::exception {
public:
    enum class Kind { unauthorized };

    explicit AccountError(Kind kind) : kind_(kind) {}
    Kind kind() const { return kind_; }
    // The message in the current language.
    std::string description() const;
    const char* what() const noexcept override;
    friend bool operator==(const AccountError& a, const AccountError& b) { return a.kind_ == b.kind_; }

private:
    Kind kind_;
    mutable std::string shown_;
};

class AccountSession final : public QObject {
    Q_OBJECT
public:
    AccountSession() = default;

    // Restores the saved account; later calls await the same restoration.
    Task<void> start();
    bool started() const { return started_; }

    const std::optional<AccountUser>& user() const { return user_; }
    bool isAuthenticated() const { return user_.has_value(); }
    // A restore, sign-in or sign-out is under way.
    bool isBusy() const { return busy_; }
    // Bumped by every sign-in, restore and sign-out.
    long long sessionGeneration() const { return sessionGeneration_; }

    bool showAccount() const { return showAccount_; }
    void setShowAccount(bool show);

    // True only for the callback of a browser sign-in now waiting.
    bool handleDesktopCallback(const QUrl& url);

    // A current access token of the signed-in account; throws
    // AccountError::unauthorized when nobody is signed in.
    Task<std::string> validAccessToken();
    // Signs out: afterwards nobody is signed in. Never throws.
    Task<void> logout();

    // Called on the GUI thread whenever the signed-in identity changes.
    std::function<void()> onIdentityChange;

Q_SIGNALS:
    void showAccountChanged();
    void userChanged();
    void isBusyChanged();

private:
    // Tests sign somebody in through it.
    friend class AccountSessionProbe;

    using TokenSource = std::function<Task<std::string>()>;
    void setUser(std::optional<AccountUser> user);
    void setBusy(bool busy);

    std::optional<AccountUser> user_;
    TokenSource tokens_;
    long long sessionGeneration_ = 0;
    bool showAccount_ = false;
    bool busy_ = false;
    bool started_ = false;
};

}  // namespace murnvale::app
