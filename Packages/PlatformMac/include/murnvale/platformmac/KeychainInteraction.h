// Runs a piece of work with the secret store's interaction (unlock prompts)
// allowed or not, and puts the previous setting back afterwards.
//
// The setting is process-wide per store, so every change goes through the
// store's one recursive lock: calls from different threads run one after the
// other, and the work may itself call perform() or SecureKey::load() on the
// same thread. The setting is restored on every path, exceptions included.
#pragma once

#include <mutex>
#include <utility>

#include "murnvale/platformmac/SecretStore.h"

namespace murnvale::KeychainInteraction {

// Messages of a setting that cannot be read or changed. Our store's flag can
// always be read and set; the texts stay for stores that can fail there.
inline constexpr const char* kReadPolicyFailed = "无法读取钥匙串访问策略";
inline constexpr const char* kSetPolicyFailed = "无法设置钥匙串访问策略";

template <class Work>
decltype(auto) perform(SecretStore& store, bool allowInteraction, Work&& work) {
    std::lock_guard lock(store.interactionLock());
    struct Restore {
        SecretStore& store;
        bool saved;
        ~Restore() { store.setInteractionAllowed(saved); }
    } restore{store, store.interactionAllowed()};
    store.setInteractionAllowed(allowInteraction);
    return std::forward<Work>(work)();
}

template <class Work>
decltype(auto) perform(bool allowInteraction, Work&& work) {
    return perform(SecretStore::standard(), allowInteraction, std::forward<Work>(work));
}

}  // namespace murnvale::KeychainInteraction
