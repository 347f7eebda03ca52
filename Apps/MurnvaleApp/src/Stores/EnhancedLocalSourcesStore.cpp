// Re-deriving the selection of enhanced sources from the agent's roots.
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

}  // namespace murnvale::app
