// The menu commands of the main window, one table over the stores: adding
// a folder and quitting, finding files and the settings, the account, the
// actions on the selected result, the index controls, and the help menu with
// the update check and About. Titles and enabled states
// follow the stores as they change.
#pragma once

#include <functional>
#include <optional>

#include "murnvale/sharedprotocol/Executor.h"
#include "murnvale/sharedprotocol/SearchResult.h"

class QAction;
class QMenuBar;

namespace murnvale::app {

class AccountSession;
class AgentSession;
class AppUpdateStore;
class ResultActions;
class SearchStore;
class WorkspaceStore;

// The selected result in display order; none without a selection, with an
// id no longer among the results, or away from the search page.
std::optional<SearchResult> selectedResult(const WorkspaceStore& workspace, const SearchStore& search);

// The stores the commands act on.
struct MenuStores {
    AgentSession& agent;
    SearchStore& search;
    ResultActions& actions;
    WorkspaceStore& workspace;
    AccountSession& account;
    SerialExecutor& executor;
};

struct MenuHooks {
    std::function<void()> showAbout;
    std::function<void()> showSettings;
    std::function<void()> quit;
    // The one update store, behind "检查更新…" and the banner; none: the command stays disabled.
    AppUpdateStore* updates = nullptr;
};

// The actions whose state tests look at.
struct AppMenuActions {
    QAction* findFiles = nullptr;
    QAction* addFolder = nullptr;
    QAction* openSelected = nullptr;
    QAction* revealSelected = nullptr;
    QAction* copySelected = nullptr;
    QAction* pauseOrResume = nullptr;
    QAction* rescan = nullptr;
    QAction* quit = nullptr;
    QAction* settings = nullptr;
    QAction* about = nullptr;
};

AppMenuActions installMenus(QMenuBar& bar, MenuStores stores, const MenuHooks& hooks);

}  // namespace murnvale::app
