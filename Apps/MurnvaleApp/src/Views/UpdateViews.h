// The user interface over AppUpdateStore: the "检查更新…" command (a button
// for the About window and the settings page, an action for the application
// menu), the banner that offers a new version across the top of the search
// page, and the registration that starts the updater and gives it the way to
// bring the main window forward each time that window is shown.
//
// None of them keeps state: each redraws from the store when it changes.
#pragma once

#include <functional>
#include <string>

#include <QPushButton>
#include <QWidget>

class QAction;
class QLabel;
class QMenu;

namespace murnvale::app {

class AppUpdateStore;

// What the command does: when the store can still check, the application
// comes to the front and the updater checks at the user's request.
void checkForUpdates(AppUpdateStore& updater);

class CheckForUpdatesButton final : public QPushButton {
    Q_OBJECT
public:
    explicit CheckForUpdatesButton(AppUpdateStore& updater, QWidget* parent = nullptr);

protected:
    void changeEvent(QEvent* event) override;

private:
    void follow();
    AppUpdateStore& updater_;
};

// The menu's form of the same command.
QAction* addCheckForUpdatesAction(QMenu& menu, AppUpdateStore& updater);

class UpdateAvailableBanner final : public QWidget {
    Q_OBJECT
public:
    UpdateAvailableBanner(AppUpdateStore& updater, std::string version, QWidget* parent = nullptr);

    void setVersion(std::string version);
    const std::string& version() const { return version_; }
    QPushButton* button() const { return button_; }
    QLabel* title() const { return title_; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void follow();
    AppUpdateStore& updater_;
    std::string version_;
    QWidget* symbol_ = nullptr;
    QLabel* title_ = nullptr;
    QPushButton* button_ = nullptr;
};

// The host's place for the banner: it holds one banner, with the offered
// version, while the store offers one, and is hidden otherwise.
QWidget* makeUpdateBannerSlot(AppUpdateStore& updater, QWidget* parent);

// Attached to the main window: on each show it installs the focus action and
// starts the store. `bringForward` is the main-window holder's: it restores,
// raises and activates the held window, or opens one when none is held.
class MainWindowUpdateRegistration final : public QObject {
    Q_OBJECT
public:
    MainWindowUpdateRegistration(AppUpdateStore& updater, QWidget& content, std::function<void()> bringForward);

    // Brings the main window forward, then activates the application.
    void focusMainWindow() const;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    AppUpdateStore& updater_;
    std::function<void()> bringForward_;
};

}  // namespace murnvale::app
