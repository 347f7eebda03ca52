// The card of one connector of the connector catalogue: its icon (the
// installed application's, from its desktop entry's Icon=), its name, the
// working folder the software catalogue resolves or else its summary, a
// caption about the folder or its connected cloud sources, "详情", and the
// one action that fits: connect an account, add the folder to the search
// (made when missing), choose a folder, or import files.
//
// The card keeps nothing: it redraws from the stores (SoftwareCardFace)
// whenever one of them or the language changes. No page places it yet.
// GUI thread only.
#pragma once

#include <QWidget>

#include "Views/SoftwareCardFace.h"
#include "murnvale/sharedprotocol/Executor.h"
#include "murnvale/sharedprotocol/WorkCatalog.h"

class QLabel;
class QPushButton;

namespace murnvale::app {

class ContentStore;
class MeetingRecordingStore;
class MiddleElidedLabel;
class NativeWorkConnection;

// The stores the card shows and acts on.
struct SoftwareCardParts {
    SerialExecutor& executor;
    AgentSession& agent;
    SoftwareCatalogStore& catalog;
    ContentStore& content;
    MeetingRecordingStore& meetings;
    ContentDiscoveryStore& discovery;
    CloudSourceList& sources;
    CloudWorkConnection& service;
    PendingConnection& pending;
    NativeWorkConnection& native;

    SoftwareCardReads reads() const { return {catalog, agent, service, sources, pending, discovery}; }
};

class SoftwareDirectoryCard final : public QWidget {
    Q_OBJECT
public:
    static constexpr int kIconSide = 22;

    SoftwareDirectoryCard(SoftwareCardParts parts, ConnectorDescriptor descriptor, QWidget* parent = nullptr);

    const ConnectorDescriptor& descriptor() const { return descriptor_; }
    QLabel* icon() const { return icon_; }
    QLabel* name() const { return name_; }
    QLabel* installedMark() const { return installedMark_; }
    MiddleElidedLabel* folderLine() const { return folderLine_; }
    QLabel* caption() const { return caption_; }
    QPushButton* detailsButton() const { return details_; }
    QPushButton* actionButton() const { return action_; }

    // Draws the card from the stores as they are now.
    void redraw();

protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void runAction();
    QPixmap applicationIcon(const std::string& entryFile) const;
    QPixmap initialBadge(const std::string& initial) const;

    SoftwareCardParts parts_;
    ConnectorDescriptor descriptor_;
    QLabel* icon_ = nullptr;
    QLabel* name_ = nullptr;
    QLabel* installedMark_ = nullptr;
    MiddleElidedLabel* folderLine_ = nullptr;
    QLabel* caption_ = nullptr;
    QPushButton* details_ = nullptr;
    QPushButton* action_ = nullptr;
};

}  // namespace murnvale::app
