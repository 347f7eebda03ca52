// The services' catalogue, the configuration gate, the stored credential's
// JSON and the error texts.
#include <gtest/gtest.h>

#include "ConnectorTestSupport.h"
#include "murnvale/connectorcore/NativeConnection.h"

using namespace murnvale;
using connectortest::errorOf;

// The lookup takes a catalogue id by exact spelling. Teams and Outlook have two ids each that lead
// to the same platform, while a capital letter, a trailing space or an empty id gives no platform
// at all.
TEST(Catalogue, MapsCatalogueIDsExactly) {
    const std::vector<std::pair<std::string, std::optional<NativePlatform>>> cases{
        {"teams-meetings", NativePlatform::teams}, {"teams", NativePlatform::teams},
        {"outlook", NativePlatform::outlook},      {"outlook-mail", NativePlatform::outlook},
        {"google-drive", NativePlatform::googleDrive}, {"onedrive", NativePlatform::oneDrive},
        {"Outlook", std::nullopt},                 {"outlook ", std::nullopt},
        {"OneDrive", std::nullopt},                {"", std::nullopt},
    };
    for (const auto& [id, want] : cases) EXPECT_EQ(native::catalog(id), want) << id;
    // Pins both ends of the platform list, so a platform added before googleDrive or after gmail
    // fails here.
    EXPECT_EQ(native::allPlatforms.front(), NativePlatform::googleDrive);
    EXPECT_EQ(native::allPlatforms.back(), NativePlatform::gmail);
    EXPECT_EQ(native::scope(NativePlatform::notion), "");
    EXPECT_EQ(native::scope(NativePlatform::github), "offline_access");
    EXPECT_EQ(native::name(NativePlatform::teams), "Microsoft Teams");
    for (auto p : native::allPlatforms) {
        // The loop covers whatever allPlatforms holds, so a platform added there must have an API
        // address that passes isOrigin. The raw value in the message says which one failed.
        EXPECT_TRUE(ConnectorEndpoints::isOrigin(native::apiOrigin(p))) << native::rawValue(p);
        // Read on a Linux desktop: no sentence may speak of a Mac.
        EXPECT_EQ(native::scopeDescription(p).find("Mac"), std::string::npos) << native::rawValue(p);
        // Notion, GitHub and Linear are the exceptions. A platform newly added to the list is
        // expected to support downloads unless it is also named here.
        EXPECT_EQ(native::supportsAssetDownloads(p),
                  p != NativePlatform::notion && p != NativePlatform::github && p != NativePlatform::linear);
    }
}

// Notion is judged by its broker address, and its passing row leaves client id and tenant empty.
// The Google Drive, Gmail and Outlook rows have no broker and are judged by client id, then
// tenant.
TEST(Catalogue, ValidateTable) {
    const std::string notionText = L10n::string("请设置 Notion 授权服务的 HTTPS 地址");
    const std::string clientText = L10n::string("请先填写平台应用的 Client ID");
    const std::string tenantText = L10n::string("Microsoft 租户标识无效");
    // The broker text is optional twice over: an address that Url::parse cannot read gives the
    // same configuration as no address.
    auto config = [](std::string id, std::string tenant, std::optional<std::string> broker) {
        return NativeAppConfiguration{std::move(id), std::move(tenant),
                                      broker ? Url::parse(*broker) : std::optional<Url>()};
    };
    struct Case {
        NativePlatform platform;
        NativeAppConfiguration configuration;
        // This is the exact text expected from errorDescription, not a fragment to search for.
        std::optional<std::string> message;  // none: passes
    };
    // The refused Notion addresses each break one thing: http, a query, a fragment, a user. A path
    // is allowed. A client id of nothing but white space counts as missing. Tenants may hold
    // letters, digits, dots and hyphens, as in contoso.onmicrosoft-1.com, but an underscore, a
    // space, a non-ASCII letter or a trailing line break is refused.
    const std::vector<Case> cases{
        {NativePlatform::notion, config("", "", std::nullopt), notionText},
        {NativePlatform::notion, config("", "", "http://broker.test"), notionText},
        {NativePlatform::notion, config("", "", "https://broker.test/a?x=1"), notionText},
        {NativePlatform::notion, config("", "", "https://broker.test/a#f"), notionText},
        {NativePlatform::notion, config("", "", "https://user@broker.test/a"), notionText},
        {NativePlatform::notion, config("", "", "https://broker.test/notion/v1"), std::nullopt},
        {NativePlatform::googleDrive, config(" \n\t ", "common", std::nullopt), clientText},
        {NativePlatform::googleDrive, config("id", "", std::nullopt), tenantText},
        {NativePlatform::googleDrive, config("id", "a_b", std::nullopt), tenantText},
        {NativePlatform::googleDrive, config("id", "é", std::nullopt), tenantText},
        {NativePlatform::googleDrive, config("id", "a b", std::nullopt), tenantText},
        {NativePlatform::googleDrive, config("id", "a\r\n", std::nullopt), tenantText},
        {NativePlatform::gmail, config(" ", "", std::nullopt), clientText},  // client id first
        {NativePlatform::googleDrive, config("id", "common", std::nullopt), std::nullopt},
        {NativePlatform::outlook, config("id", "contoso.onmicrosoft-1.com", std::nullopt), std::nullopt},
    };
    for (const auto& c : cases) {
        auto e = errorOf<NativeConnectorError>([&] { c.configuration.validate(c.platform); });
        if (!c.message) {
            EXPECT_FALSE(e) << c.configuration.tenant;
            continue;
        }
        // The error is dereferenced below, so a missing one has to end the test here, which also
        // skips the remaining rows.
        ASSERT_TRUE(e) << c.configuration.tenant;
        EXPECT_EQ(e->kind(), NativeConnectorError::Kind::configuration);
        EXPECT_EQ(e->errorDescription(), *c.message);
        // A wrong setting cannot be cured by signing in again, so this kind must not ask for it.
        EXPECT_FALSE(e->requiresAuthorization());
    }
}

