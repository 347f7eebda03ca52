// The library page and the status bar.
#include "Views/LibraryView.h"

#include <algorithm>

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>

#include "Stores/AgentSession.h"
#include "Stores/CloudSourceList.h"
#include "Stores/CloudWorkStore.h"
#include "Stores/EnhancedLocalSourcesStore.h"
#include "Stores/PendingConnection.h"
#include "Stores/WorkspaceStore.h"
#include "Views/AddSourceMenu.h"
#include "Views/ConnectedCloudSourcesView.h"
#include "Views/EnhancedLocalSourcesView.h"
#include "Views/LibraryFace.h"
#include "Views/LibraryIndexStatusView.h"
#include "Views/LibrarySourceRow.h"
#include "Views/OrlivoSurface.h"
#include "Views/OrlivoSymbols.h"
#include "Views/OrlivoTheme.h"
#include "Views/SourcePageParts.h"
#include "Views/WorkSourcesView.h"
#include "murnvale/sharedprotocol/Localization.h"

namespace murnvale::app {

namespace {

// Keeps the library page and the window's bottom strip in step with the agent and the stores.
// LibraryView builds its widgets once without texts, connects the store signals to small follow
// methods, and then runs those methods once to set the first state. Status changes reach
// showRoots, which matches the row widgets to the agent's root list by id. The manager sheet
// follows a flag in the local sources store: the page changes the flag, and the store's signal
// opens or closes the sheet. StatusBar recomputes its whole face in reread on each signal it
// listens to.
constexpr int kDividerIndent = LibrarySourceRow::kIconSide + LibrarySourceRow::kSpacing;

QString text(const char* key) { return qtext(L10n::string(key)); }

// A card section's header: a 14-point title, a muted count, a gap and what follows.
QHBoxLayout* sectionHeader(QLabel*& title, QLabel*& count, QWidget* parent) {
    // The two labels go back through the reference parameters. The layout itself has no parent
    // yet, so the caller must add it to another layout.
    auto* row = new QHBoxLayout;
    row->setContentsMargins(20, 20, 20, 20);
    row->setSpacing(8);
    title = toneLabel(parent, 14, QFont::DemiBold, Tone::ink);
    count = toneLabel(parent, 12, QFont::Normal, Tone::muted);
    row->addWidget(title);
    row->addWidget(count);
    // The stretch comes last, so a widget the caller adds afterwards, such as the manage button,
    // lands at the trailing edge.
    row->addStretch(1);
    return row;
}

}  // namespace

// From here on parts_ must be used instead of parts, which has been moved from. The closures below
// capture this and reach the stores through parts_.
LibraryView::LibraryView(LibraryParts parts, QWidget* parent) : QWidget(parent), parts_(std::move(parts)) {
    setObjectName("library");
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* scroll = new QScrollArea(this);
    // The page takes the viewport's width, and with the horizontal bar off, long texts have to
    // wrap or shorten instead of scrolling sideways.
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    outer->addWidget(scroll);
    auto* page = new QWidget(scroll);
    auto* column = new QVBoxLayout(page);
    column->setContentsMargins(28, 28, 28, 28);
    column->setSpacing(20);

    // 1. Header.
    auto* header = new QHBoxLayout;
    auto* titles = new QVBoxLayout;
    titles->setSpacing(6);
    title_ = toneLabel(page, 26, QFont::Medium, Tone::ink);
    title_->setFont(OrlivoTheme::title());
    subtitle_ = toneLabel(page, 13, QFont::Normal, Tone::muted);
    titles->addWidget(title_);
    titles->addWidget(subtitle_);
    addSource_ = new AddSourceMenu({parts_.agent, parts_.cloud, parts_.actions, parts_.localSources}, page);
    header->addLayout(titles);
    header->addStretch(1);
    header->addWidget(addSource_, 0, Qt::AlignVCenter);
    column->addLayout(header);

    // 2. The index status block, on the page itself.
    status_ = new LibraryIndexStatusView(parts_.agent, parts_.localSources, page);
    column->addWidget(status_);

    // 3. Local sources.
    auto* local = new OrlivoCard(8, page);
    auto* localColumn = new QVBoxLayout(local);
    localColumn->setContentsMargins(0, 0, 0, 0);
    localColumn->setSpacing(0);
    auto* localHeader = sectionHeader(localTitle_, localCount_, local);
    manage_ = new QPushButton(local);
    localHeader->addWidget(manage_);
    localColumn->addLayout(localHeader);
    localColumn->addWidget(new OrlivoRule(local));
    // The empty state and the list are siblings in the card; showRoots shows exactly one of them.
    empty_ = new QWidget(local);
    auto* emptyColumn = new QVBoxLayout(empty_);
    emptyColumn->setContentsMargins(20, 20, 20, 20);
    emptyColumn->setSpacing(5);
    emptyTitle_ = toneLabel(empty_, 13, QFont::Medium, Tone::ink);
    emptyMessage_ = toneLabel(empty_, 12, QFont::Normal, Tone::muted, true);
    emptyColumn->addWidget(emptyTitle_);
    emptyColumn->addWidget(emptyMessage_);
    localColumn->addWidget(empty_);
    list_ = new QWidget(local);
    listColumn_ = new QVBoxLayout(list_);
    listColumn_->setContentsMargins(20, 0, 20, 0);
    listColumn_->setSpacing(0);
    localColumn->addWidget(list_);
    column->addWidget(local);

    // 4. Cloud connections, while there are any; their list joins with the cloud sources.
    cloudCard_ = new OrlivoCard(8, page);
    auto* cloudColumn = new QVBoxLayout(cloudCard_);
    cloudColumn->setContentsMargins(0, 0, 0, 0);
    cloudColumn->setSpacing(0);
    cloudColumn->addLayout(sectionHeader(cloudTitle_, cloudCount_, cloudCard_));
    cloudColumn->addWidget(new OrlivoRule(cloudCard_));
    // ---- Connected cloud sources.
    auto* cloudList = new QWidget(cloudCard_);
    auto* cloudListColumn = new QVBoxLayout(cloudList);
    cloudListColumn->setContentsMargins(20, 8, 20, 8);
    cloudSources_ = new ConnectedCloudSourcesView(parts_.cloud, parts_.agent, cloudList);
    cloudListColumn->addWidget(cloudSources_);
    cloudColumn->addWidget(cloudList);
    // ---- End of connected cloud sources.
    column->addWidget(cloudCard_);
    // 5. The work sources block, on the page itself.
    workSources_ = new WorkSourcesView({parts_.agent, parts_.cloud, parts_.discovery}, page);
    column->addWidget(workSources_);
    // Takes up spare height, so the blocks stay at the top when the page is shorter than the
    // viewport.
    column->addStretch(1);
    scroll->setWidget(page);

    // The roots are read at the click, so managing begins from the agent's status of that moment.
    connect(manage_, &QPushButton::clicked, this,
            [this] { parts_.localSources.beginManaging(parts_.agent.status().roots); });
    connect(&parts_.agent, &AgentSession::statusChanged, this, &LibraryView::showRoots);
    connect(&parts_.agent, &AgentSession::connectedChanged, this, &LibraryView::followEnabling);
    // After the page switch has shown the button.
    connect(&parts_.workspace, &WorkspaceStore::addSourceRequested, this,
            [this] { QTimer::singleShot(0, addSource_, [menu = addSource_] { menu->popUp(); }); });
    auto& sources = parts_.localSources;
    connect(&sources, &EnhancedLocalSourcesStore::savingChanged, this, &LibraryView::followEnabling);
    connect(&sources, &EnhancedLocalSourcesStore::managingChanged, this, &LibraryView::followManaging);
    connect(&parts_.cloud.list(), &CloudSourceList::sourcesChanged, this, &LibraryView::followCloud);
    connect(&parts_.cloud.pending(), &PendingConnection::changed, this, &LibraryView::followEnabling);
    // Must come after all widgets exist, since it writes to nearly all of them.
    reread();
    // The store may already be managing when the page is built; no signal would announce that, so
    // the sheet is checked once here.
    followManaging();
}

void LibraryView::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::LanguageChange) reread();
}

