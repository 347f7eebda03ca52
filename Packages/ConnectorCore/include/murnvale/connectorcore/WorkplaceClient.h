// The client of the maker's connection service (the service road) and the
// records it exchanges: capabilities, the browser authorization and its
// result, the connection's credential, collection pages, change pages and
// attachments.
//
// Every answer is checked against what was asked before it is returned; no
// call retries (throttled carries the wait). Dates on the wire are ISO 8601
// text without fractions; the stored form of a credential (fromJson/toJson)
// keeps seconds since 2001 as a number. A client is an immutable value and
// its calls block the caller's thread; tokens never reach a log or an error.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "murnvale/connectorcore/ConnectorTime.h"
#include "murnvale/connectorcore/ProofKey.h"
#include "murnvale/connectorcore/WorkplaceTransport.h"
#include "murnvale/sharedprotocol/CloudWorkItem.h"
#include "murnvale/sharedprotocol/CloudWorkSource.h"
#include "murnvale/sharedprotocol/Json.h"

namespace murnvale {

// A date written as ISO 8601 text on the wire.
struct WireDate {
    Date date;
    friend bool operator==(const WireDate&, const WireDate&) = default;
};

template <>
struct json::Codec<WireDate> {
    static WireDate decode(const Value& v, const Path& p);
    static void encode(const WireDate& d, Output& out, const Path& p);
};

struct CloudProviderCapability {
    std::string providerID;
    bool canAuthorize = false;
    bool canListCollections = false;
    bool canSync = false;
    std::optional<std::string> note;

    friend bool operator==(const CloudProviderCapability&, const CloudProviderCapability&) = default;
    static CloudProviderCapability fromJson(const json::ObjectReader& in);
    void toJson(json::ObjectWriter& out) const;
};

struct WorkplaceCapabilities {
    std::int64_t protocolVersion = 0;
    std::vector<CloudProviderCapability> providers;

    static WorkplaceCapabilities fromJson(const json::ObjectReader& in);
    void toJson(json::ObjectWriter& out) const;
};

struct CloudCredential {
    std::string connectionID;
    std::string providerID;
    std::string accountName;
    std::string accessToken;   // secret
    std::string refreshToken;  // secret
    Date expiresAt;

    friend bool operator==(const CloudCredential&, const CloudCredential&) = default;

    // The stored form: expiresAt as seconds since 2001.
    static CloudCredential fromJson(const json::ObjectReader& in);
    void toJson(json::ObjectWriter& out) const;
    // The wire form: expiresAt as ISO 8601 text.
    static CloudCredential fromWire(const json::ObjectReader& in);
    void toWire(json::ObjectWriter& out) const;
};

struct CloudAuthorization {
    std::string id;
    Url browserURL;
    WireDate expiresAt;
    double pollInterval = 0;

    static CloudAuthorization fromJson(const json::ObjectReader& in);
    void toJson(json::ObjectWriter& out) const;
};

struct CloudAuthorizationResult {
    enum class State { pending, authorized, denied, expired };
    State state = State::pending;
    std::optional<CloudCredential> credential;

    static CloudAuthorizationResult fromJson(const json::ObjectReader& in);
    void toJson(json::ObjectWriter& out) const;
};

template <>
struct json::EnumTraits<CloudAuthorizationResult::State> {
    using S = CloudAuthorizationResult::State;
    static constexpr std::array<std::pair<S, std::string_view>, 4> values{{
        {S::pending, "pending"}, {S::authorized, "authorized"}, {S::denied, "denied"}, {S::expired, "expired"},
    }};
};

struct CloudCollectionPage {
    std::vector<WorkCollection> collections;
    std::optional<std::string> nextCursor;

    static CloudCollectionPage fromJson(const json::ObjectReader& in);
    void toJson(json::ObjectWriter& out) const;
};

// A change page read with wire dates inside its items; the text is freed once parsed.
CloudWorkPage decodeWirePage(std::string&& body);

class WorkplaceClient {
public:
    static constexpr std::size_t kAnswerLimit = 16 * 1024 * 1024;
    static constexpr std::int64_t kAssetLimit = 268'435'456;
    static constexpr std::size_t kMaxCollections = 500;
    static constexpr double kMaxAuthorizationSeconds = 1800;

    // Throws WorkplaceClientError::invalidService unless https with a host and
    // no user, password, query or fragment.
    WorkplaceClient(Url baseURL, std::shared_ptr<WorkplaceTransport> transport, Clock now = Date::now);

    const Url& baseURL() const { return baseURL_; }

    WorkplaceCapabilities capabilities(std::stop_token stop = {}) const;
    CloudAuthorization authorize(const std::string& providerID, const ProofKey& proof, std::stop_token stop = {}) const;
    CloudAuthorizationResult authorizationResult(const CloudAuthorization& authorization, const ProofKey& proof,
                                                 std::stop_token stop = {}) const;
    CloudCredential refresh(const CloudCredential& credential, std::stop_token stop = {}) const;
    CloudCollectionPage collections(const CloudCredential& credential, const std::optional<std::string>& cursor,
                                    std::stop_token stop = {}) const;
    CloudWorkPage page(const CloudWorkSource& source, const CloudCredential& credential,
                       std::stop_token stop = {}) const;
    void disconnect(const CloudCredential& credential, std::stop_token stop = {}) const;
    // On success `destination` holds the attachment, its size and digest checked;
    // on any failure it is removed.
    void downloadAsset(const CloudWorkAsset& asset, const CloudCredential& credential,
                       const std::filesystem::path& destination, std::stop_token stop = {}) const;

    // The wait a 429 asks for: Retry-After seconds or HTTP date, 60 when
    // unusable, within 1...86,400.
    static double throttleDelay(const WorkplaceResponse& response, Date now);
    // baseURL + "v1/workplace/" + path, one slash between the pieces.
    Url endpoint(std::string_view path) const;

private:
    std::string request(std::string_view path, const std::optional<std::string>& body,
                        const std::optional<std::string>& token, std::stop_token stop) const;

    Url baseURL_;
    std::shared_ptr<WorkplaceTransport> transport_;
    Clock now_;
};

}  // namespace murnvale
