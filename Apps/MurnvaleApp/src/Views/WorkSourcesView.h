// The block at the foot of the library page that adds what is not yet a
// known folder: local files and folders dropped on its zone (handed to the
// content discovery store as one batch), the progress, summary and errors
// of that add, the notice of a browser authorisation of the connection
// service with its cancel, and the cloud work store's last error. Each time
// it comes on screen it reloads the cloud sources and re-checks a configured
// connection service.
//
// It hosts the sheets the cloud work store asks for: the connection-service
// settings, the direct connection of one service (its account connection
// panel, turning into the collection picker in place once collections are
// to be chosen) and the picker of the connection-service path. Closing a
// cloud sheet ends the pending selection; no sheet closes while a selection
// is being saved.
//
// Its own state is the drop in progress; everything else is read from the
// stores. GUI thread only.
#pragma once

#include <optional>
#include <string>

#include <QDialog>
#include <QList>
#include <QPointer>
#include <QUrl>
#include <QWidget>

#include "Services/TaskHandle.h"
#include "Views/WorkSourcesFace.h"

class QLabel;
class QProgressBar;
class QPushButton;

namespace murnvale::app {

class AccountConnectionPanel;
class AgentSession;
class CloudWorkStore;
class CollectionPicker;
class ConnectionServiceSettings;
class ContentDiscoveryStore;
class PendingConnection;

// What the block shows and acts on: the agent (connected, the executor its
// tasks run on), the cloud connection, and the dropped-content batches.
struct WorkSourcesParts {
    AgentSession& agent;
    CloudWorkStore& cloud;
    ContentDiscoveryStore& discovery;
};

// A window-modal sheet over the main window. A close the user asks for
// (Escape, the window's close button) is refused while a selection is being
// saved and is reported as dismissed(); a close the store asks for is not.
class WorkSheetDialog final : public QDialog {
    Q_OBJECT
public:
    // Refuses the person's close while `pending` saves a selection.
    WorkSheetDialog(const PendingConnection& pending, QWidget* parent);
    void closeFromStore();
    void reject() override;

Q_SIGNALS:
    void dismissed();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    bool saving() const;
    const PendingConnection& pending_;
    bool closingFromStore_ = false;
};

class WorkSourcesView final : public QWidget {
    Q_OBJECT
public:
    explicit WorkSourcesView(WorkSourcesParts parts, QWidget* parent = nullptr);
    ~WorkSourcesView() override;

    // Takes the dropped items (as the drop's file URLs), true when the drop is accepted.
    bool receiveDrop(const QList<QUrl>& items);
    const DropState& dropState() const { return drop_; }
    bool dropTargeted() const { return dropTargeted_; }

    QWidget* dropZone() const { return zone_; }
    QLabel* dropLabel() const { return zoneText_; }
    QWidget* addProgress() const { return adding_; }
    QLabel* addSummary() const { return summary_; }
    QLabel* addErrors() const { return addErrors_; }
    QLabel* dropErrorsLabel() const { return dropErrors_; }
    QWidget* browserNotice() const { return notice_; }
    QPushButton* cancelAuthorizationButton() const { return cancelAuthorization_; }
    QLabel* storeError() const { return storeError_; }

    // The sheets shown now, if any.
    WorkSheetDialog* serviceSettingsSheet() const { return settingsSheet_.data(); }
    WorkSheetDialog* cloudSheet() const { return cloudSheet_.data(); }
    ConnectionServiceSettings* serviceSettings() const;
    AccountConnectionPanel* connectionPanel() const;
    CollectionPicker* collectionPicker() const;

protected:
    void changeEvent(QEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    // The drop zone's drags and drops.
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // Which cloud sheet is shown: the direct one of a platform, or the service path's picker.
    struct CloudSheetKey {
        std::optional<NativePlatform> platform;
        friend bool operator==(const CloudSheetKey&, const CloudSheetKey&) = default;
    };
    void redraw();
    void followSheets();
    void finishItem(const std::optional<QUrl>& item);
    void setDropTargeted(bool targeted);
    WorkSheetDialog* openSheet();

    WorkSourcesParts parts_;
    DropState drop_;
    bool dropTargeted_ = false;
    std::optional<TaskHandle> appearing_;

    QWidget* zone_ = nullptr;
    QLabel* zoneSymbol_ = nullptr;
    QLabel* zoneText_ = nullptr;
    QWidget* adding_ = nullptr;
    QLabel* addingText_ = nullptr;
    QLabel* summary_ = nullptr;
    QLabel* addErrors_ = nullptr;
    QLabel* dropErrors_ = nullptr;
    QWidget* notice_ = nullptr;
    QLabel* noticeText_ = nullptr;
    QPushButton* cancelAuthorization_ = nullptr;
    QLabel* storeError_ = nullptr;

    QPointer<WorkSheetDialog> settingsSheet_;
    QPointer<ConnectionServiceSettings> settings_;
    QPointer<WorkSheetDialog> cloudSheet_;
    std::optional<CloudSheetKey> cloudSheetKey_;
    QPointer<AccountConnectionPanel> panel_;
    QPointer<CollectionPicker> picker_;
};

}  // namespace murnvale::app
