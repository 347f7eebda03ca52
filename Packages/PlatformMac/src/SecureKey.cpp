// The index key item: provisioned by the application, loaded by both
// programs, deleted when all data is cleared.
#include "murnvale/platformmac/SecureKey.h"

#include <openssl/rand.h>

#include <mutex>
#include <optional>
#include <vector>

#include "murnvale/platformmac/KeychainInteraction.h"
#include "murnvale/sharedprotocol/Localization.h"
#include "murnvale/sharedprotocol/Logging.h"
#include "murnvale/sharedprotocol/MurnvaleError.h"

namespace murnvale::SecureKey {

namespace {

constexpr const char* kLabel = "Orlivo index";

[[noreturn]] void fail(const LocalizedText& text) { throw MurnvaleError(L10n::tr(text)); }

// The keyring's own states, worded for what the person can do about each; the
// status itself goes to the log. None for a status that names no such state.
std::optional<LocalizedText> keyringState(int status) {
    switch (status) {
    case SecretStatus::interactionNotAllowed:
        return LocalizedText("索引密钥暂不可用：系统密钥环已锁定。请解锁密钥环，然后点击侧栏的“重新连接”。已有索引不会被覆盖。");
    case SecretStatus::notAvailable:
        return LocalizedText("索引密钥暂不可用：没有正在运行的密钥环服务（Secret Service）。请启动密钥环，例如 "
                             "gnome-keyring，然后点击侧栏的“重新连接”。已有索引不会被覆盖。");
    case SecretStatus::userCanceled:
        return LocalizedText("索引密钥暂不可用：密钥环的解锁请求已取消。请点击侧栏的“重新连接”，并在提示时解锁密钥环。已有索引不会被覆盖。");
    default: return std::nullopt;
    }
}

// Fails with the keyring's state when the status names one, else with `otherwise`.
[[noreturn]] void failWithStatus(int status, const LocalizedText& otherwise) {
    if (auto state = keyringState(status)) {
        logging::category("SecureKey")->warn("index key: keyring status {}", status);
        fail(*state);
    }
    fail(otherwise);
}

[[noreturn]] void readFailed(int status) {
    failWithStatus(status, LocalizedText::make("无法读取索引密钥（", status,
                                               "）。开发签名变化后可能需要重新授权；请点击侧栏的‘重新连接’完成系统钥匙串授权。已有索引不会被覆盖。"));
}

Bytes randomKey() {
    Bytes key(kKeyLength);
    if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) fail("密钥生成失败");
    return key;
}

// After an add: when an older item of the account exists (another process
// added one at the same time), the new one goes and the older one counts.
// Returns the item that holds the key.
SecretItem keepOldest(SecretStore& store, const std::string& account, const SecretItem& added) {
    std::vector<SecretItem> items;
    if (store.find(kService, account, items) != SecretStatus::ok || items.empty()) return added;
    const SecretItem& oldest = items.front();
    if (oldest.reference == added.reference) return added;
    store.remove(added);
    return oldest;
}

Bytes read(SecretStore& store, const std::string& account, bool create) {
    std::lock_guard lock(store.serviceLock(kService));
    std::vector<SecretItem> items;
    int status = store.find(kService, account, items);
    if (status != SecretStatus::ok) readFailed(status);
    if (!items.empty()) {
        Bytes key;
        status = store.read(items.front(), key);
        if (status != SecretStatus::ok) readFailed(status);
        return key;
    }
    // Only a real absence creates: a locked or unreachable store failed above.
    if (!create) readFailed(SecretStatus::itemNotFound);
    Bytes key = randomKey();
    SecretItem added;
    status = store.add(kService, account, kLabel, key, &added);
    if (status != SecretStatus::ok) failWithStatus(status, LocalizedText::make("无法保存索引密钥（", status, "）"));
    SecretItem kept = keepOldest(store, account, added);
    if (kept.reference == added.reference) return key;
    Bytes older;
    status = store.read(kept, older);
    if (status != SecretStatus::ok) readFailed(status);
    return older;
}

}  // namespace

void provision(const std::string& account, const std::string& /*executable*/, SecretStore& store) {
    std::lock_guard lock(store.serviceLock(kService));
    std::vector<SecretItem> items;
    int status = store.find(kService, account, items);
    if (status != SecretStatus::ok)
        failWithStatus(status, LocalizedText::make("索引密钥权限不可用（", status, "），请使用稳定签名构建恢复访问。"));
    // Found, locked or not: the existing key is neither read nor changed.
    if (!items.empty()) return;
    Bytes key = randomKey();
    SecretItem added;
    status = store.add(kService, account, kLabel, key, &added);
    if (status != SecretStatus::ok) failWithStatus(status, LocalizedText::make("无法创建本地索引密钥（", status, "）"));
    keepOldest(store, account, added);
}

Bytes load(const std::string& account, bool create, bool allowInteraction, SecretStore& store) {
    return KeychainInteraction::perform(store, allowInteraction, [&] { return read(store, account, create); });
}

void remove(const std::string& account, SecretStore& store) {
    std::lock_guard lock(store.serviceLock(kService));
    std::vector<SecretItem> items;
    int status = store.find(kService, account, items);
    if (status != SecretStatus::ok) fail(LocalizedText::make("删除密钥失败（", status, "）"));
    for (const auto& item : items) {
        status = store.remove(item);
        if (status != SecretStatus::ok && status != SecretStatus::itemNotFound)
            fail(LocalizedText::make("删除密钥失败（", status, "）"));
    }
}

}  // namespace murnvale::SecureKey
