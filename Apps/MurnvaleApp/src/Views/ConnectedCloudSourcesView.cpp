// The library's connected cloud sources.
#include "Views/ConnectedCloudSourcesView.h"

#include <utility>

#include <QAction>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QResizeEvent>
#include <QToolButton>
#include <QVBoxLayout>

#include "Stores/AgentSession.h"
#include "Stores/CloudSourceActions.h"
#include "Stores/CloudSourceList.h"
#include "Stores/CloudSyncRun.h"
#include "Stores/CloudSyncScheduler.h"
#include "Stores/CloudWorkConnection.h"
#include "Stores/CloudWorkStore.h"
#include "Stores/NativeWorkConnection.h"
#include "Stores/PendingConnection.h"
#include "Views/CloudCacheDetails.h"
#include "Views/CloudServiceLogo.h"
#include "Views/LibrarySourceRow.h"
#include "Views/OrlivoSurface.h"
#include "Views/OrlivoTheme.h"
#include "Views/SourceCollectionList.h"
#include "Views/SourcePageParts.h"
#include "murnvale/sharedprotocol/Localization.h"

namespace murnvale::app {

namespace {

QString text(const char* key) { return qtext(L10n::string(key)); }

// A one-line name cut in the middle: it asks for its whole width and gives
// way first when the line is short, so the labels beside it stay whole.
class MiddleCutName final : public QLabel {
public:
    // Plain text keeps a name that contains markup from being rendered as rich text.
    explicit MiddleCutName(QWidget* parent) : QLabel(parent) {
        setTextFormat(Qt::PlainText);
        setWordWrap(false);
        setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    }
    // The size hint depends on the full name, so the layout must be told of a new one even when
    // the cut text would come out the same.
    void setFullText(const QString& full) {
        if (full == full_) return;
        full_ = full;
        updateGeometry();
        elide();
    }
    // Measured on the full name, not on the text shown. Otherwise a name once cut would ask only
    // for its cut width and would not grow back when the line gets longer.
    QSize sizeHint() const override {
        return {fontMetrics().horizontalAdvance(full_) + 2, QLabel::sizeHint().height()};
    }
    // A minimum width of zero lets the layout squeeze the name as far as it must.
    QSize minimumSizeHint() const override { return {0, QLabel::minimumSizeHint().height()}; }

protected:
    void resizeEvent(QResizeEvent* event) override {
        QLabel::resizeEvent(event);
        elide();
    }
    void changeEvent(QEvent* event) override {
        QLabel::changeEvent(event);
        // A new font changes how much of the name fits in the same width.
        if (event->type() == QEvent::FontChange) elide();
    }

private:
    void elide() {
        const QString shown = fontMetrics().elidedText(full_, Qt::ElideMiddle, std::max(0, contentsRect().width()));
        // text() is QLabel's getter here, as the member hides the free function of that name
        // above. The comparison avoids setting the label again on each resize that leaves the cut
        // as it was.
        if (shown != text()) setText(shown);
    }
    QString full_;
};

// The platform's destructive red, light and dark: the theme has none.
QColor destructiveRed() {
    return OrlivoTheme::appearance() == Appearance::dark ? QColor(0xFF, 0x45, 0x3A) : QColor(0xFF, 0x3B, 0x30);
}

void setOrangeOrMuted(QLabel& label, bool orange) { setTone(label, orange ? Tone::orange : Tone::muted); }

}  // namespace

// ---- One block.

CloudSourceBlock::CloudSourceBlock(QWidget* parent) : QWidget(parent) {
    // Builds the frame of a block without a source. draw must run before the block is of use,
    // since the texts, the button states and the menu entries all come from the face it is given.
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    divider_ = new OrlivoRule(this);
    outer->addWidget(divider_);
    auto* body = new QVBoxLayout;
    body->setContentsMargins(0, 6, 0, 6);
    body->setSpacing(8);
    outer->addLayout(body);

    // Starts with an empty provider id; draw sets the real one when the two differ.
    logo_ = new CloudServiceLogo(std::string());
    provider_ = toneLabel(nullptr, 13, QFont::Medium, Tone::ink);
    provider_->setTextFormat(Qt::PlainText);
    auto* second = new QWidget;
    auto* line = new QHBoxLayout(second);
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(6);
    auto* cut = new MiddleCutName(second);
    cut->setFont(OrlivoTheme::font(12, QFont::Normal));
    setTone(*cut, Tone::muted);
    // The tone is set again whenever the appearance changes. With the label as context, the
    // connection ends when the label is destroyed.
    connect(&OrlivoTheme::AppearanceWatcher::shared(), &OrlivoTheme::AppearanceWatcher::appearanceChanged, cut,
            [cut] { setTone(*cut, Tone::muted); });
    // draw casts name_ back to MiddleCutName without a check, so it must not be given another kind
    // of label.
    name_ = cut;
    auto* dot = toneLabel(second, 12, QFont::Normal, Tone::muted);
    dot->setText(QStringLiteral("·"));
    state_ = toneLabel(second, 12, QFont::Normal, Tone::muted);
    fileNames_ = toneLabel(second, 12, QFont::Normal, Tone::muted);
    // The fixed width makes these labels keep their size, so a short line is taken out of the
    // name.
    for (auto* fixed : {dot, state_, fileNames_}) fixed->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
    line->addWidget(name_);
    line->addWidget(dot);
    line->addWidget(state_);
    line->addWidget(fileNames_);
    // Takes up the spare width, so the dot and the state stay next to a short name.
    line->addStretch(1);

    // The spinner's place; its widgets are made when a removal first shows.
    removing_ = new QWidget;
    auto* spinning = new QHBoxLayout(removing_);
    spinning->setContentsMargins(0, 0, 0, 0);
    spinning->setSpacing(6);
    removing_->setVisible(false);
    primary_ = new QPushButton;
    // In a dialog an auto-default button can be pressed by Enter; this one must be pressed on
    // purpose.
    primary_->setAutoDefault(false);
    // The menu is made on the first press (then it pops up as the button's own).
    menuButton_ = new SymbolMenuButton("ellipsis");
    // Acts on the first press only. ensureMenu attaches the menu to the button, so this press has
    // to show it by hand; later presses find a menu and return here.
    connect(menuButton_, &QToolButton::clicked, this, [this] {
        if (menuButton_->menu()) return;
        ensureMenu();
        menuButton_->showMenu();
    });
    auto* row = new LibrarySourceRow(logo_, {provider_, second}, {removing_, primary_, menuButton_}, this);
    body->addWidget(row);

    // The fold-out lines up with the summary column; its content is made when first opened.
    fold_ = new QWidget(this);
    foldColumn_ = new QVBoxLayout(fold_);
    foldColumn_->setContentsMargins(kDetailsIndent, 0, 0, 0);
    foldColumn_->setSpacing(0);
    foldOut_ = new QToolButton(fold_);
    foldOut_->setCheckable(true);
    foldOut_->setAutoRaise(true);
    foldOut_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    foldOut_->setFont(OrlivoTheme::font(12, QFont::Normal));
    foldOut_->setArrowType(Qt::RightArrow);
    // Used once now and again on each change of appearance, because a palette set by hand does not
    // follow the theme.
    auto mutedButton = [this] {
        QPalette palette = foldOut_->palette();
        palette.setColor(QPalette::ButtonText, OrlivoTheme::muted());
        foldOut_->setPalette(palette);
    };
    mutedButton();
    connect(&OrlivoTheme::AppearanceWatcher::shared(), &OrlivoTheme::AppearanceWatcher::appearanceChanged, foldOut_,
            mutedButton);
    foldColumn_->addWidget(foldOut_, 0, Qt::AlignLeading);
    body->addWidget(fold_);

    connect(primary_, &QPushButton::clicked, this, &CloudSourceBlock::primaryClicked);
    connect(foldOut_, &QToolButton::toggled, this, &CloudSourceBlock::foldOutToggled);
}

bool CloudSourceBlock::draw(const CloudWorkSource& source, const CloudSourceRowFace& face) {
    // Stored before the early return below: the record may have changed in a way the face does not
    // show, and the click handlers read source() when they act.
    source_ = source;
    // Matters only once the fold-out has been built. Until then ensureDetails will make the list
    // from whatever source_ holds when it is first opened.
    const bool collectionsChanged =
        collections_ && (source.collections != shownCollections_ || source.providerID != shownProvider_);
    if (drawn_ && !collectionsChanged && face == face_) return false;
    const bool first = !drawn_;
    drawn_ = true;
    // Keeps the old face, so that the colour and the menu below are touched only where they
    // differ.
    const CloudSourceRowFace before = std::exchange(face_, face);
    if (collectionsChanged) {
        auto* list = new SourceCollectionList(source_, details_);
        // replaceWidget hands back the old layout item, which the caller must delete. The old list
        // widget is a separate object and is still a child of details_, so it is hidden at once
        // and deleted from the event loop.
        delete detailsColumn_->replaceWidget(collections_, list);
        collections_->hide();
        collections_->deleteLater();
        collections_ = list;
        shownCollections_ = source_.collections;
        shownProvider_ = source_.providerID;
    }
    if (logo_->providerID() != source_.providerID) logo_->setProviderID(source_.providerID);
    setLabelText(*provider_, isolated(face.providerName));
    static_cast<MiddleCutName*>(name_)->setFullText(qtext(face.name));
    if (name_->toolTip() != qtext(face.name)) name_->setToolTip(qtext(face.name));
    setLabelText(*state_, qtext(face.stateLabel));
    // After reuse, `before` is still the face of the previous source, so a first draw sets the
    // tone without trusting the comparison.
    if (first || before.stateOrange != face.stateOrange) setOrangeOrMuted(*state_, face.stateOrange);
    fileNames_->setVisible(face.fileNamesOnly);
    if (face.fileNamesOnly) {
        setLabelText(*fileNames_, text("· 仅文件名"));
        fileNames_->setToolTip(text("尚未启用文件内容搜索，可在来源菜单中启用。"));
    }

    const bool removing = face.primary == CloudPrimary::removing;
    // The spinner and its label are made once and kept, and later removals only show them again. A
    // range of 0 to 0 makes the bar a busy indicator without a percentage.
    if (removing && !removingText_) {
        auto* spinner = new QProgressBar(removing_);
        spinner->setRange(0, 0);
        spinner->setTextVisible(false);
        spinner->setFixedSize(28, 6);
        removingText_ = toneLabel(removing_, 12, QFont::Normal, Tone::muted);
        removing_->layout()->addWidget(spinner);
        removing_->layout()->addWidget(removingText_);
    }
    removing_->setVisible(removing);
    primary_->setVisible(!removing);
    // The same title goes to the label beside the spinner during a removal and to the button
    // otherwise.
    if (removing) setLabelText(*removingText_, qtext(face.primaryTitle));
    else if (primary_->text() != qtext(face.primaryTitle)) primary_->setText(qtext(face.primaryTitle));
    primary_->setEnabled(face.primaryEnabled);
    menuButton_->setEnabled(face.menuEnabled);
    // Only marks the menu as out of date; ensureMenu rebuilds it before it is next shown. A change
    // of language alters the entry titles, so it also renews the tooltip and the accessible name
    // here.
    if (first || before.menu != face.menu) {
        menuButton_->setToolTip(text("云端来源操作"));
        menuButton_->setAccessibleName(text("云端来源操作"));
        menuDirty_ = true;
    }
    if (foldOut_->text() != qtext(face.foldOutLabel)) foldOut_->setText(qtext(face.foldOutLabel));
    drawDetails();
    return true;
}

// Prepares the block for another source, and a draw with that source must follow. Clearing drawn_
// forces that draw through even if the new face happens to equal the old one.
void CloudSourceBlock::reuse() {
    // Nothing of the last source may act for the next: its menu closes and is made anew.
    if (menu_) menu_->hide();
    menuDirty_ = true;
    drawn_ = false;
    // setOpen keeps the button's signal quiet. If it were sent, the view would take it as the user
    // closing the previous source, which source_ still holds, and would forget that it was open.
    setOpen(false);
}

void CloudSourceBlock::setOpen(bool open) {
    if (open) ensureDetails();
    if (foldOut_->isChecked() != open) {
        // setExpanded calls setOpen, and a toggled signal from here would lead straight back into
        // it.
        QSignalBlocker quiet(foldOut_);
        foldOut_->setChecked(open);
    }
    const bool rightToLeft = layoutDirection() == Qt::RightToLeft;
    // A closed arrow points in the reading direction, so it turns round in right-to-left layouts.
    foldOut_->setArrowType(open ? Qt::DownArrow : (rightToLeft ? Qt::LeftArrow : Qt::RightArrow));
    if (details_) details_->setVisible(open);
}

// Runs once per block and needs source_ and face_ as draw left them. It notes which collections
// and provider the list was made from, and draw compares these later to decide whether to replace
// the list.
void CloudSourceBlock::ensureDetails() {
    if (details_) return;
    details_ = new QWidget(fold_);
    detailsColumn_ = new QVBoxLayout(details_);
    detailsColumn_->setContentsMargins(0, 6, 0, 0);
    detailsColumn_->setSpacing(8);
    collections_ = new SourceCollectionList(source_, details_);
    shownCollections_ = source_.collections;
    shownProvider_ = source_.providerID;
    notice_ = toneLabel(details_, 12, QFont::Normal, Tone::muted, true);
    lastSync_ = toneLabel(details_, 12, QFont::Normal, Tone::muted, true);
    lastError_ = toneLabel(details_, 12, QFont::Normal, Tone::orange, true);
    // The error is shown literally, without being read as markup, and can be selected with the
    // mouse for copying.
    lastError_->setTextFormat(Qt::PlainText);
    lastError_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    detailsColumn_->addWidget(collections_);
    detailsColumn_->addWidget(notice_);
    detailsColumn_->addWidget(lastSync_);
    detailsColumn_->addWidget(lastError_);
    foldColumn_->addWidget(details_);
    drawDetails();
}

// Does nothing until the fold-out has been opened once. Each line is hidden when its value is
// absent, and the optional texts are read only when present.
void CloudSourceBlock::drawDetails() {
    if (!details_) return;
    notice_->setVisible(face_.fileNamesOnly);
    if (face_.fileNamesOnly) setLabelText(*notice_, text("仅同步文件名，尚未启用文件内容搜索"));
    lastSync_->setVisible(face_.lastSync.has_value());
    if (face_.lastSync) setLabelText(*lastSync_, qtext(*face_.lastSync));
    lastError_->setVisible(face_.lastError.has_value());
    if (face_.lastError) setLabelText(*lastError_, qtext(*face_.lastError));
}

// Makes the menu on first use and fills it only when it is marked as out of date. It is also
// connected to aboutToShow, so each later popup refreshes the entries first.
void CloudSourceBlock::ensureMenu() {
    if (!menu_) {
        menu_ = new QMenu(menuButton_);
        connect(menu_, &QMenu::aboutToShow, this, &CloudSourceBlock::ensureMenu);
        menuButton_->setMenu(menu_);
    }
    if (!menuDirty_) return;
    menuDirty_ = false;
    // clear deletes the actions the menu owns, so the pointers in actions_ must be dropped with
    // them.
    menu_->clear();
    actions_.clear();
    for (const auto& entry : face_.menu) {
        auto* action = menu_->addAction(qtext(entry.title));
        action->setEnabled(entry.enabled);
        if (entry.item == CloudMenuItem::remove) action->setObjectName("destructive");
        // Copied for the handler, because `entry` refers into face_.menu, which a later draw
        // replaces.
        const auto item = entry.item;
        connect(action, &QAction::triggered, this, [this, item] { Q_EMIT menuChosen(item); });
        actions_[item] = action;
        if (entry.separatorAfter) menu_->addSeparator();
    }
}

// Brings the menu up to date first and leaves out the separators. The pointers hold only until the
// next rebuild.
std::vector<QAction*> CloudSourceBlock::menuActions() {
    ensureMenu();
    std::vector<QAction*> out;
    for (auto* action : menu_->actions())
        if (!action->isSeparator()) out.push_back(action);
    return out;
}

// Gives null for an item the current face does not offer, such as `cache` on a source that is not
// a drive.
QAction* CloudSourceBlock::menuAction(CloudMenuItem item) {
    ensureMenu();
    auto found = actions_.find(item);
    return found == actions_.end() ? nullptr : found->second;
}

void CloudSourceBlock::setDividerShown(bool shown) {
    // isHidden tells whether the divider itself was hidden, while isVisible would also be false
    // when a parent is not shown. The two flags being equal means the divider is in the wrong
    // state.
    if (divider_->isHidden() == shown) divider_->setVisible(shown);
}

// ---- The list.

ConnectedCloudSourcesView::ConnectedCloudSourcesView(CloudWorkStore& cloud, AgentSession& agent, QWidget* parent)
    : QWidget(parent), cloud_(cloud), agent_(agent) {
    column_ = new QVBoxLayout(this);
    column_->setContentsMargins(0, 0, 0, 0);
    column_->setSpacing(kBlockSpacing);
    // A row shows its source, whether it is leaving or read directly, and what the connection offers.
    connect(&cloud_.list(), &CloudSourceList::sourcesChanged, this, &ConnectedCloudSourcesView::follow);
    connect(&cloud_.list(), &CloudSourceList::changed, this, &ConnectedCloudSourcesView::follow);
    connect(&cloud_.runs(), &CloudSyncRun::changed, this, &ConnectedCloudSourcesView::follow);
    connect(&cloud_.pending(), &PendingConnection::changed, this, &ConnectedCloudSourcesView::follow);
    connect(&cloud_.service(), &CloudWorkConnection::changed, this, &ConnectedCloudSourcesView::follow);
    // The signals report only later changes, so the sources already in the store are drawn here.
    follow();
}

// A sheet or dialog left open goes with the list, as its child.
ConnectedCloudSourcesView::~ConnectedCloudSourcesView() = default;

void ConnectedCloudSourcesView::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    // The faces come back in the new language, so they differ from the drawn ones and each block
    // takes the new texts.
    if (event->type() == QEvent::LanguageChange) follow();
}

