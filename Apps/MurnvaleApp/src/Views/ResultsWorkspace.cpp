// The results column and the evidence column, both over the store.
#include "Views/ResultsWorkspace.h"

#include <QAbstractListModel>
#include <QAction>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QEvent>
#include <QHBoxLayout>
#include <QKeySequence>
#include <QLabel>
#include <QListView>
#include <QMenu>
#include <QPainter>
#include <QSplitter>
#include <QVBoxLayout>

#include "Stores/ResultActions.h"
#include "Stores/SearchStore.h"
#include "Views/OrlivoTheme.h"
#include "Views/ResultRow.h"
#include "Views/ResultRowFace.h"
#include "Views/SearchEmptyState.h"
#include "murnvale/sharedprotocol/Json.h"
#include "murnvale/sharedprotocol/Localization.h"
#include "murnvale/sharedprotocol/SearchSession.h"

namespace murnvale::app {

namespace {

QString text(const char* key) { return QString::fromStdString(L10n::string(key)); }

// Both reorder() and retitle() write the count through this, so a run that yields the same words
// leaves the label untouched and causes no repaint.
void setTextIfChanged(QLabel& label, const QString& shown) {
    if (label.text() != shown) label.setText(shown);
}

// The picker lists these from top to bottom. Each entry carries its enum value as item data, and
// later lookups go by that data, not by position, so this sequence can change without breaking the
// shown choice.
constexpr SearchResultOrder kOrders[] = {SearchResultOrder::relevance, SearchResultOrder::modified,
                                         SearchResultOrder::created, SearchResultOrder::name};

// A column on a theme colour, resolved at paint time so it follows the appearance.
class Filled final : public QWidget {
public:
    Filled(OrlivoTheme::Colour colour, QWidget* parent) : QWidget(parent), colour_(colour) {}

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.fillRect(rect(), OrlivoTheme::color(colour_, OrlivoTheme::appearance()));
    }

private:
    OrlivoTheme::Colour colour_;
};

// The list: Return opens the selected hit or passes on; the context menu
// goes to the workspace; focus and window activation repaint the emphasis.
class ResultsList final : public QListView {
public:
    using QListView::QListView;
    // True means a hit was opened and the key is used up; false, or an empty function, lets the
    // key go on to the parent widget.
    std::function<bool()> onReturn;
    std::function<void(QContextMenuEvent*)> onMenu;

protected:
    void keyPressEvent(QKeyEvent* event) override {
        // The Enter key of the number pad arrives with KeypadModifier, which is masked out so that
        // it counts as a plain Return. Return with Shift, Control or the like goes to the base
        // class.
        if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) &&
            (event->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier) {
            if (onReturn && onReturn()) event->accept();
            else event->ignore();
            // The base class has its own Return handling, tied to the current row. Going on to it
            // could activate a row that is current but not selected.
            return;
        }
        QListView::keyPressEvent(event);
    }
    void contextMenuEvent(QContextMenuEvent* event) override {
        if (onMenu) onMenu(event);
    }
    void focusInEvent(QFocusEvent* event) override {
        QListView::focusInEvent(event);
        viewport()->update();
    }
    void focusOutEvent(QFocusEvent* event) override {
        QListView::focusOutEvent(event);
        viewport()->update();
    }
    bool event(QEvent* event) override {
        if (event->type() == QEvent::WindowActivate || event->type() == QEvent::WindowDeactivate)
            viewport()->update();
        return QListView::event(event);
    }
};

}  // namespace

// The hits in display order; its role holds each row's hit id.
class ResultsModel final : public QAbstractListModel {
public:
    // The row delegate holds pointers into this vector for the length of a call, and shown() hands
    // out a reference to it. Change it through replace() or refresh(), so that the view hears of
    // it, and keep no pointer to an element across either.
    std::vector<SearchResult> hits;

