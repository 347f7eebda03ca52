// The 32-byte key of the index database, kept as one item of the secret
// store (service "local.murnvale.index", account = the hash of the data
// folder's path). The application provisions and loads it and hands it to
// the agent; clearing all data deletes it and makes a new one.
//
// A locked keyring is never taken for a missing key: with interaction not
// allowed, a locked item fails with status -25308 and nothing is created, so
// an existing index is never paired with a fresh key. Where the store holds
// several equal items, the oldest is the key.
//
// Failures are MurnvaleError. The key bytes are never logged.
// Thread-safe; load() serialises with KeychainInteraction::perform.
#pragma once

#include <string>

#include "murnvale/platformmac/SecretStore.h"
#include "murnvale/sharedprotocol/Base64.h"

namespace murnvale::SecureKey {

inline constexpr const char* kService = "local.murnvale.index";
inline constexpr std::size_t kKeyLength = 32;

// Makes sure the item exists; never reads or changes an existing one.
// `executable` is the agent's path: Linux has no per-application access
// list, so it is accepted and unused.
void provision(const std::string& account, const std::string& executable,
               SecretStore& store = SecretStore::standard());

// The key bytes (any length as stored), read under the interaction setting
// given; creates a new key only when no item exists and `create` is set.
Bytes load(const std::string& account, bool create, bool allowInteraction,
           SecretStore& store = SecretStore::standard());

// Deletes every item of the account; a missing item is success.
void remove(const std::string& account, SecretStore& store = SecretStore::standard());

}  // namespace murnvale::SecureKey
