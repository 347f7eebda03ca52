// The account item in the secret store, the signed-out flag, and the
// generation-checked worker in front of them.
#include "murnvale/accountcore/AccountPersistence.h"

#include "murnvale/platformmac/KeychainInteraction.h"

namespace murnvale {

namespace {

// Keeps the encoded account record in the keyring and stops outdated operations from reading or
// changing it. Persistence calls are queued on the worker and compare their generation number when
// they run, not when they are made, so work already waiting is refused once a newer number is set.
// Accepted calls reach the vault, which holds the service lock around its keyring steps. The
// signed-out flag in the settings outranks whatever the keyring still holds.
constexpr const char* kLabel = "Valdrune account";

[[noreturn]] void storageFailure() { throw AccountError(AccountError::storage); }

// Every item of the account, or the storage failure.
std::vector<SecretItem> findItems(SecretStore& store) {
    std::vector<SecretItem> items;
    int status = store.find(KeychainAccountVault::kService, KeychainAccountVault::kAccount, items);
    // No item is an ordinary state and comes back as an empty list, not as a failure.
    if (status == SecretStatus::itemNotFound) return {};
    if (status != SecretStatus::ok) storageFailure();
    return items;
}

}  // namespace

KeychainAccountVault::KeychainAccountVault(SecretStore& store, Defaults& defaults, std::string signedOutKey)
    : store_(store), defaults_(defaults), signedOutKey_(std::move(signedOutKey)) {}

std::optional<Bytes> KeychainAccountVault::read(bool allowInteraction) {
    if (defaults_.boolean(signedOutKey_).value_or(false)) return std::nullopt;
    return KeychainInteraction::perform(store_, allowInteraction, [&]() -> std::optional<Bytes> {
        std::lock_guard lock(store_.serviceLock(kService));
        auto items = findItems(store_);
        if (items.empty()) return std::nullopt;
        Bytes bytes;
        int status = store_.read(items.front(), bytes);
        // The item can vanish between the search and the read, which counts as no account.
        if (status == SecretStatus::itemNotFound) return std::nullopt;
        if (status != SecretStatus::ok) storageFailure();
        return bytes;
    });
}

void KeychainAccountVault::write(const Bytes& bytes) {
    KeychainInteraction::perform(store_, false, [&] {
        std::lock_guard lock(store_.serviceLock(kService));
        auto items = findItems(store_);
        if (items.empty()) {
            if (store_.add(kService, kAccount, kLabel, bytes, nullptr) != SecretStatus::ok) storageFailure();
        } else {
            // Equal items can exist in the Secret Service: every one gets the new bytes.
            for (const auto& item : items)
                if (store_.update(item, bytes) != SecretStatus::ok) storageFailure();
        }
        // Reached once the keyring writes have succeeded; a failure before this leaves the flag as
        // it was, so a half-done write does not lift the signed-out state.
        defaults_.setValue(signedOutKey_, false);
    });
}

void KeychainAccountVault::clear() {
    // Before the keyring call, so that a failed deletion still reads as signed out.
    defaults_.setValue(signedOutKey_, true);
    KeychainInteraction::perform(store_, false, [&] {
        std::lock_guard lock(store_.serviceLock(kService));
        for (const auto& item : findItems(store_)) {
            int status = store_.remove(item);
            // An item that is already gone is the wanted result.
            if (status != SecretStatus::ok && status != SecretStatus::itemNotFound) storageFailure();
        }
    });
}

AccountPersistence::AccountPersistence(std::shared_ptr<AccountVault> vault) : vault_(std::move(vault)) {}

AccountPersistence::~AccountPersistence() = default;

template <class T, class F>
Deferred<T> AccountPersistence::queue(F&& work) {
    return postCompleting<T>(worker_, std::forward<F>(work));
}

Deferred<void> AccountPersistence::activate(std::int64_t generation) {
    return queue<void>([this, generation] {
        // The number can rise but not fall: after 5, a late activate(4) changes nothing.
        if (generation > generation_.load()) generation_.store(generation);
    });
}

Deferred<std::optional<SavedAccount>> AccountPersistence::read(std::int64_t generation, bool allowInteraction) {
    return queue<std::optional<SavedAccount>>([this, generation, allowInteraction]() -> std::optional<SavedAccount> {
        // Needs an exact match, so a generation must first be set by activate() or clear(); a
        // higher number is refused like a lower one.
        if (generation != generation_.load()) throw AccountError(AccountError::superseded);
        auto bytes = vault_->read(allowInteraction);
        if (!bytes) return std::nullopt;
        return decode(*bytes);
    });
}

Deferred<void> AccountPersistence::save(SavedAccount account, std::int64_t generation) {
    return queue<void>([this, account = std::move(account), generation] {
        if (generation != generation_.load()) throw AccountError(AccountError::superseded);
        vault_->write(Bytes(json::encode(account)));
    });
}

Deferred<void> AccountPersistence::clear(std::int64_t generation) {
    return queue<void>([this, generation] {
        // Unlike read and save, this accepts a newer number and adopts it. With 5 current,
        // clear(6) stores 6, and a save for 5 that runs later is refused and cannot bring the
        // account back. The number is stored before the vault call, so this holds even when the
        // deletion fails.
        if (generation < generation_.load()) throw AccountError(AccountError::superseded);
        generation_.store(generation);
        vault_->clear();
    });
}

std::optional<SavedAccount> AccountPersistence::decode(const Bytes& bytes) const {
    // Records of an older sign-in mode are told apart before decoding.
    try {
        // A missing or different session_mode asks for a new sign-in. JSON errors are swallowed
        // because the strict decode below meets the same bytes and reports a storage failure.
        auto v = json::parse(bytes.view());
        if (v.is_object()) {
            auto tokens = v.find("tokens");
            if (tokens != v.end() && tokens->is_object()) {
                auto mode = tokens->find("session_mode");
                if (mode == tokens->end() || !mode->is_string() || mode->get<std::string>() != "managed")
                    throw AccountError(AccountError::migrationRequired);
            }
        }
    } catch (const json::Error&) {
    } catch (const nlohmann::json::exception&) {
    }
    SavedAccount account;
    try {
        account = json::decode<SavedAccount>(bytes.view());
    } catch (const std::exception&) {
        storageFailure();
    }
    try {
        // Expiry times are not compared with the clock, so an expired account still decodes.
        account.tokens.validate();
    } catch (const AccountError&) {
        storageFailure();
    }
    return account;
}

}  // namespace murnvale
