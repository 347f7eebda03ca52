// The in-memory secret store that plays the Secret Service in callers' tests.
#include "murnvale/platformmac/MemorySecretStore.h"

#include <algorithm>
#include <string>

namespace murnvale {

namespace {
// Keeps secrets in a vector and imitates a keyring that can be locked, unavailable or prompting.
// Public calls take the mutex, while describe, entry and unlock take none and rely on the caller
// holding it. An item names its entry by the decimal id in its reference; text that stoull rejects
// becomes id 0. Calls on an item check availability first, then that the entry exists, then
// unlock. The setters and insert arrange the state that a test needs.
std::uint64_t idOf(const SecretItem& item) {
    try {
        return std::stoull(item.reference);
    } catch (...) {
        return 0;
    }
}
}  // namespace

// The locked flag is the state of the whole store at this moment; an item handed out earlier does
// not follow later changes.
SecretItem MemorySecretStore::describe(const Entry& e) const {
    SecretItem item;
    item.reference = std::to_string(e.id);
    item.created = 0;  // all "in the same second": the sequence decides
    item.sequence = e.id;
    item.locked = locked_;
    return item;
}

// Points into entries_, so the result holds only until the vector grows or shrinks.
MemorySecretStore::Entry* MemorySecretStore::entry(const SecretItem& item) {
    auto id = idOf(item);
    for (auto& e : entries_)
        if (e.id == id) return &e;
    return nullptr;
}

int MemorySecretStore::unlock() {
    if (!locked_) return SecretStatus::ok;
    if (!interactionAllowed()) return SecretStatus::interactionNotAllowed;
    // Counted before the outcome is known, so a declined prompt counts as well. A store that is
    // already unlocked, or a call that may not interact, returns earlier and adds nothing.
    ++prompts_;
    if (!unlockAccepted_) return SecretStatus::userCanceled;
    locked_ = false;
    return SecretStatus::ok;
}

int MemorySecretStore::find(std::string_view service, std::string_view account, std::vector<SecretItem>& items) {
    std::lock_guard lock(mutex_);
    items.clear();
    if (!available_) return SecretStatus::notAvailable;
    bool any = false;
    for (const auto& e : entries_)
        if (e.service == service && e.account == account) any = true;
    // Prompts only when something matches. If interaction is not allowed, the matches are still
    // listed, marked as locked, whereas read fails in that state.
    if (any && locked_ && interactionAllowed()) {
        if (int s = unlock(); s != SecretStatus::ok) return s;
    }
    // A second pass after the unlock, so that the items report the new lock state.
    for (const auto& e : entries_)
        if (e.service == service && e.account == account) items.push_back(describe(e));
    std::sort(items.begin(), items.end());
    return SecretStatus::ok;
}

int MemorySecretStore::read(const SecretItem& item, Bytes& secret) {
    std::lock_guard lock(mutex_);
    if (!available_) return SecretStatus::notAvailable;
    auto* e = entry(item);
    if (!e) return SecretStatus::itemNotFound;
    // Comes after the lookup, so a stale item causes no prompt. On failure the caller's secret is
    // left untouched.
    if (int s = unlock(); s != SecretStatus::ok) return s;
    secret = e->secret;
    return SecretStatus::ok;
}

// Does not look for an existing pair: adding the same service and account twice leaves two entries
// with different ids. The third argument is ignored.
int MemorySecretStore::add(std::string_view service, std::string_view account, std::string_view, const Bytes& secret,
                           SecretItem* created) {
    std::lock_guard lock(mutex_);
    if (!available_) return SecretStatus::notAvailable;
    if (int s = unlock(); s != SecretStatus::ok) return s;
    entries_.push_back(Entry{nextID_++, std::string(service), std::string(account), secret});
    if (created) *created = describe(entries_.back());
    return SecretStatus::ok;
}

int MemorySecretStore::update(const SecretItem& item, const Bytes& secret) {
    std::lock_guard lock(mutex_);
    if (!available_) return SecretStatus::notAvailable;
    auto* e = entry(item);
    if (!e) return SecretStatus::itemNotFound;
    if (int s = unlock(); s != SecretStatus::ok) return s;
    // Only the secret changes; the id stays, so items already handed out still refer to this
    // entry.
    e->secret = secret;
    return SecretStatus::ok;
}

int MemorySecretStore::remove(const SecretItem& item) {
    std::lock_guard lock(mutex_);
    if (!available_) return SecretStatus::notAvailable;
    auto* e = entry(item);
    if (!e) return SecretStatus::itemNotFound;
    if (int s = unlock(); s != SecretStatus::ok) return s;
    // The pointer's distance from the start of the vector is the entry's index. Later entries
    // shift down, but ids do not depend on position.
    entries_.erase(entries_.begin() + (e - entries_.data()));
    return SecretStatus::ok;
}

void MemorySecretStore::setLocked(bool locked) {
    std::lock_guard lock(mutex_);
    locked_ = locked;
}

bool MemorySecretStore::locked() const {
    std::lock_guard lock(mutex_);
    return locked_;
}

void MemorySecretStore::setUnlockAccepted(bool accepted) {
    std::lock_guard lock(mutex_);
    unlockAccepted_ = accepted;
}

void MemorySecretStore::setAvailable(bool available) {
    std::lock_guard lock(mutex_);
    available_ = available;
}

// Skips the availability and lock checks and counts no prompt, so entries can be placed in a store
// that is already locked.
SecretItem MemorySecretStore::insert(std::string_view service, std::string_view account, const Bytes& secret) {
    std::lock_guard lock(mutex_);
    entries_.push_back(Entry{nextID_++, std::string(service), std::string(account), secret});
    return describe(entries_.back());
}

// Reads past the lock as well, and returns the secrets in the order they were added.
std::vector<Bytes> MemorySecretStore::secrets(std::string_view service, std::string_view account) const {
    std::lock_guard lock(mutex_);
    std::vector<Bytes> out;
    for (const auto& e : entries_)
        if (e.service == service && e.account == account) out.push_back(e.secret);
    return out;
}

std::size_t MemorySecretStore::count() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

int MemorySecretStore::prompts() const {
    std::lock_guard lock(mutex_);
    return prompts_;
}

}  // namespace murnvale
