// The source filter's button and popup. Their widgets are made once; the
// rows are rebuilt only when the listed providers or their titles change,
// every other redraw sets texts and ticks.
#include "Views/SearchSourceFilter.h"

#include <QApplication>
#include <QCheckBox>
#include <QEvent>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QStyle>
#include <QVBoxLayout>

#include "Stores/CloudSourceList.h"
#include "Stores/CloudWorkStore.h"
#include "Stores/SearchStore.h"
#include "Views/OrlivoSurface.h"
#include "Views/OrlivoSymbols.h"
#include "Views/OrlivoTheme.h"
#include "murnvale/sharedprotocol/Localization.h"

namespace murnvale::app {

namespace {

QString qtext(const std::string& text) { return QString::fromStdString(text); }

// sizeHint(), shownSummary() and paintEvent() all reckon with these paddings, the spacing and the
// chevron size, so measuring and painting must keep using the same values.
constexpr int kPaddingX = 10;
constexpr int kPaddingY = 7;
constexpr int kSpacing = 6;
constexpr qreal kChevron = 10;
constexpr int kPopupWidth = 320;
constexpr int kRowHeight = 20;

}  // namespace

// ---- The popup.

SourceFilterPopup::SourceFilterPopup(SearchSourceFilter& filter)
    : QFrame(nullptr, Qt::Popup | Qt::FramelessWindowHint), filter_(filter) {
    setObjectName("sourceFilterPopup");
    setFixedWidth(kPopupWidth);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(16, 16, 16, 16);
    column->setSpacing(12);

    auto* header = new QHBoxLayout;
    title_ = new QLabel(this);
    title_->setFont(OrlivoTheme::font(13, QFont::DemiBold));
    done_ = new QPushButton(this);
    header->addWidget(title_);
    header->addStretch(1);
    header->addWidget(done_);
    column->addLayout(header);

    all_ = new QCheckBox(this);
    all_->setFixedHeight(kRowHeight);
    column->addWidget(all_);
    column->addWidget(new OrlivoRule(this));

    list_ = new QScrollArea(this);
    list_->setFrameShape(QFrame::NoFrame);
    // Shown when there is something to scroll to, as overlay indicators are.
    list_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    list_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    list_->setWidgetResizable(true);
    // The popup's width less the column's margins of 16 on both sides: 320 - 32 = 288.
    list_->setFixedWidth(kPopupWidth - 32);
    listContent_ = new QWidget(list_);
    // The content and the viewport both leave their background unpainted, so the popup's own
    // surface shows behind the rows.
    listContent_->setAutoFillBackground(false);
    list_->viewport()->setAutoFillBackground(false);
    listLayout_ = new QVBoxLayout(listContent_);
    listLayout_->setContentsMargins(0, 0, 0, 0);
    listLayout_->setSpacing(12);
    // The closing stretch keeps the rows at the top. redraw() inserts each row at its index, which
    // leaves the stretch last.
    listLayout_->addStretch(1);
    list_->setWidget(listContent_);
    column->addWidget(list_);

    warning_ = new QLabel(this);
    warning_->setFont(OrlivoTheme::font(11, QFont::Normal));
    warning_->setWordWrap(true);
    column->addWidget(warning_);

    applyOrlivoSurface(*this);
    // Changes one colour in a copy of the label's palette, taken after the surface is applied so
    // that the muted text colour is set last.
    auto muted = warning_->palette();
    muted.setColor(QPalette::WindowText, OrlivoTheme::muted());
    warning_->setPalette(muted);

    // Closing goes through the filter, not through hide(), so that showing_ and showingChanged
    // stay in step with the popup.
    connect(done_, &QPushButton::clicked, this, [this] { filter_.setShowing(false); });
    // toggled also fires when code changes the tick, which is why redraw() blocks this box's
    // signals while it sets it.
    connect(all_, &QCheckBox::toggled, this, [this](bool ticked) { filter_.choose(choosingAllSources(ticked)); });
}

void SourceFilterPopup::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Escape) {
        filter_.setShowing(false);
        return;
    }
    QFrame::keyPressEvent(event);
}