CloudSourceFlags ConnectedCloudSourcesView::flagsFor(const CloudWorkSource& source) const {
    CloudSourceFlags flags;
    flags.removing = cloud_.list().removing().count(source.id) > 0;
    flags.nativeSyncing = cloud_.runs().nativeSyncing().count(source.id) > 0;
    // True while any provider is being authorised, not just this one, so every row's reauthorize
    // button is disabled meanwhile.
    flags.authorizing = cloud_.pending().busyProvider().has_value();
    flags.capability = cloud_.service().capability(source.providerID);
    flags.expanded = expanded(source.id);
    return flags;
}

void ConnectedCloudSourcesView::follow() {
    // Handles every signal in the same way: first bring the blocks into line with the list, then
    // draw each source. Running it without a change is cheap, since draw returns early when the
    // face is the same.
    const auto& sources = cloud_.list().sources();
    std::vector<std::string> ids;
    ids.reserve(sources.size());
    // A repeated id counts once and its first record wins: a, b, a gives the ids a, b, and the
    // drawing loop below skips the second a too.
    std::set<std::string> seen;
    for (const auto& source : sources)
        if (seen.insert(source.id).second) ids.push_back(source.id);
    // The comparison includes the order, so sources that only changed places are laid out again as
    // well.
    if (ids != shownIDs_) {
        // The list changed: keep the blocks of sources still there, in the
        // store's order. The blocks of sources that went serve the sources
        // that came, in list order (a block keeps its place, and mostly its
        // look), so a list replaced as a whole makes no widget.
        while (auto* item = column_->takeAt(0)) delete item;
        // With a, b, c shown and b, d arriving, the spare blocks are those of a and c. b keeps its
        // own block, d takes over that of a, and the block of c is left over and removed below.
        std::vector<CloudSourceBlock*> spare;
        for (const auto& id : shownIDs_)
            if (!seen.count(id)) spare.push_back(blocks_.at(id));
        std::size_t reused = 0;
        std::map<std::string, CloudSourceBlock*> kept;
        for (const auto& id : ids) {
            auto found = blocks_.find(id);
            CloudSourceBlock* block = nullptr;
            if (found != blocks_.end()) {
                block = found->second;
            } else if (reused < spare.size()) {
                block = spare[reused++];
                // Must come before the block is drawn for its new source, while source_ still
                // names the old one.
                block->reuse();
            } else {
                block = makeBlock();
            }
            column_->addWidget(block);
            kept.emplace(id, block);
        }
        // Hidden at once because deletion waits for the event loop, which lets a call still
        // running inside a block finish first.
        for (std::size_t i = reused; i < spare.size(); ++i) {
            spare[i]->hide();
            spare[i]->deleteLater();
        }
        // Both are replaced together: blocks_ has exactly the ids in shownIDs_, and the at() calls
        // here and in blocks() rely on that.
        blocks_ = std::move(kept);
        shownIDs_ = std::move(ids);
    }
    std::set<std::string> drawn;
    for (const auto& source : sources) {
        if (!drawn.insert(source.id).second) continue;
        auto* block = blocks_.at(source.id);
        // The first block has no line above it. front() is valid because reaching this line means
        // there is at least one source.
        block->setDividerShown(source.id != shownIDs_.front());
        // Drawn before it is opened, because opening builds the collection list from the source
        // that draw stores.
        block->draw(source, cloudSourceRowFace(source, flagsFor(source)));
        // A source that comes back opens as it was left.
        if (expanded(source.id) && !block->foldOut()->isChecked()) block->setOpen(true);
    }
}

