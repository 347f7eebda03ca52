// Authorising a directly read service through the maker's broker: the panel
// of one service, the broker's service check, and one browser attempt with
// its session and wait (NativeAuthorization.cpp). The credential an attempt
// gives goes to NativeCollections, which reads the account with it.
//
// Threading: a GUI-thread QObject; broker calls run on workers and resume
// here. A check and an attempt stamp an id when they start and write only
// while it is still theirs.
//
// Signals: changed when a field's value really changed; the broker sessions,
// which have no equality, on every write.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <QObject>
#include <QUrl>

#include "Services/TaskHandle.h"
#include "Stores/ConnectionParts.h"
#include "murnvale/connectorcore/NativeConnection.h"
#include "murnvale/connectorcore/WorkerAuthorizationBroker.h"
#include "murnvale/sharedprotocol/Executor.h"

namespace murnvale::app {

class CloudWorkContext;
class NativeCollections;

class NativeAuthorization final : public QObject {
    Q_OBJECT
public:
    NativeAuthorization(const CloudWorkContext& context, ConnectionParts parts, NativeCollections& collections)
        : context_(context), parts_(parts), collections_(collections) {}

    // ---- The state of the panel and its attempt (written by the source pages too).
    const std::optional<NativePlatform>& nativeConfigurationPlatform() const { return nativeConfigurationPlatform_; }
    void setNativeConfigurationPlatform(std::optional<NativePlatform> platform);
    const std::optional<std::string>& pendingBrokerSessionID() const { return pendingBrokerSessionID_; }
    void setPendingBrokerSessionID(std::optional<std::string> id);
    const std::optional<WorkerAuthorizationSession>& recentBrokerSession() const { return recentBrokerSession_; }
    void setRecentBrokerSession(std::optional<WorkerAuthorizationSession> session);
    const std::optional<WorkerAuthorizationSession>& nativeBrokerSession() const { return nativeBrokerSession_; }
    void setNativeBrokerSession(std::optional<WorkerAuthorizationSession> session);
    const std::optional<std::string>& nativeAuthorizationAttempt() const { return nativeAuthorizationAttempt_; }
    void setNativeAuthorizationAttempt(std::optional<std::string> attempt);
    const std::optional<WorkerAuthorizationWait>& nativeAuthorizationWait() const { return nativeAuthorizationWait_; }
    void setNativeAuthorizationWait(std::optional<WorkerAuthorizationWait> wait);
    const std::optional<std::string>& nativeAuthorizationError() const { return nativeAuthorizationError_; }
    void setNativeAuthorizationError(std::optional<std::string> text);
    const std::optional<std::vector<WorkerProviderAvailability>>& nativeProviders() const { return nativeProviders_; }
    void setNativeProviders(std::optional<std::vector<WorkerProviderAvailability>> providers);
    bool checkingNativeService() const { return checkingNativeService_; }
    void setCheckingNativeService(bool checking);
    const std::optional<std::string>& nativeServiceError() const { return nativeServiceError_; }
    void setNativeServiceError(std::optional<std::string> text);
    const std::optional<std::string>& nativeServiceCheckID() const { return nativeServiceCheckID_; }
    void setNativeServiceCheckID(std::optional<std::string> id);

    // The broker's base address from "MVConnectorAuthURL", when the broker
    // client accepts it; read anew every time.
    std::optional<Url> authorizationServiceURL() const;
    // Asks the broker which services it can connect now; never throws. A
    // cancelled `handle` makes the check write nothing.
    Task<void> checkNativeService(TaskHandle handle = {});
    // The open panel's service is listed as available by the broker.
    bool nativePlatformAvailable() const;
    // Starts one browser attempt for the open panel's service; returns at once.
    void authorizeNative(NativePlatform platform);
    // Opens the running attempt's page again while its session lasts.
    void reopenNativeAuthorization();
    // True for a connector authorisation callback this store accepts.
    bool handleAuthorizationCallback(const QUrl& url);
    // The store's wall clock, which session expiries are judged on (the panel's countdown).
    Date currentDate() const;
    // Stops the authorisation that runs, of either path; a direct attempt's
    // session and wait go with it.
    void cancelAuthorization();

Q_SIGNALS:
    void changed();

private:
    template <class T>
    void assign(T& field, T value);
    std::optional<WorkerAuthorizationBroker> newBroker(const Url& url) const;
    Task<void> runNativeAuthorization(std::string attempt, WorkerAuthorizationBroker broker, NativePlatform platform,
                                      TaskHandle handle);
    void updateNativeAuthorizationWait(WorkerAuthorizationWait wait, const std::string& attempt);

    const CloudWorkContext& context_;
    ConnectionParts parts_;
    NativeCollections& collections_;
    std::optional<NativePlatform> nativeConfigurationPlatform_;
    std::optional<std::string> pendingBrokerSessionID_;
    std::optional<WorkerAuthorizationSession> recentBrokerSession_;
    std::optional<WorkerAuthorizationSession> nativeBrokerSession_;
    std::optional<std::string> nativeAuthorizationAttempt_;
    std::optional<WorkerAuthorizationWait> nativeAuthorizationWait_;
    std::optional<std::string> nativeAuthorizationError_;
    std::optional<std::vector<WorkerProviderAvailability>> nativeProviders_;
    bool checkingNativeService_ = false;
    std::optional<std::string> nativeServiceError_;
    std::optional<std::string> nativeServiceCheckID_;
};

}  // namespace murnvale::app
