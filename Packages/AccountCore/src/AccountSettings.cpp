// The account service's addresses: read, checked and held for the process.
#include "murnvale/accountcore/AccountSettings.h"

#include <mutex>

#include "murnvale/modeldelivery/EmbeddingRelease.h"

namespace murnvale {

namespace {

// Builds the service settings from the bundle's information, lets the user defaults override each
// entry, and fills in apiBase only when the combination passes the checks. The result is made on
// first use and held under a mutex, unless install has put other settings in place.
constexpr const char* kInfoBase = "MVAccountAPIBase";
constexpr const char* kInfoHosts = "MVAccountLoginHosts";
constexpr const char* kDefaultsBase = "valdrune.account.apiBase";
constexpr const char* kDefaultsHosts = "valdrune.account.loginHosts";

// One entry that is not a string discards the whole list: a name followed by the number 5 gives an
// empty list, which then fails the count of two in checked.
std::vector<std::string> hostList(const json::Value& value) {
    std::vector<std::string> hosts;
    if (!value.is_array()) return hosts;
    for (const auto& h : value)
        if (h.is_string()) hosts.push_back(h.get<std::string>());
        else return {};
    return hosts;
}

std::mutex& settingsMutex() {
    static std::mutex m;
    return m;
}
std::optional<AccountSettings>& installed() {
    static std::optional<AccountSettings> s;
    return s;
}

}  // namespace

bool isBareHostName(const std::string& host) {
    if (host.empty() || host.size() > 253) return false;
    std::size_t label = 0;
    // Runs one step past the end so the last label is tested like those before a dot. A trailing
    // dot therefore fails, its last label being empty.
    for (std::size_t i = 0; i <= host.size(); ++i) {
        if (i == host.size() || host[i] == '.') {
            // The empty-label test must come first, since at index 0 the next one would read
            // before the string. In "a-.b" the dot at index 2 finds a hyphen at index 1 and the
            // name is refused.
            if (label == 0 || host[i - 1] == '-' || host[i - label] == '-') return false;
            label = 0;
            continue;
        }
        char c = host[i];
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
        if (!ok) return false;
        ++label;
    }
    return true;
}

// The hosts are stored even when a check fails; only apiBase is withheld. The https prefix is
// compared as text, so it must be in lower case.
AccountSettings AccountSettings::checked(const std::string& apiBase, const std::vector<std::string>& loginHosts) {
    AccountSettings s;
    s.allowedLoginHosts = loginHosts;
    auto url = Url::parse(apiBase);
    bool sound = url && apiBase.starts_with("https://") && url->host() && !url->host()->empty() &&
                 !url->userInfo() && !url->query() && !url->fragment() && loginHosts.size() == 2;
    for (const auto& h : loginHosts) sound = sound && isBareHostName(h);
    if (sound) s.apiBase = *url;
    return s;
}

AccountSettings AccountSettings::from(const json::Value& info, const Defaults& defaults) {
    std::string base;
    std::vector<std::string> hosts;
    if (info.is_object()) {
        if (auto it = info.find(kInfoBase); it != info.end() && it->is_string()) base = it->get<std::string>();
        if (auto it = info.find(kInfoHosts); it != info.end()) hosts = hostList(*it);
    }
    if (auto b = defaults.string(kDefaultsBase)) base = *b;
    if (auto h = defaults.value(kDefaultsHosts)) hosts = hostList(*h);
    return checked(base, hosts);
}

// Returns a copy made under the lock. The mutex is not recursive, so nothing that from calls may
// come back to current or install.
AccountSettings AccountSettings::current() {
    std::lock_guard lock(settingsMutex());
    if (!installed()) installed() = from(EmbeddingRelease::mainBundleInfo(), standardDefaults());
    return *installed();
}

void AccountSettings::install(AccountSettings settings) {
    std::lock_guard lock(settingsMutex());
    installed() = std::move(settings);
}

}  // namespace murnvale
