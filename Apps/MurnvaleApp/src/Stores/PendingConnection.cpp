// The writers of the account connection being made.
#include "Stores/PendingConnection.h"

#include "Stores/CloudWorkServices.h"

namespace murnvale::app {

// Each setter here replaces one field of the connection in progress and reports it through the
// shared changed signal, which does not say which field moved. Most go through assign, which stays
// silent when old and new values are equal; the two credential setters store and emit
// unconditionally. No setter touches a second field, so a step that moves several fields sends
// several signals, and directly connected slots can see the states in between.
template <class T>
void PendingConnection::assign(T& field, T value) {
    if (replaceIfDifferent(field, std::move(value))) Q_EMIT changed();
}

void PendingConnection::setBusyProvider(std::optional<std::string> provider) {
    assign(busyProvider_, std::move(provider));
}
void PendingConnection::setAuthorizationTask(std::optional<TaskHandle> task) {
    assign(authorizationTask_, std::move(task));
}
void PendingConnection::setReplacingSourceID(std::optional<std::string> id) {
    assign(replacingSourceID_, std::move(id));
}

// Clearing an already empty credential emits too, so a slot on changed that calls this
// unconditionally would call itself again.
void PendingConnection::setPendingCredential(std::optional<CloudCredential> credential) {
    pendingCredential_ = std::move(credential);
    Q_EMIT changed();
}
void PendingConnection::setPendingServiceURL(std::optional<Url> url) { assign(pendingServiceURL_, std::move(url)); }
void PendingConnection::setPendingNativeCredential(std::optional<NativeCredential> credential) {
    pendingNativeCredential_ = std::move(credential);
    Q_EMIT changed();
}

// Replaces the whole list, so a caller loading page by page must pass the earlier pages together
// with the new one.
void PendingConnection::setCollections(std::vector<WorkCollection> collections) {
    assign(collections_, std::move(collections));
}
void PendingConnection::setSelection(std::set<std::string> ids) { assign(selection_, std::move(ids)); }
void PendingConnection::setDownloadAssets(bool download) { assign(downloadAssets_, download); }
void PendingConnection::setShowCollections(bool show) { assign(showCollections_, show); }
void PendingConnection::setLoadingCollections(bool value) { assign(loadingCollections_, value); }
void PendingConnection::setCollectionsCursor(std::optional<std::string> cursor) {
    assign(collectionsCursor_, std::move(cursor));
}
void PendingConnection::setSeenCollectionCursors(std::set<std::string> cursors) {
    assign(seenCollectionCursors_, std::move(cursors));
}
void PendingConnection::setCollectionError(std::optional<std::string> text) {
    assign(collectionError_, std::move(text));
}
void PendingConnection::setSavingSelection(bool value) { assign(savingSelection_, value); }

}  // namespace murnvale::app
