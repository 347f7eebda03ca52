// The enhanced local sources as the application shows and edits them: the
// fixed catalogue, the user's pending choice (the ticks and the locations of
// the three configurable sources), the Full Disk Access probe, the hint about
// the Photos library and the outcome of the last save. The choice is never
// kept here between runs: every refresh rebuilds it from the agent's roots,
// and a save sends it as one "setEnhancedSources" whose reply is checked
// against what was sent.
//
// GUI thread only. While `saving` is true the choice is frozen: refreshes,
// ticks, location choices and a second save change nothing, and the
// application store refuses to remove a root. The folder walks (Full Disk
// Access, the Photos library) run on a QThreadPool worker and their results
// come back through the executor; the Photos search holds the store by a
// QPointer and is dropped when `sourceRevision` moved meanwhile.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <QObject>

#include "Services/DesktopServices.h"
#include "murnvale/platformmac/EnhancedLocalSources.h"
#include "murnvale/platformmac/FullDiskAccess.h"
#include "murnvale/platformmac/PhotosLibraryDiscovery.h"
#include "murnvale/sharedprotocol/Executor.h"
#include "murnvale/sharedprotocol/IndexStatus.h"

namespace murnvale::app {

class AgentSession;
class SearchStore;

// What the store asks of the machine; tests replace single members.
struct EnhancedSourceProbes {
    std::function<std::set<std::string>()> installedBundleIdentifiers;
    std::function<FullDiskAccessState(const std::string& home)> fullDiskAccess;
    std::function<PhotosLibraryDiscoveryResult(const std::string& home)> photosLibrary;

    // The real probes over `platform`.
    static EnhancedSourceProbes of(std::shared_ptr<const PlatformEnvironment> platform);
};

class EnhancedLocalSourcesStore final : public QObject {
    Q_OBJECT
public:
    // `platform` null: the process's standard environment. `picker` shows the
    // location panel; without one no location can be chosen.
    EnhancedLocalSourcesStore(std::shared_ptr<SerialExecutor> executor,
                              std::shared_ptr<const PlatformEnvironment> platform,
                              std::shared_ptr<FolderPicker> picker);

    const PlatformEnvironment& platform() const { return *platform_; }
    void setProbes(EnhancedSourceProbes probes) { probes_ = std::move(probes); }

    // ---- State, in declaration order.
    const std::vector<EnhancedLocalSource>& sources() const { return sources_; }
    const std::vector<EnhancedLocalSource>& visibleSources() const { return visibleSources_; }
    const std::set<std::string>& selectedSourceIDs() const { return selectedSourceIDs_; }
    const std::map<std::string, std::string>& sourcePaths() const { return sourcePaths_; }
    const std::optional<std::string>& photoLibraryHint() const { return photoLibraryHint_; }
    int sourceRevision() const { return sourceRevision_; }
    FullDiskAccessState permission() const { return permission_; }
    bool checkingPermission() const { return checkingPermission_; }
    bool checkedPermission() const { return checkedPermission_; }
    bool saving() const { return saving_; }
    const std::optional<std::string>& message() const { return message_; }
    const std::optional<std::string>& error() const { return error_; }
    bool isManaging() const { return isManaging_; }

    // A saved source whose application is no longer installed.
    bool hasSavedUnavailableApplicationSources() const;
    // The source's name in the current language; the id itself when unknown.
    std::string displayName(const std::string& id) const;
    const EnhancedLocalSource* source(const std::string& id) const;

    // ---- Operations.
    void refreshSelection(const std::vector<RootRecord>& roots);
    void beginManaging(const std::vector<RootRecord>& roots);
    void setSelected(bool selected, const std::string& id);
    // The modal location panel; the path or the refusal lands in the state.
    void chooseLocation(const std::string& id);
    Task<void> checkPermission();
    // Sends the choice through `agent`, then searches again with `search`.
    // Handed in, not held: the session is made after this store and holds it.
    Task<void> save(AgentSession& agent, SearchStore& search);

    // The sheet's own writes: its presentation and the text of its own failures.
    void setManaging(bool managing);
    void setError(std::optional<std::string> error);
    // For tests of the places that refuse to run while a save is in flight.
    void setSaving(bool saving);

Q_SIGNALS:
    // Any observed value but `saving` and `isManaging`.
    void changed();
    void savingChanged();
    void managingChanged();

private:
    std::string home() const;
    void suggestPhotoLibraryLocation();
    void applyPhotoLibrary(int revision, const PhotosLibraryDiscoveryResult& result);
    void setHint(std::optional<std::string> hint);
    // The configurable roots' ids mapped to their paths, as stored.
    static std::map<std::string, std::string> configuredPaths(const std::vector<RootRecord>& roots);

    std::shared_ptr<SerialExecutor> executor_;
    std::shared_ptr<const PlatformEnvironment> platform_;
    std::shared_ptr<FolderPicker> picker_;
    EnhancedSourceProbes probes_;

    std::vector<EnhancedLocalSource> sources_;
    std::vector<EnhancedLocalSource> visibleSources_;
    std::set<std::string> selectedSourceIDs_;
    std::map<std::string, std::string> sourcePaths_;
    std::optional<std::string> photoLibraryHint_;
    int sourceRevision_ = 0;
    FullDiskAccessState permission_ = FullDiskAccessState::unknown;
    bool checkingPermission_ = false;
    bool checkedPermission_ = false;
    bool saving_ = false;
    std::optional<std::string> message_;
    std::optional<std::string> error_;
    bool isManaging_ = false;
};

}  // namespace murnvale::app
