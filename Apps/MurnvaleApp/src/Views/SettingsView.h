// The settings window: one scrolling column of cards for the interface
// language, software updates, the content-match threshold, the account,
// content search (status, model size, pause, preparation, the converter
// warning) and data and privacy (the source manager, clearing the data).
//
// It keeps no data of its own beyond the account sheet, the confirmation and
// the two measurement states: every choice of what to show comes from
// settingsFace(), redrawn on the stores' signals and on a change of
// language; a poll that changes nothing rebuilds nothing. The model folder
// is measured off the GUI thread when the window is shown and whenever the
// installed folder changes; a result of an older run is dropped.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <QPointer>
#include <QWidget>

#include "Views/ModelPreparationView.h"
#include "Views/SettingsFace.h"
#include "murnvale/sharedprotocol/Executor.h"
#include "murnvale/sharedprotocol/Json.h"

class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QMessageBox;
class QProgressBar;
class QPushButton;
class QSlider;

namespace murnvale::app {

class AccountView;
class AppUpdateStore;

// The stores the window shows and acts on, and the clear of all search data.
struct SettingsStores {
    ModelPreparationParts preparation;
    SearchStore& search;
    EnhancedLocalSourcesStore& localSources;
    WorkspaceStore& workspace;
    SerialExecutor& executor;
    // Clears every piece of search data; the workspace's purging() is true meanwhile.
    std::function<Task<void>()> purge;

    SettingsReads reads() const {
        return {preparation.agent,   search,       preparation.model, preparation.download,
                preparation.account, localSources, workspace};
    }
};

class SettingsView final : public QWidget {
    Q_OBJECT
public:
    static constexpr int kWidth = 620;
    static constexpr int kHeight = 680;

    // What the window reads besides the stores; tests replace them.
    struct Parts {
        // Info.json, for the version.
        json::Value bundleInfo;
        // The allocated bytes below a folder; throws when it cannot tell.
        // Runs on a worker thread.
        std::function<std::int64_t(const std::string&)> measure;

        // The installed Info.json and ModelDiskUsage::allocatedBytes.
        static Parts standard();
    };

    // `openMainWindow` brings the main window forward, opening one when none is.
    SettingsView(SettingsStores stores, AppUpdateStore& updater, std::function<void()> openMainWindow,
                 QWidget* parent = nullptr);
    SettingsView(SettingsStores stores, AppUpdateStore& updater, std::function<void()> openMainWindow, Parts parts,
                 QWidget* parent = nullptr);
    ~SettingsView() override;

    SettingsFace face() const;
    const std::optional<std::int64_t>& modelBytes() const { return modelBytes_; }
    bool measuringSpace() const { return measuringSpace_; }

    QComboBox* languagePicker() const { return language_; }
    QLabel* versionValue() const { return version_; }
    QCheckBox* automaticChecks() const { return automatic_; }
    QLabel* updateNote() const { return updateNote_; }
    QSlider* thresholdSlider() const { return slider_; }
    QPushButton* resetButton() const { return reset_; }
    QLabel* accountValue() const { return account_; }
    QPushButton* manageAccountButton() const { return manageAccount_; }
    // None while the sheet is closed.
    AccountView* accountSheet() const;
    QLabel* statusValue() const { return status_; }
    QWidget* spaceRow() const { return spaceRow_; }
    QLabel* spaceValue() const { return space_; }
    QWidget* pausingRow() const { return pausingRow_; }
    QPushButton* pauseButton() const { return pause_; }
    ModelPreparationView* preparation() const { return preparation_; }
    QWidget* converterWarning() const { return converterWarning_; }
    QPushButton* manageSourcesButton() const { return manageSources_; }
    QPushButton* purgeButton() const { return purge_; }
    // None while the confirmation is closed.
    QMessageBox* purgeConfirmation() const;
    QPushButton* purgeConfirmationAction() const;
    QPushButton* purgeConfirmationCancel() const;

protected:
    void changeEvent(QEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void build();
    void retranslate();
    void redraw();
    void applyColours();
    void readLanguage();
    void chooseLanguage(int index);
    void toggleAutomaticChecks(bool on);
    void manageSources();
    void openAccountSheet();
    void followShowPurge();
    void measure();
    void measured(int run, std::optional<std::int64_t> bytes);

    SettingsStores stores_;
    AppUpdateStore& updater_;
    std::function<void()> openMainWindow_;
    Parts parts_;
    bool officeConverter_ = true;
    std::optional<std::int64_t> modelBytes_;
    bool measuringSpace_ = false;
    // The current measurement; a result of any other is dropped.
    int measurement_ = 0;

    std::vector<QGroupBox*> sections_;
    std::vector<QLabel*> notes_;
    QLabel* contentHeader_ = nullptr;
    QComboBox* language_ = nullptr;
    QLabel* languageLabel_ = nullptr;
    QLabel* languageNote_ = nullptr;
    QLabel* versionLabel_ = nullptr;
    QLabel* version_ = nullptr;
    QCheckBox* automatic_ = nullptr;
    QPushButton* check_ = nullptr;
    QLabel* updatesNote_ = nullptr;
    QLabel* updateNote_ = nullptr;
    QLabel* thresholdLabel_ = nullptr;
    QSlider* slider_ = nullptr;
    QLabel* more_ = nullptr;
    QLabel* stricter_ = nullptr;
    QLabel* thresholdNote_ = nullptr;
    QPushButton* reset_ = nullptr;
    QLabel* accountLabel_ = nullptr;
    QLabel* account_ = nullptr;
    QPushButton* manageAccount_ = nullptr;
    QPointer<AccountView> accountSheet_;
    QLabel* statusLabel_ = nullptr;
    QLabel* status_ = nullptr;
    QWidget* spaceRow_ = nullptr;
    QLabel* spaceLabel_ = nullptr;
    QLabel* space_ = nullptr;
    QWidget* pausingRow_ = nullptr;
    QLabel* pausingText_ = nullptr;
    QPushButton* pause_ = nullptr;
    ModelPreparationView* preparation_ = nullptr;
    QWidget* converterWarning_ = nullptr;
    QLabel* converterText_ = nullptr;
    QLabel* localOnly_ = nullptr;
    QLabel* storageNote_ = nullptr;
    QPushButton* manageSources_ = nullptr;
    QLabel* accessNote_ = nullptr;
    QPushButton* purge_ = nullptr;
    QPointer<QMessageBox> confirmation_;
    QPointer<QPushButton> confirm_;
    QPointer<QPushButton> cancel_;
};

}  // namespace murnvale::app