// Writes the fixed texts, then runs the methods that derive counts, visibility and enabling. It
// serves both the first fill and a language change; the source rows rewrite their own texts in
// their own changeEvent.
void LibraryView::reread() {
    setLabelText(*title_, text("资料库"));
    setLabelText(*subtitle_, text("管理参与搜索的本地资料和云端账号。"));
    setLabelText(*localTitle_, text("本地来源"));
    manage_->setText(text("管理本机来源…"));
    setLabelText(*emptyTitle_, text("还没有本地来源"));
    setLabelText(*emptyMessage_, text("添加文件夹，或选择这台 Mac 上的应用资料。"));
    setLabelText(*cloudTitle_, text("云端连接"));
    showRoots();
    followEnabling();
    followCloud();
}

// Adding a source depends on the connection, on a cloud connection in progress and on a running
// local save, while managing depends on the save alone. Each signal about one of these leads here,
// and both buttons are worked out afresh.
void LibraryView::followEnabling() {
    const bool saving = parts_.localSources.saving();
    const auto& cloud = parts_.cloud;
    addSource_->setEnabled(addSourceEnabled(parts_.agent.connected(), cloud.pending().busyProvider().has_value(),
                                            cloud.pending().savingSelection(), saving));
    manage_->setEnabled(!saving);
}

