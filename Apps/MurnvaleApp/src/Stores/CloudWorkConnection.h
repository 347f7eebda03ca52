// Connecting an account through the maker's connection service: the
// service's address and what it offers (checked once per address), its
// settings sheet, the browser authorisation with a proof key, the collection
// pages and saving the chosen collections as a new source. The pages and the
// choice are PendingConnection's; a connection that gave a direct
// credential is loaded by NativeCollections and saved by NativeWorkConnection.
//
// Threading: a GUI-thread QObject; client calls run on workers and resume here.
//
// Signals: changed when the address, the capabilities, the settings flag or
// the check's flag changed (the capabilities on every write).
#pragma once

#include <optional>
#include <string>

#include <QObject>

#include "Services/TaskHandle.h"
#include "Stores/ConnectionParts.h"
#include "murnvale/connectorcore/WorkplaceClient.h"
#include "murnvale/sharedprotocol/CloudWorkSource.h"
#include "murnvale/sharedprotocol/Executor.h"

namespace murnvale::app {

class AgentSession;
class CloudWorkContext;
class NativeCollections;
class NativeWorkConnection;

class CloudWorkConnection final : public QObject {
    Q_OBJECT
public:
    static constexpr const char* kServiceURLKey = "workplaceServiceURL";

    // A direct credential's collections load and are saved through `nativeCollections`
    // and `native`; `agent` drops the source a new connection replaces.
    CloudWorkConnection(const CloudWorkContext& context, ConnectionParts parts, NativeWorkConnection& native,
                        NativeCollections& nativeCollections, AgentSession& agent);

    const std::string& serviceAddress() const { return serviceAddress_; }
    void setServiceAddress(std::string address);
    const std::optional<WorkplaceCapabilities>& capabilities() const { return capabilities_; }
    // The edited address (the service settings): what was checked no longer applies.
    void clearCapabilities();
    bool showServiceSettings() const { return showServiceSettings_; }
    void setShowServiceSettings(bool show);
    // The person closed the service settings without saving: their error goes
    // with them, and the address is the saved one again (empty when none was
    // saved), so the settings open as they were before.
    void cancelServiceSettings();
    bool configuring() const { return configuring_; }

    // A client for serviceAddress as typed; none when it is no usable address.
    std::optional<WorkplaceClient> client() const;
    std::optional<CloudProviderCapability> capability(const std::string& providerID) const;
    Task<void> configure();
    Task<void> restore();
    void authorize(const WorkProvider& provider, std::optional<std::string> replacing);
    // The next page of collections, of whichever path gave the pending credential.
    Task<void> loadCollections();
    // Saves the chosen collections as a new source, of either path.
    Task<void> addSelection();

Q_SIGNALS:
    void changed();

private:
    // ---- Tests set the capabilities without a service through it.
    friend class CloudWorkStoreProbe;
    // ----
    Task<void> runAuthorization(WorkplaceClient client, WorkProvider provider, TaskHandle handle);
    void setCapabilities(std::optional<WorkplaceCapabilities> capabilities);
    void setConfiguring(bool value);

    const CloudWorkContext& context_;
    ConnectionParts parts_;
    NativeWorkConnection& native_;
    NativeCollections& nativeCollections_;
    AgentSession& agent_;
    std::string serviceAddress_;
    std::optional<WorkplaceCapabilities> capabilities_;
    bool showServiceSettings_ = false;
    bool configuring_ = false;
};

}  // namespace murnvale::app