CloudSourceBlock* ConnectedCloudSourcesView::makeBlock() {
    ++blocksMade_;
    auto* block = new CloudSourceBlock(this);
    // A block may serve another source later: each signal acts for the one it shows now.
    connect(block, &CloudSourceBlock::primaryClicked, this, [this, block] { primary(block->source().id); });
    connect(block, &CloudSourceBlock::menuChosen, this,
            [this, block](CloudMenuItem item) { choose(block->source().id, item); });
    // A press of the fold-out goes out through the view and comes back as setOpen, so the view's
    // set of open sources and the block stay in step.
    connect(block, &CloudSourceBlock::foldOutToggled, this,
            [this, block](bool open) { setExpanded(block->source().id, open); });
    return block;
}

// The choice is remembered by id even when no block shows the source, and it outlasts the block.
void ConnectedCloudSourcesView::setExpanded(const std::string& id, bool open) {
    if (open) expandedSources_.insert(id);
    else expandedSources_.erase(id);
    auto found = blocks_.find(id);
    if (found == blocks_.end()) return;
    auto* block = found->second;
    block->setOpen(open);
    // The fold-out's label depends on whether it is open, so the face is worked out again.
    block->draw(block->source(), cloudSourceRowFace(block->source(), flagsFor(block->source())));
}