void LibraryView::followCloud() {
    const auto count = parts_.cloud.list().sources().size();
    // With no cloud source the whole card goes, header included, so no empty section is left on
    // the page.
    cloudCard_->setVisible(count > 0);
    setLabelText(*cloudCount_, QString::number(count));
}

// Brings the rows in line with the agent's roots by the cheapest of three ways: update in place,
// append, or rebuild the order. Between calls shownIDs_ holds the ids in display order and
// entries_ holds one entry for each of them. The ids key the entries, so they must be distinct
// within a status.
void LibraryView::showRoots() {
    const auto& roots = parts_.agent.status().roots;
    setLabelText(*localCount_, QString::number(roots.size()));
    empty_->setVisible(roots.empty());
    list_->setVisible(!roots.empty());
    std::vector<std::string> ids;
    ids.reserve(roots.size());
    for (const auto& root : roots) ids.push_back(root.id);
    // Equal id lists mean that each lookup below finds an existing entry; operator[] would
    // otherwise insert one with a null row.
    if (ids == shownIDs_) {
        // The usual poll: the same roots, in place.
        for (const auto& root : roots) entries_[root.id].row->setRoot(root);
        return;
    }
    // True when the old list is a strict prefix of the new one: {a, b} to {a, b, c} appends, {a,
    // b} to {b, a, c} does not. An empty old list counts as a prefix, so the first fill comes this
    // way too. The size test runs first and keeps std::equal from reading past the end of ids.
    const bool appended = ids.size() > shownIDs_.size() && std::equal(shownIDs_.begin(), shownIDs_.end(), ids.begin());
    if (appended) {
        // Roots added at the end: the others stay where they are.
        for (std::size_t i = 0; i < roots.size(); ++i) {
            if (i < shownIDs_.size()) {
                entries_[roots[i].id].row->setRoot(roots[i]);
                continue;
            }
            auto entry = makeEntry(roots[i]);
            // Each entry carries the divider above itself, so only the first one hides it.
            entry.divider->setVisible(i > 0);
            listColumn_->addWidget(entry.widget);
            entries_.emplace(roots[i].id, entry);
        }
        shownIDs_ = std::move(ids);
        return;
    }
    // The list changed otherwise: keep the rows of roots still there, make the new ones, drop the rest, in the agent's order.
    std::map<std::string, Entry> kept;
    while (auto* item = listColumn_->takeAt(0)) delete item;
    // The loop above deleted the layout items but not their widgets, which are still children of
    // list_. Kept rows can therefore be added again in the new order.
    for (const auto& root : roots) {
        auto found = entries_.find(root.id);
        Entry entry;
        if (found != entries_.end()) {
            entry = found->second;
            // Taking the entry out leaves in entries_, once the loop ends, just the roots that are
            // gone.
            entries_.erase(found);
            entry.row->setRoot(root);
        } else {
            entry = makeEntry(root);
        }
        // Set again for kept entries too, because the first place may have changed: going from {a,
        // b} to {b}, the row of b must lose its divider.
        entry.divider->setVisible(root.id != roots.front().id);
        listColumn_->addWidget(entry.widget);
        kept.emplace(root.id, entry);
    }
    for (auto& [id, gone] : entries_) {
        // The widget has left the layout but lives until the event loop deletes it; hiding it at
        // once keeps it from lingering over the new rows.
        gone.widget->hide();
        gone.widget->deleteLater();
    }
    entries_ = std::move(kept);
    shownIDs_ = std::move(ids);
}