void SourceFilterPopup::mousePressEvent(QMouseEvent* event) {
    // A press on the button closes the popup and must not reopen it.
    const QRect button(filter_.mapToGlobal(QPoint(0, 0)), filter_.size());
    // A popup receives presses made outside it as well. Without the attribute Qt may pass the
    // closing press on to the button, whose click would find showing_ false and open the popup
    // again.
    if (!rect().contains(event->position().toPoint()) && button.contains(event->globalPosition().toPoint()))
        setAttribute(Qt::WA_NoMouseReplay);
    QFrame::mousePressEvent(event);
}

// Qt hides a popup by itself on a press outside, without going through setShowing(). This call
// then brings showing_ up to date; if setShowing() did the hiding, the value is already false and
// the call returns at once.
void SourceFilterPopup::hideEvent(QHideEvent* event) {
    QFrame::hideEvent(event);
    filter_.setShowing(false);
}

void SourceFilterPopup::paintEvent(QPaintEvent* event) {
    QFrame::paintEvent(event);
    // An edge of its own: the popup lies on a surface of the same colour, and not every desktop casts a shadow.
    QPainter painter(this);
    painter.setPen(QPen(OrlivoTheme::line(), 1));
    // A pen of width 1 draws the right and bottom edges one pixel beyond the given size, so the
    // rectangle is one smaller: at a width of 320 the edges fall on columns 0 and 319.
    painter.drawRect(rect().adjusted(0, 0, -1, -1));
}

// ---- The button.

SearchSourceFilter::SearchSourceFilter(SearchStore& search, const CloudSourceList& cloudSources, QWidget* parent)
    : QAbstractButton(parent), search_(search), cloudSources_(cloudSources) {
    setObjectName("sourceFilter");
    setFont(OrlivoTheme::font(12, QFont::Normal));
    setCursor(Qt::ArrowCursor);
    setFocusPolicy(Qt::TabFocus);
    // Maximum makes sizeHint() the widest the button gets; in a tight row it can shrink towards
    // minimumSizeHint() and elide its summary.
    setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
    // Must exist before the redraw() below, which writes into the popup's widgets.
    popup_ = new SourceFilterPopup(*this);
    connect(this, &QAbstractButton::clicked, this, [this] { setShowing(!showing_); });
    connect(&search_, &SearchStore::sourceFiltersChanged, this, &SearchSourceFilter::redraw);
    connect(&cloudSources_, &CloudSourceList::sourcesChanged, this, &SearchSourceFilter::sourcesChanged);
    seenProviders_ = providerIDs(filterProviders(cloudSources_.sources()));
    redraw();
}

// The popup is a top-level widget made without a parent, so no parent deletes it.
SearchSourceFilter::~SearchSourceFilter() { delete popup_; }

// The one way to open or close the popup, from the button, the done button, Esc or the popup's own
// hiding. showing_ is set before hide(), so the nested call from hideEvent() finds nothing to
// change and showingChanged is emitted once.
void SearchSourceFilter::setShowing(bool showing) {
    if (showing == showing_) return;
    showing_ = showing;
    if (showing_) {
        // An earlier press on the button may have left the attribute set, and it would then hold
        // back the replay of later presses elsewhere too.
        popup_->setAttribute(Qt::WA_NoMouseReplay, false);
        // The rows, the list height and the warning decide the popup's size, so they are set
        // before it is placed.
        redraw();
        placePopup();
        popup_->show();
        popup_->activateWindow();
        popup_->setFocus();
    } else if (popup_->isVisible()) {
        popup_->hide();
    }
    Q_EMIT showingChanged();
}

void SearchSourceFilter::placePopup() {
    popup_->adjustSize();
    const QSize size = popup_->sizeHint().expandedTo(popup_->minimumSizeHint());
    // Below the button and centred on it, as a popover points at it; inside
    // the window where it fits there, and always on the screen.
    const QRect button(mapToGlobal(QPoint(0, 0)), this->size());
    // bottom() is the button's last pixel row, so adding 5 leaves a gap of 4: a button at y 100
    // with height 30 ends at 129 and the popup starts at 134.
    QPoint at(button.center().x() - size.width() / 2, button.bottom() + 5);
    const QRect frame = window()->geometry();
    // std::clamp needs its lower bound not to exceed the upper one, hence the width check. right()
    // is the last pixel inside, so 1 is added: in a frame at 0 with width 1000 the largest x is
    // 1000 - 320 = 680.
    if (size.width() <= frame.width())
        at.setX(std::clamp(at.x(), frame.left(), frame.right() + 1 - size.width()));
    if (auto* screen = this->screen()) {
        const QRect area = screen->availableGeometry();
        // The inner max keeps the bounds in order when the popup is wider than the screen area; it
        // then starts at the left edge.
        at.setX(std::clamp(at.x(), area.left(), std::max(area.left(), area.right() - size.width())));
        // When there is no room below, the popup goes above the button, with the same gap of 4.
        if (at.y() + size.height() > area.bottom()) at.setY(mapToGlobal(QPoint(0, 0)).y() - size.height() - 4);
    }
    popup_->move(at);
}

