/*
 * Lets the user tick collections of a pending connection and writes the choice straight back to
 * it. A tick travels from the row delegate's editorEvent through the filter proxy to
 * CollectionListModel::setData, which updates PendingConnection and then calls follow(). The list
 * model draws from its own copies of the collections, selection and saving flag; follow() compares
 * them with the store to choose between a rebuild, a repaint and nothing. Typing, a change of
 * language or a changed signal runs CollectionPicker::redraw, which brings the model up to date
 * before it counts the filtered rows, then has a face computed from the state and applies it to
 * the widgets.
 */
#include "Views/CollectionPicker.h"

#include <QApplication>
#include <QCheckBox>
#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMouseEvent>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QStyledItemDelegate>
#include <QVBoxLayout>

#include <unordered_map>

#include "Stores/CloudWorkConnection.h"
#include "Stores/CloudWorkStore.h"
#include "Stores/NativeAuthorization.h"
#include "Stores/NativeCollections.h"
#include "Stores/NativeWorkConnection.h"
#include "Stores/PendingConnection.h"
#include "Stores/OutlookCollectionOrder.h"
#include "Views/OrlivoSurface.h"
#include "Views/OrlivoTheme.h"
#include "Views/SourcePageParts.h"
#include "murnvale/sharedprotocol/Localization.h"

namespace murnvale::app {

namespace {

QString text(const char* key) { return qtext(L10n::string(key)); }

// Both arguments may be none. The result decides the row order in rebuild(), so follow() also
// compares it to notice that the rows must be laid out again.
std::optional<std::string> providerOf(const PendingConnection& pending) {
    const auto& direct = pending.pendingNativeCredential();
    const auto& service = pending.pendingCredential();
    return pickerProviderID(direct ? std::optional<NativePlatform>(direct->platform) : std::nullopt,
                            service ? std::optional<std::string>(service->providerID) : std::nullopt);
}

// A row: the check box, the name, and under it the owner in 12-point muted;
// a press anywhere on an enabled row ticks or unticks it.
class CollectionRowDelegate final : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    static constexpr int kGap = 8;
    static constexpr int kPadding = 5;  // half the 10-point row spacing

    // Draws the row by hand from the model's roles. The vertical steps here must add up to what
    // sizeHint() reports, or the owner line is cut off or leaves a gap.
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        QStyleOptionViewItem opt = option;
        initStyleOption(&opt, index);
        const QWidget* widget = opt.widget;
        QStyle* style = widget ? widget->style() : QApplication::style();
        const bool enabled = opt.state & QStyle::State_Enabled;
        const QRect check = checkRect(opt, style);
        // The style gets a copy of the option narrowed to the check box, so the text layout below
        // can still use the full row rectangle. Dropping the focus state keeps a focus mark from
        // being drawn on the box.
        QStyleOptionViewItem box = opt;
        box.rect = check;
        box.state = box.state & ~QStyle::State_HasFocus;
        box.state |= opt.checkState == Qt::Checked ? QStyle::State_On : QStyle::State_Off;
        style->drawPrimitive(QStyle::PE_IndicatorItemViewItemCheck, &box, painter, widget);
        painter->save();
        // The texts beside the box, on its trailing side.
        const bool rtl = opt.direction == Qt::RightToLeft;
        // QRect::right() is the last pixel inside the rectangle, hence the + 1. With the row
        // starting at 0 and a 16-pixel box, check.right() is 15 and the text starts at 15 + 1 + 8
        // = 24.
        const int left = rtl ? opt.rect.left() : check.right() + 1 + kGap;
        const int right = rtl ? check.left() - kGap : opt.rect.right() + 1;
        QRect lines(left, opt.rect.top() + kPadding, right - left, opt.rect.height() - 2 * kPadding);
        QColor ink = OrlivoTheme::ink();
        QColor muted = OrlivoTheme::muted();
        // The style dims the box through its state flags, but the texts use theme colours, so they
        // have to be faded here for a disabled row.
        if (!enabled) {
            ink.setAlphaF(0.4);
            muted.setAlphaF(0.4);
        }
        const QFont nameFont = opt.font;
        painter->setFont(nameFont);
        painter->setPen(ink);
        const QFontMetrics nameMetrics(nameFont);
        const auto align = Qt::AlignVCenter | (rtl ? Qt::AlignRight : Qt::AlignLeft);
        QRect nameRect(lines.left(), lines.top(), lines.width(), nameMetrics.height());
        // The name is shortened with an ellipsis to the width left beside the box, so a long one
        // neither wraps nor runs past the row.
        painter->drawText(nameRect, align, nameMetrics.elidedText(opt.text, Qt::ElideRight, nameRect.width()));
        const QString owner = index.data(CollectionListModel::OwnerRole).toString();
        if (!owner.isEmpty()) {
            const QFont ownerFont = OrlivoTheme::font(12, QFont::Normal);
            const QFontMetrics ownerMetrics(ownerFont);
            painter->setFont(ownerFont);
            painter->setPen(muted);
            // The owner line starts 3 pixels below the name. With the row at 0 and a 17-pixel
            // name, the name fills 5 to 21 and the owner starts at 21 + 1 + 3 = 25.
            QRect ownerRect(lines.left(), nameRect.bottom() + 1 + 3, lines.width(), ownerMetrics.height());
            painter->drawText(ownerRect, align, ownerMetrics.elidedText(owner, Qt::ElideRight, ownerRect.width()));
        }
        painter->restore();
    }

