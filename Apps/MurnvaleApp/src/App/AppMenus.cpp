// The menus of the main window and what each command does.
#include "App/AppMenus.h"

#include <QAction>
#include <QKeySequence>
#include <QMenu>
#include <QMenuBar>

#include "Stores/AccountSession.h"
#include "Stores/AgentSession.h"
#include "Stores/ResultActions.h"
#include "Stores/SearchStore.h"
#include "Stores/WorkspaceStore.h"
#include "Views/UpdateViews.h"
#include "murnvale/sharedprotocol/AgentRequests.h"
#include "murnvale/sharedprotocol/Localization.h"

namespace murnvale::app {

namespace {

// Builds the menu bar and connects its commands to the stores, or to the hooks for what lies
// outside them. Commands on a file look the selection up through selectedResult when they fire,
// and the follow closure uses the same function to enable or disable them, so the two agree on
// what counts as selected. The index commands are coroutines spawned on the executor. Labels are
// looked up once, at installation, except the pause entry, whose text follows the agent's status.
QString text(const char* key) { return QString::fromStdString(L10n::string(key)); }

Task<void> pauseOrResumeIndexing(AgentSession& agent) {
    // The opposite of the paused state as it is when the command runs.
    auto sending = agent.perform(requests::pauseOrResume(agent.status().paused));
    co_await std::move(sending);
}

Task<void> rescanIndex(AgentSession& agent) {
    auto sending = agent.perform(requests::rescan());
    co_await std::move(sending);
}

}  // namespace

// Gives a copy of the selected hit, or nothing on another page, without a selection, or when the
// selected id is no longer among the results.
std::optional<SearchResult> selectedResult(const WorkspaceStore& workspace, const SearchStore& search) {
    if (workspace.page() != WorkspacePage::search || !search.selection()) return std::nullopt;
    for (auto& result : ordered(search.resultOrder(), search.rankedResults()))
        if (result.id == *search.selection()) return result;
    return std::nullopt;
}

AppMenuActions installMenus(QMenuBar& bar, MenuStores stores, const MenuHooks& hooks) {
    // The connections below keep these pointers, so the stores must live as long as the commands
    // can fire.
    auto* agent = &stores.agent;
    auto* search = &stores.search;
    auto* results = &stores.actions;
    auto* workspace = &stores.workspace;
    auto* session = &stores.account;
    auto* executor = &stores.executor;
    AppMenuActions actions;
    // As GNOME and KDE place them: Quit ends the File menu, Settings the Edit
    // menu (Ctrl+, as GNOME names it; the platform's own sequence is empty
    // outside KDE), and About the Help menu, after the update check.
    auto* file = bar.addMenu(text("文件"));
    actions.addFolder = file->addAction(text("添加索引目录…"));
    actions.addFolder->setShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_O));
    QObject::connect(actions.addFolder, &QAction::triggered, results, [results] { results->chooseFolder(); });
    file->addSeparator();
    actions.quit = file->addAction(text("退出 Orlivo"));
    actions.quit->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
    // hooks is captured by value because the caller's object may be gone when the command fires.
    // The same holds for Settings and About.
    QObject::connect(actions.quit, &QAction::triggered, [hooks] { hooks.quit(); });

    auto* edit = bar.addMenu(text("编辑"));
    actions.findFiles = edit->addAction(text("搜索文件"));
    actions.findFiles->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_F));
    QObject::connect(actions.findFiles, &QAction::triggered, workspace, [workspace] {
        workspace->setPage(WorkspacePage::search);
        // A counter gives a new value each time, say 4 and then 5, so a second Ctrl+F is distinct
        // even when the search page is already open.
        workspace->setFocusRequest(workspace->focusRequest() + 1);
    });
    edit->addSeparator();
    actions.settings = edit->addAction(text("设置…"));
    actions.settings->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Comma));
    QObject::connect(actions.settings, &QAction::triggered, [hooks] { hooks.showSettings(); });

    auto* account = bar.addMenu(text("账户"));
    QObject::connect(account->addAction(text("Valdrune 账户…")), &QAction::triggered, session,
                     [session] { session->setShowAccount(true); });

    auto* fileActions = bar.addMenu(text("文件操作"));
    // Makes the handler for one ResultActions method. The selection is resolved when the command
    // fires, not when the menu is built, and without one the handler does nothing. The local copy
    // in result stays valid through the call even if the result list changes meanwhile.
    auto onSelected = [workspace, search, results](void (ResultActions::*action)(const SearchResult&)) {
        return [workspace, search, results, action] {
            if (auto result = selectedResult(*workspace, *search)) (results->*action)(*result);
        };
    };
    actions.openSelected = fileActions->addAction(text("打开选中文件"));
    actions.openSelected->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_O));
    QObject::connect(actions.openSelected, &QAction::triggered, results, onSelected(&ResultActions::open));
    actions.revealSelected = fileActions->addAction(text("在文件管理器中显示"));
    actions.revealSelected->setShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_R));
    QObject::connect(actions.revealSelected, &QAction::triggered, results, onSelected(&ResultActions::reveal));
    actions.copySelected = fileActions->addAction(text("复制文件路径"));
    actions.copySelected->setShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_C));
    QObject::connect(actions.copySelected, &QAction::triggered, results, onSelected(&ResultActions::copyPath));

    auto* index = bar.addMenu(text("索引"));
    // A starting label only; follow() sets the one that fits the status before this function
    // returns.
    actions.pauseOrResume = index->addAction(text("暂停索引"));
    QObject::connect(actions.pauseOrResume, &QAction::triggered, agent,
                     [agent, executor] { spawn(*executor, pauseOrResumeIndexing(*agent)); });
    actions.rescan = index->addAction(text("重新扫描"));
    QObject::connect(actions.rescan, &QAction::triggered, agent,
                     [agent, executor] { spawn(*executor, rescanIndex(*agent)); });

    auto* help = bar.addMenu(text("帮助"));
    // Without an update store the entry keeps its place in the menu but is greyed out.
    if (hooks.updates) addCheckForUpdatesAction(*help, *hooks.updates);
    else help->addAction(text("检查更新…"))->setEnabled(false);
    help->addSeparator();
    actions.about = help->addAction(text("关于 Orlivo"));
    QObject::connect(actions.about, &QAction::triggered, [hooks] { hooks.showAbout(); });

    // Brings the enabled states and the pause label in line with the stores. It holds copies of
    // the action pointers; the actions belong to menus owned by the bar, and the bar is the
    // context of the connections below, so the updates end with it.
    auto follow = [workspace, search, agent, actions] {
        bool selected = selectedResult(*workspace, *search).has_value();
        for (auto* action : {actions.openSelected, actions.revealSelected, actions.copySelected})
            action->setEnabled(selected);
        actions.pauseOrResume->setText(text(agent->status().paused ? "继续索引" : "暂停索引"));
    };
    // A new result list can drop the selected id without any change of selection, so listening to
    // selectionChanged alone would leave the file commands enabled with nothing to act on.
    for (auto signal :
         {&SearchStore::selectionChanged, &SearchStore::rankedResultsChanged, &SearchStore::resultOrderChanged})
        QObject::connect(search, signal, &bar, follow);
    // Leaving the search page disables the file commands even though the selection may remain.
    QObject::connect(workspace, &WorkspaceStore::pageChanged, &bar, follow);
    QObject::connect(agent, &AgentSession::statusChanged, &bar, follow);
    // No signal has fired yet and a new QAction is enabled, so without this call the file commands
    // would start enabled with nothing selected.
    follow();
    return actions;
}

}  // namespace murnvale::app