std::vector<CloudSourceBlock*> ConnectedCloudSourcesView::blocks() const {
    std::vector<CloudSourceBlock*> out;
    // Goes through shownIDs_ because the map is sorted by id, not in the order on screen.
    for (const auto& id : shownIDs_) out.push_back(blocks_.at(id));
    return out;
}

CloudSourceBlock* ConnectedCloudSourcesView::block(const std::string& id) const {
    auto found = blocks_.find(id);
    return found == blocks_.end() ? nullptr : found->second;
}

QMessageBox* ConnectedCloudSourcesView::removalConfirmation() const { return confirmation_.data(); }

CloudCacheDetails* ConnectedCloudSourcesView::cacheSheet() const { return sheet_.data(); }

int ConnectedCloudSourcesView::visibleDividers() const {
    int shown = 0;
    for (const auto& [id, block] : blocks_)
        if (!block->divider()->isHidden()) ++shown;
    // Counts by isHidden, so the number is right even before the view itself is shown.
    return shown;
}

void ConnectedCloudSourcesView::primary(const std::string& id) {
    // `this->` is needed because the local variable hides the method of the same name.
    auto* block = this->block(id);
    if (!block) return;
    // A copy, because the actions below can change the store and so redraw the block, which
    // overwrites its own record.
    const CloudWorkSource source = block->source();
    // Goes by the face last drawn, so a press does what the button said at that moment.
    switch (block->face().primary) {
    case CloudPrimary::removing: return;
    case CloudPrimary::sync: cloud_.scheduler().sync(source); return;
    case CloudPrimary::reauthorize:
        // A source with an execution and a known platform reconnects directly; any other goes
        // through the connection service. An id missing from the provider table does nothing.
        if (auto platform = directReauthorization(source)) cloud_.native().connectNative(*platform, source.id);
        else if (const auto* provider = providerEntry(source.providerID))
            cloud_.service().authorize(*provider, source.id);
        return;
    }
}

