// A secret store in memory with the statuses of the real one, for the unit
// tests of its callers: it can play a locked collection, a dismissed unlock
// prompt and a missing Secret Service, and allows duplicate items as the
// Secret Service does.
//
// Thread-safe.
#pragma once

#include <mutex>
#include <vector>

#include "murnvale/platformmac/SecretStore.h"

namespace murnvale {

class MemorySecretStore final : public SecretStore {
public:
    int find(std::string_view service, std::string_view account, std::vector<SecretItem>& items) override;
    int read(const SecretItem& item, Bytes& secret) override;
    int add(std::string_view service, std::string_view account, std::string_view label, const Bytes& secret,
            SecretItem* created) override;
    int update(const SecretItem& item, const Bytes& secret) override;
    int remove(const SecretItem& item) override;

    // The whole collection locked or not.
    void setLocked(bool locked);
    bool locked() const;
    // Whether an unlock prompt is accepted (else dismissed).
    void setUnlockAccepted(bool accepted);
    // false plays a machine without a Secret Service.
    void setAvailable(bool available);
    // Adds an item directly, as another program would; returns it.
    SecretItem insert(std::string_view service, std::string_view account, const Bytes& secret);
    // Items of (service, account), oldest first.
    std::vector<Bytes> secrets(std::string_view service, std::string_view account) const;
    std::size_t count() const;
    // Prompts shown so far.
    int prompts() const;

private:
    struct Entry {
        std::uint64_t id;
        std::string service;
        std::string account;
        Bytes secret;
    };
    Entry* entry(const SecretItem& item);  // with mutex_ held
    SecretItem describe(const Entry& e) const;
    int unlock();                           // with mutex_ held

    mutable std::mutex mutex_;
    std::vector<Entry> entries_;
    std::uint64_t nextID_ = 1;
    bool locked_ = false;
    bool unlockAccepted_ = true;
    bool available_ = true;
    int prompts_ = 0;
};

}  // namespace murnvale