    // Mirrors paint(): padding, name, and for a row with an owner the 3-pixel gap and the 12-point
    // line. A 17-pixel name with a 15-pixel owner gives 17 + 3 + 15 + 10 = 45; without an owner it
    // is 27. The font sizes and the gap must be changed in both places together.
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        int height = QFontMetrics(option.font).height();
        if (!index.data(CollectionListModel::OwnerRole).toString().isEmpty())
            height += 3 + QFontMetrics(OrlivoTheme::font(12, QFont::Normal)).height();
        return {option.rect.width(), height + 2 * kPadding};
    }

    // Returns true when the event was used up. The model passed in is the view's, that is the
    // filter proxy, which maps the index and forwards the change to CollectionListModel::setData.
    bool editorEvent(QEvent* event, QAbstractItemModel* model, const QStyleOptionViewItem&,
                     const QModelIndex& index) override {
        if (!(index.flags() & Qt::ItemIsEnabled)) return false;
        bool toggle = false;
        // A left press is claimed but changes nothing; the tick flips on release. A double click
        // arrives as press, release, double click, release, so it flips twice and ends where it
        // began.
        if (event->type() == QEvent::MouseButtonPress || event->type() == QEvent::MouseButtonDblClick)
            return static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton;
        if (event->type() == QEvent::MouseButtonRelease)
            toggle = static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton;
        else if (event->type() == QEvent::KeyPress)
            toggle = static_cast<QKeyEvent*>(event)->key() == Qt::Key_Space ||
                     static_cast<QKeyEvent*>(event)->key() == Qt::Key_Select;
        if (!toggle) return false;
        // The new state is the opposite of what the model holds now, not of what was last painted.
        // The model may still refuse it, and that refusal becomes the return value.
        const bool ticked = index.data(Qt::CheckStateRole).toInt() == Qt::Checked;
        return model->setData(index, ticked ? Qt::Unchecked : Qt::Checked, Qt::CheckStateRole);
    }

private:
    // Centres the box on the name line, not on the whole row, so it stays beside the name when an
    // owner line follows. With the row at 0, a 17-pixel name and a 13-pixel box, top is 5 + (17 -
    // 13) / 2 = 7.
    static QRect checkRect(const QStyleOptionViewItem& opt, QStyle* style) {
        const int side = style->pixelMetric(QStyle::PM_IndicatorWidth, &opt, opt.widget);
        const int top = opt.rect.top() + kPadding + (QFontMetrics(opt.font).height() - side) / 2;
        const int x = opt.direction == Qt::RightToLeft ? opt.rect.right() - side : opt.rect.left();
        return {x, top, side, side};
    }
};

}  // namespace

// ---- The rows.

CollectionListModel::CollectionListModel(PendingConnection& pending, QObject* parent)
    : QAbstractListModel(parent), pending_(pending) {
    // No reset signals are needed here, as no view or proxy can be attached yet. Later rebuilds
    // must sit between beginResetModel() and endResetModel().
    rebuild();
}

