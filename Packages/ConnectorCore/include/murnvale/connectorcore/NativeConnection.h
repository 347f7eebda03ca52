// The cloud services the application reads directly, the credential of one
// direct connection, the one error type of the direct road, and the hosts
// those services live at.
//
// Plain values; safe to copy between threads. A credential's tokens are
// secrets: nothing here prints them (there is no stream or format operator),
// and no error text carries a header or a body.
#pragma once

#include <array>
#include <cstdint>
#include <exception>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "murnvale/sharedprotocol/Date.h"
#include "murnvale/sharedprotocol/Json.h"
#include "murnvale/sharedprotocol/Localization.h"
#include "murnvale/sharedprotocol/Url.h"

namespace murnvale {

enum class NativePlatform { googleDrive, outlook, zoom, teams, notion, oneDrive, sharePoint, dropbox, github, linear, gmail };

template <>
struct json::EnumTraits<NativePlatform> {
    static constexpr std::array<std::pair<NativePlatform, std::string_view>, 11> values{{
        {NativePlatform::googleDrive, "google-drive"},
        {NativePlatform::outlook, "outlook-mail"},
        {NativePlatform::zoom, "zoom"},
        {NativePlatform::teams, "teams-chat"},
        {NativePlatform::notion, "notion"},
        {NativePlatform::oneDrive, "onedrive"},
        {NativePlatform::sharePoint, "sharepoint"},
        {NativePlatform::dropbox, "dropbox"},
        {NativePlatform::github, "github"},
        {NativePlatform::linear, "linear"},
        {NativePlatform::gmail, "gmail"},
    }};
};

// The hosts of the services: compiled-in defaults, which tests replace from
// code (never from the environment) so that each service gets its own fake.
struct ConnectorEndpoints {
    std::map<NativePlatform, Url> apiOrigins;
    Url githubWebOrigin;
    Url gmailWebOrigin;
    // Hosts each service serves downloads from beyond its API host: "exact.host"
    // matches that host, ".suffix" every host ending so (not the bare domain).
    std::map<NativePlatform, std::vector<std::string>> contentHosts;
    // The providers' own OAuth origins (authorization and token endpoints).
    Url googleAuthorizationOrigin;
    Url googleTokenOrigin;
    Url microsoftLoginOrigin;
    Url zoomOAuthOrigin;  // also Zoom's own domain
    // The provider's published ErrorInfo values for a disabled Drive API.
    std::string errorInfoType;
    std::string errorDomain;
    std::string driveService;
    // Shared-file links of a Teams message that are looked up as drive items:
    // hosts ending in "." + the SharePoint online domain, or exactly the
    // consumer OneDrive web host.
    std::string sharePointDomain;
    std::string oneDriveWebHost;

    static const ConnectorEndpoints& defaults();
    // Reads {"apiOrigins": {"<raw id>": "https://host[:port]"}, "githubWebOrigin": "...",
    // "gmailWebOrigin": "...", "contentHosts": {"<raw id>": ["exact.host", ".suffix"]},
    // "oauthOrigins": {"googleAuthorization" | "googleToken" | "microsoftLogin" | "zoom": "..."}}
    // over the defaults; absent keys keep them, and the four Microsoft services
    // share one host list. Throws json::Error for an unknown id or key, or an
    // origin that is not https with a host and nothing after it (no path,
    // query, fragment or user).
    static ConnectorEndpoints withOverrides(std::string_view json);
    // "MVConnectorAuthURL" of the installed Info.json (or of `info`); none when absent.
    static std::optional<Url> connectorAuthURL();
    static std::optional<Url> connectorAuthURL(const json::Value& info);

    const Url& apiOrigin(NativePlatform platform) const { return apiOrigins.at(platform); }
    // https, a host, no user, path, query or fragment.
    static bool isOrigin(const Url& url);
};

namespace native {
// The eleven services in declaration order.
inline constexpr auto allPlatforms = json::allCases<NativePlatform>();

inline std::string_view rawValue(NativePlatform p) { return json::rawValue(p); }
// Exact, case-sensitive.
inline std::optional<NativePlatform> platform(std::string_view rawValue) {
    return json::enumFromRawValue<NativePlatform>(rawValue);
}
// Maps a connector-catalogue id to a service.
std::optional<NativePlatform> catalog(std::string_view id);

std::string name(NativePlatform p);
const Url& apiOrigin(NativePlatform p);
std::string_view scope(NativePlatform p);
std::string scopeDescription(NativePlatform p);
bool supportsAssetDownloads(NativePlatform p);
}  // namespace native

struct NativeAppConfiguration {
    std::string clientID;
    std::string tenant;
    std::optional<Url> brokerURL;

    friend bool operator==(const NativeAppConfiguration&, const NativeAppConfiguration&) = default;

    // Throws NativeConnectorError::configuration when the configuration cannot serve the platform.
    void validate(NativePlatform platform) const;

    static NativeAppConfiguration fromJson(const json::ObjectReader& in);
    void toJson(json::ObjectWriter& out) const;
};

struct NativeCredential {
    NativePlatform platform = NativePlatform::googleDrive;
    std::string connectionID;
    std::string accountName;
    std::string accessToken;                  // secret
    std::optional<std::string> refreshToken;  // secret
    Date expiresAt;
    NativeAppConfiguration configuration;
    std::optional<std::int64_t> brokerVersion;
    std::optional<std::string> refreshTicket;  // secret

    NativeCredential() = default;
    NativeCredential(NativePlatform platform, std::string connectionID, std::string accountName,
                     std::string accessToken, std::optional<std::string> refreshToken, Date expiresAt,
                     NativeAppConfiguration configuration)
        : platform(platform), connectionID(std::move(connectionID)), accountName(std::move(accountName)),
          accessToken(std::move(accessToken)), refreshToken(std::move(refreshToken)), expiresAt(expiresAt),
          configuration(std::move(configuration)) {}

    friend bool operator==(const NativeCredential&, const NativeCredential&) = default;

    static NativeCredential fromJson(const json::ObjectReader& in);
    void toJson(json::ObjectWriter& out) const;
};

class NativeConnectorError : public std::exception {
public:
    enum class Kind {
        configuration, http, throttled, invalidResponse, accessDenied, permissionDenied, notFound,
        googleDriveDisabled, limit,
    };

    explicit NativeConnectorError(Kind kind) : kind_(kind) {}
    static NativeConnectorError configuration(std::string message);
    static NativeConnectorError http(int status);
    static NativeConnectorError throttled(double seconds);
    // A `limit` whose cause is not the run's own cap: the sentence names it instead.
    static NativeConnectorError limit(std::string message);

    Kind kind() const { return kind_; }
    int status() const { return status_; }
    double seconds() const { return seconds_; }
    const std::string& message() const { return message_; }

    std::string errorDescription() const;
    bool requiresAuthorization() const {
        return kind_ == Kind::accessDenied || kind_ == Kind::permissionDenied || kind_ == Kind::notFound;
    }
    const char* what() const noexcept override;

    friend bool operator==(const NativeConnectorError& a, const NativeConnectorError& b) {
        return a.kind_ == b.kind_ && a.status_ == b.status_ && a.seconds_ == b.seconds_ && a.message_ == b.message_;
    }

private:
    Kind kind_;
    int status_ = 0;
    double seconds_ = 0;
    std::string message_;
    mutable std::string shown_;
};

}  // namespace murnvale
