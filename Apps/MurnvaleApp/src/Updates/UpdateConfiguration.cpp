/*
 * Decides from the application's information object whether online updates can work here, and
 * hands out the feed address and key when they can. The checks run in a fixed order and the first
 * failure is the one reported. Members are looked up without throwing: an absent member and one of
 * the wrong type end the same way, as nothing found.
 */
#include "Updates/UpdateConfiguration.h"

namespace murnvale::updates {

namespace {

const json::Value* member(const json::Value& info, std::string_view key) {
    if (!info.is_object()) return nullptr;
    auto it = info.find(std::string(key));
    return it == info.end() ? nullptr : &*it;
}

std::optional<std::string> stringMember(const json::Value& info, std::string_view key) {
    auto* value = member(info, key);
    if (!value || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

}  // namespace

bool isInstalled(const json::Value& info) {
    auto* value = member(info, kInstalledKey);
    return value && value->is_boolean() && value->get<bool>();
}

bool isAcceptableFeedURL(const Url& url) {
    return url.scheme() == "https" && url.host() && !url.host()->empty() && !url.userInfo() && !url.fragment();
}

std::optional<ConfigurationProblem> checkConfiguration(const json::Value& info) {
    if (!isInstalled(info)) return ConfigurationProblem::notInstalled;
    auto* flag = member(info, kAllowsAutomaticUpdatesKey);
    // An absent flag is refused just like a true one; only an explicit false passes.
    if (!flag || !flag->is_boolean() || flag->get<bool>()) return ConfigurationProblem::automaticUpdatesFlag;
    auto feed = stringMember(info, kFeedURLKey);
    // A missing member and an address that does not parse both leave this empty, so both are
    // reported as feedURL.
    auto url = feed ? Url::parse(*feed) : std::nullopt;
    if (!url || !isAcceptableFeedURL(*url)) return ConfigurationProblem::feedURL;
    auto key = stringMember(info, kPublicKeyKey);
    if (!key || !UpdatePublicKey::fromBase64(*key)) return ConfigurationProblem::publicKey;
    return std::nullopt;
}

std::optional<UpdateConfiguration> readConfiguration(const json::Value& info) {
    // The unchecked dereferences below rely on this call having parsed the same two members, so
    // both functions must keep accepting the same values.
    if (checkConfiguration(info)) return std::nullopt;
    return UpdateConfiguration{*Url::parse(*stringMember(info, kFeedURLKey)),
                               *UpdatePublicKey::fromBase64(*stringMember(info, kPublicKeyKey))};
}

std::optional<std::string> bundleVersion(const json::Value& info) { return stringMember(info, kVersionKey); }

}  // namespace murnvale::updates
