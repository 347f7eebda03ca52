// The account connection panel's rules.
#include "Views/AccountConnectionFace.h"

#include <cmath>
#include <cstdio>

#include "murnvale/sharedprotocol/Localization.h"

namespace murnvale::app {

// Turns the store's values into what the panel displays, without keeping anything between calls.
// The first condition that holds decides the state, so a running check hides the failure of an
// earlier one. Sign-in button and state are worked out separately from the same inputs.
ConnectionPanelState panelState(NativePlatform platform, const ConnectionPanelInputs& in) {
    using S = ConnectionPanelState;
    if (!in.configured) return S::notConfigured;
    // Another provider's sign-in does not match here and the later tests go on, yet signInButton()
    // hides the button for it too.
    if (in.busyProvider == std::string(native::rawValue(platform))) return S::authorising;
    if (in.checking) return S::checking;
    if (in.serviceError) return S::checkFailed;
    if (in.available) return S::ready;
    return S::unavailable;
}

std::string panelTitle(NativePlatform platform) {
    return L10n::tr(LocalizedText::make("连接 ", native::name(platform)));
}

std::string missingSettingNote() {
    return L10n::string("此版本没有可用的设置“%@”：Valdrune 直接连接所用授权服务的 https 基础地址（只含主机，不带路径、查询或用户）。",
                        {"MVConnectorAuthURL"});
}

std::string progressMessage(std::optional<WorkerAuthorizationWait> wait) {
    if (!wait) return L10n::string("正在打开登录页面…");
    switch (*wait) {
    case WorkerAuthorizationWait::browser: return L10n::string("请在浏览器完成授权，应用会自动继续。");
    case WorkerAuthorizationWait::reconnecting: return L10n::string("连接暂时中断，正在自动重试…");
    case WorkerAuthorizationWait::rateLimited: return L10n::string("请求较多，稍后会自动继续…");
    }
    // Reached only by a value outside the cases above.
    return {};
}

long long remainingSeconds(Date now, Date expiresAt) {
    const double left = std::trunc(expiresAt.secondsSince(now));
    // Written as a negation so that NaN also gives 0; 0.9 is already cut to 0.
    if (!(left > 0)) return 0;
    return static_cast<long long>(left);
}

std::string countdownText(long long seconds) {
    if (seconds < 0) seconds = 0;
    char twoDigits[8];
    // Passed on as text to keep the leading zero: 65 gives 1:05. Minutes are not split into hours,
    // so 3725 gives 62:05.
    std::snprintf(twoDigits, sizeof twoDigits, "%02lld", seconds % 60);
    return L10n::tr(LocalizedText::make("本次登录剩余 ", static_cast<std::int64_t>(seconds / 60), ":",
                                        LocalizedText::Arg{twoDigits}));
}

SignInButtonFace signInButton(const ConnectionPanelInputs& in) {
    SignInButtonFace face;
    face.shown = in.configured && !in.busyProvider;
    face.enabled = !in.checking && in.available;
    face.title = L10n::string(in.authorizationError ? "重新登录" : "在浏览器中登录");
    return face;
}

}  // namespace murnvale::app
