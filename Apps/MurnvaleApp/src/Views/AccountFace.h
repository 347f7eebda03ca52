// What the account window shows, as pure functions of the session's state:
// which main section, the identity title with its avatar letter, the
// countdown line of a browser sign-in, the progress title of each phase and
// the actions under a message. AccountView draws them; tests check them
// without a window.
#pragma once

#include <optional>
#include <string>

#include "Stores/AccountSession.h"
#include "murnvale/sharedprotocol/Date.h"

namespace murnvale::app {

enum class AccountSection { progress, identity, signedOut };

struct AccountFaceInputs {
    Phase phase = Phase::idle;
    bool isAuthenticated = false;
    std::optional<AccountUser> user;
    std::optional<std::string> message;
    bool refreshing = false;
    bool needsReauthentication = false;

    static AccountFaceInputs of(const AccountSession& session);
    bool isBusy() const { return phase != Phase::idle; }
};

AccountSection accountSection(const AccountFaceInputs& in);

struct IdentityTitle {
    std::string title;
    std::optional<std::string> email;  // the line under the title, when shown
    std::string avatar;                // the title's first character, upper-cased
};
IdentityTitle identityTitle(const AccountUser& user);

// "剩余 m:ss" at `now` for a sign-in ending at `deadline`, looked up.
std::string countdownText(Date deadline, Date now);

// The progress title of a busy phase, looked up; empty for idle.
std::string progressTitle(Phase phase);

// The signed-out block's line, button and what the button does.
struct SignedOutPrompt {
    const char* line;
    const char* button;
    bool confirms;  // "确认登录" rather than a new sign-in
};
SignedOutPrompt signedOutPrompt(const AccountFaceInputs& in);

enum class MessageActions {
    none,
    retry,           // a forced token refresh
    restoreAndMore,  // "恢复登录" and "更多 › 清理本机登录状态…"
    more,            // only "更多 › 清理本机登录状态…": a sign-out whose keychain clear failed
};
MessageActions messageActions(const AccountFaceInputs& in);

// The sign-out row is shown for any known user while nothing runs.
bool showsSignOutRow(const AccountFaceInputs& in);

}  // namespace murnvale::app