// Ticks and pruning both end here. The filter is stored first, so that the search uses the new
// choice.
void SearchSourceFilter::choose(SourceChoice choice) {
    search_.setSourceFilters(std::move(choice));
    search_.search(false, false);
}

// With the provider list taken anew, sourcesChanged() compares later changes with what was there
// at this show, so a provider that went away earlier does not by itself set off pruning.
void SearchSourceFilter::showEvent(QShowEvent* event) {
    QAbstractButton::showEvent(event);
    // A change of the providers while the filter was off screen is not seen.
    seenProviders_ = providerIDs(filterProviders(cloudSources_.sources()));
    redraw();
}

void SearchSourceFilter::sourcesChanged() {
    if (isVisible()) {
        auto ids = providerIDs(filterProviders(cloudSources_.sources()));
        // Only a different set of provider IDs can prune the choice; a new title or other change
        // just redraws.
        if (ids != seenProviders_) {
            seenProviders_ = std::move(ids);
            const auto all = allSourceIDs(filterProviders(cloudSources_.sources()));
            // The outer optional says whether the choice has to change; the value inside is the
            // new choice, which may itself be the one for all sources.
            if (auto pruned = prunedSourceChoice(search_.sourceFilters(), all)) {
                choose(std::move(*pruned));
                // No redraw() is needed on this path: the new filter comes back through
                // sourceFiltersChanged, which is connected to it.
                return;
            }
        }
    }
    redraw();
}

void SearchSourceFilter::changeEvent(QEvent* event) {
    QAbstractButton::changeEvent(event);
    if (event->type() == QEvent::LanguageChange) {
        // The popup has no parent widget to take a layout direction from, so it is given the
        // application's.
        popup_->setLayoutDirection(QGuiApplication::layoutDirection());
        redraw();
    } else if (event->type() == QEvent::FontChange) {
        // sizeHint() is measured with the font, so the layout has to ask for it again.
        updateGeometry();
    }
}

// Brings the button and the popup in line with the stores, also while the popup is closed. It must
// not change the filter itself, so each tick it sets is set with signals blocked.
void SearchSourceFilter::redraw() {
    const auto face = sourceFilterFace(search_.sourceFilters(), cloudSources_.sources());
    const QString summary = qtext(face.summary);
    if (summary != summary_) {
        summary_ = summary;
        setToolTip(summary_);
        setAccessibleDescription(summary_);
        // The summary's width is part of sizeHint(), so a new text needs a new layout as well as a
        // repaint.
        updateGeometry();
        update();
    }
    setAccessibleName(qtext(L10n::string("筛选来源")));

    auto& p = *popup_;
    p.title_->setText(qtext(L10n::string("来源")));
    p.done_->setText(qtext(L10n::string("完成")));
    {
        // Without the blocker a mere redraw would fire toggled, and choose() would store a filter
        // and start a search.
        const QSignalBlocker blocker(p.all_);
        p.all_->setText(qtext(L10n::string("所有来源")));
        p.all_->setChecked(face.allTicked);
    }
    // Only IDs and titles are compared, not ticks. Ticking a box can lead back here while its own
    // toggled signal is still running, and rebuilding the rows then would delete the box under its
    // caller.
    std::vector<std::pair<std::string, std::string>> shown;
    for (const auto& row : face.rows) shown.emplace_back(row.id, row.title);
    if (shown != p.shownRows_) {
        // Deleting a box also takes it out of the layout and ends its connection.
        for (auto* box : p.rows_) delete box;
        p.rows_.clear();
        for (std::size_t i = 0; i < face.rows.size(); ++i) {
            auto* box = new QCheckBox(qtext(face.rows[i].title), p.listContent_);
            box->setFixedHeight(kRowHeight);
            // The handler outlives face, so it keeps its own copy of the ID. The current choice
            // and the providers are read when the box is ticked, not when it is made.
            const std::string id = face.rows[i].id;
            connect(box, &QCheckBox::toggled, this, [this, id](bool ticked) {
                choose(choosingSource(search_.sourceFilters(),
                                      allSourceIDs(filterProviders(cloudSources_.sources())), id, ticked));
            });
            p.listLayout_->insertWidget(static_cast<int>(i), box);
            p.rows_.push_back(box);
        }
        p.shownRows_ = std::move(shown);
    }
    // rows_ matches face.rows in length and order here: either it was just rebuilt or the ID and
    // title lists were equal.
    for (std::size_t i = 0; i < face.rows.size(); ++i) {
        const QSignalBlocker blocker(p.rows_[i]);
        p.rows_[i]->setChecked(face.rows[i].ticked);
    }
    p.list_->setFixedHeight(face.listHeight);
    p.warning_->setText(qtext(L10n::string("请选择至少一个来源")));
    p.warning_->setVisible(face.warning);
    // The rows or the warning may have changed the height of an open popup; a closed one is sized
    // in placePopup() when it opens.
    if (p.isVisible()) p.adjustSize();
}

