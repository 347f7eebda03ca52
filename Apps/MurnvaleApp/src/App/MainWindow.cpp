// The main window: its toolbar, title, sheet, alert, confirmation and focus
// rules around the content, and its start-up tasks.
#include "App/MainWindow.h"

#include <cstdio>
#include <ctime>

#include <QAction>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QLineEdit>
#include <QListView>
#include <QListWidget>
#include <QMenuBar>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <QToolBar>

#include "App/PageParts.h"
#include "Stores/AccountSession.h"
#include "Stores/AgentSession.h"
#include "Stores/AppStore.h"
#include "Stores/ModelDownloadStore.h"
#include "Stores/ResultActions.h"
#include "Stores/SearchStore.h"
#include "Stores/WorkspaceStore.h"
#include "Views/AccountView.h"
#include "Views/ContentView.h"
#include "Views/OrlivoSurface.h"
#include "Views/OrlivoSymbols.h"
#include "Views/OrlivoTheme.h"
#include "Views/ResultsWorkspace.h"
#include "Views/SearchHeader.h"
#include "Views/SearchPage.h"
#include "Views/SidebarView.h"
#include "murnvale/sharedprotocol/Localization.h"

namespace murnvale::app {

namespace {

// The string is looked up at the time of the call, so texts already set on widgets stay in the old
// language until reread asks for them again.
QString text(const char* key) { return QString::fromStdString(L10n::string(key)); }

// Task B: the account session, then the account change it may bring.
Task<void> startAccount(AppStore& store) {
    // The store is told after the restore has finished, and without a comparison of ids, unlike
    // the userChanged handler in the constructor.
    auto restoring = store.account().start();
    co_await std::move(restoring);
    store.accountIdentityChanged();
}

// Nobody signed in gives an empty optional, which differs from any id. Comparing two results
// therefore catches signing in, signing out and switching users alike.
std::optional<std::string> userID(const AccountSession& account) {
    if (const auto& user = account.user()) return user->id;
    return std::nullopt;
}

}  // namespace

// Widgets are built first, then connected to the stores, and the calls at the end bring them to
// the present state. The order matters: reread and the follow methods use the toolbar, content and
// both message boxes without checking that they exist.
MainWindow::MainWindow(AppStore& store, const MenuHooks& hooks) : store_(store), hooks_(hooks) {
    setObjectName("main");
    resize(kDefaultSize);
    setMinimumSize(kMinimumSize);
    menus_ = installMenus(*menuBar(), menuStores(store_), hooks);

    // The toolbar's items stand at its trailing end, as the platform places them.
    toolbar_ = new QToolBar(this);
    toolbar_->setObjectName("mainToolbar");
    toolbar_->setMovable(false);
    toolbar_->setFloatable(false);
    toolbar_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    // The main window's context menu offers this action for hiding the toolbar; while it is
    // invisible, the toolbar cannot be put away there.
    toolbar_->toggleViewAction()->setVisible(false);
    auto* spacer = new QWidget(toolbar_);
    spacer->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    toolbar_->addWidget(spacer);
    // Both actions start without text. reread gives the icons, tooltips and this label, and
    // followToolbar sets the preview's label, since that one depends on state.
    addFolder_ = toolbar_->addAction(QString());
    addFolder_->setObjectName("addFolder");
    preview_ = toolbar_->addAction(QString());
    preview_->setObjectName("togglePreview");
    // A disabled action does not answer its shortcut, so the enabled state set in followToolbar
    // governs this key as well as the button.
    preview_->setShortcut(QKeySequence(Qt::CTRL | Qt::ALT | Qt::Key_I));
    preview_->setShortcutContext(Qt::WindowShortcut);
    addToolBar(Qt::TopToolBarArea, toolbar_);

    // Needed before the first followToolbar, which asks the content whether the preview is shown.
    content_ = new ContentView(contentParts(store_), hooks.updates, hooks.showSettings, this);
    setCentralWidget(content_);
    applyOrlivoSurface(*this);

    alert_ = new QMessageBox(QMessageBox::Warning, QStringLiteral("Orlivo"), {}, QMessageBox::NoButton, this);
    alert_->setObjectName("errorAlert");
    alert_->setWindowModality(Qt::WindowModal);
    // Our own button: a standard one takes Qt's text back at every language change.
    auto* ok = alert_->addButton(text("好"), QMessageBox::AcceptRole);
    ok->setObjectName("ok");
    alert_->setDefaultButton(ok);
    alert_->setEscapeButton(ok);
    // Every way of closing it clears the error.
    connect(alert_, &QMessageBox::finished, &store_, [this] { store_.workspace().clearError(); });

    confirmation_ = new QMessageBox(QMessageBox::Question, QStringLiteral("Orlivo"), {}, QMessageBox::NoButton, this);
    confirmation_->setObjectName("removeRootConfirmation");
    confirmation_->setWindowModality(Qt::WindowModal);
    auto* remove = confirmation_->addButton(QString(), QMessageBox::DestructiveRole);
    remove->setObjectName("removeRoot");
    auto* cancel = confirmation_->addButton(QString(), QMessageBox::RejectRole);
    cancel->setObjectName("cancel");
    // Escape, closing the box and Return all lead to cancel, so removing the folder takes a
    // deliberate choice of the other button.
    confirmation_->setEscapeButton(cancel);
    confirmation_->setDefaultButton(qobject_cast<QPushButton*>(cancel));
    // The removal is asked for while the store still holds the pending folder; clearing it first
    // would also send followRemoval round before the removal was requested.
    connect(confirmation_, &QMessageBox::finished, &store_, [this, remove] {
        if (confirmation_->clickedButton() == remove) store_.resultActions().removeSelectedRoot();
        // Whichever way it closed, nothing waits for the confirmation any more.
        store_.resultActions().setRootToRemove(std::nullopt);
    });

    connect(addFolder_, &QAction::triggered, &store_, [this] { store_.resultActions().chooseFolder(); });
    // The action keeps no checked state of its own. It flips the content's value, and
    // showEvidenceChanged then brings the new label through followToolbar.
    connect(preview_, &QAction::triggered, content_, [this] { content_->setShowEvidence(!content_->showEvidence()); });
    // These connections cover the five facts that followToolbar reads: preview shown, page,
    // folders, connection and results. A further fact needs its own signal here, or the toolbar
    // goes stale.
    connect(content_, &ContentView::showEvidenceChanged, this, &MainWindow::followToolbar);
    connect(&store_.workspace(), &WorkspaceStore::pageChanged, this, &MainWindow::followToolbar);
    for (auto signal : {&AgentSession::statusChanged, &AgentSession::connectedChanged})
        connect(&store_.agent(), signal, this, &MainWindow::followToolbar);
    connect(&store_.searchStore(), &SearchStore::rankedResultsChanged, this, &MainWindow::followToolbar);
    connect(&store_.workspace(), &WorkspaceStore::pageChanged, this, [this] {
        setWindowTitle(QString::fromStdString(murnvale::app::windowTitle(store_.workspace().page())));
        // Out of the search field and out of the library page, so that coming
        // back to the search page does not hand the focus back to the field.
        if (store_.workspace().page() == WorkspacePage::library) {
            searchField()->clearFocus();
            content_->sidebar()->pageList()->setFocus(Qt::OtherFocusReason);
        }
    });
    connect(&store_.workspace(), &WorkspaceStore::focusRequestChanged, this,
            [this] { searchField()->setFocus(Qt::OtherFocusReason); });
    connect(&store_.workspace(), &WorkspaceStore::errorChanged, this, &MainWindow::followError);
    connect(&store_.resultActions(), &ResultActions::rootToRemoveChanged, this, &MainWindow::followRemoval);
    connect(&store_.account(), &AccountSession::showAccountChanged, this, &MainWindow::followAccount);
    // Recorded before connecting, so the first userChanged is compared with the account as it
    // stands now. Going from id "a" to "a" with other details does nothing; from "a" to "b", or to
    // nobody, the store is told once.
    lastUserID_ = userID(store_.account());
    connect(&store_.account(), &AccountSession::userChanged, this, [this] {
        auto now = userID(store_.account());
        if (now == lastUserID_) return;
        // Stored before the store is told, so a userChanged raised during that call is compared
        // with the new id and does not repeat the work.
        lastUserID_ = std::move(now);
        store_.accountIdentityChanged();
    });
    // Icons and the toolbar's style sheet hold the colours of the moment they were made, so a
    // change of appearance has to make them again.
    connect(&OrlivoTheme::AppearanceWatcher::shared(), &OrlivoTheme::AppearanceWatcher::appearanceChanged, this,
            &MainWindow::reread);
    reread();
    followError();
    followRemoval();
}

QLineEdit* MainWindow::searchField() const { return content_->searchPage()->header()->field(); }

QListView* MainWindow::resultList() const { return content_->searchPage()->results()->list(); }

// A minimised window stays minimised under a plain show, hence showNormal first. Raising changes
// the stacking order, while activating asks for the keyboard.
void MainWindow::activate() {
    if (isMinimized()) showNormal();
    show();
    raise();
    activateWindow();
}

void MainWindow::changeEvent(QEvent* event) {
    QMainWindow::changeEvent(event);
    if (event->type() != QEvent::LanguageChange) return;
    // The old bar goes with its actions and the connections made for them.
    auto* bar = new QMenuBar(this);
    // The new bar is filled before it replaces the old one, and menus_ is overwritten with its
    // actions. QAction pointers copied from menuActions earlier belong to the old bar and must be
    // fetched again.
    menus_ = installMenus(*bar, menuStores(store_), hooks_);
    setMenuBar(bar);
    reread();
}

// Sets again whatever depends on language or appearance, from current state alone, so it can run
// any number of times. It opens and closes nothing.
void MainWindow::reread() {
    setWindowTitle(QString::fromStdString(murnvale::app::windowTitle(store_.workspace().page())));
    toolbar_->setStyleSheet(QStringLiteral("QToolBar { background: %1; border: none; padding: 4px 8px; spacing: 6px; }")
                                .arg(OrlivoTheme::paper().name()));
    addFolder_->setIcon(OrlivoSymbols::icon("folder.badge.plus", OrlivoTheme::ink(), 16));
    preview_->setIcon(OrlivoSymbols::icon("sidebar.right", OrlivoTheme::ink(), 16));
    addFolder_->setText(text("添加文件夹"));
    addFolder_->setToolTip(text("添加文件夹（⇧⌘O）"));
    preview_->setToolTip(text("显示或隐藏预览（⌥⌘I）"));
    alert_->setText(text("操作未完成"));
    // The buttons are found by the object names given in the constructor. The result is used
    // unchecked, so a name must be changed in both places together.
    alert_->findChild<QAbstractButton*>("ok")->setText(text("好"));
    confirmation_->setText(text("移出这个目录？"));
    confirmation_->setInformativeText(text("将移除该目录的搜索索引，原文件会保留。以后可重新添加。"));
    confirmation_->findChild<QAbstractButton*>("removeRoot")->setText(text("移出索引"));
    confirmation_->findChild<QAbstractButton*>("cancel")->setText(text("取消"));
    // The store keeps the error itself, not its wording, so an alert that is already open can show
    // its detail in the new language.
    if (store_.workspace().error())
        alert_->setInformativeText(QString::fromStdString(L10n::display(*store_.workspace().error())));
    // The preview's label comes from toolbarFace and is refreshed through here.
    followToolbar();
}

void MainWindow::followToolbar() {
    auto face =
        toolbarFace({store_.workspace().page(), !store_.agent().status().roots.empty(), store_.agent().connected(),
                     !store_.searchStore().rankedResults().empty(), content_->showEvidence()});
    addFolder_->setVisible(face.addFolderShown);
    addFolder_->setEnabled(face.addFolderEnabled);
    preview_->setVisible(face.previewShown);
    preview_->setEnabled(face.previewEnabled);
    auto label = QString::fromStdString(face.previewLabel);
    if (preview_->text() != label) preview_->setText(label);
    // The toolbar stays, empty, on the library page, as the window's frame does.
}

// One box serves all errors: a second error arriving while it is open replaces the detail in
// place. When the error is cleared elsewhere, the box is closed from here.
void MainWindow::followError() {
    if (const auto& error = store_.workspace().error()) {
        alert_->setInformativeText(QString::fromStdString(L10n::display(*error)));
        if (!alert_->isVisible()) alert_->open();
    } else if (alert_->isVisible()) {
        alert_->done(0);
    }
}

// The store's pending folder decides. If it is withdrawn while the box is open, the box closes
// without a click.
void MainWindow::followRemoval() {
    if (store_.resultActions().rootToRemove()) {
        if (!confirmation_->isVisible()) confirmation_->open();
    } else if (confirmation_->isVisible()) {
        confirmation_->done(0);
    }
}

void MainWindow::followAccount() {
    auto& account = store_.account();
    // The pointer empties itself when the sheet is deleted, so it tells whether one exists and
    // keeps a repeated signal from opening a second.
    if (account.showAccount() && !accountSheet_) {
        auto* sheet = new AccountView(
            account,
            [this] {
                store_.searchStore().invalidateSearchCache();
                store_.modelDownload().userWillLogOut();
            },
            this);
        sheet->setAttribute(Qt::WA_DeleteOnClose);
        // A sheet closed by the user lowers the session's flag too, so session and window agree.
        connect(sheet, &QDialog::finished, &account, [&account] { account.setShowAccount(false); });
        accountSheet_ = sheet;
        sheet->open();
    } else if (!account.showAccount() && accountSheet_) {
        accountSheet_->done(0);
    }
}

void MainWindow::showEvent(QShowEvent* event) {
    QMainWindow::showEvent(event);
    searchField()->setFocus(Qt::ActiveWindowFocusReason);
    // Focus is set at each show, but the tasks start once per opening. Show starts them;
    // minimising and restoring does not; closing and showing again does, because closeEvent resets
    // the flag.
    if (contentShown_) return;
    contentShown_ = true;
    // Tasks A and B: a repeated start returns at once while connected or starting.
    spawn(store_.executor(), store_.start(false));
    // Spawned apart from the store's start: neither waits for the other, and the show event
    // returns without waiting for them.
    spawn(store_.executor(), startAccount(store_));
}

void MainWindow::closeEvent(QCloseEvent* event) {
    contentShown_ = false;
    QMainWindow::closeEvent(event);
}

void MainWindow::paintEvent(QPaintEvent* event) {
    QMainWindow::paintEvent(event);
    // Paints that come before the field has the focus are passed over. focusWidget is this
    // window's own focus child, so the test does not require the window to be active.
    if (!startupProbe_ || focusWidget() != searchField()) return;
    startupProbe_ = false;
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    // Nanoseconds are padded to nine digits: 12 s and 5000000 ns print as 12.005000000, where
    // unpadded digits would read as 12.5.
    std::printf("%lld.%09ld\n", static_cast<long long>(now.tv_sec), now.tv_nsec);
    // Output to a pipe is buffered, so it is pushed out at once for the reader.
    std::fflush(stdout);
    // Quitting waits for the event loop, so this paint event finishes first.
    QTimer::singleShot(0, qApp, [] { QCoreApplication::exit(0); });
}

}  // namespace murnvale::app
