// What one direct read collects: the snapshot builder with its per-sync
// folder and limits (items, text, visited containers, downloaded bytes), the
// result handed to the caller, and the replay of that result through the
// sync contract into a checked CloudWorkSnapshot.
//
// A builder belongs to one read on one thread. Its folder exists from the
// constructor on and is never removed by the builder; the result's holder
// calls cleanUp() once the files are handed over.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <unordered_set>
#include <vector>

#include "murnvale/connectorcore/NativeSyncStorage.h"
#include "murnvale/connectorcore/SyncConnector.h"
#include "murnvale/sharedprotocol/CloudWorkItem.h"

namespace murnvale {

struct NativeSnapshotResult {
    std::vector<CloudWorkItem> items;
    std::map<std::string, std::filesystem::path> assets;  // item id to downloaded file
    std::filesystem::path temporaryDirectory;

    // Removes the folder and everything in it; failures are ignored.
    void cleanUp() const;
    // The items replayed in pages of 500 through a ConnectorExecutor. Throws
    // ConnectorContractError, OperationCancelled, or invalidResponse for an
    // item the agent would refuse (a NUL in its id, an attachment named ".",
    // ".." or with control characters).
    CloudWorkSnapshot validatedSnapshot(const CloudWorkSource& source, std::stop_token stop = {}) const;
    // The same, moving the items into the snapshot: each page is moved out to
    // be served and back once checked, so a large read is never held twice
    // nor copied. `items` is empty afterwards (also after a throw); the assets stay.
    CloudWorkSnapshot takeValidatedSnapshot(const CloudWorkSource& source, std::stop_token stop = {});
};

class NativeSnapshotBuilder {
public:
    using ItemSink = std::function<void(const CloudWorkItem&)>;

    static constexpr std::size_t kMaxItems = 10'000;
    static constexpr std::int64_t kMaxTextBytes = 33'554'432;
    static constexpr std::size_t kMaxVisited = 20'000;
    static constexpr std::int64_t kMaxAssetBytes = 268'435'456;
    static constexpr std::int64_t kMaxTotalAssetBytes = 536'870'912;

    // Makes the per-sync folder in `parent`; its error is thrown unchanged.
    NativeSnapshotBuilder(const std::vector<CloudWorkItem>& knownItems, std::set<std::string> cachedIDs,
                          ItemSink itemSink = {},
                          const std::filesystem::path& parent = NativeSyncStorage::handOverFolder());
    NativeSnapshotBuilder(const NativeSnapshotBuilder&) = delete;
    NativeSnapshotBuilder& operator=(const NativeSnapshotBuilder&) = delete;

    const std::filesystem::path& folder() const { return folder_; }
    const std::vector<CloudWorkItem>& items() const { return items_; }
    const std::map<std::string, std::filesystem::path>& assets() const { return assets_; }
    std::int64_t textBytes() const { return textBytes_; }
    std::int64_t assetBytes() const { return assetBytes_; }
    bool hasItemSink() const { return static_cast<bool>(itemSink_); }

    // The first item of an id wins; later ones are ignored. Throws limit past
    // 10,000 items or 32 MiB of chunk text (not counted with a sink).
    void add(CloudWorkItem item);
    // Room for `more` items beyond those held (never past the cap), for a
    // reader that knows how many it is about to add.
    void reserve(std::size_t more);
    // Whether an item of this id was offered to add(), kept or not.
    bool offered(const std::string& id) const { return seen_.contains(id); }
    // Replaces `item` by the stored one when the version and collection match
    // and, if the caller would download, the agent holds the file.
    bool reuse(CloudWorkItem& item, bool requiresAsset) const;
    // Whether the key is new; limit once 20,000 keys are held.
    bool visit(const std::string& key);

    // The attachment step's bookkeeping: the bytes are counted before any check.
    void countAssetBytes(std::int64_t bytes) { assetBytes_ += bytes; }
    void recordAsset(const std::string& itemID, std::filesystem::path file) { assets_[itemID] = std::move(file); }

    // Items, assets and folder, moved out; the builder is spent.
    NativeSnapshotResult result() &&;

private:
    std::filesystem::path folder_;
    std::vector<CloudWorkItem> items_;
    std::map<std::string, std::filesystem::path> assets_;
    std::unordered_set<std::string> seen_;
    std::int64_t textBytes_ = 0;
    std::int64_t assetBytes_ = 0;
    std::set<std::string> visited_;
    std::map<std::string, CloudWorkItem> known_;
    std::set<std::string> cached_;
    ItemSink itemSink_;
};

// A fixed list of items served as a chain of pages, so that a direct read
// passes the same contract checks as a service-road sync.
class NativeSnapshotConnector final : public SyncConnector {
public:
    static constexpr std::size_t kPageItems = 500;
    static constexpr std::size_t kMaxItems = 10'000;

    // Throws invalidPage for an execution other than device or hybrid, more
    // than 10,000 items or a repeated id.
    NativeSnapshotConnector(CloudWorkSource source, std::vector<CloudWorkItem> items);
    // Over items shared with the caller, which are not copied.
    NativeSnapshotConnector(CloudWorkSource source, std::shared_ptr<const std::vector<CloudWorkItem>> items);
    // Over items the caller hands over: a served page's items are moved out
    // of `items`, which must outlive the connector, instead of copied.
    static std::unique_ptr<NativeSnapshotConnector> takingItems(CloudWorkSource source,
                                                                std::vector<CloudWorkItem>& items);

    std::string providerID() const override { return source_.providerID; }
    ConnectorExecution execution() const override { return source_.execution.value_or(ConnectorExecution::device); }
    std::set<ConnectorCapability> capabilities() const override {
        return {ConnectorCapability::initialSync, ConnectorCapability::incrementalSync,
                ConnectorCapability::reconcileAccess};
    }
    ConnectorChangeBatch changes(const ConnectorCheckpoint& after, std::stop_token stop) override;

    // The chain without its items (a page's items are copied out only when served).
    const std::vector<ConnectorChangeBatch>& pages() const { return pages_; }

private:
    CloudWorkSource source_;
    std::shared_ptr<const std::vector<CloudWorkItem>> items_;
    std::vector<CloudWorkItem>* taken_ = nullptr;  // the same items, when they are moved out
    std::vector<ConnectorChangeBatch> pages_;
};

}  // namespace murnvale
