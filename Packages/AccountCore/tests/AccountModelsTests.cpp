// The account records: lengths by characters and bytes, the token and
// desktop-session rules, the callback, the JSON forms and the proof key.
#include <gtest/gtest.h>

#include "AccountFixtures.h"
#include "murnvale/accountcore/AccountModels.h"

namespace murnvale {
namespace {

using accounttest::tokens;
using accounttest::user;

// Appends whole byte sequences, so the count is of pieces and not of bytes: repeat("家", 128) is
// 384 bytes but 128 characters. With n = 0 the result is empty.
std::string repeat(std::string_view piece, std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += piece;
    return s;
}

// Turns a throwing validate() into a bool that a case table can compare with its expected value.
// It takes any record whose validate() needs no arguments. A refusal with another AccountError
// kind still returns false but fails the test; an exception of another type is not caught here.
bool validates(const auto& record) {
    try {
        record.validate();
        return true;
    } catch (const AccountError& e) {
        // EXPECT and not ASSERT: a fatal assertion returns void, which would not compile in a
        // function that returns bool.
        EXPECT_EQ(e.kind(), AccountError::invalidResponse);
        return false;
    }
}

TEST(AccountRecords, UserLengthsCountCharacters) {
    struct Case {
        const char* what;
        AccountUser user;
        bool passes;
    };
    const std::string wide = "家";  // three bytes, one character
    // The rows sit on both sides of each limit: 128 characters for the id, 320 for the email, 256
    // for the name. The passing id of 128 "家" is 384 bytes, so a limit counted in bytes would
    // refuse it. The last row holds "e" plus a combining accent 128 times, which is 256 code
    // points; it passes because a base letter and its mark count as one character. An empty email
    // is accepted, an empty id is not.
    const Case cases[] = {
        {"128-character multi-byte id", {repeat(wide, 128), "", std::nullopt}, true},
        {"129-character id", {repeat(wide, 129), "", std::nullopt}, false},
        {"empty id", {"", "a@b", std::nullopt}, false},
        {"email 320", {"u", repeat("é", 320), std::nullopt}, true},
        {"email 321", {"u", repeat("é", 321), std::nullopt}, false},
        {"name 256", {"u", "", repeat("名", 256)}, true},
        {"name 257", {"u", "", repeat("名", 257)}, false},
        {"combining marks are one character", {repeat("e\u0301", 128), "", std::nullopt}, true},
    };
    for (const auto& c : cases) EXPECT_EQ(validates(c.user), c.passes) << c.what;
}

// The order of choice is name, then email, then a fixed label. An empty name counts as no name, so
// the second record falls through to its email instead of showing a blank.
TEST(AccountRecords, DisplayName) {
    EXPECT_EQ((AccountUser{"u", "", std::nullopt}).displayName(), "Valdrune 用户");
    EXPECT_EQ((AccountUser{"u", "a@b.c", std::string()}).displayName(), "a@b.c");
    EXPECT_EQ((AccountUser{"u", "a@b.c", std::string("Ann")}).displayName(), "Ann");
}

// Each row takes tokens that validate and changes one field, so a refusal can be traced to that
// field.
TEST(AccountRecords, TokenRules) {
    struct Case {
        const char* what;
        std::function<void(AuthTokens&)> change;
        bool passes;
    };
    // Numbers are tested at their edges: expires_in passes from 1 to 86400, and an access token
    // may have 131072 bytes but not one more. The token type is compared without regard to case,
    // the session mode with it. NaN and infinity have their own rows because a plain "greater than
    // zero" test lets infinity through, and a "not positive" test lets NaN through, as comparisons
    // with NaN are false.
    const Case cases[] = {
        {"as served", [](AuthTokens&) {}, true},
        {"BEARER", [](AuthTokens& t) { t.tokenType = "BEARER"; }, true},
        {"mac token", [](AuthTokens& t) { t.tokenType = "mac"; }, false},
        {"Managed", [](AuthTokens& t) { t.sessionMode = "Managed"; }, false},
        {"expires_in 0", [](AuthTokens& t) { t.expiresIn = 0; }, false},
        {"expires_in 1", [](AuthTokens& t) { t.expiresIn = 1; }, true},
        {"expires_in 86400", [](AuthTokens& t) { t.expiresIn = 86400; }, true},
        {"expires_in 86401", [](AuthTokens& t) { t.expiresIn = 86401; }, false},
        {"session_expires_at 0", [](AuthTokens& t) { t.sessionExpiresAt = 0; }, false},
        {"session_expires_at NaN", [](AuthTokens& t) { t.sessionExpiresAt = std::nan(""); }, false},
        {"session_expires_at infinite", [](AuthTokens& t) { t.sessionExpiresAt = INFINITY; }, false},
        {"empty session id", [](AuthTokens& t) { t.sessionID.clear(); }, false},
        {"session id 257", [](AuthTokens& t) { t.sessionID = std::string(257, 's'); }, false},
        {"access 131072", [](AuthTokens& t) { t.accessToken = std::string(131072, 'a'); }, true},
        {"access 131073", [](AuthTokens& t) { t.accessToken = std::string(131073, 'a'); }, false},
        {"refresh 131073", [](AuthTokens& t) { t.refreshToken = std::string(131073, 'r'); }, false},
        {"empty refresh", [](AuthTokens& t) { t.refreshToken.clear(); }, false},
        {"invalid nested user", [](AuthTokens& t) { t.user.id.clear(); }, false},
    };
    for (const auto& c : cases) {
        // Tokens are built anew for each row, so one change can't leak into the next. The "as
        // served" row shows that the unchanged tokens pass; without it, a refused row could be
        // failing for a reason of its own.
        AuthTokens t = tokens("s1");
        c.change(t);
        EXPECT_EQ(validates(t), c.passes) << c.what;
    }
}

TEST(AccountRecords, JsonForms) {
    // Tokens round-trip with snake_case keys; a saved account uses its field names.
    SavedAccount saved{tokens("s1"), user("u1"), Date{1000.5}, false};
    auto value = json::toValue(saved);
    // The two levels are spelled differently: access_token inside the tokens, expiresAt and
    // refreshPending on the account. Renaming a required key would make accounts that are already
    // stored fail to decode.
    EXPECT_TRUE(value["tokens"].contains("access_token"));
    EXPECT_TRUE(value.contains("expiresAt") && value.contains("refreshPending"));
    EXPECT_EQ(json::decode<SavedAccount>(json::encode(saved)), saved);

    // Works on copies so that the complete value stays intact for the expiry check further down.
    auto without = value;
    without.erase("refreshPending");
    // A missing mark and a null one both read as false, so a record without the mark still loads.
    // The expiry has no such default, and its absence is an error.
    EXPECT_FALSE(json::fromValue<SavedAccount>(without).refreshPending);
    without["refreshPending"] = nullptr;
    EXPECT_FALSE(json::fromValue<SavedAccount>(without).refreshPending);
    auto noExpiry = value;
    noExpiry.erase("expiresAt");
    EXPECT_THROW(json::fromValue<SavedAccount>(noExpiry), json::Error);

    // A name may be null or absent; absent is not written.
    auto u = json::decode<AccountUser>(R"({"id":"u","email":"","name":null,"extra":1})");
    // The null name becomes an empty optional, and the unknown key "extra" is ignored rather than
    // refused.
    EXPECT_FALSE(u.name);
    EXPECT_FALSE(json::toValue(u).contains("name"));
    // The email must be present and a string, although it may be empty: leaving it out or sending
    // null fails, and so does a numeric id.
    for (const char* bad : {R"({"id":"u"})", R"({"id":7,"email":""})", R"({"id":"u","email":null})"})
        EXPECT_THROW(json::decode<AccountUser>(bad), json::Error) << bad;

    const json::Path root;
    // The JSON is well formed and login_url is a string, so the error has to come from turning
    // that string into a URL. It surfaces as json::Error, before validate() is ever involved.
    const auto badURL = json::parse(R"({"session_id":"s","login_url":"not a url","expires_in":5})");
    EXPECT_THROW(DesktopSession::fromJson(json::ObjectReader(badURL, root)), json::Error);
}

TEST(AccountRecords, DesktopSessionRules) {
    struct Case {
        const char* what;
        std::string url;
        std::int64_t expiresIn;
        bool passes;
    };
    // The scheme and host must match exactly, including case, and an explicit port must be 443.
    // The path and the query value are compared after percent-decoding: %64esktop is "desktop" and
    // %53%31 is "S1". Exactly one session_id must be there, so two equal ones are refused as well.
    // The lifetime passes at 3600 and fails at 3601 and 0.
    const Case cases[] = {
        {"plain", "https://login.valdrune.test/desktop?session_id=S1", 600, true},
        {"second host, port 443, trailing slash, more items",
         "https://www.valdrune.test:443/desktop/?lang=zh&session_id=S1", 3600, true},
        {"encoded path and value", "https://login.valdrune.test/%64esktop?session_id=%53%31", 10, true},
        {"expires_in 3601", "https://login.valdrune.test/desktop?session_id=S1", 3601, false},
        {"expires_in 0", "https://login.valdrune.test/desktop?session_id=S1", 0, false},
        {"http", "http://login.valdrune.test/desktop?session_id=S1", 600, false},
        {"upper-case scheme", "HTTPS://login.valdrune.test/desktop?session_id=S1", 600, false},
        {"other host", "https://evil.test/desktop?session_id=S1", 600, false},
        {"host differs in case", "https://Login.valdrune.test/desktop?session_id=S1", 600, false},
        {"user", "https://me@login.valdrune.test/desktop?session_id=S1", 600, false},
        {"port 8443", "https://login.valdrune.test:8443/desktop?session_id=S1", 600, false},
        {"deeper path", "https://login.valdrune.test/desktop/more?session_id=S1", 600, false},
        {"no query", "https://login.valdrune.test/desktop", 600, false},
        {"two session ids", "https://login.valdrune.test/desktop?session_id=S1&session_id=S1", 600, false},
        {"session id without =", "https://login.valdrune.test/desktop?session_id", 600, false},
        {"other session", "https://login.valdrune.test/desktop?session_id=S2", 600, false},
    };
    const std::vector<std::string> hosts{"login.valdrune.test", "www.valdrune.test"};
    for (const auto& c : cases) {
        auto url = Url::parse(c.url);
        // Every URL in the table has to parse, so a false result below means a rule refused it.
        // The check is fatal because the next line dereferences the optional.
        ASSERT_TRUE(url) << c.url;
        DesktopSession s{"S1", *url, c.expiresIn};
        bool passed = true;
        // The validates() helper can't be used here, since this validate() needs the list of
        // accepted hosts.
        try {
            s.validate(hosts);
        } catch (const AccountError&) {
            passed = false;
        }
        EXPECT_EQ(passed, c.passes) << c.what;
    }
}

TEST(AccountRecords, Callback) {
    DesktopSession s{"S1", *Url::parse("https://login.valdrune.test/desktop?session_id=S1"), 600};
    struct Case {
        const char* url;
        bool matches;
    };
    // An explicit port is refused even when it is 443 or empty, unlike in the login URL. Scheme
    // and host are compared with their case, while a trailing slash and further query items are
    // accepted. Text that is not a URL gives false and no exception.
    const Case cases[] = {
        {"valdrune-orlivo://auth/callback?session_id=S1", true},
        {"valdrune-orlivo://auth/callback/?state=x&session_id=S1", true},
        {"valdrune-orlivo://auth:443/callback?session_id=S1", false},
        {"valdrune-orlivo://auth:/callback?session_id=S1", false},
        {"valdrune-orlivo://other/callback?session_id=S1", false},
        {"valdrune-orlivo://AUTH/callback?session_id=S1", false},
        {"Valdrune-Orlivo://auth/callback?session_id=S1", false},
        {"valdrune-orlivo://auth/callback?session_id=S2", false},
        {"valdrune-orlivo://auth/callback", false},
        {"valdrune-orlivo://me@auth/callback?session_id=S1", false},
        {"valdrune-orlivo://auth/callback?session_id=S1&session_id=S1", false},
        {"not a url at all", false},
    };
    for (const auto& c : cases) EXPECT_EQ(s.matchesCallback(c.url), c.matches) << c.url;
}

TEST(AccountRecords, ProofKey) {
    // RFC 7636's example.
    EXPECT_EQ(PKCE::challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
              "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
    // 43 is the shortest verifier RFC 7636 allows. The challenge has the same length for another
    // reason: a SHA-256 digest is 32 bytes, or 256 bits, and at 6 bits a character that takes 43
    // characters without padding.
    for (int i = 0; i < 20; ++i) {
        auto v = PKCE::verifier();
        EXPECT_EQ(v.size(), 43u);
        // The set is the base64url alphabet, so "+", "/" or a padding "=" would be found here and
        // fail the test.
        EXPECT_EQ(v.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
                  std::string::npos);
        EXPECT_EQ(PKCE::challenge(v), PKCE::challenge(v));
        EXPECT_EQ(PKCE::challenge(v).size(), 43u);
    }
    try {
        // The random source is passed in and reports failure. The verifier must then throw,
        // because encoding a buffer that was not filled would give a predictable key.
        PKCE::verifier([](unsigned char*, std::size_t) { return false; });
        ADD_FAILURE() << "a failing random source made a verifier";
    } catch (const AccountError& e) {
        EXPECT_EQ(e.kind(), AccountError::invalidResponse);
    }
}

TEST(AccountRecords, ErrorMessages) {
    // Two different kinds share one text, so code that must tell them apart has to look at kind()
    // and not at the message.
    EXPECT_EQ(AccountError(AccountError::invalidSession).errorDescription(),
              AccountError(AccountError::invalidVerifier).errorDescription());
    // what() carries the text meant for the user. It returns a C string, hence STREQ, which
    // compares contents and not pointers.
    EXPECT_STREQ(AccountError(AccountError::storage).what(),
                 "无法访问系统密钥环中的账户信息。请重试恢复登录状态，或确认密钥环正在运行并已解锁。");
    EXPECT_EQ(AccountError::name(AccountError::migrationRequired), "migrationRequired");
}

}  // namespace
}  // namespace murnvale
