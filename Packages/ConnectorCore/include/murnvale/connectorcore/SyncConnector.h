// The sync contract between a connector and the application: what a request
// is about (scope and checkpoint), one page of changes, the contract's
// errors, the executor that checks both sides of every call, and the
// connector of the service road.
//
// A batch that leaves ConnectorExecutor is complete, answers its checkpoint
// and fits one page; a misconfigured request fails before the connector
// runs, so it sends nothing. Calls block the caller's thread; a stop on the
// token ends them with OperationCancelled and no batch.
#pragma once

#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "murnvale/connectorcore/WorkplaceClient.h"
#include "murnvale/sharedprotocol/CloudWorkItem.h"
#include "murnvale/sharedprotocol/CloudWorkSource.h"
#include "murnvale/sharedprotocol/WorkCatalog.h"

namespace murnvale {

struct ConnectorScope {
    std::string providerID;
    std::string connectionID;
    std::string sourceID;
    std::string generation;
    std::set<std::string> collectionIDs;

    friend bool operator==(const ConnectorScope&, const ConnectorScope&) = default;
    static ConnectorScope fromJson(const json::ObjectReader& in);
    void toJson(json::ObjectWriter& out) const;
};

ConnectorScope connectorScope(const CloudWorkSource& source);

struct ConnectorCheckpoint {
    ConnectorScope scope;
    std::optional<std::string> cursor;  // absent differs from ""

    friend bool operator==(const ConnectorCheckpoint&, const ConnectorCheckpoint&) = default;
    static ConnectorCheckpoint fromJson(const json::ObjectReader& in);
    void toJson(json::ObjectWriter& out) const;
};

struct ConnectorChangeBatch {
    ConnectorCheckpoint checkpoint;
    std::optional<std::string> nextCursor;
    bool hasMore = false;
    std::vector<CloudWorkItem> items;
    std::vector<std::string> deletedIDs;

    CloudWorkPage workPage() const&;
    CloudWorkPage workPage() &&;
};

class ConnectorContractError : public std::exception {
public:
    enum class Kind { unsupported, identityMismatch, staleCheckpoint, invalidScope, invalidPage };
    explicit ConnectorContractError(Kind kind) : kind_(kind) {}
    Kind kind() const { return kind_; }
    std::string errorDescription() const;
    const char* what() const noexcept override;
    friend bool operator==(const ConnectorContractError& a, const ConnectorContractError& b) { return a.kind_ == b.kind_; }

private:
    Kind kind_;
    mutable std::string shown_;
};

class SyncConnector {
public:
    virtual ~SyncConnector() = default;
    virtual std::string providerID() const = 0;
    virtual ConnectorExecution execution() const = 0;
    virtual std::set<ConnectorCapability> capabilities() const = 0;
    virtual ConnectorChangeBatch changes(const ConnectorCheckpoint& after, std::stop_token stop) = 0;
};

class ConnectorExecutor {
public:
    static constexpr std::size_t kMaxItems = 500;
    static constexpr std::size_t kMaxDeletions = 500;

    explicit ConnectorExecutor(std::unique_ptr<SyncConnector> connector) : connector_(std::move(connector)) {}

    ConnectorExecution execution() const { return connector_->execution(); }
    // Throws ConnectorContractError, OperationCancelled, or the connector's own error unchanged.
    ConnectorChangeBatch changes(const ConnectorCheckpoint& after, std::stop_token stop = {});

    // The page rules alone, for a batch that answers `after`.
    static void checkPage(const ConnectorCheckpoint& after, const ConnectorChangeBatch& batch);

private:
    std::unique_ptr<SyncConnector> connector_;
};

class ServiceSyncConnector final : public SyncConnector {
public:
    ServiceSyncConnector(CloudWorkSource source, CloudCredential credential, WorkplaceClient client)
        : source_(std::move(source)), credential_(std::move(credential)), client_(std::move(client)) {}

    std::string providerID() const override { return source_.providerID; }
    ConnectorExecution execution() const override { return ConnectorExecution::service; }
    std::set<ConnectorCapability> capabilities() const override {
        return {ConnectorCapability::initialSync, ConnectorCapability::incrementalSync};
    }
    ConnectorChangeBatch changes(const ConnectorCheckpoint& after, std::stop_token stop) override;

private:
    CloudWorkSource source_;
    CloudCredential credential_;
    WorkplaceClient client_;
};

}  // namespace murnvale
