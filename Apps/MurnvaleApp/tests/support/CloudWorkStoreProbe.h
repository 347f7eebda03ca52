// What the tests reach inside a CloudWorkStore: the picker's fields that only
// its loads and saves write, so a view case can show a loading, failed or
// saving picker without a connection service that stalls or fails on cue.
#pragma once

#include "Stores/CloudWorkStore.h"

namespace murnvale::app {

class CloudWorkStoreProbe {
public:
    explicit CloudWorkStoreProbe(CloudWorkStore& store) : store_(store) {}
    void setCollections(std::vector<WorkCollection> c) { store_.assign(store_.collections_, std::move(c)); }
    void setLoadingCollections(bool v) { store_.setLoadingCollections(v); }
    void setSavingSelection(bool v) { store_.setSavingSelection(v); }
    void setCollectionError(std::optional<std::string> t) { store_.setCollectionError(std::move(t)); }
    void setCollectionsCursor(std::optional<std::string> c) { store_.assign(store_.collectionsCursor_, std::move(c)); }
    void setPendingCredential(std::optional<CloudCredential> c) {
        store_.pendingCredential_ = std::move(c);
        Q_EMIT store_.changed();
    }
    void setCapabilities(WorkplaceCapabilities c) {
        store_.capabilities_ = std::move(c);
        Q_EMIT store_.changed();
    }

private:
    CloudWorkStore& store_;
};

}  // namespace murnvale::app