int CollectionListModel::rowCount(const QModelIndex& parent) const {
    // The list is flat: a valid parent is itself a row, and rows have no children.
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

QVariant CollectionListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= rowCount()) return {};
    const auto& row = rows_[static_cast<std::size_t>(index.row())];
    switch (role) {
    case Qt::DisplayRole: return row.name;
    // Ticks come from the model's copy of the selection, so what is drawn changes only once
    // follow() or rebuild() has taken over the store's.
    case Qt::CheckStateRole: return selection_.count(row.collection.id) ? Qt::Checked : Qt::Unchecked;
    case OwnerRole: return row.owner;
    case IDRole: return QString::fromStdString(row.collection.id);
    default: return {};
    }
}

Qt::ItemFlags CollectionListModel::flags(const QModelIndex& index) const {
    if (!index.isValid()) return Qt::NoItemFlags;
    const bool ticked = selection_.count(rows_[static_cast<std::size_t>(index.row())].collection.id) > 0;
    Qt::ItemFlags flags = Qt::ItemIsUserCheckable | Qt::ItemNeverHasChildren;
    // Whether a row is enabled depends on the size of the whole selection as well as on its own
    // tick, so one tick can change the flags of other rows. The count includes ticked rows that
    // the filter hides.
    if (rowEnabled(ticked, selection_.size(), saving_)) flags |= Qt::ItemIsEnabled | Qt::ItemIsSelectable;
    return flags;
}

bool CollectionListModel::setData(const QModelIndex& index, const QVariant& value, int role) {
    // The flags are checked again here, so a caller that bypasses the delegate cannot change a
    // disabled row either.
    if (role != Qt::CheckStateRole || !index.isValid() || !(flags(index) & Qt::ItemIsEnabled)) return false;
    const bool tick = value.toInt() == Qt::Checked;
    pending_.setSelection(
        toggledSelection(pending_.selection(), rows_[static_cast<std::size_t>(index.row())].collection.id, tick));
    // Takes the new selection over at once, so data() is already right when this returns. If a
    // changed signal has led to follow() before this call, it finds nothing different and does
    // nothing.
    follow();
    return true;
}

void CollectionListModel::follow() {
    // A different provider forces a new layout even for an equal list, because the provider
    // decides the order. The collections are compared by value, not only by count.
    if (pending_.collections() != shownFrom_ || providerOf(pending_) != orderedFor_) {
        beginResetModel();
        rebuild();
        endResetModel();
        return;
    }
    // Redraws come for many reasons that do not touch the rows, such as typing in the filter; this
    // return keeps them from repainting the list.
    if (pending_.selection() == selection_ && pending_.savingSelection() == saving_) return;
    selection_ = pending_.selection();
    saving_ = pending_.savingSelection();
    // The whole range is reported because a tick or the saving flag can enable or disable rows
    // other than the one pressed. An empty list has no first and last index to report.
    if (!rows_.empty()) Q_EMIT dataChanged(index(0), index(rowCount() - 1), {Qt::CheckStateRole});
}

// follow() would not notice a new language, since neither the collections nor the provider
// changes, while the owner texts are stored in the rows. So this rebuilds without comparing.
void CollectionListModel::relabel() {
    beginResetModel();
    rebuild();
    endResetModel();
}

void CollectionListModel::rebuild() {
    shownFrom_ = pending_.collections();
    orderedFor_ = providerOf(pending_);
    selection_ = pending_.selection();
    saving_ = pending_.savingSelection();
    // A parent's name is the first listed collection with its id, in the store's order.
    std::unordered_map<std::string, const std::string*> names;
    // emplace() keeps the first entry when an id occurs twice. The pointers lead into shownFrom_
    // and not into the copy made next, whose elements are moved away in the loop.
    for (const auto& c : shownFrom_) names.emplace(c.id, &c.name);
    // A copy in either case, so moving its elements into the rows leaves shownFrom_ whole for the
    // next comparison in follow().
    auto shown = ordersLikeOutlook(orderedFor_) ? OutlookCollectionOrder::sorted(shownFrom_) : shownFrom_;
    rows_.clear();
    rows_.reserve(shown.size());
    for (auto& c : shown) {
        Row row;
        // Folded once per rebuild and kept with the row, so a keystroke compares ready keys
        // instead of folding each name again.
        row.key = filterKey(c.name);
        row.name = QString::fromStdString(c.name);
        if (c.parentID) {
            auto found = names.find(*c.parentID);
            // A parent may be absent from the list; ownerLine() then gets its id with no name.
            row.owner = qtext(ownerLine(*c.parentID, found == names.end() ? std::nullopt
                                                                           : std::optional<std::string>(*found->second)));
        }
        // Must come after the reads of c.name and c.parentID above, as the move leaves c's
        // contents unspecified.
        row.collection = std::move(c);
        rows_.push_back(std::move(row));
    }
}

