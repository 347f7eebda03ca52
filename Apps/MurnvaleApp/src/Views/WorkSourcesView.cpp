/*
 * Shows the drop zone with its progress and error lines, and opens the sheets that a cloud
 * connection calls for. Store signals lead to redraw(), which rewrites the lines from the stores
 * and drop_; those of a connection also lead to followSheets(), which opens, turns or closes
 * sheets until they match workSheets(). A drop passes from eventFilter() through receiveDrop() and
 * one queued finishItem() per item to the discovery store. When the user closes a sheet,
 * `dismissed` tells the store to cancel; a close that the store itself wants goes through
 * closeFromStore(), so no cancel follows.
 */
#include "Views/WorkSourcesView.h"

#include <QCloseEvent>
#include <QDropEvent>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMimeData>
#include <QPainter>
#include <QPainterPath>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include "Stores/AgentSession.h"
#include "Stores/CloudSourceList.h"
#include "Stores/CloudWorkConnection.h"
#include "Stores/CloudWorkStore.h"
#include "Stores/ContentDiscoveryStore.h"
#include "Stores/NativeAuthorization.h"
#include "Stores/NativeCollections.h"
#include "Stores/NativeWorkConnection.h"
#include "Stores/PendingConnection.h"
#include "Views/AccountConnectionPanel.h"
#include "Views/CollectionPicker.h"
#include "Views/ConnectionServiceSettings.h"
#include "Views/OrlivoSurface.h"
#include "Views/OrlivoSymbols.h"
#include "Views/OrlivoTheme.h"
#include "Views/SourcePageParts.h"
#include "murnvale/sharedprotocol/Localization.h"

namespace murnvale::app {

namespace {

QString text(const char* key) { return qtext(L10n::string(key)); }

QString displayedLines(const std::vector<std::string>& lines) {
    QStringList shown;
    for (const auto& line : lines) shown << qtext(L10n::display(line));
    return shown.join(QLatin1Char('\n'));
}

QProgressBar* smallSpinner(QWidget* parent) {
    auto* spinner = new QProgressBar(parent);
    // An empty range makes the bar a busy indicator with no end in sight, as the length of the
    // work is not known.
    spinner->setRange(0, 0);
    spinner->setTextVisible(false);
    spinner->setFixedSize(16, 4);
    return spinner;
}

// The drop zone's rounded rectangle: filled with the selection colour and
// stroked in forest while a drag hovers, else clear with a line-coloured border.
class DropZone final : public QWidget {
public:
    using QWidget::QWidget;
    void setTargeted(bool targeted) {
        // A drag sends move events all the time it hovers, and each one ends up here; the zone is
        // repainted only when the state turns.
        if (targeted_ == targeted) return;
        targeted_ = targeted;
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        // Moved in by half a pixel so that the one-pixel border covers whole pixels and is not cut
        // off at the widget's edge.
        const QRectF edge = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
        QPainterPath path;
        path.addRoundedRect(edge, 8, 8);
        if (targeted_) painter.fillPath(path, OrlivoTheme::selection());
        painter.setPen(QPen(targeted_ ? OrlivoTheme::forest() : OrlivoTheme::line(), 1));
        painter.drawPath(path);
    }

private:
    bool targeted_ = false;
};

// On screen: the agent's cloud sources, then the connection service when none is known.
Task<void> appear(CloudWorkStore& cloud, TaskHandle handle) {
    auto reloading = cloud.list().reload();
    co_await std::move(reloading);
    // Cancelling does not interrupt a reload already under way; it is noticed here and keeps the
    // restore from starting.
    if (handle.isCancelled()) co_return;
    auto restoring = cloud.service().restore();
    co_await std::move(restoring);
}

}  // namespace

// ---- The sheet.

WorkSheetDialog::WorkSheetDialog(const PendingConnection& pending, QWidget* parent)
    : QDialog(parent), pending_(pending) {
    // Blocks the window the sheet belongs to and leaves other windows usable.
    setWindowModality(Qt::WindowModal);
    // The sheet deletes itself once closed, so the view must drop its pointers when `finished`
    // arrives.
    setAttribute(Qt::WA_DeleteOnClose);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    // Ties the dialog's size to its content, so it resizes by itself when the panel gives way to
    // the picker.
    column->setSizeConstraint(QLayout::SetFixedSize);
    applyOrlivoSurface(*this);
}

bool WorkSheetDialog::saving() const { return pending_.savingSelection(); }

void WorkSheetDialog::closeFromStore() {
    // Set before closing, so that closeEvent() lets the close through even while a selection is
    // being saved. done() does not pass through reject(), so `dismissed` stays silent and the
    // store is not asked to cancel what it has just ended.
    closingFromStore_ = true;
    done(QDialog::Accepted);
}

void WorkSheetDialog::reject() {
    // Escape and the window's close button: refused while the choice is saved.
    if (saving()) return;
    QDialog::reject();
    // Comes after the base call, which emits `finished` and so lets the view forget this sheet.
    // When the cancel that follows changes the store, followSheets() no longer finds the sheet and
    // does not close it a second time.
    Q_EMIT dismissed();
}

void WorkSheetDialog::closeEvent(QCloseEvent* event) {
    if (!closingFromStore_ && saving()) {
        event->ignore();
        return;
    }
    // For a visible dialog the base calls reject(), so the window's close button also ends in
    // `dismissed`.
    QDialog::closeEvent(event);
}

// ---- The block.

WorkSourcesView::WorkSourcesView(WorkSourcesParts parts, QWidget* parent) : QWidget(parent), parts_(parts) {
    setObjectName("workSources");
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);

