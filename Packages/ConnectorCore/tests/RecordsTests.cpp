// Proof keys, the connection service's records and the strict date and number texts.
#include <gtest/gtest.h>

#include "ConnectorTestSupport.h"
#include "murnvale/connectorcore/ProofKey.h"
#include "murnvale/connectorcore/WorkplaceClient.h"

using namespace murnvale;

// Checks small conversions of text and JSON against fixed answers; the tests share no state. The
// date and number tables pair an input with an optional result, where an empty result means that
// the text must be refused. The record tests decode literal JSON and look at the fields, at what
// is written back, or at the error thrown. Proof keys are held against a published pair and then
// against each other, since fresh ones are random.
TEST(ProofKey, DerivesTheChallengeAndDrawsFreshVerifiers) {
    // The worked example of the proof-key RFC.
    auto known = ProofKey::withVerifier("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk");
    EXPECT_EQ(known.challenge(), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
    ProofKey a, b;
    for (const auto* k : {&a, &b}) {
        EXPECT_EQ(k->verifier().size(), 43u);
        EXPECT_EQ(k->verifier().find_first_of("+/="), std::string::npos);
        // The challenge is a SHA-256 digest in unpadded base64url: 32 bytes are 256 bits, and at 6
        // bits a character that takes 43 characters.
        EXPECT_EQ(k->challenge().size(), 43u);
        EXPECT_EQ(k->challenge(), k->challenge());
    }
    EXPECT_NE(a.verifier(), b.verifier());
}

TEST(Records, InternetDates) {
    // An offset is subtracted to reach UTC: +08:00 takes off 28800 seconds and -01:30 adds 5400.
    // Fractions of a second, a missing zone, a leading space and 29 February outside a leap year
    // are refused.
    const std::vector<std::pair<std::string, std::optional<double>>> cases{
        {"2025-03-01T08:30:00Z", 1740817800},
        {"2025-03-01T08:30:00+08:00", 1740817800 - 8 * 3600},
        {"2025-03-01T08:30:00-01:30", 1740817800 + 5400},
        {"2025-03-01T08:30:00.5Z", std::nullopt},
        {"2025-03-01T08:30:00", std::nullopt},
        {"2025-02-29T08:30:00Z", std::nullopt},
        {"2024-02-29T00:00:00Z", 1709164800},
        {"4001-01-01T00:00:00Z", 64092211200},
        {" 2025-03-01T08:30:00Z", std::nullopt},
    };
    for (const auto& [text, unix] : cases) {
        auto d = connectortime::parseInternetDate(text);
        EXPECT_EQ(d ? std::optional(d->unixSeconds()) : std::nullopt, unix) << text;
        // Only texts ending in Z are compared after formatting, because a text with an offset
        // names the same instant in another form.
        if (d && text.ends_with("Z")) {
            EXPECT_EQ(connectortime::formatInternetDate(*d), text);
        }
    }
    auto http = connectortime::parseHTTPDate("Sun, 06 Nov 1994 08:49:37 GMT");
    ASSERT_TRUE(http);
    EXPECT_EQ(connectortime::formatHTTPDate(*http), "Sun, 06 Nov 1994 08:49:37 GMT");
    // The older form with the full weekday name and a two-digit year is refused.
    EXPECT_FALSE(connectortime::parseHTTPDate("Sunday, 06-Nov-94 08:49:37 GMT"));
}

TEST(Records, WireEdges) {
    auto cap = json::decode<CloudProviderCapability>(
        R"({"providerID":"p","canAuthorize":true,"canListCollections":false,"canSync":true,"note":null})");
    // A null note is read as absent and then written as no key at all, so null does not survive a
    // round trip.
    EXPECT_FALSE(cap.note);
    EXPECT_FALSE(json::toValue(cap).contains("note"));
    EXPECT_EQ(json::decode<CloudProviderCapability>(
                  R"({"providerID":"p","canAuthorize":true,"canListCollections":false,"canSync":true,"note":"n"})")
                  .note,
              "n");
    EXPECT_FALSE(json::decode<CloudCollectionPage>(R"({"collections":[],"nextCursor":null})").nextCursor);
    EXPECT_THROW(json::decode<WorkplaceCapabilities>(R"({"protocolVersion":1.5,"providers":[]})"), json::Error);

    const std::string credential =
        R"({"connectionID":"c","providerID":"p","accountName":"a","accessToken":"t","refreshToken":"r","expiresAt":"%"})";
    // Puts a date in place of the % in a copy of the template, which stays unchanged for the next
    // call.
    auto withDate = [&](const std::string& d) {
        std::string s = credential;
        s.replace(s.find('%'), 1, d);
        return s;
    };
    auto wire = [](const std::string& s) {
        json::Value v = json::parse(s);
        json::Path p;
        return CloudCredential::fromWire(json::ObjectReader(v, p));
    };
    // The service's form carries the expiry as date text under the strict rules above, while the
    // stored form below has a number in the same field. The two are read by different functions.
    EXPECT_EQ(wire(withDate("2025-03-01T08:30:00+08:00")).expiresAt.unixSeconds(), 1740817800 - 8 * 3600);
    EXPECT_THROW(wire(withDate("2025-03-01T08:30:00.5Z")), json::Error);

    auto stored = json::decode<CloudCredential>(
        R"({"connectionID":"c","providerID":"p","accountName":"a","accessToken":"t","refreshToken":"r","expiresAt":0})");
    EXPECT_EQ(stored.expiresAt, Date{0});
    EXPECT_EQ(json::decode<CloudCredential>(json::encode(stored)), stored);

    auto result = json::decode<CloudAuthorizationResult>(R"({"state":"authorized"})");
    EXPECT_EQ(result.state, CloudAuthorizationResult::State::authorized);
    EXPECT_FALSE(result.credential);
    // State names are matched by case, and an unknown one is an error, not a default.
    EXPECT_THROW(json::decode<CloudAuthorizationResult>(R"({"state":"Authorized"})"), json::Error);
    auto auth = json::decode<CloudAuthorization>(
        R"({"id":"i","browserURL":"https://s.test/b","expiresAt":"2025-03-01T08:30:00Z","pollInterval":2.5})");
    EXPECT_EQ(auth.pollInterval, 2.5);
}

TEST(Records, Numbers) {
    // The whole text must be a number: spaces on either side or a trailing unit refuse it.
    // Hexadecimal is accepted, so "0x10" gives 16.
    const std::vector<std::pair<std::string, std::optional<double>>> cases{
        {"120", 120}, {"-1.5e2", -150}, {"0x10", 16}, {" 120", std::nullopt}, {"120 ", std::nullopt},
        {"120s", std::nullopt}, {"", std::nullopt}, {"abc", std::nullopt},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(connectortime::parseNumber(text), want) << text;
    // Infinity and NaN are accepted as numbers, so a caller that needs a finite value has to test
    // for it. NaN is not equal to itself and could not be checked in the table above.
    EXPECT_TRUE(std::isinf(*connectortime::parseNumber("inf")));
    EXPECT_TRUE(std::isnan(*connectortime::parseNumber("nan")));
}
