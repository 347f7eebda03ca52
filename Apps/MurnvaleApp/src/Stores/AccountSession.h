// The user's account at the maker's account service, as the application
// store and the entry use it. Until sign-in lands this session holds nobody:
// not signed in, not busy, generation 0, and it accepts no callback URL.
#pragma once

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

class AccountSession final : public QObject {
    Q_OBJECT
public:
    AccountSession() = default;

    // Restores the saved account; later calls await the same restoration.
    Task<void> start();
    bool started() const { return started_; }

    const std::optional<AccountUser>& user() const { return user_; }
    bool isAuthenticated() const { return user_.has_value(); }
    bool isBusy() const { return false; }
    // Bumped by every sign-in, restore and sign-out.
    long long sessionGeneration() const { return sessionGeneration_; }

    bool showAccount() const { return showAccount_; }
    void setShowAccount(bool show);

    // True only for the callback of a browser sign-in now waiting.
    bool handleDesktopCallback(const QUrl& url);

    // Called on the GUI thread whenever the signed-in identity changes.
    std::function<void()> onIdentityChange;

Q_SIGNALS:
    void showAccountChanged();
    void userChanged();

private:
    std::optional<AccountUser> user_;
    long long sessionGeneration_ = 0;
    bool showAccount_ = false;
    bool started_ = false;
};

}  // namespace murnvale::app