    int rowCount(const QModelIndex& parent = {}) const override {
        // A flat list: a valid parent is a row, and rows have no children.
        return parent.isValid() ? 0 : static_cast<int>(hits.size());
    }
    QVariant data(const QModelIndex& index, int role) const override {
        if (!index.isValid() || index.row() >= rowCount()) return {};
        const auto& hit = hits[static_cast<std::size_t>(index.row())];
        switch (role) {
        case ResultsWorkspace::kIDRole: return QString::fromStdString(hit.id);
        case Qt::DisplayRole:
        case Qt::AccessibleTextRole: return QString::fromStdString(hit.name);
        // U+2068 and U+2069 isolate the path, so its direction follows its own first strong
        // character and doesn't mix with the text around it.
        case Qt::ToolTipRole: return QChar(0x2068) + QString::fromStdString(hit.path) + QChar(0x2069);
        default: return {};
        }
    }
    // Other hits or another order: the rows are new.
    void replace(std::vector<SearchResult> next) {
        // The swap has to sit between the two reset calls, or the view could read rows that no
        // longer match. A reset also drops the current row and the selection, which reorder() puts
        // back through showSelection().
        beginResetModel();
        hits = std::move(next);
        endResetModel();
    }
    // The same hits in the same order with fields that may differ: repaint only.
    void refresh(std::vector<SearchResult> next) {
        hits = std::move(next);
        // Needs the same number of hits as before, since no inserted or removed rows are
        // announced. Three hits report rows 0 to 2; an empty list has no valid index to report.
        if (!hits.empty()) Q_EMIT dataChanged(index(0), index(rowCount() - 1));
    }
};

