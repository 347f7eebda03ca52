// The working folder of each work provider whose content reaches the index
// through a local folder: which folder it is (the user's choice, the folders
// that work-application and meeting-recording discovery found, an
// application default, else a suggested folder in the home), the user's
// choice of it in a folder panel, and adding it to the search as a root
// tagged with the provider id, made first when it is missing. Also the
// provider's installed application (its desktop entry); nothing is launched.
//
// GUI thread only. An add suspends only while the agent takes the root;
// adds of other providers may interleave, a second add of the same
// provider returns at once. It reads the discovered applications and the
// meeting sources from their stores and adds each folder through the
// content store.
//
// Signals: changed() after every write of an observed field.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include <QObject>

#include "Services/DesktopServices.h"
#include "murnvale/platformmac/Environment.h"
#include "murnvale/platformmac/SoftwareWorkingDirectory.h"
#include "murnvale/sharedprotocol/Defaults.h"
#include "murnvale/sharedprotocol/Executor.h"
#include "murnvale/sharedprotocol/WorkCatalog.h"

namespace murnvale::app {

class AgentSession;
class ContentStore;
class MeetingRecordingStore;

class SoftwareCatalogStore final : public QObject {
    Q_OBJECT
public:
    // The stores it reads and adds through; they outlive it.
    struct Subjects {
        SerialExecutor& executor;
        const AgentSession& agent;
        ContentStore& content;
        const MeetingRecordingStore& meetings;
    };

    // `defaults` keeps the chosen folders; `picker` shows the folder panel
    // (none: no folder can be chosen); `platform` null: the process's
    // standard environment.
    SoftwareCatalogStore(Defaults& defaults, std::shared_ptr<FolderPicker> picker,
                         std::shared_ptr<const PlatformEnvironment> platform, Subjects subjects);

    // ---- State, in declaration order.
    // Provider id to the folder the user chose, as last saved.
    const std::map<std::string, std::string>& paths() const { return paths_; }
    // Providers whose add is running.
    const std::set<std::string>& adding() const { return adding_; }
    // The folder editor's state; nothing edits it yet.
    const std::optional<WorkProvider>& editing() const { return editing_; }
    const std::string& draftPath() const { return draftPath_; }
    const std::optional<std::string>& editError() const { return editError_; }
    // The outcome of the last add, and the text of the last failed choice or add.
    const std::optional<std::string>& message() const { return message_; }
    const std::optional<std::string>& error() const { return error_; }
    // The connector whose details the user asked for.
    const std::optional<ConnectorDescriptor>& inspecting() const { return inspecting_; }
    void setInspecting(std::optional<ConnectorDescriptor> descriptor);
    const std::optional<WorkProvider>& pendingDirectoryEditor() const { return pendingDirectoryEditor_; }
    SoftwareDirectoryPreferences& preferences() { return preferences_; }

    // ---- Operations.
    // The provider's working folder; no side effect. With `ignoringCustom`
    // neither the saved folder nor the meeting source's custom folders count.
    SoftwareWorkingDirectory directory(const WorkProvider& provider, bool ignoringCustom = false) const;
    // The folder panel; a chosen folder is saved and its add started on the
    // executor, without waiting for it. A cancelled panel changes nothing.
    void chooseDirectory(const WorkProvider& provider);
    // Makes the folder when it is missing and adds it as a root; the outcome
    // lands in message() or error(). Never throws.
    Task<void> add(WorkProvider provider);
    // The provider's installed application: its desktop entry file.
    std::optional<std::string> application(const WorkProvider& provider) const;
    // Looks for the work applications and their folders on a worker and
    // leaves them in the content store's workApplications.
    Task<void> scanApplications();

    const PlatformEnvironment& platform() const { return *platform_; }

Q_SIGNALS:
    void changed();

private:
    void setAdding(const std::string& providerID, bool running);
    void setOutcome(std::optional<std::string> message, std::optional<std::string> error);

    std::shared_ptr<FolderPicker> picker_;
    std::shared_ptr<const PlatformEnvironment> platform_;
    Subjects subjects_;

    std::map<std::string, std::string> paths_;
    std::set<std::string> adding_;
    std::optional<WorkProvider> editing_;
    std::string draftPath_;
    std::optional<std::string> editError_;
    std::optional<std::string> message_;
    std::optional<std::string> error_;
    std::optional<ConnectorDescriptor> inspecting_;
    std::optional<WorkProvider> pendingDirectoryEditor_;
    SoftwareDirectoryPreferences preferences_;
};

}  // namespace murnvale::app