// Builds one list entry: a divider above a padded source row. list_ owns the widgets and Entry
// holds plain pointers, so copying an Entry copies no widget. The caller still has to add the
// widget to listColumn_ and decide whether the divider shows.
LibraryView::Entry LibraryView::makeEntry(const RootRecord& root) {
    Entry entry;
    entry.widget = new QWidget(list_);
    auto* stack = new QVBoxLayout(entry.widget);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(0);
    entry.divider = new QWidget(entry.widget);
    auto* inset = new QHBoxLayout(entry.divider);
    // Indents the rule by 44 pixels, so it starts under the text column and not under the icon.
    inset->setContentsMargins(kDividerIndent, 0, 0, 0);
    inset->addWidget(new OrlivoRule(entry.divider));
    auto* padded = new QWidget(entry.widget);
    auto* pad = new QVBoxLayout(padded);
    pad->setContentsMargins(0, 14, 0, 14);
    entry.row = new LibraryLocalSourceRow(root, parts_.agent, parts_.actions, parts_.localSources, padded);
    pad->addWidget(entry.row);
    stack->addWidget(entry.divider);
    stack->addWidget(padded);
    return entry;
}

// Walks shownIDs_ because entries_ is sorted by id, not by the agent's order. at() relies on each
// shown id having an entry.
std::vector<LibraryLocalSourceRow*> LibraryView::rows() const {
    std::vector<LibraryLocalSourceRow*> out;
    for (const auto& id : shownIDs_) out.push_back(entries_.at(id).row);
    return out;
}

int LibraryView::visibleDividers() const {
    int shown = 0;
    for (const auto& [id, entry] : entries_)
        if (!entry.divider->isHidden()) ++shown;
    return shown;
}

// Null when no sheet exists; the QPointer clears itself when the sheet is deleted.
EnhancedLocalSourcesView* LibraryView::managerSheet() const { return sheet_.data(); }

void LibraryView::setManagerPresented(bool presented) {
    auto& sources = parts_.localSources;
    // While a save runs the sheet stays, whoever asks.
    if (!presented && sources.saving()) return;
    // Only the store's flag changes here. The sheet itself opens or closes in followManaging,
    // through managingChanged.
    sources.setManaging(presented);
}

// Compares the flag with the sheet that exists and acts only when they differ, so a repeated
// signal neither opens a second sheet nor closes one twice.
void LibraryView::followManaging() {
    const bool managing = parts_.localSources.isManaging();
    if (managing && !sheet_) {
        auto* sheet = parts_.managerSheet(window());
        // Deleting the sheet on close is what empties sheet_, and with it lets the next request
        // create a new one.
        sheet->setAttribute(Qt::WA_DeleteOnClose);
        // However the dialog finishes, the store hears of it here; otherwise the flag would stay
        // set after the user dismissed the sheet.
        connect(sheet, &QDialog::finished, this, [this] { setManagerPresented(false); });
        sheet_ = sheet;
        // open() returns at once, so the page goes on handling signals while the sheet is up.
        sheet->open();
    } else if (!managing && sheet_) {
        sheet_->done(QDialog::Accepted);
    }
}

// ---- The status bar.

