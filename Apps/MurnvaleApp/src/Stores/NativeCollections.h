// The collections of a directly read account once its credential has
// arrived: the account name and the collections read with it into the
// picker (NativeCollections.cpp). The credential and the picker are
// PendingConnection's.
//
// Threading: a GUI-thread QObject; service reads run on workers and resume
// here. A load stamps an id when it starts and writes only while it is still
// the current one.
//
// Signals: changed when a field's value really changed.
#pragma once

#include <optional>
#include <string>

#include <QObject>

#include "Services/TaskHandle.h"
#include "Stores/ConnectionParts.h"
#include "murnvale/connectorcore/NativeConnection.h"
#include "murnvale/sharedprotocol/Executor.h"

namespace murnvale::app {

class CloudWorkContext;

class NativeCollections final : public QObject {
    Q_OBJECT
public:
    NativeCollections(const CloudWorkContext& context, ConnectionParts parts) : context_(context), parts_(parts) {}

    const std::optional<std::string>& nativeCollectionLoadID() const { return nativeCollectionLoadID_; }
    void setNativeCollectionLoadID(std::optional<std::string> id);
    const std::optional<std::string>& nativeAccountWarning() const { return nativeAccountWarning_; }
    void setNativeAccountWarning(std::optional<std::string> text);
    const std::optional<TaskHandle>& nativeCollectionsTask() const { return nativeCollectionsTask_; }
    void setNativeCollectionsTask(std::optional<TaskHandle> task);

    // The credential an authorisation gave: the picker opens empty for it and
    // its collections load on the store's executor.
    void handOverNativeCredential(NativeCredential credential);
    Task<void> loadNativeCollections();
    // Stops the load that runs; the picker no longer waits for it.
    void stopLoading();

Q_SIGNALS:
    void changed();

private:
    template <class T>
    void assign(T& field, T value);
    // Keeps a credential refreshed by load `loadID` as the pending one;
    // throws OperationCancelled when that load is no longer the current one.
    void updatePendingNativeCredential(const NativeCredential& credential, const std::string& loadID);

    const CloudWorkContext& context_;
    ConnectionParts parts_;
    std::optional<std::string> nativeCollectionLoadID_;
    std::optional<std::string> nativeAccountWarning_;
    std::optional<TaskHandle> nativeCollectionsTask_;
};

}  // namespace murnvale::app