    // 1. The drop zone.
    auto* zone = new DropZone(this);
    zone_ = zone;
    zone_->setAcceptDrops(true);
    // The zone only paints; its drag and drop events are handled in eventFilter(), and it gets
    // them because it accepts drops.
    zone_->installEventFilter(this);
    auto* zoneRow = new QHBoxLayout(zone_);
    zoneRow->setContentsMargins(12, 12, 12, 12);
    zoneSymbol_ = new QLabel(zone_);
    zoneText_ = toneLabel(zone_, 12, QFont::Normal, Tone::muted, true);
    zoneRow->addWidget(zoneSymbol_);
    zoneRow->addWidget(zoneText_, 1);
    column->addWidget(zone_);
    // 2-5. The add's progress, summary, errors, and the drop's own errors.
    adding_ = new QWidget(this);
    auto* addingRow = new QHBoxLayout(adding_);
    addingRow->setContentsMargins(0, 0, 0, 0);
    addingRow->addWidget(smallSpinner(adding_));
    addingText_ = toneLabel(adding_, 13, QFont::Normal, Tone::ink);
    addingRow->addWidget(addingText_, 1);
    column->addWidget(adding_);
    summary_ = toneLabel(this, 12, QFont::Normal, Tone::muted, true);
    addErrors_ = toneLabel(this, 12, QFont::Normal, Tone::orange, true);
    addErrors_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    dropErrors_ = toneLabel(this, 12, QFont::Normal, Tone::orange, true);
    column->addWidget(summary_);
    column->addWidget(addErrors_);
    column->addWidget(dropErrors_);
    // 6. The browser notice.
    notice_ = new QWidget(this);
    auto* noticeRow = new QHBoxLayout(notice_);
    noticeRow->setContentsMargins(0, 0, 0, 0);
    noticeRow->addWidget(smallSpinner(notice_));
    noticeText_ = toneLabel(notice_, 12, QFont::Normal, Tone::ink);
    cancelAuthorization_ = new QPushButton(notice_);
    noticeRow->addWidget(noticeText_);
    noticeRow->addWidget(cancelAuthorization_);
    noticeRow->addStretch(1);
    column->addWidget(notice_);
    // 7. The cloud store's error.
    storeError_ = toneLabel(this, 12, QFont::Normal, Tone::orange, true);
    storeError_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    column->addWidget(storeError_);