CollectionFilterModel::CollectionFilterModel(CollectionListModel& source, QObject* parent)
    : QSortFilterProxyModel(parent), source_(source) {
    setSourceModel(&source);
    // Ticks report all rows as changed, and with this off they do not make the proxy filter again.
    // Nothing is missed: the keys change only in a model reset, and setQuery() invalidates the
    // filter itself.
    setDynamicSortFilter(false);
}

void CollectionFilterModel::setQuery(const std::string& query) {
    auto key = filterKey(query);
    // Compares the folded keys, so an edit that folds to the same key does not filter again.
    if (key == queryKey_) return;
    queryKey_ = std::move(key);
    invalidateFilter();
}

bool CollectionFilterModel::filterAcceptsRow(int sourceRow, const QModelIndex&) const {
    // queryKey_ outlives a reset of the source, so a newly loaded list is filtered by the text
    // still in the field.
    return filterKeyMatches(source_.filterKeyAt(sourceRow), queryKey_);
}

// ---- The picker.

CollectionPicker::CollectionPicker(CloudWorkStore& cloudWork, SerialExecutor& executor, QWidget* parent)
    : QWidget(parent), cloud_(cloudWork), executor_(executor) {
    setObjectName("collectionPicker");
    setFixedWidth(kWidth);
    auto& cloud = cloud_;
    model_ = new CollectionListModel(cloud.pending(), this);
    filter_ = new CollectionFilterModel(*model_, this);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(24, 24, 24, 24);
    column->setSpacing(16);
    // 1-2. Title and account.
    title_ = toneLabel(this, 22, QFont::Normal, Tone::ink, true);
    account_ = toneLabel(this, 13, QFont::Normal, Tone::muted);
    column->addWidget(title_);
    column->addWidget(account_);
    // 3. The direct path's notes.
    directNotes_ = new QWidget(this);
    auto* notes = new QVBoxLayout(directNotes_);
    notes->setContentsMargins(0, 0, 0, 0);
    notes->setSpacing(16);
    scope_ = toneLabel(directNotes_, 12, QFont::Normal, Tone::muted, true);
    limit_ = toneLabel(directNotes_, 12, QFont::Normal, Tone::muted, true);
    warning_ = toneLabel(directNotes_, 12, QFont::Normal, Tone::orange, true);
    notes->addWidget(scope_);
    notes->addWidget(limit_);
    notes->addWidget(warning_);
    column->addWidget(directNotes_);
    // 4. Filter, count and clear.
    auto* filterRow = new QHBoxLayout;
    query_ = new QLineEdit(this);
    query_->setClearButtonEnabled(false);
    count_ = toneLabel(this, 12, QFont::Normal, Tone::muted);
    clear_ = new QPushButton(this);
    filterRow->addWidget(query_, 1);
    filterRow->addWidget(count_);
    filterRow->addWidget(clear_);
    column->addLayout(filterRow);
    // 5. The rows, with the empty or no-match line where rows would be.
    list_ = new QListView(this);
    list_->setModel(filter_);
    list_->setItemDelegate(new CollectionRowDelegate(list_));
    // The choice is the set of ticks, not the view's selection. Without edit triggers no text
    // editor opens either, while clicks still reach the delegate's editorEvent().
    list_->setSelectionMode(QAbstractItemView::NoSelection);
    list_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    list_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    list_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Items are laid out in batches between events, so a long list does not hold up the window.
    list_->setLayoutMode(QListView::Batched);
    list_->setFrameShape(QFrame::NoFrame);
    list_->setMinimumHeight(180);
    list_->setMaximumHeight(330);
    list_->viewport()->setAutoFillBackground(false);
    // A child of the viewport and in no layout, so redraw() has to set its width and size by hand.
    message_ = toneLabel(list_->viewport(), 13, QFont::Normal, Tone::muted, true);
    message_->setContentsMargins(0, 20, 0, 20);
    column->addWidget(list_);
    // 6-8. Loading, reload, list error.
    loading_ = new QWidget(this);
    auto* loadingRow = new QHBoxLayout(loading_);
    loadingRow->setContentsMargins(0, 0, 0, 0);
    auto* spinner = new QProgressBar(loading_);
    // An empty range makes the bar a busy indicator without a percentage.
    spinner->setRange(0, 0);
    spinner->setTextVisible(false);
    spinner->setFixedSize(16, 4);
    loadingText_ = toneLabel(loading_, 13, QFont::Normal, Tone::ink);
    loadingRow->addWidget(spinner);
    loadingRow->addWidget(loadingText_, 1);
    column->addWidget(loading_);
    reload_ = new QPushButton(this);
    column->addWidget(reload_, 0, Qt::AlignLeading);
    error_ = toneLabel(this, 12, QFont::Normal, Tone::orange, true);
    column->addWidget(error_);
    // 9. Download switch and its notes.
    download_ = new QCheckBox(this);
    column->addWidget(download_);
    // Two labels are the most redraw() can fill; a face with a third note would need another label
    // here.
    for (int i = 0; i < 2; ++i) {
        notes_.push_back(toneLabel(this, 12, QFont::Normal, Tone::muted, true));
        column->addWidget(notes_.back());
    }
    // 10. Cancel and add.
    auto* actions = new QHBoxLayout;
    cancel_ = new QPushButton(this);
    primary_ = new QPushButton(this);
    makeProminent(*primary_);
    actions->addWidget(cancel_);
    actions->addStretch(1);
    actions->addWidget(primary_);
    column->addLayout(actions);
    applyOrlivoSurface(*this);

    connect(query_, &QLineEdit::textChanged, this, [this](const QString& typed) {
        // The filter must have the new text before redraw(), which counts the rows it lets
        // through.
        filter_->setQuery(typed.toStdString());
        redraw();
    });
    // Drops the whole selection, including ticks on rows the filter hides, and leaves the filter
    // text as it is.
    connect(clear_, &QPushButton::clicked, this, [this] { cloud_.pending().setSelection({}); });
    // The slot starts the task and returns without waiting. The page is redrawn when one of the
    // objects connected below signals a change.
    connect(reload_, &QPushButton::clicked, this, [this] { spawn(executor_, cloud_.service().loadCollections()); });
    connect(download_, &QCheckBox::toggled, this, [this](bool on) { cloud_.pending().setDownloadAssets(on); });
    connect(cancel_, &QPushButton::clicked, this, [this] { cloud_.native().cancelSelection(); });
    connect(primary_, &QPushButton::clicked, this, [this] { spawn(executor_, cloud_.service().addSelection()); });
    connect(&cloud.pending(), &PendingConnection::changed, this, &CollectionPicker::redraw);
    connect(&cloud.nativeAuthorization(), &NativeAuthorization::changed, this, &CollectionPicker::redraw);
    connect(&cloud.nativeCollections(), &NativeCollections::changed, this, &CollectionPicker::redraw);
    // Comes last because redraw() touches widgets made all through this constructor.
    redraw();
}

