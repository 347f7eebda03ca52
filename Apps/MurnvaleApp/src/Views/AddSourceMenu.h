// The library header's pull-down button "添加来源": a local folder, the
// manager of local applications and common folders, one entry per directly
// readable cloud service (the cloud submenu, every service always listed)
// and the advanced connection settings.
//
// Every entry stays enabled; an action posts itself to the store's executor
// and there tests its precondition (canAdd: connected, no authorisation
// running, no selection being saved), so it sees the stores as they are when
// it runs. The menu is rebuilt only when its title no longer reads "添加来源"
// in the current language, that is after a language change. The button's
// own enabled state is the page's decision (setEnabled).
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <QToolButton>

class QAction;
class QMenu;

namespace murnvale::app {

class AgentSession;
class CloudWorkStore;
class EnhancedLocalSourcesStore;
class ResultActions;

// What the entries act on: the agent (connected, the indexed roots, the
// executor the actions post to), the cloud connection, the folder picker and
// the local sources manager.
struct AddSourceParts {
    AgentSession& agent;
    CloudWorkStore& cloud;
    ResultActions& actions;
    EnhancedLocalSourcesStore& localSources;
};

class AddSourceMenu final : public QToolButton {
    Q_OBJECT
public:
    explicit AddSourceMenu(AddSourceParts parts, QWidget* parent = nullptr);

    // Whether an action may run now.
    bool canAdd() const;
    // Rebuilds the menu when its title is stale; the update pass of the button.
    void refresh();
    // Opens the menu under the button with the cloud services showing, as a
    // request from another page does; nothing while the button is disabled.
    void popUp();

    QAction* folderAction() const { return folder_; }
    QAction* localSourcesAction() const { return localSources_; }
    QMenu* cloudMenu() const { return cloud_; }
    QAction* settingsAction() const { return settings_; }
    // How many times the menu was built, for the tests of its rebuild rule.
    int builds() const { return builds_; }

protected:
    void changeEvent(QEvent* event) override;

private:
    void build();
    void later(std::function<void()> action);

    AddSourceParts parts_;
    QMenu* menu_ = nullptr;
    QMenu* cloud_ = nullptr;
    QAction* folder_ = nullptr;
    QAction* localSources_ = nullptr;
    QAction* settings_ = nullptr;
    int builds_ = 0;
};

// The title of a cloud service entry: the connector's source name in the
// current language, else the provider's name; Teams without a connector is
// "Microsoft Teams".
std::string cloudServiceTitle(std::string_view rawID);

}  // namespace murnvale::app