    connect(cancelAuthorization_, &QPushButton::clicked, this,
            [this] { parts_.cloud.nativeAuthorization().cancelAuthorization(); });
    auto& discovery = parts_.discovery;
    for (auto signal : {&ContentDiscoveryStore::addingChanged, &ContentDiscoveryStore::messageChanged,
                        &ContentDiscoveryStore::errorsChanged})
        connect(&discovery, signal, this, &WorkSourcesView::redraw);
    auto& cloud = parts_.cloud;
    connect(&cloud.list(), &CloudSourceList::errorChanged, this, &WorkSourcesView::redraw);
    // A change in the connection can affect both the lines and the sheets, so it runs both. The
    // adding of files and the list's error have no sheet, and their signals go to redraw() alone.
    const auto follow = [this] {
        redraw();
        followSheets();
    };
    connect(&cloud.pending(), &PendingConnection::changed, this, follow);
    connect(&cloud.service(), &CloudWorkConnection::changed, this, follow);
    connect(&cloud.nativeAuthorization(), &NativeAuthorization::changed, this, follow);
    connect(&cloud.nativeCollections(), &NativeCollections::changed, this, follow);
    connect(&OrlivoTheme::AppearanceWatcher::shared(), &OrlivoTheme::AppearanceWatcher::appearanceChanged, this,
            &WorkSourcesView::redraw);
    // Signals report later changes only, so this first pass shows what the stores already hold,
    // including a sheet that is already called for.
    redraw();
    followSheets();
}

ConnectionServiceSettings* WorkSourcesView::serviceSettings() const { return settings_.data(); }
AccountConnectionPanel* WorkSourcesView::connectionPanel() const { return panel_.data(); }
CollectionPicker* WorkSourcesView::collectionPicker() const { return picker_.data(); }

WorkSourcesView::~WorkSourcesView() {
    // Stops the start-up work at its next check. The sheets are then closed as if by the store, so
    // the block's going away does not cancel a connection.
    if (appearing_) appearing_->cancel();
    // The sheets belong to the window; without the block nothing would close them.
    for (auto* sheet : {settingsSheet_.data(), cloudSheet_.data()})
        if (sheet) sheet->closeFromStore();
}

void WorkSourcesView::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::LanguageChange) redraw();
}

void WorkSourcesView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // A show event can come without a hide event of ours before it, so an earlier run is cancelled
    // first and the newest handle is the one kept.
    if (appearing_) appearing_->cancel();
    TaskHandle handle;
    appearing_ = handle;
    // The coroutine gets the handle that appearing_ also holds, which is how hideEvent(), the
    // destructor or a later show can stop it.
    spawn(parts_.agent.executor(), appear(parts_.cloud, handle));
}

void WorkSourcesView::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    if (appearing_) appearing_->cancel();
    appearing_.reset();
}

bool WorkSourcesView::eventFilter(QObject* watched, QEvent* event) {
    // The view filters no widget but the zone; anything else goes to the base.
    if (watched != zone_) return QWidget::eventFilter(watched, event);
    switch (event->type()) {
    case QEvent::DragEnter:
    case QEvent::DragMove: {
        auto* drag = static_cast<QDropEvent*>(event);
        // Left to the zone, which does not accept it, so a drag of plain text neither lights the
        // zone up nor can be dropped.
        if (!drag->mimeData()->hasUrls()) return false;
        // The hover tests for URLs alone; whether the drop is taken is decided by receiveDrop()
        // when it happens.
        drag->acceptProposedAction();
        setDropTargeted(true);
        return true;
    }
    case QEvent::DragLeave: setDropTargeted(false); return true;
    case QEvent::Drop: {
        auto* drop = static_cast<QDropEvent*>(event);
        // A drop is not followed by a leave event, so the highlight has to be cleared here,
        // whether or not the items are taken.
        setDropTargeted(false);
        if (receiveDrop(drop->mimeData()->urls())) drop->acceptProposedAction();
        else drop->ignore();
        return true;
    }
    default: return QWidget::eventFilter(watched, event);
    }
}

