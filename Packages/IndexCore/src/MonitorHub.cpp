// See MonitorHub.h.
#include "MonitorHub.h"

#include <mutex>

#include "murnvale/platformmac/DirectoryMonitor.h"
#include "murnvale/platformmac/Environment.h"
#include "murnvale/platformmac/Paths.h"

namespace murnvale::indexcore {
namespace {

// Started on first use, so a coordinator without roots opens no inotify instance.
struct OwnHub {
    // Declared before hub, which is built from it, so that it is destroyed after hub.
    std::shared_ptr<PlatformEnvironment> environment;
    std::once_flag once;
    std::unique_ptr<DirectoryMonitorHub> hub;

    DirectoryMonitorHub& get() {
        // If the constructor throws, the flag stays unset and the next call tries again.
        std::call_once(once, [&] { hub = std::make_unique<DirectoryMonitorHub>(InotifyCalls::system(), *environment); });
        return *hub;
    }
};

class InotifyFolderMonitor final : public FolderMonitor {
public:
    InotifyFolderMonitor(std::shared_ptr<OwnHub> hub, std::unique_ptr<DirectoryMonitor> monitor)
        : hub_(std::move(hub)), monitor_(std::move(monitor)) {}
    ~InotifyFolderMonitor() override { monitor_.reset(); }  // before the hub it is registered with

private:
    // Shared by all monitors of one factory, so the hub outlives the factory itself while a
    // monitor still exists.
    std::shared_ptr<OwnHub> hub_;
    std::unique_ptr<DirectoryMonitor> monitor_;
};

// ownFolders and ownFolderComponents are parallel lists: entry i of one belongs to entry i of the
// other, so both grow together or not at all.
void addOwnFolder(PlatformEnvironment& env, const std::string& folder) {
    if (folder.empty()) return;
    for (const auto& own : env.ownFolders)
        if (own == folder) return;
    env.ownFolders.push_back(folder);
    env.ownFolderComponents.push_back(paths::components(folder));
}

}  // namespace

MonitorFactory makeMonitorFactory(const std::vector<std::filesystem::path>& unwatchedFolders) {
    auto own = std::make_shared<OwnHub>();
    own->environment = std::make_shared<PlatformEnvironment>(PlatformEnvironment::standard());
    for (const auto& folder : unwatchedFolders) {
        std::string absolute = std::filesystem::absolute(folder).string();
        // Both spellings of the folder are entered. Where the two calls give the same string, the
        // duplicate check keeps one entry.
        addOwnFolder(*own->environment, paths::standardized(absolute));
        addOwnFolder(*own->environment, paths::resolved(absolute));
    }
    // own->get() runs on each call, so the first monitor requested starts the hub and later ones
    // reuse it.
    return [own](const std::string& path, std::function<void()> changed) -> std::unique_ptr<FolderMonitor> {
        auto monitor = DirectoryMonitor::create(path, std::move(changed), own->get());
        if (!monitor) return nullptr;
        return std::make_unique<InotifyFolderMonitor>(own, std::move(monitor));
    };
}

}  // namespace murnvale::indexcore
