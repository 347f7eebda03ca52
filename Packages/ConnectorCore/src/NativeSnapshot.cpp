// The snapshot builder's limits and reuse rule, and the replay of a direct
// read's items through the contract executor.
#include "murnvale/connectorcore/NativeSnapshot.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <unordered_set>

#include "murnvale/connectorcore/NativeConnection.h"
#include "murnvale/sharedprotocol/Cancellation.h"
#include "murnvale/sharedprotocol/Uuid.h"

namespace fs = std::filesystem;

namespace murnvale {

namespace {

[[noreturn]] void limit() { throw NativeConnectorError(NativeConnectorError::Kind::limit); }
[[noreturn]] void contract(ConnectorContractError::Kind kind) { throw ConnectorContractError(kind); }

// What the agent refuses for the whole snapshot, so it is never handed on.
bool refusedByAgent(const CloudWorkItem& item) {
    if (item.id.find('\0') != std::string::npos) return true;
    if (!item.asset) return false;
    const std::string& name = item.asset->filename;
    if (name == "." || name == ".." || item.asset->id.find('\0') != std::string::npos) return true;
    for (unsigned char c : name)
        if (c < 0x20 || c == 0x7F) return true;
    return false;
}

// Asks for 2 MiB pages in the whole 2 MiB blocks of a fresh reservation that
// will be filled front to back: thousands of items are megabytes first
// touched one 4 KiB fault at a time, and where a fault is dear (a virtual
// machine) those faults cost more than reading the items. Only a hint: the
// system may refuse it, and then nothing changes.
void preferLargePages([[maybe_unused]] const void* data, [[maybe_unused]] std::size_t bytes) {
#ifdef MADV_HUGEPAGE
    constexpr std::uintptr_t kLarge = 2u << 20;
    const auto from = (reinterpret_cast<std::uintptr_t>(data) + kLarge - 1) & ~(kLarge - 1);
    const auto to = (reinterpret_cast<std::uintptr_t>(data) + bytes) & ~(kLarge - 1);
    if (to > from) ::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
#endif
}

}  // namespace

// ---------------------------------------------------------------- builder

NativeSnapshotBuilder::NativeSnapshotBuilder(const std::vector<CloudWorkItem>& knownItems,
                                             std::set<std::string> cachedIDs, ItemSink itemSink,
                                             const fs::path& parent)
    : cached_(std::move(cachedIDs)), itemSink_(std::move(itemSink)) {
    for (const auto& item : knownItems) known_.insert_or_assign(item.id, item);
    folder_ = NativeSyncStorage::makeDirectory(parent);
}

void NativeSnapshotBuilder::add(CloudWorkItem item) {
    if (!seen_.insert(item.id).second) return;
    if (itemSink_) {
        itemSink_(item);
        return;
    }
    std::int64_t n = 0;
    for (const auto& chunk : item.chunks) n += static_cast<std::int64_t>(chunk.text.size());
    textBytes_ += n;
    if (items_.size() >= kMaxItems || textBytes_ > kMaxTextBytes) limit();
    items_.push_back(std::move(item));
}

void NativeSnapshotBuilder::reserve(std::size_t more) {
    seen_.reserve(std::min(kMaxItems, seen_.size() + more));
    if (itemSink_) return;
    const std::size_t had = items_.capacity();
    items_.reserve(std::min(kMaxItems, items_.size() + more));
    if (items_.capacity() != had) preferLargePages(items_.data(), items_.capacity() * sizeof(CloudWorkItem));
}

bool NativeSnapshotBuilder::reuse(CloudWorkItem& item, bool requiresAsset) const {
    auto it = known_.find(item.id);
    if (it == known_.end()) return false;
    if (it->second.version != item.version || it->second.collectionID != item.collectionID) return false;
    if (requiresAsset && !cached_.contains(item.id)) return false;
    item = it->second;
    return true;
}

bool NativeSnapshotBuilder::visit(const std::string& key) {
    if (visited_.size() >= kMaxVisited) limit();
    return visited_.insert(key).second;
}

NativeSnapshotResult NativeSnapshotBuilder::result() && {
    return {std::move(items_), std::move(assets_), folder_};
}

// ---------------------------------------------------------------- result

void NativeSnapshotResult::cleanUp() const {
    std::error_code ignored;
    fs::remove_all(temporaryDirectory, ignored);
}

namespace {

// Replays `items` through the executor's checks; with `release` (the same
// vector, owned by the caller) each page is moved out to be served and back
// once checked, and the vector becomes the snapshot's.
CloudWorkSnapshot replayed(const std::vector<CloudWorkItem>& items, const CloudWorkSource& source,
                           std::stop_token stop, std::vector<CloudWorkItem>* release) {
    for (const auto& item : items)
        if (refusedByAgent(item)) throw NativeConnectorError(NativeConnectorError::Kind::invalidResponse);
    // The connector reads the items in place and copies the served page, or
    // moves it out when the items are taken.
    std::shared_ptr<const std::vector<CloudWorkItem>> shared(&items, [](const std::vector<CloudWorkItem>*) {});
    ConnectorExecutor executor(release ? NativeSnapshotConnector::takingItems(source, *release)
                                       : std::make_unique<NativeSnapshotConnector>(source, shared));
    ConnectorCheckpoint checkpoint{connectorScope(source), source.cursor};
    std::vector<CloudWorkItem> collected;
    if (!release) collected.reserve(items.size());
    std::size_t served = 0;
    for (;;) {
        ConnectorChangeBatch page = executor.changes(checkpoint, stop);
        // Pages are served in order and never again, so a served item's
        // place is behind the connector's next page.
        for (auto& item : page.items) {
            if (release) release->at(served++) = std::move(item);
            else collected.push_back(std::move(item));
        }
        if (!page.hasMore) break;
        checkpoint.cursor = std::move(page.nextCursor);
    }
    if (release) {
        release->resize(served);
        collected = std::move(*release);
    }
    CloudWorkSnapshot snapshot;
    snapshot.sourceID = source.id;
    snapshot.syncEpoch = source.syncEpoch;
    snapshot.previousCursor = source.cursor;
    snapshot.items = std::move(collected);
    return snapshot;
}

}  // namespace

CloudWorkSnapshot NativeSnapshotResult::validatedSnapshot(const CloudWorkSource& source, std::stop_token stop) const {
    return replayed(items, source, stop, nullptr);
}

CloudWorkSnapshot NativeSnapshotResult::takeValidatedSnapshot(const CloudWorkSource& source, std::stop_token stop) {
    struct Emptied {
        std::vector<CloudWorkItem>& items;
        ~Emptied() { std::vector<CloudWorkItem>().swap(items); }
    } emptied{items};
    return replayed(items, source, stop, &items);
}

// ---------------------------------------------------------------- replay connector

NativeSnapshotConnector::NativeSnapshotConnector(CloudWorkSource source, std::vector<CloudWorkItem> items)
    : NativeSnapshotConnector(std::move(source), std::make_shared<const std::vector<CloudWorkItem>>(std::move(items))) {}

NativeSnapshotConnector::NativeSnapshotConnector(CloudWorkSource source,
                                                 std::shared_ptr<const std::vector<CloudWorkItem>> items)
    : source_(std::move(source)), items_(std::move(items)) {
    using K = ConnectorContractError::Kind;
    if (source_.execution != ConnectorExecution::device && source_.execution != ConnectorExecution::hybrid)
        contract(K::invalidPage);
    if (items_->size() > kMaxItems) contract(K::invalidPage);
    std::unordered_set<std::string_view> ids;
    ids.reserve(items_->size());
    for (const auto& item : *items_)
        if (!ids.insert(item.id).second) contract(K::invalidPage);
    const ConnectorScope scope = connectorScope(source_);
    const std::size_t count = items_->empty() ? 1 : (items_->size() + kPageItems - 1) / kPageItems;
    std::optional<std::string> cursor = source_.cursor;
    for (std::size_t k = 0; k < count; ++k) {
        ConnectorChangeBatch page;
        page.checkpoint = {scope, cursor};
        page.nextCursor = "native:" + uuid::random();
        page.hasMore = k + 1 < count;
        cursor = page.nextCursor;
        pages_.push_back(std::move(page));
    }
}

std::unique_ptr<NativeSnapshotConnector> NativeSnapshotConnector::takingItems(CloudWorkSource source,
                                                                              std::vector<CloudWorkItem>& items) {
    std::shared_ptr<const std::vector<CloudWorkItem>> shared(&items, [](const std::vector<CloudWorkItem>*) {});
    auto connector = std::make_unique<NativeSnapshotConnector>(std::move(source), std::move(shared));
    connector->taken_ = &items;
    return connector;
}

ConnectorChangeBatch NativeSnapshotConnector::changes(const ConnectorCheckpoint& after, std::stop_token) {
    using K = ConnectorContractError::Kind;
    if (!(after.scope == connectorScope(source_))) contract(K::identityMismatch);
    for (std::size_t k = 0; k < pages_.size(); ++k) {
        if (!(pages_[k].checkpoint == after)) continue;
        ConnectorChangeBatch page = pages_[k];
        std::size_t from = k * kPageItems, to = std::min(from + kPageItems, items_->size());
        const auto first = static_cast<std::ptrdiff_t>(from), last = static_cast<std::ptrdiff_t>(to);
        if (taken_)
            page.items.assign(std::make_move_iterator(taken_->begin() + first),
                              std::make_move_iterator(taken_->begin() + last));
        else
            page.items.assign(items_->begin() + first, items_->begin() + last);
        return page;
    }
    contract(K::staleCheckpoint);
}

}  // namespace murnvale
