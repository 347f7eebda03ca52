// The production folder monitors of the coordinator: inotify monitors on a
// hub of the coordinator's own whose environment also counts the data folder
// and the cache folder as ours, so the agent's own writes (the database, its
// journal, snapshot copies) never report a change, wherever those folders lie.
#pragma once

#include <filesystem>
#include <vector>

#include "murnvale/indexcore/IndexCoordinator.h"

namespace murnvale::indexcore {

MonitorFactory makeMonitorFactory(const std::vector<std::filesystem::path>& unwatchedFolders);

}  // namespace murnvale::indexcore
