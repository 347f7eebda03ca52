// Where the program keeps its secrets: one secret per (service, account),
// with the few operations the index key and the connector vault need.
//
// Linux has no keychain with per-application access lists: the standard
// store is the Secret Service (libsecret), where any process of the same
// user can read these items. There is no plaintext fallback; without a
// Secret Service every call reports unavailable and nothing is written.
//
// Every operation gives a numeric status (SecretStatus). The Secret Service
// allows several items with equal attributes, so find() returns all of
// them, oldest first, locked ones included: a locked item is never "absent".
//
// Thread-safety: every operation may be called from any thread. The
// interaction flag is process-wide per store; change it only through
// KeychainInteraction::perform, which serialises the changes.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "murnvale/sharedprotocol/Base64.h"

namespace murnvale {

// Status codes of the secret store, shown in messages.
namespace SecretStatus {
inline constexpr int ok = 0;
inline constexpr int itemNotFound = -25300;
// A match is locked and interaction (unlocking) is not allowed.
inline constexpr int interactionNotAllowed = -25308;
// The user dismissed the unlock prompt.
inline constexpr int userCanceled = -128;
// No Secret Service, or any other D-Bus failure.
inline constexpr int notAvailable = -25291;
}  // namespace SecretStatus

// One stored item as find() reports it.
struct SecretItem {
    std::string reference;       // the backend's handle of the item
    std::int64_t created = 0;    // seconds; the older item wins
    std::uint64_t sequence = 0;  // creation order among equal `created`
    bool locked = false;

    // Oldest first.
    friend bool operator<(const SecretItem& a, const SecretItem& b) {
        if (a.created != b.created) return a.created < b.created;
        return a.sequence < b.sequence;
    }
};

class SecretStore {
public:
    virtual ~SecretStore() = default;

    // Every item of (service, account), oldest first, locked ones included.
    // With interaction allowed, locked matches are unlocked first (which may
    // prompt: a dismissed prompt gives userCanceled).
    virtual int find(std::string_view service, std::string_view account, std::vector<SecretItem>& items) = 0;
    // The secret of an item found before; interactionNotAllowed when it is locked.
    virtual int read(const SecretItem& item, Bytes& secret) = 0;
    // Creates a new item; never replaces one. `label` is display text only.
    virtual int add(std::string_view service, std::string_view account, std::string_view label,
                    const Bytes& secret, SecretItem* created) = 0;
    virtual int update(const SecretItem& item, const Bytes& secret) = 0;
    virtual int remove(const SecretItem& item) = 0;

    // Whether a call may unlock (and so prompt). Default allowed. Reading and
    // setting it cannot fail.
    bool interactionAllowed() const { return interactionAllowed_.load(); }
    void setInteractionAllowed(bool allowed) { interactionAllowed_.store(allowed); }
    // Held by KeychainInteraction::perform around every change of the flag.
    std::recursive_mutex& interactionLock() { return interactionLock_; }
    // Held around the multi-step operations on one service (find, add, dedupe).
    std::recursive_mutex& serviceLock(std::string_view service);

    // The process's store: the Secret Service on the session bus.
    static SecretStore& standard();

private:
    std::atomic<bool> interactionAllowed_{true};
    std::recursive_mutex interactionLock_;
    std::mutex serviceLocksMutex_;
    std::map<std::string, std::unique_ptr<std::recursive_mutex>, std::less<>> serviceLocks_;
};

}  // namespace murnvale