// Builds both columns once, connects them, then fills them. Changes in the store arrive as signals
// and run reorder(), or showSelection() and showPane(). A click on a row or in the picker writes
// only to the store, whose signals then bring the change back here. The list therefore doesn't
// drive the evidence pane directly, and a selection made elsewhere takes the same path.
ResultsWorkspace::ResultsWorkspace(SearchStore& search, ResultActions& actions, EvidencePaneFactory makePane,
                                   QWidget* parent)
    : QWidget(parent), search_(search), actions_(actions), makePane_(std::move(makePane)), model_(std::make_unique<ResultsModel>()) {
    auto* outer = new QHBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    splitter_ = new QSplitter(Qt::Horizontal, this);
    splitter_->setChildrenCollapsible(false);
    splitter_->setHandleWidth(1);
    outer->addWidget(splitter_);

    auto* results = new Filled(OrlivoTheme::Colour::surface, splitter_);
    results->setMinimumWidth(kResultsMinimum);
    auto* column = new QVBoxLayout(results);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto* header = new QHBoxLayout;
    header->setContentsMargins(22, 14, 22, 14);
    count_ = new QLabel(results);
    count_->setObjectName("resultCount");
    count_->setFont(OrlivoTheme::font(12, QFont::DemiBold));
    header->addWidget(count_);
    header->addStretch(1);
    sort_ = new QComboBox(results);
    sort_->setObjectName("resultOrder");
    sort_->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    sort_->setFont(OrlivoTheme::font(12, QFont::Normal));
    for (auto order : kOrders) sort_->addItem(QString::fromStdString(title(order)), static_cast<int>(order));
    header->addWidget(sort_);
    column->addLayout(header);

    auto* list = new ResultsList(results);
    list_ = list;
    list_->setObjectName("results");
    list_->setFrameShape(QFrame::NoFrame);
    list_->viewport()->setAutoFillBackground(false);
    list_->setSelectionMode(QAbstractItemView::SingleSelection);
    // The view measures one row and uses its size for the rest, so the delegate must give every
    // row the same height.
    list_->setUniformItemSizes(true);
    list_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    list_->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    list_->setModel(model_.get());
    // The delegate gets hits by callback, as the model's data() offers only the id, name and path.
    // The pointer holds until the next replace() or refresh(); an index outside the current hits
    // gives null.
    list_->setItemDelegate(new ResultRow(
        [this](const QModelIndex& index) -> const SearchResult* {
            if (!index.isValid() || static_cast<std::size_t>(index.row()) >= model_->hits.size()) return nullptr;
            return &model_->hits[static_cast<std::size_t>(index.row())];
        },
        list_));
    column->addWidget(list_, 1);

    auto* hintRow = new QHBoxLayout;
    hintRow->setContentsMargins(16, 16, 16, 16);
    hintRow->setSpacing(14);
    // The number of labels is tied to the hints array in retitle(), which is read once per label:
    // a fourth label needs a fourth text there.
    for (int i = 0; i < 3; ++i) {
        auto* hint = new QLabel(results);
        hint->setFont(OrlivoTheme::font(11, QFont::Normal));
        hints_.push_back(hint);
        hintRow->addWidget(hint);
    }
    hintRow->addStretch(1);
    column->addLayout(hintRow);

    evidence_ = new Filled(OrlivoTheme::Colour::paper, splitter_);
    evidence_->setMinimumWidth(kEvidenceMinimum);
    evidence_->setMaximumWidth(kEvidenceMaximum);
    auto* evidenceColumn = new QVBoxLayout(evidence_);
    evidenceColumn->setContentsMargins(0, 0, 0, 0);
    evidenceColumn->setSpacing(0);
    placeholder_ = new SearchEmptyState(evidence_);
    evidenceColumn->addWidget(placeholder_);

    // Fixes the order: results at index 0, evidence at index 1. The stretch factors below and the
    // sizes in setShowEvidence() count on it. Width gained by the window goes to the results.
    splitter_->addWidget(results);
    splitter_->addWidget(evidence_);
    splitter_->setStretchFactor(0, 1);
    splitter_->setStretchFactor(1, 0);
    splitter_->setSizes({10'000, kEvidenceIdeal});

    // Goes by the store's selection, not the list's current row, as the two can differ. When the
    // selected hit isn't in the list, false passes the key on.
    list->onReturn = [this] {
        auto at = selectedPosition(shown(), search_.selection());
        if (!at) return false;
        actions_.open(shown()[*at]);
        return true;
    };
    list->onMenu = [this](QContextMenuEvent* event) {
        std::set<std::string> ids;
        QPoint at = event->globalPos();
        // A right click means the row under the pointer, selected or not; on empty space the set
        // stays empty and no menu opens. A menu asked for by key means the selected row and opens
        // at its centre.
        if (event->reason() == QContextMenuEvent::Mouse) {
            if (auto index = list_->indexAt(event->pos()); index.isValid())
                ids.insert(index.data(kIDRole).toString().toStdString());
        } else if (auto position = selectedPosition(shown(), search_.selection())) {
            ids.insert(shown()[*position].id);
            at = list_->viewport()->mapToGlobal(
                list_->visualRect(model_->index(static_cast<int>(*position))).center());
        }
        // exec() returns once the menu has closed, and only then does the pointer delete it, so a
        // chosen action has already run.
        std::unique_ptr<QMenu> menu(contextMenu(ids, list_));
        if (menu) menu->exec(at);
    };
    connect(list_, &QAbstractItemView::activated, &actions_, [this](const QModelIndex& index) {
        if (!index.isValid()) return;
        if (auto at = commandTarget(shown(), {index.data(kIDRole).toString().toStdString()}))
            actions_.open(shown()[*at]);
    });
    // The selection, not the current row: focusing the list makes its first
    // row current without selecting it, and that must not choose a hit.
    connect(list_->selectionModel(), &QItemSelectionModel::selectionChanged, &search_, [this] {
        // showSelection() is copying the store's selection into the list; writing it back would be
        // an echo.
        if (syncing_) return;
        const auto rows = list_->selectionModel()->selectedRows();
        // An empty selection isn't passed on: rows that lose their highlight don't clear the
        // store's choice.
        if (!rows.isEmpty()) search_.setSelection(rows.front().data(kIDRole).toString().toStdString());
    });
    // activated comes only from the user's choice, so the setCurrentIndex() in reorder() doesn't
    // return here as a new order.
    connect(sort_, &QComboBox::activated, &search_, [this](int at) {
        search_.setResultOrder(static_cast<SearchResultOrder>(sort_->itemData(at).toInt()));
    });

    connect(&search_, &SearchStore::rankedResultsChanged, this, &ResultsWorkspace::reorder);
    connect(&search_, &SearchStore::resultOrderChanged, this, &ResultsWorkspace::reorder);
    connect(&search_, &SearchStore::selectionChanged, this, [this] {
        showSelection();
        showPane();
    });
    // The signals report only later changes, so hits the store already holds are fetched by this
    // first reorder().
    retitle();
    reorder();
}

// Left to the QWidget base, the pane would be deleted as a child widget, after members such as
// model_ are already gone.
ResultsWorkspace::~ResultsWorkspace() {
    // The pane goes before the model and the store's signals it may use.
    delete pane_;
    pane_ = nullptr;
}

const std::vector<SearchResult>& ResultsWorkspace::shown() const { return model_->hits; }

// Sorts the store's hits and picks the mildest update. If the ids match position by position, as
// with a, b and again a, b, the rows stay and are repainted; b, a or a third hit resets the model.
// The count, picker, selection and pane follow in either case.
void ResultsWorkspace::reorder() {
    ++orderRuns_;
    auto next = ordered(search_.resultOrder(), search_.rankedResults());
    bool sameRows = next.size() == model_->hits.size();
    for (std::size_t i = 0; sameRows && i < next.size(); ++i) sameRows = next[i].id == model_->hits[i].id;
    // Has to come before next is moved into the model below.
    ResultRow::prepareIcons(next);
    {
        // Covers the model change only and ends with this block. showSelection() relies on
        // syncing_ instead, because the list itself needs the selection model's signals to repaint
        // its rows.
        QSignalBlocker quiet(list_->selectionModel());
        if (sameRows) model_->refresh(std::move(next));
        else model_->replace(std::move(next));
    }
    // Another sort order for the same query keeps the scroll position. The unset value at the
    // start differs from any query, so the first filled list begins at the top too.
    if (!sameRows && shownQuery_ != search_.query()) {
        shownQuery_ = search_.query();
        list_->scrollToTop();
    }
    setTextIfChanged(*count_, QString::fromStdString(countText(shown().size())));
    // findData() gives -1 for an order the picker doesn't list, which leaves it with no current
    // entry.
    const int picked = sort_->findData(static_cast<int>(search_.resultOrder()));
    if (sort_->currentIndex() != picked) sort_->setCurrentIndex(picked);
    showSelection();
    showPane();
}

// Makes the list match the store. A selected id with no row gives an invalid index, which clears
// the list but leaves the store as it is.
void ResultsWorkspace::showSelection() {
    const auto at = selectedPosition(shown(), search_.selection());
    const QModelIndex index = at ? model_->index(static_cast<int>(*at)) : QModelIndex();
    auto* selection = list_->selectionModel();
    // Being current isn't enough: focus alone can make a row current, and then it still has to be
    // selected.
    if (selection->currentIndex() == index && (!index.isValid() || selection->isSelected(index))) return;
    // Without scrolling: only an arrow key in the field brings the row into view.
    syncing_ = true;
    // With auto scroll on, the view would move to each new current row. The former setting is put
    // back afterwards.
    const bool autoScroll = list_->hasAutoScroll();
    list_->setAutoScroll(false);
    if (index.isValid()) selection->setCurrentIndex(index, QItemSelectionModel::ClearAndSelect);
    else selection->clear();
    list_->setAutoScroll(autoScroll);
    syncing_ = false;
}

void ResultsWorkspace::scrollToSelection() {
    if (auto at = selectedPosition(shown(), search_.selection()))
        list_->scrollTo(model_->index(static_cast<int>(*at)), QAbstractItemView::EnsureVisible);
}

void ResultsWorkspace::setShowEvidence(bool show) {
    // Also keeps a width the user has dragged: a repeated call with the same value doesn't reach
    // setSizes().
    if (show == showEvidence_) return;
    showEvidence_ = show;
    evidence_->setVisible(show);
    // At a width of 1000 this asks for 660 and 340; at 600 the remainder of 260 is raised to the
    // minimum of 300.
    if (show) splitter_->setSizes({std::max(kResultsMinimum, width() - kEvidenceIdeal), kEvidenceIdeal});
    showPane();
}

// Ends in one of three ways. Without a hit to show, the pane goes and the placeholder may appear.
// With the id already shown, the same pane stays and takes changed fields. With another id, a new
// pane is made.
void ResultsWorkspace::showPane() {
    auto drop = [this] {
        delete pane_;
        pane_ = nullptr;
        paneID_.clear();
        paneResult_.clear();
    };
    // A switched-off column or an empty factory counts as no hit, so the pane is deleted, not just
    // hidden.
    const auto at =
        showEvidence_ && makePane_ ? selectedPosition(shown(), search_.selection()) : std::nullopt;
    if (!at) {
        drop();
        placeholder_->setVisible(showEvidence_);
        return;
    }
    const SearchResult& hit = shown()[*at];
    // The encoded text stands for all encoded fields at once: comparing it with the last one tells
    // whether the pane needs an update.
    std::string encoded = json::encode(hit);
    if (pane_ && hit.id == paneID_) {
        if (encoded != paneResult_) {
            paneResult_ = std::move(encoded);
            pane_->setResult(hit);
        }
        return;
    }
    // Clears the old id and text as well. If the factory then returns null, paneID_ stays empty,
    // the placeholder shows, and the next call tries again.
    drop();
    pane_ = makePane_(hit, evidence_);
    if (pane_) {
        paneID_ = hit.id;
        paneResult_ = std::move(encoded);
        evidence_->layout()->addWidget(pane_);
        pane_->show();
    }
    placeholder_->setVisible(!pane_);
}

QMenu* ResultsWorkspace::contextMenu(const std::set<std::string>& ids, QWidget* parent) {
    const auto at = commandTarget(shown(), ids);
    if (!at) return nullptr;
    // A copy, since new results may replace the vector while the menu is open.
    const SearchResult hit = shown()[*at];
    auto* menu = new QMenu(parent);
    menu->setToolTipsVisible(true);
    ResultActions* actions = &actions_;
    auto add = [menu, actions, &hit](const char* name, const char* key,
                                     void (ResultActions::*action)(const SearchResult&)) {
        auto* item = menu->addAction(text(key));
        item->setObjectName(name);
        // The slot takes its own copy of the hit, as the reference held by add ends with this
        // method. With actions as the context, the connection ends when that object does.
        QObject::connect(item, &QAction::triggered, actions, [actions, hit, action] { (actions->*action)(hit); });
        return item;
    };
    add("open", "打开文件", &ResultActions::open);
    auto* reveal = add("reveal", "在 Finder 中显示", &ResultActions::reveal);
    // The file menu's shortcut for the same command, named, not bound here.
    reveal->setToolTip(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_R).toString(QKeySequence::NativeText));
    add("copyPath", "复制路径", &ResultActions::copyPath);
    return menu;
}

// Rewrites the texts in place, so the picker keeps its choice. It runs for a palette change too,
// because the hint labels hold a fixed colour that has to be looked up again.
void ResultsWorkspace::retitle() {
    for (int i = 0; i < sort_->count(); ++i)
        sort_->setItemText(i, QString::fromStdString(title(static_cast<SearchResultOrder>(sort_->itemData(i).toInt()))));
    sort_->setAccessibleName(text("搜索结果排序"));
    sort_->setAccessibleDescription(text("排序方式"));
    sort_->setToolTip(text("对当前搜索结果排序"));
    const char* hints[] = {"↑ ↓  选择", "↵  打开", "⌥⌘I  预览"};
    for (std::size_t i = 0; i < hints_.size(); ++i) {
        setTextIfChanged(*hints_[i], text(hints[i]));
        QPalette palette = hints_[i]->palette();
        palette.setColor(QPalette::WindowText, OrlivoTheme::muted());
        hints_[i]->setPalette(palette);
    }
    placeholder_->setFace({"doc.text.magnifyingglass", L10n::string("选择一个结果"), L10n::string("在这里预览文件与命中位置")});
    setTextIfChanged(*count_, QString::fromStdString(countText(shown().size())));
}

void ResultsWorkspace::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::LanguageChange) {
        retitle();
        // Names sort by the interface language's rules.
        if (search_.resultOrder() == SearchResultOrder::name) reorder();
        // The delegate paints the row texts, so no label change would trigger a repaint of them.
        list_->viewport()->update();
    } else if (event->type() == QEvent::PaletteChange) {
        retitle();
    }
}

}  // namespace murnvale::app