QString CollectionPicker::collectionQuery() const { return query_->text(); }
// Goes through textChanged like typing, so the filter and the page follow. Setting the text
// already there emits nothing.
void CollectionPicker::setCollectionQuery(const QString& query) { query_->setText(query); }

void CollectionPicker::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Clearing a non-empty field emits textChanged, which resets the filter and redraws; no
    // separate call is needed.
    query_->clear();
}

void CollectionPicker::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::LanguageChange) {
        // The owner lines are texts of the language too.
        model_->relabel();
        redraw();
    }
}

// Sets the whole page from the stores' current state instead of tracking what changed, so it can
// be called at any time and repeatedly.
void CollectionPicker::redraw() {
    auto& cloud = cloud_;
    // Must run before filter_->rowCount() is read below, or the count would belong to the previous
    // list.
    model_->follow();
    const auto& direct = cloud.pending().pendingNativeCredential();
    const auto& service = cloud.pending().pendingCredential();
    CollectionPickerInputs in;
    if (direct) in.directPlatform = direct->platform;
    if (service) in.serviceProviderID = service->providerID;
    // The total and the filtered count are passed separately, so an empty account can be told from
    // a query that matches nothing.
    in.collections = cloud.pending().collections().size();
    in.shownCollections = static_cast<std::size_t>(filter_->rowCount());
    in.queryEmpty = query_->text().isEmpty();
    in.selected = cloud.pending().selection().size();
    in.loading = cloud.pending().loadingCollections();
    in.saving = cloud.pending().savingSelection();
    in.cursor = cloud.pending().collectionsCursor().has_value();
    in.error = cloud.pending().collectionError().has_value();
    in.accountWarning = cloud.nativeCollections().nativeAccountWarning().has_value();
    const auto face = collectionPickerFace(in);

    setLabelText(*title_, qtext(face.title));
    // The direct credential's account name wins when both are present. With neither, the name is
    // empty and the label is hidden.
    const std::string account = direct ? direct->accountName : service ? service->accountName : std::string();
    setLabelText(*account_, isolated(account));
    account_->setVisible(!account.empty());
    directNotes_->setVisible(face.directNotes);
    if (direct) setLabelText(*scope_, qtext(native::scopeDescription(direct->platform)));
    setLabelText(*limit_, text("选择要加入搜索的内容，之后会自动同步。最多选择 100 项。"));
    const auto& warning = cloud.nativeCollections().nativeAccountWarning();
    warning_->setVisible(warning.has_value());
    if (warning) setLabelText(*warning_, qtext(L10n::display(*warning)));
    if (query_->placeholderText() != text("查找目录或集合…")) query_->setPlaceholderText(text("查找目录或集合…"));
    setLabelText(*count_, qtext(face.selectedCount));
    clear_->setText(text("清除选择"));
    clear_->setEnabled(face.clearEnabled);
    message_->setVisible(face.listMessage.has_value());
    if (face.listMessage) {
        setLabelText(*message_, qtext(*face.listMessage));
        // While the viewport has no width yet, the page width less the two 24-pixel margins stands
        // in: 550 - 48 = 502. The width is fixed before adjustSize() so that the height fits the
        // wrapped text.
        message_->setFixedWidth(list_->viewport()->width() > 0 ? list_->viewport()->width() : kWidth - 48);
        message_->adjustSize();
    }
    loading_->setVisible(face.loadingShown);
    setLabelText(*loadingText_, text("正在读取目录…"));
    reload_->setVisible(face.reloadTitle.has_value());
    if (face.reloadTitle) reload_->setText(qtext(*face.reloadTitle));
    reload_->setEnabled(face.reloadEnabled);
    const auto& listError = cloud.pending().collectionError();
    error_->setVisible(listError.has_value());
    if (listError) setLabelText(*error_, qtext(L10n::display(*listError)));
    error_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    download_->setVisible(face.downloadSwitch);
    download_->setText(text("同时下载附件与录音录像，在本机建立内容索引"));
    if (download_->isChecked() != cloud.pending().downloadAssets()) {
        // Without the blocker setChecked() would emit toggled and write the value back to the
        // store from inside a redraw. It ends with this block, so the user's own clicks still get
        // through.
        const QSignalBlocker quiet(download_);
        download_->setChecked(cloud.pending().downloadAssets());
    }
    download_->setEnabled(face.switchEnabled);
    for (std::size_t i = 0; i < notes_.size(); ++i) {
        // Labels beyond the face's notes are hidden and keep their old text; the index is checked
        // before face.notes is read.
        notes_[i]->setVisible(i < face.notes.size());
        if (i < face.notes.size()) setLabelText(*notes_[i], qtext(face.notes[i]));
    }
    cancel_->setText(text("取消"));
    cancel_->setEnabled(face.cancelEnabled);
    primary_->setText(qtext(face.primaryTitle));
    primary_->setEnabled(face.primaryEnabled);
}

}  // namespace murnvale::app
