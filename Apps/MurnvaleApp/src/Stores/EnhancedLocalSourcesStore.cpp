// Re-deriving the selection of enhanced sources from the agent's roots, and
// opening and closing the source manager.
#include "Stores/EnhancedLocalSourcesStore.h"

namespace murnvale::app {

void EnhancedLocalSourcesStore::setSaving(bool saving) {
    if (saving_ == saving) return;
    saving_ = saving;
    Q_EMIT savingChanged();
}

void EnhancedLocalSourcesStore::refreshSelection(const std::vector<RootRecord>& roots) {
    if (saving_) return;
    std::set<std::string> selected;
    std::map<std::string, std::string> paths;
    for (const auto& root : roots) {
        if (!root.enhancedSourceID) continue;
        selected.insert(*root.enhancedSourceID);
        paths[*root.enhancedSourceID] = root.path;
    }
    if (selected == selected_ && paths == paths_) return;
    selected_ = std::move(selected);
    paths_ = std::move(paths);
    Q_EMIT selectionChanged();
}

void EnhancedLocalSourcesStore::beginManaging(const std::vector<RootRecord>& roots) {
    // A save in flight owns the selection; the manager would show it half-written.
    if (saving_) return;
    refreshSelection(roots);
    if (managing_) return;
    managing_ = true;
    Q_EMIT managingChanged();
}

void EnhancedLocalSourcesStore::endManaging() {
    if (!managing_) return;
    managing_ = false;
    Q_EMIT managingChanged();
}

}  // namespace murnvale::app
