// What the account connection panel shows, as pure functions of the cloud
// work store's state: which state block, the progress wording of a running
// sign-in, the broker session's countdown, the title and the sign-in
// button. Texts come back in the current language.
#pragma once

#include <optional>
#include <string>

#include "murnvale/connectorcore/NativeConnection.h"
#include "murnvale/connectorcore/WorkerAuthorizationBroker.h"
#include "murnvale/sharedprotocol/Date.h"

namespace murnvale::app {

// The state blocks in the order their conditions are tested.
enum class ConnectionPanelState { notConfigured, authorising, checking, checkFailed, ready, unavailable };

// The store's state the panel reads, for one panel's service.
struct ConnectionPanelInputs {
    bool configured = false;  // a usable broker address
    std::optional<std::string> busyProvider;
    bool checking = false;
    std::optional<std::string> serviceError;
    bool available = false;  // the broker lists the service as available
    std::optional<std::string> authorizationError;
};

ConnectionPanelState panelState(NativePlatform platform, const ConnectionPanelInputs& in);

// "连接 <name>", Teams under its product name.
std::string panelTitle(NativePlatform platform);

// In the not-configured state: the build setting an operator must supply.
std::string missingSettingNote();

// What a running sign-in waits for; none while the page is being opened.
std::string progressMessage(std::optional<WorkerAuthorizationWait> wait);

// Whole seconds from `now` to `expiresAt`, cut toward zero, never below 0.
long long remainingSeconds(Date now, Date expiresAt);
// "本次登录剩余 M:SS".
std::string countdownText(long long seconds);

struct SignInButtonFace {
    bool shown = false;
    bool enabled = false;
    std::string title;
    friend bool operator==(const SignInButtonFace&, const SignInButtonFace&) = default;
};
SignInButtonFace signInButton(const ConnectionPanelInputs& in);

}  // namespace murnvale::app