void ConnectedCloudSourcesView::choose(const std::string& id, CloudMenuItem item) {
    auto* block = this->block(id);
    if (!block) return;
    // Copied for the same reason as in primary: the block may be redrawn or given to another
    // source while the action runs.
    const CloudWorkSource source = block->source();
    auto& executor = agent_.executor();
    switch (item) {
    case CloudMenuItem::cache: openCache(source); return;
    case CloudMenuItem::retryConnection: spawn(executor, cloud_.scheduler().retryNativeAuthorization(source)); return;
    case CloudMenuItem::enableAssetSearch: spawn(executor, cloud_.actions().enableAssetSearch(source)); return;
    case CloudMenuItem::pause: spawn(executor, cloud_.actions().pause(source)); return;
    case CloudMenuItem::remove: confirmRemoval(source); return;
    }
}

void ConnectedCloudSourcesView::confirmRemoval(const CloudWorkSource& source) {
    // One confirmation at a time: a second request is dropped and the open box keeps the source it
    // asks about.
    if (confirmation_) return;
    // Kept in a member because open returns at once and the answer arrives later through finished.
    removeSource_ = source;
    auto* box = new QMessageBox(this);
    confirmation_ = box;
    box->setObjectName("cloudRemovalConfirmation");
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::WindowModal);
    box->setIcon(QMessageBox::Warning);
    box->setWindowTitle(text("移除云端来源？"));
    box->setText(text("移除云端来源？"));
    box->setInformativeText(qtext(L10n::string("删除 %@ 的本机索引和凭据，保留平台原始内容和你保存的离线文件。",
                                               {source.name})));
    auto* confirm = box->addButton(text("移除本机索引并断开"), QMessageBox::DestructiveRole);
    confirm->setObjectName("destructive");
    // Our own cancel button: a standard one would take Qt's untranslated text.
    auto* cancel = box->addButton(text("取消"), QMessageBox::RejectRole);
    // Both Enter and Escape lead to cancel, so removal takes a deliberate choice of the other
    // button.
    box->setDefaultButton(cancel);
    box->setEscapeButton(cancel);
    QPalette palette = confirm->palette();
    palette.setColor(QPalette::ButtonText, destructiveRed());
    confirm->setPalette(palette);
    // finished comes once the box is hidden: the removal starts with the dialog closed.
    connect(box, &QMessageBox::finished, this, [this, box, confirm] {
        // Compares the button itself, since the result code of a box with custom buttons does not
        // say plainly which one was pressed.
        const bool confirmed = box->clickedButton() == confirm;
        // Emptied whatever the answer was, so a cancelled source is not left behind for the next
        // box.
        auto chosen = std::exchange(removeSource_, std::nullopt);
        if (confirmed && chosen) spawn(agent_.executor(), cloud_.actions().remove(*chosen));
    });
    // Shows the box without blocking, so the list goes on following the store while the question
    // is open.
    box->open();
}

void ConnectedCloudSourcesView::openCache(const CloudWorkSource& source) {
    // A sheet already open stays as it is, even when the request is for another source.
    if (sheet_) return;
    cacheSource_ = source;
    auto* sheet = new CloudCacheDetails(source, agent_, this);
    sheet_ = sheet;
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    // Clears the remembered source however the sheet was closed, whether accepted or rejected.
    connect(sheet, &QDialog::finished, this, [this] { cacheSource_.reset(); });
    sheet->open();
}

}  // namespace murnvale::app