void WorkSourcesView::setDropTargeted(bool targeted) {
    dropTargeted_ = targeted;
    // The cast holds because the constructor makes zone_ a DropZone; another type there would
    // break it.
    static_cast<DropZone*>(zone_)->setTargeted(targeted);
}

bool WorkSourcesView::receiveDrop(const QList<QUrl>& items) {
    const auto& discovery = parts_.discovery;
    const DropGate gate{parts_.agent.connected(), discovery.adding(), discovery.scanning()};
    // Refused while disconnected, adding, scanning or still reading, and then nothing changes: the
    // errors of the previous drop stay on screen.
    if (!beginDrop(drop_, gate, static_cast<int>(items.size()))) return false;
    // Shows the reading text at once and removes the last drop's errors, before any item is
    // finished.
    redraw();
    // Each item is read on its own turn of the event loop, as the items of a
    // drop arrive one by one; the counter was set before any of them.
    for (const auto& item : items)
        QMetaObject::invokeMethod(
            this, [this, item] { finishItem(item.isEmpty() ? std::nullopt : std::optional<QUrl>(item)); },
            Qt::QueuedConnection);
    // Says that the drop was accepted, not that it was read: the items are still waiting in the
    // event queue, each with its own copy of the URL.
    return true;
}

void WorkSourcesView::finishItem(const std::optional<QUrl>& item) {
    auto urls = finishDroppedItem(drop_, item);
    // Follows each item, so error lines appear as they arise and the zone's text goes back to the
    // invitation once the counter is zero.
    redraw();
    // There are URLs only on the last item of a drop, so the discovery store gets the whole batch
    // in one call and not one per file.
    if (urls) spawn(parts_.agent.executor(), parts_.discovery.addInputs(std::move(*urls), std::nullopt));
}

// Rewrites each line from the current state, whichever signal called, and keeps no record of what
// changed. The strings are looked up anew as well, which is why a change of language needs nothing
// more.
void WorkSourcesView::redraw() {
    const auto& discovery = parts_.discovery;
    const auto& cloud = parts_.cloud;
    // Drawn again on each pass because the tint follows the appearance and the sharpness follows
    // the screen's pixel ratio.
    zoneSymbol_->setPixmap(OrlivoSymbols::pixmap("tray.and.arrow.down", OrlivoTheme::muted(), 14, devicePixelRatioF()));
    setLabelText(*zoneText_, text(drop_.pendingDrops > 0 ? "正在读取拖入的项目…" : "也可将本地文件或文件夹拖到这里添加"));
    adding_->setVisible(discovery.adding());
    setLabelText(*addingText_, text("正在添加资料…"));
    summary_->setVisible(discovery.message().has_value());
    if (discovery.message()) setLabelText(*summary_, qtext(L10n::display(*discovery.message())));
    addErrors_->setVisible(!discovery.errors().empty());
    setLabelText(*addErrors_, displayedLines(discovery.errors()));
    dropErrors_->setVisible(!drop_.dropErrors.empty());
    setLabelText(*dropErrors_, displayedLines(drop_.dropErrors));
    notice_->setVisible(
        showsBrowserNotice(cloud.pending().busyProvider(), cloud.nativeAuthorization().nativeConfigurationPlatform()));
    setLabelText(*noticeText_, text("请在浏览器完成授权"));
    cancelAuthorization_->setText(text("取消"));
    storeError_->setVisible(cloud.list().error().has_value());
    if (cloud.list().error()) setLabelText(*storeError_, qtext(L10n::display(*cloud.list().error())));
}

WorkSheetDialog* WorkSourcesView::openSheet() {
    // When the block is itself the window, the sheet gets no parent, so it never becomes the
    // block's own child. The destructor closes it in either case.
    QWidget* host = window();
    auto* sheet = new WorkSheetDialog(parts_.cloud.pending(), host == this ? nullptr : host);
    return sheet;
}

