// The menus of the main window and what each command does.
#include "App/AppMenus.h"

#include <QAction>
#include <QKeySequence>
#include <QMenu>
#include <QMenuBar>

#include "Stores/AccountSession.h"
#include "Stores/AgentSession.h"
#include "Stores/AppStore.h"
#include "Stores/ResultActions.h"
#include "Stores/SearchStore.h"
#include "Stores/WorkspaceStore.h"
#include "Views/UpdateViews.h"
#include "murnvale/sharedprotocol/AgentRequests.h"
#include "murnvale/sharedprotocol/Localization.h"

namespace murnvale::app {

namespace {

QString text(const char* key) { return QString::fromStdString(L10n::string(key)); }

Task<void> pauseOrResumeIndexing(AppStore& store) {
    // The opposite of the paused state as it is when the command runs.
    auto sending = store.agent().perform(requests::pauseOrResume(store.agent().status().paused));
    co_await std::move(sending);
}

Task<void> rescanIndex(AppStore& store) {
    auto sending = store.agent().perform(requests::rescan());
    co_await std::move(sending);
}

}  // namespace

std::optional<SearchResult> selectedResult(const AppStore& store) {
    if (store.workspace().page() != WorkspacePage::search || !store.searchStore().selection()) return std::nullopt;
    for (auto& result : ordered(store.searchStore().resultOrder(), store.searchStore().rankedResults()))
        if (result.id == *store.searchStore().selection()) return result;
    return std::nullopt;
}

AppMenuActions installMenus(QMenuBar& bar, AppStore& store, const MenuHooks& hooks) {
    AppMenuActions actions;
    // As GNOME and KDE place them: Quit ends the File menu, Settings the Edit
    // menu (Ctrl+, as GNOME names it; the platform's own sequence is empty
    // outside KDE), and About the Help menu, after the update check.
    auto* file = bar.addMenu(text("文件"));
    actions.addFolder = file->addAction(text("添加索引目录…"));
    actions.addFolder->setShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_O));
    QObject::connect(actions.addFolder, &QAction::triggered, &store,
                     [&store] { store.resultActions().chooseFolder(); });
    file->addSeparator();
    actions.quit = file->addAction(text("退出 Orlivo"));
    actions.quit->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
    QObject::connect(actions.quit, &QAction::triggered, [hooks] { hooks.quit(); });

    auto* edit = bar.addMenu(text("编辑"));
    actions.findFiles = edit->addAction(text("搜索文件"));
    actions.findFiles->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_F));
    QObject::connect(actions.findFiles, &QAction::triggered, &store, [&store] {
        store.workspace().setPage(WorkspacePage::search);
        store.workspace().setFocusRequest(store.workspace().focusRequest() + 1);
    });
    edit->addSeparator();
    actions.settings = edit->addAction(text("设置…"));
    actions.settings->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Comma));
    QObject::connect(actions.settings, &QAction::triggered, [hooks] { hooks.showSettings(); });

    auto* account = bar.addMenu(text("账户"));
    QObject::connect(account->addAction(text("Valdrune 账户…")), &QAction::triggered, &store,
                     [&store] { store.account().setShowAccount(true); });

    auto* fileActions = bar.addMenu(text("文件操作"));
    auto onSelected = [&store](void (ResultActions::*action)(const SearchResult&)) {
        return [&store, action] {
            if (auto result = selectedResult(store)) (store.resultActions().*action)(*result);
        };
    };
    actions.openSelected = fileActions->addAction(text("打开选中文件"));
    actions.openSelected->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_O));
    QObject::connect(actions.openSelected, &QAction::triggered, &store, onSelected(&ResultActions::open));
    actions.revealSelected = fileActions->addAction(text("在文件管理器中显示"));
    actions.revealSelected->setShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_R));
    QObject::connect(actions.revealSelected, &QAction::triggered, &store, onSelected(&ResultActions::reveal));
    actions.copySelected = fileActions->addAction(text("复制文件路径"));
    actions.copySelected->setShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_C));
    QObject::connect(actions.copySelected, &QAction::triggered, &store, onSelected(&ResultActions::copyPath));

    auto* index = bar.addMenu(text("索引"));
    actions.pauseOrResume = index->addAction(text("暂停索引"));
    QObject::connect(actions.pauseOrResume, &QAction::triggered, &store,
                     [&store] { spawn(store.executor(), pauseOrResumeIndexing(store)); });
    actions.rescan = index->addAction(text("重新扫描"));
    QObject::connect(actions.rescan, &QAction::triggered, &store,
                     [&store] { spawn(store.executor(), rescanIndex(store)); });

    auto* help = bar.addMenu(text("帮助"));
    if (hooks.updates) addCheckForUpdatesAction(*help, *hooks.updates);
    else help->addAction(text("检查更新…"))->setEnabled(false);
    help->addSeparator();
    actions.about = help->addAction(text("关于 Orlivo"));
    QObject::connect(actions.about, &QAction::triggered, [hooks] { hooks.showAbout(); });

    auto follow = [&store, actions] {
        bool selected = selectedResult(store).has_value();
        for (auto* action : {actions.openSelected, actions.revealSelected, actions.copySelected})
            action->setEnabled(selected);
        actions.pauseOrResume->setText(text(store.agent().status().paused ? "继续索引" : "暂停索引"));
    };
    for (auto signal :
         {&SearchStore::selectionChanged, &SearchStore::rankedResultsChanged, &SearchStore::resultOrderChanged})
        QObject::connect(&store.searchStore(), signal, &bar, follow);
    QObject::connect(&store.workspace(), &WorkspaceStore::pageChanged, &bar, follow);
    QObject::connect(&store.agent(), &AgentSession::statusChanged, &bar, follow);
    follow();
    return actions;
}

}  // namespace murnvale::app
