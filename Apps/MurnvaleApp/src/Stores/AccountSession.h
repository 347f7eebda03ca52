// The user's account at the maker's account service, as the application
// store, the model download, the entry and the views use it. Until sign-in
// lands this session holds nobody: not signed in, not busy, generation 0, no
// token, nothing saved that needs a new sign-in, and it accepts no callback
// URL. It keeps the browser opener it is given for its whole life.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <QObject>
#include <QUrl>

#include "murnvale/sharedprotocol/Executor.h"

namespace murnvale::app {

struct AccountUser {
    std::string id;
    std::string name;
    std::string email;

    // The name, else the e-mail address, else "Valdrune 用户" looked up.
    std::string displayName() const;
};

// A failure of the account; each case has one user-facing message.
class AccountError : public std::exception {
public:
    enum class Kind { unauthorized, browserUnavailable };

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

// How the session shows the sign-in page: open it (the completion runs on
// the GUI thread with the address the browser step came back with, or an
// error; it may never run), and give up an attempt.
class AccountBrowser {
public:
    using Completion = std::function<void(std::variant<QUrl, std::exception_ptr>)>;
    virtual ~AccountBrowser() = default;
    virtual void open(const QUrl& address, Completion completion) = 0;
    virtual void cancel() = 0;
};

class AccountSession final : public QObject {
    Q_OBJECT
public:
    explicit AccountSession(std::shared_ptr<AccountBrowser> browser = nullptr) : browser_(std::move(browser)) {}
    const std::shared_ptr<AccountBrowser>& browser() const { return browser_; }

    // Restores the saved account; later calls await the same restoration.
    Task<void> start();
    bool started() const { return started_; }

    const std::optional<AccountUser>& user() const { return user_; }
    bool isAuthenticated() const { return user_.has_value(); }
    // A restore, sign-in or sign-out is under way.
    bool isBusy() const { return busy_; }
    // A saved account exists and needs a new sign-in.
    bool needsReauthentication() const { return needsReauthentication_; }
    // The one-word state of the sign-in, looked up.
    std::string statusLabel() const;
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
    void needsReauthenticationChanged();

private:
    // Tests sign somebody in through it.
    friend class AccountSessionProbe;

    using TokenSource = std::function<Task<std::string>()>;
    void setUser(std::optional<AccountUser> user);
    void setBusy(bool busy);
    void setNeedsReauthentication(bool needs);

    std::optional<AccountUser> user_;
    TokenSource tokens_;
    long long sessionGeneration_ = 0;
    bool showAccount_ = false;
    bool busy_ = false;
    bool needsReauthentication_ = false;
    std::shared_ptr<AccountBrowser> browser_;
    bool started_ = false;
};

}  // namespace murnvale::app
