// The idle account session: nobody is signed in and no sign-in is waiting.
#include "Stores/AccountSession.h"

#include "murnvale/sharedprotocol/Localization.h"

namespace murnvale::app {

std::string AccountError::description() const {
    switch (kind_) {
        case Kind::unauthorized: return L10n::string("登录状态已失效，请重新登录 Valdrune。");
        case Kind::browserUnavailable: return L10n::string("无法打开默认浏览器，请重试。");
    }
    return {};
}

const char* AccountError::what() const noexcept {
    try {
        shown_ = description();
    } catch (...) {
        return "account error";  // not-localized
    }
    return shown_.c_str();
}

std::string AccountUser::displayName() const {
    if (!name.empty()) return name;
    if (!email.empty()) return email;
    return L10n::string("Valdrune 用户");
}

// The idle session has no restore, refresh or expiry of its own yet.
std::string AccountSession::statusLabel() const {
    if (needsReauthentication_) return L10n::string("需要重新登录");
    if (!user_) return L10n::string("未登录");
    return L10n::string("已登录");
}

Task<void> AccountSession::start() {
    started_ = true;
    co_return;
}

void AccountSession::setShowAccount(bool show) {
    if (showAccount_ == show) return;
    showAccount_ = show;
    Q_EMIT showAccountChanged();
}

bool AccountSession::handleDesktopCallback(const QUrl&) { return false; }

Task<std::string> AccountSession::validAccessToken() {
    if (!user_ || !tokens_) throw AccountError(AccountError::Kind::unauthorized);
    auto asking = tokens_();
    co_return co_await std::move(asking);
}

Task<void> AccountSession::logout() {
    tokens_ = {};
    setUser(std::nullopt);
    co_return;
}

void AccountSession::setUser(std::optional<AccountUser> user) {
    const bool same = user.has_value() == user_.has_value() && (!user || user->id == user_->id);
    user_ = std::move(user);
    ++sessionGeneration_;
    if (!same) Q_EMIT userChanged();
    if (onIdentityChange) onIdentityChange();
}

void AccountSession::setNeedsReauthentication(bool needs) {
    if (needsReauthentication_ == needs) return;
    needsReauthentication_ = needs;
    Q_EMIT needsReauthenticationChanged();
}

void AccountSession::setBusy(bool busy) {
    if (busy_ == busy) return;
    busy_ = busy;
    Q_EMIT isBusyChanged();
}

}  // namespace murnvale::app
