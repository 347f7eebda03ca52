// What the tests reach inside the cloud work store: the picker's fields that
// only its loads and saves write, and the capabilities only a service check
// writes, so a view case can show a loading, failed or saving picker without
// a connection service that stalls or fails on cue.
#pragma once

#include "Stores/CloudWorkConnection.h"
#include "Stores/CloudWorkStore.h"
#include "Stores/PendingConnection.h"

namespace murnvale::app {

class CloudWorkStoreProbe {
public:
    explicit CloudWorkStoreProbe(CloudWorkStore& store) : store_(store) {}
    void setCollections(std::vector<WorkCollection> c) { store_.pending().setCollections(std::move(c)); }
    void setLoadingCollections(bool v) { store_.pending().setLoadingCollections(v); }
    void setSavingSelection(bool v) { store_.pending().setSavingSelection(v); }
    void setCollectionError(std::optional<std::string> t) { store_.pending().setCollectionError(std::move(t)); }
    void setCollectionsCursor(std::optional<std::string> c) { store_.pending().setCollectionsCursor(std::move(c)); }
    void setPendingCredential(std::optional<CloudCredential> c) { store_.pending().setPendingCredential(std::move(c)); }
    void setCapabilities(WorkplaceCapabilities c) { store_.service().setCapabilities(std::move(c)); }

private:
    CloudWorkStore& store_;
};

}  // namespace murnvale::app
