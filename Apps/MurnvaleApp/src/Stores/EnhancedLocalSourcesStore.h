// The user's choice of enhanced local sources (browsers, standard folders).
// `saving` is true while a new choice goes to the agent; removing a folder
// and clearing the data refuse to run meanwhile. `managing` is true while
// the library page shows the source manager.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include <QObject>

#include "murnvale/sharedprotocol/IndexStatus.h"

namespace murnvale::app {

class EnhancedLocalSourcesStore final : public QObject {
    Q_OBJECT
public:
    EnhancedLocalSourcesStore() = default;

    bool saving() const { return saving_; }
    void setSaving(bool saving);

    // Unless saving: the selected sources and their paths, from the roots
    // that carry an enhanced-source id.
    void refreshSelection(const std::vector<RootRecord>& roots);
    const std::set<std::string>& selected() const { return selected_; }
    const std::map<std::string, std::string>& paths() const { return paths_; }

    // Unless saving: the selection from the roots, then the manager opens.
    void beginManaging(const std::vector<RootRecord>& roots);
    // The manager closed.
    void endManaging();
    bool managing() const { return managing_; }

Q_SIGNALS:
    void savingChanged();
    void selectionChanged();
    void managingChanged();

private:
    bool saving_ = false;
    bool managing_ = false;
    std::set<std::string> selected_;
    std::map<std::string, std::string> paths_;
};

}  // namespace murnvale::app
