// The main window "main": the menus and, until the search workspace lands, a
// plain page: the search field bound to the query, the result names, the
// index state line, the model preparation panel, and the three outcomes (the
// disconnected state with its reconnect control, the search line, the action
// error's alert). Files and folders dropped on the page are added as content,
// the outcome shown below the results.
//
// Each time the window is shown anew it starts the store and the account
// session (tasks A and B); starting again while connected does nothing.
#pragma once

#include <QMainWindow>

#include "App/AppMenus.h"

class QLabel;
class QLineEdit;
class QListWidget;
class QMessageBox;
class QPushButton;

namespace murnvale::app {

class AppStore;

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
    QLineEdit* searchField() const { return field_; }
    QListWidget* resultList() const { return results_; }
    QMessageBox* errorAlert() const { return alert_; }

protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    // A change of language rebuilds the menus and re-reads every text.
    void changeEvent(QEvent* event) override;

private:
    void showResults();
    void showOutcomes();

    AppStore& store_;
    MenuHooks hooks_;
    AppMenuActions menus_;
    QLineEdit* field_ = nullptr;
    QLabel* indexTitle_ = nullptr;
    QLabel* connectionError_ = nullptr;
    QPushButton* reconnect_ = nullptr;
    QLabel* searchError_ = nullptr;
    QListWidget* results_ = nullptr;
    QMessageBox* alert_ = nullptr;
    std::vector<std::string> shownIDs_;
    bool contentShown_ = false;
    bool startupProbe_ = false;
};

}  // namespace murnvale::app