StatusBar::StatusBar(AgentSession& agent, WorkspaceStore& workspace, QWidget* parent)
    : QWidget(parent), agent_(agent), workspace_(workspace) {
    setObjectName("statusBar");
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(20, 10, 20, 10);
    row->setSpacing(8);
    progress_ = new QProgressBar(this);
    // A range of 0 to 0 turns the bar into a busy indicator with no percentage.
    progress_->setRange(0, 0);
    progress_->setTextVisible(false);
    progress_->setFixedSize(16, 4);
    symbol_ = new QLabel(this);
    line_ = toneLabel(this, 12, QFont::Normal, Tone::muted);
    // Without this a long title or notice would set a minimum width for the strip, and so for the
    // window.
    line_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    button_ = new QPushButton(this);
    button_->setFont(OrlivoTheme::font(12, QFont::Normal));
    count_ = toneLabel(this, 12, QFont::Normal, Tone::muted);
    row->addWidget(progress_);
    row->addWidget(symbol_);
    row->addWidget(line_, 1);
    row->addWidget(button_);
    row->addStretch(0);
    row->addWidget(count_);
    // One button serves two purposes, and the choice is made from the connection at the moment of
    // the click, not from the title last drawn.
    connect(button_, &QPushButton::clicked, this, [this] {
        if (!agent_.connected()) Q_EMIT reconnectRequested();
        else workspace_.setPage(WorkspacePage::library);
    });
    for (auto signal : {&AgentSession::statusChanged, &AgentSession::connectedChanged, &AgentSession::startingChanged})
        connect(&agent_, signal, this, &StatusBar::reread);
    connect(&workspace_, &WorkspaceStore::noticeChanged, this, &StatusBar::reread);
    connect(&OrlivoTheme::AppearanceWatcher::shared(), &OrlivoTheme::AppearanceWatcher::appearanceChanged, this,
            [this] {
                // The pixmap has its tint drawn in, and reread skips a symbol whose name is
                // unchanged. Clearing the name forces it to be drawn in the new colours.
                symbolName_.clear();
                reread();
            });
    reread();
}

void StatusBar::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::LanguageChange) reread();
}

// statusBarFace decides what to say from the agent's state and the notice; this method only
// applies the answer to the widgets. It can run at any time, since it depends on no earlier call.
void StatusBar::reread() {
    const auto& status = agent_.status();
    const auto face = statusBarFace({agent_.connected(), agent_.starting(), status.running, status.paused,
                                     status.failed, status.indexed, agent_.indexTitle(), workspace_.notice()});
    const bool progress = face.indicator == StatusIndicator::progress;
    progress_->setVisible(progress);
    symbol_->setVisible(!progress);
    std::string name;
    if (face.indicator == StatusIndicator::paused) name = "pause.circle";
    else if (face.indicator == StatusIndicator::ready) name = "checkmark.circle";
    else if (face.indicator == StatusIndicator::disconnected) name = "exclamationmark.circle";
    // The name is enough to detect a change, because each indicator with a symbol has its own name
    // and its tint follows from the indicator. Going from ready to progress empties the name, so
    // the return to ready draws the symbol again.
    if (name != symbolName_) {
        symbolName_ = name;
        if (!name.empty()) {
            const QColor tint = face.indicator == StatusIndicator::disconnected ? systemOrange() : OrlivoTheme::muted();
            symbol_->setPixmap(OrlivoSymbols::pixmap(name, tint, 14, devicePixelRatioF()));
        }
    }
    // One line; what does not fit is cut at the strip's edge.
    setLabelText(*line_, qtext(face.text));
    line_->setToolTip(qtext(face.text));
    button_->setVisible(face.button != StatusButton::none);
    if (button_->text() != qtext(face.buttonTitle)) button_->setText(qtext(face.buttonTitle));
    button_->setEnabled(face.buttonEnabled);
    // "查看详情" is a link; reconnecting is a plain button.
    const bool link = face.button == StatusButton::details;
    button_->setFlat(link);
    // Starts from the button's current palette, so only the text colour differs. The colours are
    // fetched on each call, which lets an appearance change reach the button.
    QPalette palette = button_->palette();
    palette.setColor(QPalette::ButtonText, link ? OrlivoTheme::accent() : OrlivoTheme::ink());
    if (palette != button_->palette()) button_->setPalette(palette);
    button_->setCursor(link ? Qt::PointingHandCursor : Qt::ArrowCursor);
    setLabelText(*count_, qtext(face.fileCount));
}

void StatusBar::paintEvent(QPaintEvent*) {
    // The strip in paper, a hairline above in the line colour.
    QPainter painter(this);
    painter.fillRect(rect(), OrlivoTheme::paper());
    // Drawn after the fill, which would cover it otherwise. It takes the top pixel row, inside the
    // layout's 10-pixel margin, so no child widget lies over it.
    painter.fillRect(QRect(0, 0, width(), 1), OrlivoTheme::line());
}

}  // namespace murnvale::app
