// The credentials of connected cloud sources (tokens and what refreshes
// them), one item of the secret store per connection id under the service
// "local.murnvale.workplace.credentials.v1". The bytes are opaque here:
// the connector stores encode and decode their own records.
//
// Every failure is CredentialVaultError; the store's status is not carried.
// Operations on the vault's service run one at a time in the process, so two
// saves of one new id make one item. Thread-safe.
#pragma once

#include <exception>
#include <optional>
#include <string>

#include "murnvale/platformmac/SecretStore.h"
#include "murnvale/sharedprotocol/Base64.h"

namespace murnvale {

// The vault's one failure: domain, code 1 and a localised description.
class CredentialVaultError : public std::exception {
public:
    CredentialVaultError();
    static constexpr const char* kDomain = "local.murnvale.workplace.credentials.v1";
    static constexpr int kCode = 1;
    const std::string& domain() const { return domain_; }
    int code() const { return kCode; }
    // The text in the language current when the error was made.
    const std::string& description() const { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

private:
    std::string domain_;
    std::string description_;
};

namespace WorkCredentialVault {

inline constexpr const char* kService = "local.murnvale.workplace.credentials.v1";

// Replaces the bytes of every item of the id, or adds one when none exists.
void save(const Bytes& credential, const std::string& id, SecretStore& store = SecretStore::standard());
// The bytes of the id's oldest item; none when no item exists.
std::optional<Bytes> load(const std::string& id, SecretStore& store = SecretStore::standard());
// Deletes every item of the id; a missing item is success.
void remove(const std::string& id, SecretStore& store = SecretStore::standard());

}  // namespace WorkCredentialVault

}  // namespace murnvale
