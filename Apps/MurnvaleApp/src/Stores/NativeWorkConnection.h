// Connecting an account that the application reads directly, as a whole:
// opening the panel of one service, saving the chosen collections as a new
// source, and the reset of an open connection of either path. The broker's
// authorisation is NativeAuthorization's, the account's collections are
// NativeCollections'; the credential and the picker are PendingConnection's.
//
// Threading: GUI thread, on the store's executor. It keeps no state of its own.
#pragma once

#include <optional>
#include <string>

#include "Stores/ConnectionParts.h"
#include "murnvale/connectorcore/NativeConnection.h"
#include "murnvale/sharedprotocol/Executor.h"

namespace murnvale::app {

class CloudWorkContext;
class NativeAuthorization;
class NativeCollections;

class NativeWorkConnection final {
public:
    NativeWorkConnection(const CloudWorkContext& context, ConnectionParts parts, NativeAuthorization& authorization,
                         NativeCollections& collections)
        : context_(context), parts_(parts), authorization_(authorization), collections_(collections) {}

    // Opens the direct connection panel of a service, dropping whatever was
    // open; nothing while an authorisation runs or a source is being added.
    void connectNative(NativePlatform platform, std::optional<std::string> replacing);
    Task<void> addNativeSelection();
    // Ends whatever account connection is open: the browser attempt, the
    // collection load, the service check, the panel or picker, the pending
    // credentials and the user's choice.
    void cancelSelection();

private:
    const CloudWorkContext& context_;
    ConnectionParts parts_;
    NativeAuthorization& authorization_;
    NativeCollections& collections_;
};

}  // namespace murnvale::app
