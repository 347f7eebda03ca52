// The account window's texts and choices.
#include "Views/AccountFace.h"

#include <cmath>

#include <QString>

#include "murnvale/sharedprotocol/Localization.h"
#include "murnvale/sharedprotocol/Text.h"

namespace murnvale::app {

namespace {
// Turns the account session's state into display decisions. AccountView takes a snapshot with
// AccountFaceInputs::of and asks the functions here which section, prompt and message actions fit
// it. Progress and countdown texts come back already looked up, while the signed-out prompt
// carries plain keys that the view looks up itself. Nothing is remembered between calls, so a
// fresh snapshot is needed after each state change.
constexpr const char* kClearFailed = "本机钥匙串清理未完成，请重试清理。";
}

AccountFaceInputs AccountFaceInputs::of(const AccountSession& s) {
    return {s.phase(), s.isAuthenticated(), s.user(), s.message(), s.refreshing(), s.needsReauthentication()};
}

AccountSection accountSection(const AccountFaceInputs& in) {
    // Busy is tested first, so a signed-in user whose session is being cancelled sees progress,
    // not the identity.
    if (in.isBusy()) return AccountSection::progress;
    if (in.isAuthenticated && in.user) return AccountSection::identity;
    return AccountSection::signedOut;
}

IdentityTitle identityTitle(const AccountUser& user) {
    const std::string email = text::trimmed(user.email);
    const std::string name = text::trimmed(user.name.value_or(""));
    IdentityTitle out;
    // A name that equals the email but for case would print the same text twice, so the email
    // alone becomes the title.
    if (!name.empty() && text::lowercased(name) != text::lowercased(email)) {
        out.title = name;
        if (!email.empty()) out.email = email;
    } else {
        out.title = email.empty() ? L10n::string("Valdrune 用户") : email;
    }
    out.avatar = QString::fromStdString(text::graphemePrefix(out.title, 1)).toUpper().toStdString();
    return out;
}

std::string countdownText(Date deadline, Date now) {
    // Whole seconds, never below zero: 125.9 s left gives 125, shown as 2 and 05, and a passed
    // deadline shows 0 and 00.
    double left = std::trunc(deadline.secondsSince(now));
    auto seconds = static_cast<long long>(std::max(0.0, left));
    std::string minutes = std::to_string(seconds / 60);
    std::string rest = std::to_string(seconds % 60);
    if (rest.size() < 2) rest = "0" + rest;
    return L10n::string("剩余 %@:%@", {minutes, rest});
}

std::string progressTitle(Phase phase) {
    switch (phase) {
        case Phase::restoring: return L10n::string("正在恢复账户…");
        case Phase::requesting: return L10n::string("正在连接 Valdrune…");
        case Phase::waiting: return L10n::string("等待登录");
        case Phase::verifying: return L10n::string("正在确认账户…");
        case Phase::cancelling: return L10n::string("正在结束会话…");
        case Phase::idle: break;
    }
    return {};
}

SignedOutPrompt signedOutPrompt(const AccountFaceInputs& in) {
    if (in.needsReauthentication) return {"已保留账户信息，请重新登录以确认会话。", "重新登录", false};
    if (!in.user) return {"将在默认浏览器中打开 Valdrune 登录页面。", "登录", false};
    return {"需要联网确认已保存的登录会话。", "确认登录", true};
}

MessageActions messageActions(const AccountFaceInputs& in) {
    if (!in.message || in.isBusy() || in.refreshing) return MessageActions::none;
    if (in.isAuthenticated) return MessageActions::retry;
    if (in.user) return MessageActions::none;
    // The message is plain text, so a storage error is recognised only by matching that error's
    // own description exactly.
    if (*in.message == AccountError(AccountError::storage).errorDescription()) return MessageActions::restoreAndMore;
    // After a failed clear the tokens are still in the keyring: offer the clear again.
    if (in.message->starts_with(L10n::string(kClearFailed))) return MessageActions::more;
    return MessageActions::none;
}

bool showsSignOutRow(const AccountFaceInputs& in) { return in.user.has_value() && !in.isBusy(); }

}  // namespace murnvale::app
