// The saved account across launches: one item of the secret store (service
// "local.murnvale.valdrune.account", account "session") holding the JSON of
// a SavedAccount, and the signed-out flag "valdrune.account.signedOut" in
// the settings file, which keeps a signed-out application from touching the
// keyring at start-up until the next sign-in writes the item.
//
// AccountPersistence owns the vault and runs every call on one worker
// thread of its own, first in first out, so that keyring calls never block
// the session's executor; each call returns an awaitable result. Calls carry
// the generation of the attempt that makes them and are refused as
// `superseded` when a newer attempt has taken over; the check runs when the
// call's turn comes, not when it is queued.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "murnvale/accountcore/AccountModels.h"
#include "murnvale/platformmac/SecretStore.h"
#include "murnvale/sharedprotocol/Base64.h"
#include "murnvale/sharedprotocol/Defaults.h"
#include "murnvale/sharedprotocol/Deferred.h"
#include "murnvale/sharedprotocol/Executor.h"

namespace murnvale {

// A byte store for the one account item. Calls are synchronous; the
// persistence runs them on its worker.
class AccountVault {
public:
    virtual ~AccountVault() = default;
    // The stored bytes; none without an item or while signed out.
    virtual std::optional<Bytes> read(bool allowInteraction) = 0;
    // Creates or replaces the item and clears the signed-out flag.
    virtual void write(const Bytes& bytes) = 0;
    // Sets the signed-out flag, then deletes the item.
    virtual void clear() = 0;
};

class KeychainAccountVault final : public AccountVault {
public:
    static constexpr const char* kService = "local.murnvale.valdrune.account";
    static constexpr const char* kAccount = "session";
    static constexpr const char* kDefaultSignedOutKey = "valdrune.account.signedOut";

    explicit KeychainAccountVault(SecretStore& store = SecretStore::standard(), Defaults& defaults = standardDefaults(),
                                  std::string signedOutKey = kDefaultSignedOutKey);

    std::optional<Bytes> read(bool allowInteraction) override;
    void write(const Bytes& bytes) override;
    void clear() override;

    const std::string& signedOutKey() const { return signedOutKey_; }

private:
    SecretStore& store_;
    Defaults& defaults_;
    std::string signedOutKey_;
};

class AccountPersistence {
public:
    explicit AccountPersistence(std::shared_ptr<AccountVault> vault);
    ~AccountPersistence();
    AccountPersistence(const AccountPersistence&) = delete;
    AccountPersistence& operator=(const AccountPersistence&) = delete;

    // Raises the generation to at least `generation`.
    Deferred<void> activate(std::int64_t generation);
    // The stored account of exactly the current generation; none when nothing is stored.
    Deferred<std::optional<SavedAccount>> read(std::int64_t generation, bool allowInteraction);
    Deferred<void> save(SavedAccount account, std::int64_t generation);
    // Clears for the current or a newer generation, adopting the newer one.
    Deferred<void> clear(std::int64_t generation);

    // The generation as the worker last left it.
    std::int64_t generation() const { return generation_.load(); }

private:
    template <class T, class F>
    Deferred<T> queue(F&& work);
    std::optional<SavedAccount> decode(const Bytes& bytes) const;

    std::shared_ptr<AccountVault> vault_;
    std::atomic<std::int64_t> generation_{0};
    ThreadExecutor worker_;  // last: stops before the vault goes
};

}  // namespace murnvale