// Compares what is wanted with what is open and acts on the difference, so it can run after any
// signal: a second call with nothing changed opens and closes nothing.
void WorkSourcesView::followSheets() {
    auto& cloud = parts_.cloud;
    const auto wanted =
        workSheets(cloud.service().showServiceSettings(), cloud.nativeAuthorization().nativeConfigurationPlatform(),
                   cloud.pending().showCollections());

    if (wanted.serviceSettings && !settingsSheet_) {
        auto* sheet = openSheet();
        settings_ = new ConnectionServiceSettings(parts_.cloud, parts_.agent.executor(), sheet);
        sheet->layout()->addWidget(settings_);
        // Dismissed: as the settings' own cancel.
        connect(sheet, &WorkSheetDialog::dismissed, this, [this] {
            // The settings may already have been ended in the store; the cancel is sent only while
            // they are still asked for.
            if (parts_.cloud.service().showServiceSettings()) parts_.cloud.service().cancelServiceSettings();
        });
        connect(sheet, &QDialog::finished, this, [this, sheet] {
            // Compared first, so that an old sheet finishing late cannot clear the pointer to a
            // newer one.
            if (settingsSheet_ == sheet) settingsSheet_.clear();
        });
        settingsSheet_ = sheet;
        sheet->open();
    } else if (!wanted.serviceSettings && settingsSheet_) {
        settingsSheet_->closeFromStore();
    }

    // The key tells which cloud sheet is open: empty for none, else holding the platform, or no
    // platform for the service picker. Panel and picker of one platform share a key, so moving
    // between them keeps the sheet, while a change of platform replaces it.
    std::optional<CloudSheetKey> key;
    if (wanted.cloud != CloudSheet::none)
        key = CloudSheetKey{cloud.nativeAuthorization().nativeConfigurationPlatform()};
    if (cloudSheet_ && key != cloudSheetKey_) {
        // Another platform, or the other path: this sheet ends and the new one opens.
        cloudSheet_->closeFromStore();
    }
    // Stored after the close above, whose `finished` handler resets the key and clears
    // cloudSheet_. That clearing is also what lets the next step open the new sheet in this same
    // pass.
    cloudSheetKey_ = key;
    if (!key) return;
    if (!cloudSheet_) {
        auto* sheet = openSheet();
        // Dismissed: the pending selection ends.
        connect(sheet, &WorkSheetDialog::dismissed, this, [this] { parts_.cloud.native().cancelSelection(); });
        connect(sheet, &QDialog::finished, this, [this, sheet] {
            if (cloudSheet_ != sheet) return;
            cloudSheet_.clear();
            cloudSheetKey_.reset();
            // The old sheet's widgets live until its deferred deletion. Left set, these pointers
            // would make followSheets() believe that the new sheet already has its content.
            picker_.clear();
            panel_.clear();
        });
        cloudSheet_ = sheet;
        sheet->open();
    }
    // The direct sheet turns from the panel into the picker in place.
    const bool picking = wanted.cloud != CloudSheet::directPanel;
    // Either view is made when first needed and then kept, so a sheet that turns back finds the
    // earlier one again. At this point some cloud sheet is wanted, so anything but the panel means
    // the picker.
    if (picking && !picker_) {
        picker_ = new CollectionPicker(parts_.cloud, parts_.agent.executor(), cloudSheet_);
        cloudSheet_->layout()->addWidget(picker_);
    }
    if (!picking && !panel_) {
        panel_ = new AccountConnectionPanel(parts_.cloud, parts_.agent.executor(), cloudSheet_);
        cloudSheet_->layout()->addWidget(panel_);
    }
    // Both may exist in the sheet at once; opposite visibility leaves one of them showing, and the
    // dialog takes its size.
    if (picker_) picker_->setVisible(picking);
    if (panel_) panel_->setVisible(!picking);
}

}  // namespace murnvale::app
