// The values that pass between the account-service client, the keychain
// storage and the account session: the user, a token answer, the saved
// account, a started browser sign-in, the proof key, and AccountError, the
// one failure type of account sign-in with a user message per case.
//
// Lengths "in characters" count grapheme clusters; token limits count bytes.
// Every record is a plain value, safe to copy between threads.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "murnvale/sharedprotocol/Date.h"
#include "murnvale/sharedprotocol/Json.h"
#include "murnvale/sharedprotocol/Url.h"

namespace murnvale {

class AccountError : public std::exception {
public:
    // In this order; the raw values are the case names the logs show.
    enum Case {
        pending,
        expired,
        invalidVerifier,
        alreadyUsed,
        invalidSession,
        unauthorized,
        rateLimited,
        network,
        invalidResponse,
        browserUnavailable,
        storage,
        superseded,
        uncertain,
        sessionChanged,
        migrationRequired,
    };

    AccountError(Case c) : case_(c) {}  // NOLINT: a case is an error
    Case kind() const { return case_; }
    // The Simplified-Chinese source text of the case.
    static std::string_view message(Case c);
    static std::string_view name(Case c);
    // The message in the current language.
    std::string errorDescription() const;
    const char* what() const noexcept override;

    friend bool operator==(const AccountError& a, const AccountError& b) { return a.case_ == b.case_; }
    friend bool operator==(const AccountError& a, Case c) { return a.case_ == c; }

private:
    Case case_;
    mutable std::string shown_;
};

struct AccountUser {
    std::string id;
    std::string email;
    std::optional<std::string> name;

    // Throws AccountError::invalidResponse when a length rule is broken.
    void validate() const;
    // The name, else the e-mail, else "Valdrune 用户" looked up.
    std::string displayName() const;

    static AccountUser fromJson(const json::ObjectReader& in);
    void toJson(json::ObjectWriter& out) const;
    friend bool operator==(const AccountUser&, const AccountUser&) = default;
};

struct AuthTokens {
    std::string accessToken;
    std::string refreshToken;
    std::int64_t expiresIn = 0;
    std::string tokenType;
    std::string sessionMode;
    std::string sessionID;
    double sessionExpiresAt = 0;  // seconds since 1970
    AccountUser user;

    void validate() const;

    static AuthTokens fromJson(const json::ObjectReader& in);
    void toJson(json::ObjectWriter& out) const;
    friend bool operator==(const AuthTokens&, const AuthTokens&) = default;
};

struct SavedAccount {
    AuthTokens tokens;
    AccountUser user;
    Date expiresAt;
    bool refreshPending = false;

    static SavedAccount fromJson(const json::ObjectReader& in);
    void toJson(json::ObjectWriter& out) const;
    friend bool operator==(const SavedAccount&, const SavedAccount&) = default;
};

struct DesktopSession {
    std::string sessionID;
    Url loginURL;
    std::int64_t expiresIn = 0;

    // Checks the session against the rules of a sign-in page on one of the
    // two login hosts (the configured ones unless given).
    void validate() const;
    void validate(const std::vector<std::string>& allowedLoginHosts) const;
    // Whether `url` is "valdrune-orlivo://auth/callback?session_id=<this session>".
    bool matchesCallback(std::string_view url) const;

    static DesktopSession fromJson(const json::ObjectReader& in);
    friend bool operator==(const DesktopSession&, const DesktopSession&) = default;
};

// The proof key of one browser sign-in (S256).
namespace PKCE {
// Fills the buffer with secure random bytes; false on failure.
using RandomSource = std::function<bool(unsigned char* out, std::size_t size)>;
RandomSource systemRandom();
// 43 characters of unpadded base64url over 32 random bytes; invalidResponse when the source fails.
std::string verifier(const RandomSource& random = systemRandom());
std::string challenge(std::string_view verifier);
}  // namespace PKCE

// Unpadded base64url of some bytes.
std::string base64URL(const unsigned char* data, std::size_t size);

// The query items of a URL query ("a=1&b"), names and values percent-decoded;
// an item without "=" has no value. None when an escape is broken.
struct QueryItem {
    std::string name;
    std::optional<std::string> value;
};
std::optional<std::vector<QueryItem>> queryItems(std::string_view query);

}  // namespace murnvale
