// The account connection being made, on either path (the connection service
// or a direct one): which service is authorising and its task, the source it
// replaces, the credential it gave, and the collection picker (the
// collections offered page by page, the choice, the load and save flags and
// their error). Only state: CloudWorkConnection and the direct path's parts
// (NativeAuthorization, NativeCollections, NativeWorkConnection) write it as
// their steps go.
//
// Threading: a GUI-thread QObject, read and written on the store's executor.
//
// Signals: changed when a field's value really changed; the credentials,
// which have no equality, on every write.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

#include <QObject>

#include "Services/TaskHandle.h"
#include "murnvale/connectorcore/NativeConnection.h"
#include "murnvale/connectorcore/WorkplaceClient.h"
#include "murnvale/sharedprotocol/CloudWorkSource.h"

namespace murnvale::app {

class PendingConnection final : public QObject {
    Q_OBJECT
public:
    // ---- The authorisation (one at a time, of either path).
    const std::optional<std::string>& busyProvider() const { return busyProvider_; }
    void setBusyProvider(std::optional<std::string> provider);
    const std::optional<TaskHandle>& authorizationTask() const { return authorizationTask_; }
    void setAuthorizationTask(std::optional<TaskHandle> task);
    const std::optional<std::string>& replacingSourceID() const { return replacingSourceID_; }
    void setReplacingSourceID(std::optional<std::string> id);

    // ---- What it gave: a service credential with its service, or a direct one.
    const std::optional<CloudCredential>& pendingCredential() const { return pendingCredential_; }
    void setPendingCredential(std::optional<CloudCredential> credential);
    const std::optional<Url>& pendingServiceURL() const { return pendingServiceURL_; }
    void setPendingServiceURL(std::optional<Url> url);
    const std::optional<NativeCredential>& pendingNativeCredential() const { return pendingNativeCredential_; }
    void setPendingNativeCredential(std::optional<NativeCredential> credential);

    // ---- The collection picker.
    const std::vector<WorkCollection>& collections() const { return collections_; }
    void setCollections(std::vector<WorkCollection> collections);
    const std::set<std::string>& selection() const { return selection_; }
    void setSelection(std::set<std::string> ids);
    bool downloadAssets() const { return downloadAssets_; }
    void setDownloadAssets(bool download);
    bool showCollections() const { return showCollections_; }
    void setShowCollections(bool show);
    bool loadingCollections() const { return loadingCollections_; }
    void setLoadingCollections(bool value);
    const std::optional<std::string>& collectionsCursor() const { return collectionsCursor_; }
    void setCollectionsCursor(std::optional<std::string> cursor);
    const std::set<std::string>& seenCollectionCursors() const { return seenCollectionCursors_; }
    void setSeenCollectionCursors(std::set<std::string> cursors);
    const std::optional<std::string>& collectionError() const { return collectionError_; }
    void setCollectionError(std::optional<std::string> text);
    bool savingSelection() const { return savingSelection_; }
    void setSavingSelection(bool value);

Q_SIGNALS:
    void changed();

private:
    template <class T>
    void assign(T& field, T value);

    std::optional<std::string> busyProvider_;
    std::optional<TaskHandle> authorizationTask_;
    std::optional<std::string> replacingSourceID_;
    std::optional<CloudCredential> pendingCredential_;
    std::optional<Url> pendingServiceURL_;
    std::optional<NativeCredential> pendingNativeCredential_;
    std::vector<WorkCollection> collections_;
    std::set<std::string> selection_;
    bool downloadAssets_ = false;
    bool showCollections_ = false;
    bool loadingCollections_ = false;
    std::optional<std::string> collectionsCursor_;
    std::set<std::string> seenCollectionCursors_;
    std::optional<std::string> collectionError_;
    bool savingSelection_ = false;
};

}  // namespace murnvale::app
