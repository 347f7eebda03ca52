// Where the account service and its sign-in website live: the base address
// of the service and the two host names the browser sign-in page may lie on.
// Both come from the installed Info.json ("MVAccountAPIBase",
// "MVAccountLoginHosts"); a developer may replace them in the settings file
// ("valdrune.account.apiBase", "valdrune.account.loginHosts"). Never from
// the environment. Tests install their own values from code.
//
// Tokens and verifiers are posted to the base address, so it is accepted
// only as an https URL with a host and no user, password, query or fragment,
// and the login hosts only as two bare host names; otherwise the settings
// are refused and the client sends nothing.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "murnvale/sharedprotocol/Defaults.h"
#include "murnvale/sharedprotocol/Json.h"
#include "murnvale/sharedprotocol/Url.h"

namespace murnvale {

struct AccountSettings {
    std::optional<Url> apiBase;  // none when refused
    std::vector<std::string> allowedLoginHosts;

    bool refused() const { return !apiBase; }

    // Checks raw values; a refused base leaves `apiBase` none.
    static AccountSettings checked(const std::string& apiBase, const std::vector<std::string>& loginHosts);
    // From an Info.json object, overridden by the settings file.
    static AccountSettings from(const json::Value& info, const Defaults& defaults);

    // The process's settings: installed ones, else read on first use.
    static AccountSettings current();
    static void install(AccountSettings settings);
};

// A bare DNS host name: letters, digits, "-" and ".", no empty label.
bool isBareHostName(const std::string& host);

}  // namespace murnvale
