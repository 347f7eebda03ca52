// The user's choice of enhanced local sources (browsers, standard folders).
// `saving` is true while a new choice goes to the agent; removing a folder
// and clearing the data refuse to run meanwhile.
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

Q_SIGNALS:
    void savingChanged();
    void selectionChanged();

private:
    bool saving_ = false;
    std::set<std::string> selected_;
    std::map<std::string, std::string> paths_;
};

}  // namespace murnvale::app