TEST(Catalogue, CredentialJSON) {
    NativeCredential c(NativePlatform::gmail, "conn", "me@example.com", "secret-token", std::nullopt,
                       Date{1000.5}, NativeAppConfiguration{"cid", "common", std::nullopt});
    auto v = json::toValue(c);
    std::set<std::string> keys;
    for (const auto& [k, _] : v.items()) keys.insert(k);
    // Comparing the whole key set shows that unset optional fields are left out, not written as
    // null: neither refreshTicket nor brokerVersion appears.
    EXPECT_EQ(keys, (std::set<std::string>{"platform", "connectionID", "accountName", "accessToken", "expiresAt",
                                           "configuration"}));
    // The configuration was built without a broker address, so two of its fields remain.
    EXPECT_EQ(v["configuration"].size(), 2u);
    EXPECT_EQ(v["platform"], "gmail");

    auto odd = v;
    // Decoding does not judge these values: a broker version of 7 and an empty access token come
    // back as they were written.
    odd["brokerVersion"] = 7;
    odd["accessToken"] = "";
    auto back = json::fromValue<NativeCredential>(odd);
    EXPECT_EQ(back.brokerVersion, 7);
    EXPECT_EQ(back.accessToken, "");

    auto wrongCase = v;
    wrongCase["platform"] = "Gmail";
    EXPECT_THROW(json::fromValue<NativeCredential>(wrongCase), json::Error);

    // The latest expiry the application writes, 4001-01-01, survives the round trip.
    c.expiresAt = *connectortime::parseInternetDate("4001-01-01T00:00:00Z");
    // Fills the optional fields left empty so far, so that the comparison after the round trip
    // covers them with real values.
    c.refreshTicket = "ticket";
    c.brokerVersion = 1;
    c.configuration.brokerURL = Url::parse("https://auth.test/base");
    EXPECT_EQ(json::decode<NativeCredential>(json::encode(c)), c);

    auto noTenant = v;
    // A missing tenant key fails the decoding itself, whereas an empty tenant is a matter for
    // validate.
    noTenant["configuration"].erase("tenant");
    EXPECT_THROW(json::fromValue<NativeCredential>(noTenant), json::Error);
}

TEST(Catalogue, ErrorDescriptions) {
    // The seconds are cut, not rounded: 59.9 is shown as 59. The HTTP status below is shown as
    // plain digits without a thousands separator.
    EXPECT_EQ(NativeConnectorError::throttled(59.9).errorDescription(), L10n::string("平台请求限流，请在 %@ 秒后重试", {"59"}));
    EXPECT_EQ(NativeConnectorError::http(1234).errorDescription(), L10n::string("平台请求失败（HTTP %@），可稍后重试", {"1234"}));
    EXPECT_EQ(NativeConnectorError::configuration("exact text").errorDescription(), "exact text");
    using K = NativeConnectorError::Kind;
    // A missing item counts here along with the two refusals of access: all three ask the user to
    // authorize again.
    for (auto k : {K::accessDenied, K::permissionDenied, K::notFound})
        EXPECT_TRUE(NativeConnectorError(k).requiresAuthorization());
    for (auto k : {K::invalidResponse, K::googleDriveDisabled, K::limit})
        EXPECT_FALSE(NativeConnectorError(k).requiresAuthorization());
    // The connection service's error has a wording of its own but cuts the seconds the same way,
    // 90.9 to 90.
    EXPECT_EQ(WorkplaceClientError::throttled(90.9).errorDescription(),
              L10n::string("服务请求过于频繁，将在约 %@ 秒后重试", {"90"}));
}

TEST(Catalogue, EndpointOverrides) {
    // An override replaces just the address it names; Gmail, not named here, keeps its default.
    auto e = ConnectorEndpoints::withOverrides(R"({"apiOrigins": {"github": "https://github.fake:8443"}})");
    EXPECT_EQ(e.apiOrigin(NativePlatform::github).absoluteString(), "https://github.fake:8443");
    EXPECT_EQ(e.apiOrigin(NativePlatform::gmail), ConnectorEndpoints::defaults().apiOrigin(NativePlatform::gmail));
    // Every text is well-formed JSON, so the json::Error comes from the content: http, a path, a
    // query, a user, a fragment or a missing host. The key "Github" shows that an unknown platform
    // name is refused, not ignored.
    for (const char* bad : {R"({"apiOrigins": {"github": "http://h.test"}})",
                            R"({"apiOrigins": {"github": "https://h.test/path"}})",
                            R"({"apiOrigins": {"github": "https://h.test?q"}})",
                            R"({"apiOrigins": {"github": "https://u@h.test"}})",
                            R"({"apiOrigins": {"Github": "https://h.test"}})",
                            R"({"githubWebOrigin": "https://h.test#f"})", R"({"gmailWebOrigin": "https://"})"})
        EXPECT_THROW(ConnectorEndpoints::withOverrides(bad), json::Error) << bad;
}