// The text gets what the paddings, the spacing and the chevron leave: at a width of 200 that is
// 200 - 20 - 6 - 10 = 164. Below 36 the max stops it from going negative.
QString SearchSourceFilter::shownSummary() const {
    const int available = width() - 2 * kPaddingX - kSpacing - static_cast<int>(kChevron);
    return fontMetrics().elidedText(summary_, Qt::ElideRight, std::max(0, available));
}

// For a summary 80 wide this gives 20 + 80 + 6 + 10 + 2 = 118. shownSummary() then has 82 to fill,
// so at this width the text is not elided.
QSize SearchSourceFilter::sizeHint() const {
    const auto metrics = fontMetrics();
    return {2 * kPaddingX + metrics.horizontalAdvance(summary_) + kSpacing + static_cast<int>(kChevron) + 2,
            2 * kPaddingY + metrics.height()};
}

// Leaves 24 for the elided text: 20 + 6 + 10 + 24 = 60.
QSize SearchSourceFilter::minimumSizeHint() const {
    return {2 * kPaddingX + kSpacing + static_cast<int>(kChevron) + 24, sizeHint().height()};
}

void SearchSourceFilter::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    paintOrlivoCard(painter, QRectF(rect()), 6);
    if (hasFocus()) {
        QColor ring = OrlivoTheme::accent();
        ring.setAlphaF(0.5);
        painter.setPen(QPen(ring, 2));
        // The pen is 2 wide and centred on its path, so an inset of 1 keeps the whole ring inside
        // the widget.
        painter.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 6, 6);
    }
    const QRect inner = rect().adjusted(kPaddingX, kPaddingY, -kPaddingX, -kPaddingY);
    const QString text = shownSummary();
    const int textWidth = fontMetrics().horizontalAdvance(text);
    QRect textRect(inner.left(), inner.top(), textWidth + 1, inner.height());
    // Placed from the left-to-right text rectangle, before either is mirrored; visualRect() then
    // flips both within inner for right-to-left layouts, which puts the chevron on the left of the
    // text.
    QRectF chevron(textRect.right() + kSpacing, inner.center().y() - kChevron / 2 + 0.5, kChevron, kChevron);
    textRect = QStyle::visualRect(layoutDirection(), inner, textRect);
    chevron = QStyle::visualRect(layoutDirection(), inner, chevron.toRect());
    painter.setPen(OrlivoTheme::ink());
    painter.drawText(textRect, Qt::AlignVCenter | Qt::AlignLeading, text);
    // The pixmap is requested for the device pixel ratio and drawn whole into the logical
    // rectangle. If there is no symbol, the button shows just its text.
    auto symbol = OrlivoSymbols::pixmap("chevron.down", OrlivoTheme::ink(), kChevron, devicePixelRatioF());
    if (!symbol.isNull()) painter.drawPixmap(chevron, symbol, QRectF(symbol.rect()));
}

}  // namespace murnvale::app
