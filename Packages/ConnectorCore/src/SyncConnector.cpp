// The sync contract's records and the executor's checks, and the service
// road's connector over the connection-service client.
#include "murnvale/connectorcore/SyncConnector.h"

#include <unordered_set>

#include "murnvale/sharedprotocol/Cancellation.h"
#include "murnvale/sharedprotocol/Localization.h"

namespace murnvale {

namespace {

// Carries a page of changes from a connector to the caller and refuses it when it breaks the
// contract. ConnectorExecutor checks the scope and the connector's abilities, asks for the page,
// then checks what came back; ServiceSyncConnector answers such a request through the service
// client. The checkpoint, a scope plus a cursor, goes in with the request and must come back
// unchanged, which ties each page to the position it was asked for.
[[noreturn]] void contract(ConnectorContractError::Kind kind) { throw ConnectorContractError(kind); }

}  // namespace

ConnectorScope ConnectorScope::fromJson(const json::ObjectReader& in) {
    return {in.required<std::string>("providerID"), in.required<std::string>("connectionID"),
            in.required<std::string>("sourceID"), in.required<std::string>("generation"),
            in.required<std::set<std::string>>("collectionIDs")};
}

void ConnectorScope::toJson(json::ObjectWriter& out) const {
    out.required("providerID", providerID);
    out.required("connectionID", connectionID);
    out.required("sourceID", sourceID);
    out.required("generation", generation);
    out.required("collectionIDs", collectionIDs);
}

ConnectorScope connectorScope(const CloudWorkSource& source) {
    // The source's syncEpoch serves as the generation, so a new epoch makes scopes built earlier
    // unequal to this one.
    ConnectorScope s{source.providerID, source.connectionID, source.id, source.syncEpoch, {}};
    for (const auto& c : source.collections) s.collectionIDs.insert(c.id);
    return s;
}

ConnectorCheckpoint ConnectorCheckpoint::fromJson(const json::ObjectReader& in) {
    return {in.required<ConnectorScope>("scope"), in.optional<std::string>("cursor")};
}

void ConnectorCheckpoint::toJson(json::ObjectWriter& out) const {
    out.required("scope", scope);
    out.optional("cursor", cursor);
}

CloudWorkPage ConnectorChangeBatch::workPage() const& {
    return {checkpoint.scope.sourceID, checkpoint.scope.generation, checkpoint.cursor, nextCursor, hasMore, items,
            deletedIDs};
}

// For a batch no longer needed: items, deletions and next cursor are moved out, while the
// checkpoint is copied and stays whole.
CloudWorkPage ConnectorChangeBatch::workPage() && {
    return {checkpoint.scope.sourceID, checkpoint.scope.generation, checkpoint.cursor, std::move(nextCursor),
            hasMore, std::move(items), std::move(deletedIDs)};
}

std::string ConnectorContractError::errorDescription() const {
    switch (kind_) {
    case Kind::unsupported: return L10n::string("连接器尚不支持这项同步能力");
    case Kind::identityMismatch: return L10n::string("连接器账号或来源不匹配，请重新确认连接");
    case Kind::staleCheckpoint: return L10n::string("同步范围或进度已变化，请重新同步");
    case Kind::invalidScope: return L10n::string("同步范围不完整，请重新选择内容");
    case Kind::invalidPage: return L10n::string("连接器返回的数据不符合约定，本页未保存");
    }
    return {};
}

const char* ConnectorContractError::what() const noexcept {
    try {
        // Kept in the object because the returned pointer must outlive this call; the next call
        // rebuilds it. Building the text can throw, which noexcept would turn into termination,
        // hence the fixed fallback.
        shown_ = errorDescription();
    } catch (...) {
        return "contract error";
    }
    return shown_.c_str();
}

// ---------------------------------------------------------------- executor

void ConnectorExecutor::checkPage(const ConnectorCheckpoint& after, const ConnectorChangeBatch& batch) {
    using K = ConnectorContractError::Kind;
    if (batch.items.size() > kMaxItems || batch.deletedIDs.size() > kMaxDeletions) contract(K::invalidPage);
    // The views point into the batch's own strings, so the batch must not change while these sets
    // are in use.
    std::unordered_set<std::string_view> itemIDs, deleted;
    itemIDs.reserve(batch.items.size());
    deleted.reserve(batch.deletedIDs.size());
    for (const auto& item : batch.items)
        if (!itemIDs.insert(item.id).second) contract(K::invalidPage);
    for (const auto& id : batch.deletedIDs)
        if (!deleted.insert(id).second) contract(K::invalidPage);
    const auto& collections = after.scope.collectionIDs;
    for (const auto& item : batch.items) {
        // The item must belong to a collection that was asked for; a page cannot widen the scope.
        if (item.id.empty() || item.version.empty() || !collections.contains(item.collectionID))
            contract(K::invalidPage);
        for (const auto& chunk : item.chunks)
            if (chunk.embedding) contract(K::invalidPage);
    }
    if (deleted.contains(std::string_view())) contract(K::invalidPage);
    // An id both changed and deleted in one page would leave the outcome to the order of applying
    // them.
    for (const auto& id : itemIDs)
        if (deleted.contains(id)) contract(K::invalidPage);
    if (batch.nextCursor && batch.nextCursor->empty()) contract(K::invalidPage);
    // More pages need a cursor that moves on, or the same page would be fetched forever. After
    // cursor "c7", a next cursor "c7" is refused with hasMore set but allowed on the last page.
    if (batch.hasMore && (!batch.nextCursor || (after.cursor && *after.cursor == *batch.nextCursor)))
        contract(K::invalidPage);
}

// The cheap checks come first, so a bad scope, a wrong provider or a missing capability never
// reaches the connector. A batch is returned only after checkPage has passed it whole.
ConnectorChangeBatch ConnectorExecutor::changes(const ConnectorCheckpoint& after, std::stop_token stop) {
    using K = ConnectorContractError::Kind;
    const auto& s = after.scope;
    if (s.providerID.empty() || s.connectionID.empty() || s.sourceID.empty() || s.generation.empty() ||
        s.collectionIDs.empty() || s.collectionIDs.contains(""))
        contract(K::invalidScope);
    if (connector_->providerID() != s.providerID) contract(K::identityMismatch);
    // No cursor means a first sync, which a connector may support without supporting incremental
    // ones.
    auto needed = after.cursor ? ConnectorCapability::incrementalSync : ConnectorCapability::initialSync;
    if (!connector_->capabilities().contains(needed)) contract(K::unsupported);
    if (stop.stop_requested()) throw OperationCancelled();
    ConnectorChangeBatch batch = connector_->changes(after, stop);
    // Asked again because the stop may arrive during the fetch; the finished page is then dropped.
    if (stop.stop_requested()) throw OperationCancelled();
    if (!(batch.checkpoint == after)) contract(K::staleCheckpoint);
    checkPage(after, batch);
    return batch;
}

// ---------------------------------------------------------------- service road

ConnectorChangeBatch ServiceSyncConnector::changes(const ConnectorCheckpoint& after, std::stop_token stop) {
    using K = ConnectorContractError::Kind;
    // The scope is rebuilt from the held source, so a changed collection choice or epoch fails
    // here, before any request.
    if (!(after.scope == connectorScope(source_))) contract(K::identityMismatch);
    if (credential_.connectionID != source_.connectionID || credential_.providerID != source_.providerID)
        contract(K::identityMismatch);
    // A copy, so the held source keeps its own cursor while the request carries the checkpoint's.
    CloudWorkSource request = source_;
    request.cursor = after.cursor;
    CloudWorkPage page = client_.page(request, credential_, stop);
    // The page must name the cursor it continues from; on a first sync both sides are empty and
    // match.
    if (page.sourceID != source_.id || page.syncEpoch != source_.syncEpoch || page.previousCursor != after.cursor)
        contract(K::staleCheckpoint);
    // Returns `after` itself as the checkpoint, which the executor compares with the one it sent.
    return {after, std::move(page.nextCursor), page.hasMore, std::move(page.items), std::move(page.deletedIDs)};
}

}  // namespace murnvale
