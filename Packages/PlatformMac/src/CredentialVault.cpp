// The connector credential vault over the secret store.
#include "murnvale/platformmac/CredentialVault.h"

#include <mutex>
#include <vector>

#include "murnvale/sharedprotocol/Localization.h"

namespace murnvale {

// Stores, reads and deletes connector credentials by id through a SecretStore. Each operation
// holds the store's lock for the service while it looks up the matching items and acts on them, so
// two vault calls cannot interleave between lookup and change. Store failures surface as
// CredentialVaultError.
CredentialVaultError::CredentialVaultError()
    : domain_(kDomain), description_(L10n::string("无法访问云端连接凭据，请检查钥匙串权限")) {}

namespace WorkCredentialVault {

namespace {
constexpr const char* kLabel = "Orlivo connection credential";

std::vector<SecretItem> findAll(SecretStore& store, const std::string& id) {
    std::vector<SecretItem> items;
    if (store.find(kService, id, items) != SecretStatus::ok) throw CredentialVaultError();
    return items;
}
}  // namespace

void save(const Bytes& credential, const std::string& id, SecretStore& store) {
    std::lock_guard lock(store.serviceLock(kService));
    auto items = findAll(store, id);
    if (items.empty()) {
        if (store.add(kService, id, kLabel, credential, nullptr) != SecretStatus::ok) throw CredentialVaultError();
        return;
    }
    // Equal items can exist in the Secret Service: keep them all current.
    for (const auto& item : items)
        if (store.update(item, credential) != SecretStatus::ok) throw CredentialVaultError();
}

// Reads only the first match, which suffices because save writes the same value to every match.
std::optional<Bytes> load(const std::string& id, SecretStore& store) {
    std::lock_guard lock(store.serviceLock(kService));
    auto items = findAll(store, id);
    if (items.empty()) return std::nullopt;
    Bytes credential;
    int status = store.read(items.front(), credential);
    // An item that disappears between lookup and read counts as no credential, not as a failure.
    if (status == SecretStatus::itemNotFound) return std::nullopt;
    if (status != SecretStatus::ok) throw CredentialVaultError();
    return credential;
}

void remove(const std::string& id, SecretStore& store) {
    std::lock_guard lock(store.serviceLock(kService));
    for (const auto& item : findAll(store, id)) {
        int status = store.remove(item);
        // An item that is already gone meets the goal of removal, so the loop goes on.
        if (status != SecretStatus::ok && status != SecretStatus::itemNotFound) throw CredentialVaultError();
    }
}

}  // namespace WorkCredentialVault
}  // namespace murnvale
