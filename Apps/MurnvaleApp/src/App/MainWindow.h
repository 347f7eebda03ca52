// The main window "main": the menus, the toolbar (add a folder, show or hide
// the preview), the content (sidebar and page), and what belongs to the
// window as a whole: its title, the account sheet, the one alert for failed
// actions ("操作未完成"), the confirmation before a folder leaves the index,
// and the focus rules of the search field.
//
// Each time the window is shown anew it starts the store and the account
// session (tasks A and B); starting again while connected does nothing.
#pragma once

#include <optional>
#include <string>

#include <QMainWindow>
#include <QPointer>

#include "App/AppMenus.h"
#include "Views/AccountView.h"

class QAction;
class QLineEdit;
class QListView;
class QMessageBox;
class QToolBar;

namespace murnvale::app {

class AppStore;
class ContentView;

class MainWindow final : public QMainWindow {
    Q_OBJECT
public:
    static constexpr QSize kDefaultSize{1220, 780};
    static constexpr QSize kMinimumSize{940, 620};

    MainWindow(AppStore& store, const MenuHooks& hooks);

    // Prints the monotonic time of the first paint with the field focused, then quits.
    void setStartupProbe(bool probe) { startupProbe_ = probe; }
    // Raises the window and gives it the keyboard.
    void activate();

    const AppMenuActions& menuActions() const { return menus_; }
    ContentView* content() const { return content_; }
    QLineEdit* searchField() const;
    QListView* resultList() const;
    QToolBar* toolbar() const { return toolbar_; }
    QAction* addFolderAction() const { return addFolder_; }
    QAction* previewAction() const { return preview_; }
    QMessageBox* errorAlert() const { return alert_; }
    // Shown while the store holds a folder to remove.
    QMessageBox* removalConfirmation() const { return confirmation_; }
    // Open while the account session asks for it.
    AccountView* accountSheet() const { return accountSheet_.data(); }

protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    // A change of language rebuilds the menus and re-reads every text.
    void changeEvent(QEvent* event) override;

private:
    void reread();
    void followToolbar();
    void followError();
    void followRemoval();
    void followAccount();

    AppStore& store_;
    MenuHooks hooks_;
    AppMenuActions menus_;
    ContentView* content_ = nullptr;
    QToolBar* toolbar_ = nullptr;
    QAction* addFolder_ = nullptr;
    QAction* preview_ = nullptr;
    QMessageBox* alert_ = nullptr;
    QMessageBox* confirmation_ = nullptr;
    QPointer<AccountView> accountSheet_;
    std::optional<std::string> lastUserID_;
    bool contentShown_ = false;
    bool startupProbe_ = false;
};

}  // namespace murnvale::app
