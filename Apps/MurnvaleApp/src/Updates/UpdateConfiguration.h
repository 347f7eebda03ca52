// What this copy of the application needs for online updates, read from its
// Info.json: it runs from an installed folder ("MVInstalled", written by
// `cmake --install`), the flag that would allow automatic updates is present
// and false, the feed address is https with a host and no user, password or
// fragment, and the public key is Base64 of exactly 32 bytes.
#pragma once

#include <optional>
#include <string_view>

#include "Updates/UpdateSignature.h"
#include "murnvale/sharedprotocol/Json.h"
#include "murnvale/sharedprotocol/Url.h"

namespace murnvale::updates {

inline constexpr std::string_view kInstalledKey = "MVInstalled";
inline constexpr std::string_view kFeedURLKey = "MVUpdateFeedURL";
inline constexpr std::string_view kPublicKeyKey = "MVUpdatePublicKey";
inline constexpr std::string_view kAllowsAutomaticUpdatesKey = "MVUpdateAllowsAutomaticUpdates";
inline constexpr std::string_view kVersionKey = "CFBundleShortVersionString";

// The first of the checks, in order, that fails.
enum class ConfigurationProblem { notInstalled, automaticUpdatesFlag, feedURL, publicKey };

struct UpdateConfiguration {
    Url feedURL;
    UpdatePublicKey publicKey;
};

// Whether this copy runs from an installed folder.
bool isInstalled(const json::Value& info);
// https, a non-empty host, no user, password or fragment; a path and a query may be there.
bool isAcceptableFeedURL(const Url& url);
// The problem, or none when online updates can work.
std::optional<ConfigurationProblem> checkConfiguration(const json::Value& info);
// The feed and key when checkConfiguration passes.
std::optional<UpdateConfiguration> readConfiguration(const json::Value& info);
// CFBundleShortVersionString when it is a string; none otherwise.
std::optional<std::string> bundleVersion(const json::Value& info);

}  // namespace murnvale::updates
