// Resolving, choosing and adding the working folders of the work providers.
#include "Stores/SoftwareCatalogStore.h"

#include <sys/stat.h>

#include "Services/Worker.h"
#include "Stores/AgentSession.h"
#include "Stores/ContentStore.h"
#include "Stores/ErrorText.h"
#include "Stores/MeetingRecordingStore.h"
#include "murnvale/platformmac/MeetingRecordingDiscovery.h"
#include "murnvale/platformmac/WorkApplicationDiscovery.h"
#include "murnvale/sharedprotocol/Localization.h"

namespace murnvale::app {

namespace {

// Points at the process-wide environment without owning it: an aliasing shared_ptr over an empty
// one has no control block, so dropping the last copy deletes nothing.
std::shared_ptr<const PlatformEnvironment> standardPlatform() {
    return std::shared_ptr<const PlatformEnvironment>(std::shared_ptr<void>{}, &PlatformEnvironment::standard());
}

// The meeting application's entry of a meetings provider, when discovery listed one.
const MeetingRecordingSource* meetingSource(const WorkProvider& provider, const MeetingRecordingStore& meetings) {
    const auto meetingID = provider.meetingRecordingID();
    if (!meetingID) return nullptr;
    for (const auto& source : meetings.sources())
        if (source.provider.id == *meetingID) return &source;
    return nullptr;
}

// The first entry with the provider's id wins. The result points into the content store's list and
// owns nothing, so callers copy what they need at once and do not hold it across a suspension.
const DiscoveredWorkApplication* workApplication(const WorkProvider& provider, const ContentStore& content) {
    for (const auto& application : content.workApplications())
        if (application.providerID == provider.id) return &application;
    return nullptr;
}

// Follows symbolic links and accepts a file of any type; a missing path, a dangling link and a
// failing stat all count as absent.
bool existsAt(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
}

}  // namespace

SoftwareCatalogStore::SoftwareCatalogStore(Defaults& defaults, std::shared_ptr<FolderPicker> picker,
                                           std::shared_ptr<const PlatformEnvironment> platform, Subjects subjects)
    : picker_(std::move(picker)), platform_(platform ? std::move(platform) : standardPlatform()), subjects_(subjects),
      preferences_(defaults) {
    // Filled here and not in the initializer list: paths_ is declared before preferences_, so its
    // initializer would read a field that is not constructed yet.
    paths_ = preferences_.paths();
}

void SoftwareCatalogStore::setInspecting(std::optional<ConnectorDescriptor> descriptor) {
    inspecting_ = std::move(descriptor);
    Q_EMIT changed();
}

void SoftwareCatalogStore::setAdding(const std::string& providerID, bool running) {
    if (running) adding_.insert(providerID);
    else adding_.erase(providerID);
    Q_EMIT changed();
}

void SoftwareCatalogStore::setOutcome(std::optional<std::string> message, std::optional<std::string> error) {
    // Both fields change before the single signal, so a listener never sees a new message beside a
    // stale error.
    message_ = std::move(message);
    error_ = std::move(error);
    Q_EMIT changed();
}

SoftwareWorkingDirectory SoftwareCatalogStore::directory(const WorkProvider& provider, bool ignoringCustom) const {
    const auto* meeting = meetingSource(provider, subjects_.meetings);
    std::vector<std::string> discovered;
    if (const auto* application = workApplication(provider, subjects_.content)) discovered = application->directories;
    std::optional<std::string> customPath;
    std::vector<std::string> legacy;
    // Meeting folders come after the application's own in the list. An unavailable one is dropped,
    // and a custom one is left to the legacy list below.
    if (meeting)
        for (const auto& folder : meeting->directories)
            if (folder.availability == RecordingDirectoryAvailability::available && !folder.isCustom)
                discovered.push_back(folder.url);
    // With ignoringCustom, customPath and legacy both reach resolve() empty. Custom meeting
    // folders are passed on whatever their availability, unlike the discovered ones above.
    if (!ignoringCustom) {
        if (auto saved = paths_.find(provider.id); saved != paths_.end()) customPath = saved->second;
        if (meeting)
            for (const auto& folder : meeting->directories)
                if (folder.isCustom) legacy.push_back(folder.url);
    }
    return SoftwareWorkingDirectory::resolve(provider, customPath, discovered, legacy, currentHome());
}

std::optional<std::string> SoftwareCatalogStore::application(const WorkProvider& provider) const {
    // An entry without an applicationURL does not end the search; the meeting source is asked
    // next.
    if (const auto* application = workApplication(provider, subjects_.content);
        application && application->applicationURL)
        return application->applicationURL;
    if (const auto* meeting = meetingSource(provider, subjects_.meetings)) return meeting->applicationURL;
    return std::nullopt;
}

void SoftwareCatalogStore::chooseDirectory(const WorkProvider& provider) {
    if (!picker_) return;
    FolderPanel panel;
    panel.prompt = L10n::string("加入搜索");
    panel.message = L10n::string("选择已有录制或同步目录，后续变化会自动更新索引。");
    const auto current = directory(provider);
    // directory() only names a folder and does not make it, so a suggested one may not exist yet;
    // the panel then gets no starting folder.
    if (existsAt(current.url)) panel.directory = current.url;
    auto chosen = picker_->chooseLocation(panel);
    if (!chosen) return;
    try {
        preferences_.save(*chosen, provider.id);
    } catch (const std::exception& e) {
        error_ = localizedDescription(e);
        Q_EMIT changed();
        return;
    }
    // Must be reloaded before add() is spawned: add() finds its folder through directory(), which
    // reads paths_, and would otherwise use the previous choice.
    paths_ = preferences_.paths();
    Q_EMIT changed();
    spawn(subjects_.executor, add(provider));
}

// The provider is taken by value so that it lives in the coroutine frame; chooseDirectory()
// returns while the add may still be waiting, and its reference may be gone by then.
Task<void> SoftwareCatalogStore::add(WorkProvider provider) {
    // Nothing suspends between this check and setAdding(), so on the GUI thread two adds of one
    // provider cannot both pass. After that, each exit has to call setAdding(false), or the
    // provider would stay blocked.
    if (adding_.count(provider.id) || !subjects_.agent.connected()) co_return;
    setAdding(provider.id, true);
    setOutcome(std::nullopt, std::nullopt);
    const auto folder = directory(provider);
    try {
        folder.prepareDirectory(*platform_);
    } catch (const std::exception& e) {
        setOutcome(std::nullopt, localizedDescription(e));
        setAdding(provider.id, false);
        co_return;
    }
    try {
        auto adding = subjects_.content.addContentDirectory(folder.url, provider.id);
        const bool added = co_await std::move(adding);
        // False is not a failure: the folder was already a root, so the text goes to message() and
        // error() stays empty.
        if (added)
            setOutcome(L10n::tr(LocalizedText::make(L10n::display(provider.sourceName), " 的工作目录已加入搜索。")),
                       std::nullopt);
        else setOutcome(L10n::string("该目录已在搜索范围内。"), std::nullopt);
    } catch (const std::exception& e) {
        setOutcome(std::nullopt, localizedDescription(e));
    }
    setAdding(provider.id, false);
}

Task<void> SoftwareCatalogStore::scanApplications() {
    // The lambda holds its own copy of the pointer, so the worker does not touch this store's
    // fields.
    auto scanning = runOnWorker([platform = platform_] { return WorkApplicationDiscovery::scan(*platform); });
    std::vector<DiscoveredWorkApplication> found;
    try {
        found = co_await std::move(scanning);
    } catch (const std::exception&) {
        // A scan that cannot look leaves the list as it was.
        co_return;
    }
    subjects_.content.setWorkApplications(std::move(found));
}

}  // namespace murnvale::app
