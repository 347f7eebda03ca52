// The sidebar's widgets, made once; store signals and language changes only
// set their texts and selection.
#include "Views/SidebarView.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QListWidget>
#include <QPainter>
#include <QPainterPath>
#include <QSignalBlocker>
#include <QStyledItemDelegate>
#include <QVBoxLayout>

#include "Stores/AccountSession.h"
#include "Stores/WorkspaceStore.h"
#include "Views/LocalizationEnvironment.h"
#include "Views/OrlivoBrand.h"
#include "Views/OrlivoSurface.h"
#include "Views/OrlivoSymbols.h"
#include "Views/OrlivoTheme.h"
#include "Views/SidebarFace.h"
#include "murnvale/sharedprotocol/Localization.h"

namespace murnvale::app {

namespace {

QString qtext(const std::string& text) { return QString::fromStdString(text); }

constexpr int kPageRole = Qt::UserRole;
constexpr int kSymbolRole = Qt::UserRole + 1;
constexpr int kRowHeight = 34;
constexpr qreal kRowSymbol = 16;

// A sidebar row: the symbol and the text on a clear background, the chosen
// row on a rounded selection colour; mirrored right to left.
class PageRowDelegate final : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const override {
        return {option.rect.width(), kRowHeight};
    }

    // Draws the whole row without calling the base class, so the style adds no selection, hover or
    // focus marks of its own.
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing);
        // The selection shape stands 8 in from each side and 1 from top and bottom, so a row 34
        // high gets a shape 32 high and neighbours keep a gap of 2.
        const QRect row = option.rect.adjusted(8, 1, -8, -1);
        if (option.state & QStyle::State_Selected) {
            QPainterPath shape;
            shape.addRoundedRect(QRectF(row), 6, 6);
            painter->fillPath(shape, OrlivoTheme::selection());
        }
        const int symbolBox = 20;
        // Both rectangles are laid out left to right first and mirrored afterwards. QRect::right()
        // is the last pixel inside, so with the row at x = 0 and 200 wide the symbol takes 10 to
        // 29 and the text 38 to 189, leaving 10 free at the end.
        QRect symbolRect(row.left() + 10, row.top() + (row.height() - symbolBox) / 2, symbolBox, symbolBox);
        QRect textRect(symbolRect.right() + 9, row.top(), row.right() - symbolRect.right() - 18, row.height());
        symbolRect = QStyle::visualRect(option.direction, row, symbolRect);
        textRect = QStyle::visualRect(option.direction, row, textRect);
        auto symbol = OrlivoSymbols::pixmap(index.data(kSymbolRole).toString().toStdString(), OrlivoTheme::accent(),
                                            kRowSymbol, painter->device()->devicePixelRatioF());
        if (!symbol.isNull()) {
            const QSizeF shown(kRowSymbol, kRowSymbol);
            painter->drawPixmap(QRectF(QPointF(symbolRect.center()) - QPointF(shown.width() / 2, shown.height() / 2) +
                                           QPointF(0.5, 0.5),
                                       shown),
                                symbol, QRectF(symbol.rect()));
        }
        painter->setFont(option.font);
        painter->setPen(OrlivoTheme::ink());
        const QString text = option.fontMetrics.elidedText(index.data(Qt::DisplayRole).toString(), Qt::ElideRight,
                                                           textRect.width());
        painter->drawText(textRect, Qt::AlignVCenter | Qt::AlignLeading, text);
        painter->restore();
    }
};

}  // namespace

// ---- Footer buttons.

SidebarFooterButton::SidebarFooterButton(QWidget* parent) : QAbstractButton(parent) {
    // Tab reaches the button but a click does not give it the focus, so using the mouse does not
    // bring up the ring.
    setFocusPolicy(Qt::TabFocus);
}

double SidebarFooterButton::backgroundOpacity() const { return footerButtonOpacity(isDown(), hovering_); }

bool SidebarFooterButton::event(QEvent* event) {
    if (event->type() == QEvent::Enter || event->type() == QEvent::Leave) {
        hovering_ = event->type() == QEvent::Enter;
        update();
    }
    return QAbstractButton::event(event);
}

void SidebarFooterButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    if (const double opacity = backgroundOpacity(); opacity > 0) {
        QColor ink = OrlivoTheme::ink();
        ink.setAlphaF(opacity);
        QPainterPath shape;
        shape.addRoundedRect(QRectF(rect()), 6, 6);
        painter.fillPath(shape, ink);
    }
    if (hasFocus()) {
        QColor ring = OrlivoTheme::accent();
        ring.setAlphaF(0.5);
        // A pen 2 wide runs 1 to each side of its path; moving the path in by 1 keeps the whole
        // ring inside the button.
        painter.setPen(QPen(ring, 2));
        painter.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 6, 6);
    }
}

// ---- The middle-elided title.

MiddleElidedLabel::MiddleElidedLabel(QWidget* parent) : QLabel(parent) {
    // An ignored width hint lets the layout alone decide how wide the label is. Otherwise each cut
    // would change the hint, and with it the width the next cut is measured against.
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    setTextFormat(Qt::PlainText);
    setWordWrap(false);
}

void MiddleElidedLabel::setFullText(const QString& text) {
    if (text == full_) return;
    full_ = text;
    elide();
}

QSize MiddleElidedLabel::minimumSizeHint() const { return {0, QLabel::minimumSizeHint().height()}; }

void MiddleElidedLabel::resizeEvent(QResizeEvent* event) {
    QLabel::resizeEvent(event);
    elide();
}

void MiddleElidedLabel::changeEvent(QEvent* event) {
    QLabel::changeEvent(event);
    // Another font changes the measured widths, so the cut is made again, from full_ and not from
    // the shortened text.
    if (event->type() == QEvent::FontChange) elide();
}

void MiddleElidedLabel::setWrapsToTwoLines(bool wraps) {
    if (wraps == twoLines_) return;
    twoLines_ = wraps;
    elide();
}

// Chooses what QLabel shows but leaves full_ untouched, so a label that grows gets its text back.
// In two-line mode it tries one line, then two, and falls to the middle cut when neither holds.
void MiddleElidedLabel::elide() {
    // Cut mixed-direction text (Arabic around a Latin name) can draw a little
    // wider than it measured: cut again until it fits.
    const int available = std::max(0, contentsRect().width());
    const auto metrics = fontMetrics();
    if (twoLines_) {
        // The rectangle 10'000 high leaves the height free, so the result tells how many lines
        // wrapping needs. The 2 held back from the width is the same margin the loop below uses.
        const QRect wrapped = metrics.boundingRect(QRect(0, 0, std::max(1, available - 2), 10'000),
                                                   Qt::TextWordWrap, full_);
        const bool oneLine = metrics.boundingRect(full_).width() <= available - 2;
        const bool fits = wrapped.height() <= 2 * metrics.lineSpacing() && wrapped.width() <= available - 2;
        // With 100 available the limit is 98: a text 90 wide stays on one line, and one 150 wide
        // wraps if it has a space and fits in two lines. Without a space, as in an e-mail address,
        // it goes on to the cut.
        if (oneLine || (fits && full_.contains(QLatin1Char(' ')))) {
            setWordWrap(!oneLine);
            if (full_ != text()) setText(full_);
            return;
        }
        setWordWrap(false);
    }
    int width = available;
    QString shown = metrics.elidedText(full_, Qt::ElideMiddle, width);
    // Each round asks for 4 less: with 120 available, a cut that measures 121 is over 118 and is
    // made again for 116. Text that needed no cut is left as it is, and a width of 0 or less ends
    // the loop.
    while (width > 0 && shown != full_ && metrics.boundingRect(shown).width() > available - 2) {
        width -= 4;
        shown = metrics.elidedText(full_, Qt::ElideMiddle, std::max(0, width));
    }
    if (shown != text()) setText(shown);
}

// ---- The column.

SidebarView::SidebarView(WorkspaceStore& workspace, AccountSession& account, std::function<void()> openSettings,
                         QWidget* parent)
    : QWidget(parent), workspace_(workspace), session_(account), openSettings_(std::move(openSettings)) {
    setObjectName("sidebar");
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto* brand = new QHBoxLayout;
    brand->setContentsMargins(18, 28, 18, 26);
    brand->setSpacing(10);
    brand->addWidget(new OrlivoLogo(34, this), 0, Qt::AlignVCenter);
    brand->addWidget(new OrlivoWordmark(26, this), 0, Qt::AlignVCenter);
    brand->addStretch(1);
    column->addLayout(brand);

    list_ = new QListWidget(this);
    list_->setObjectName("pageList");
    list_->setFrameShape(QFrame::NoFrame);
    list_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    list_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    list_->setSelectionMode(QAbstractItemView::SingleSelection);
    list_->setFont(OrlivoTheme::font(14, QFont::Medium));
    // The view does not take ownership of a delegate; the list as its parent deletes it.
    list_->setItemDelegate(new PageRowDelegate(list_));
    // The sidebar's colour shows through.
    list_->viewport()->setAutoFillBackground(false);
    list_->setAutoFillBackground(false);
    list_->setStyleSheet("QListWidget { background: transparent; }");
    for (const auto& row : sidebarRows()) {
        auto* item = new QListWidgetItem(qtext(row.text), list_);
        // The page travels with the item as an int and choose() casts it back, so a click does not
        // depend on the row's index.
        item->setData(kPageRole, static_cast<int>(row.page));
        item->setData(kSymbolRole, qtext(row.symbol));
    }
    column->addWidget(list_, 1);

    auto* footer = new QVBoxLayout;
    footer->setContentsMargins(0, 0, 0, 0);
    footer->setSpacing(0);
    auto* rule = new QHBoxLayout;
    rule->setContentsMargins(16, 0, 16, 12);
    rule->addWidget(new OrlivoRule(this));
    footer->addLayout(rule);

    auto* buttons = new QHBoxLayout;
    buttons->setContentsMargins(8, 0, 8, 12);
    buttons->setSpacing(4);

    account_ = new SidebarFooterButton(this);
    account_->setObjectName("accountButton");
    account_->setMinimumHeight(44);
    account_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    auto* accountRow = new QHBoxLayout(account_);
    accountRow->setContentsMargins(8, 0, 8, 0);
    accountRow->setSpacing(8);
    auto* person = new OrlivoSymbolView("person.crop.circle", OrlivoTheme::Colour::muted, 16, account_);
    person->setFixedSize(24, 24);
    accountTitle_ = new MiddleElidedLabel(account_);
    accountTitle_->setFont(OrlivoTheme::font(13, QFont::Normal));
    // The mouse passes through the title to the button beneath, which then gets the press and the
    // click.
    accountTitle_->setAttribute(Qt::WA_TransparentForMouseEvents);
    // A sign-in line in Arabic or French is longer than the sidebar is wide.
    accountTitle_->setWrapsToTwoLines(true);
    accountRow->addWidget(person, 0, Qt::AlignVCenter);
    accountRow->addWidget(accountTitle_, 1, Qt::AlignVCenter);

    settings_ = new SidebarFooterButton(this);
    settings_->setObjectName("settingsButton");
    settings_->setFixedSize(36, 36);
    auto* gearRow = new QHBoxLayout(settings_);
    gearRow->setContentsMargins(0, 0, 0, 0);
    gearRow->addWidget(new OrlivoSymbolView("gearshape", OrlivoTheme::Colour::muted, 16, settings_), 0,
                       Qt::AlignCenter);

    buttons->addWidget(account_, 1, Qt::AlignVCenter);
    buttons->addWidget(settings_, 0, Qt::AlignVCenter);
    auto* buttonRow = new QWidget(this);
    buttonRow->setFixedHeight(44 + 12);
    // Moves both buttons from the sidebar to this row widget, which becomes their parent.
    buttonRow->setLayout(buttons);
    footer->addWidget(buttonRow);
    column->addLayout(footer);

    // Connected once the rows are in, and showPage() below mutes the list, so building the column
    // does not write a page to the store.
    connect(list_, &QListWidget::currentRowChanged, this, &SidebarView::choose);
    // A row cannot be unchosen: the page stays and so does its row.
    connect(list_, &QListWidget::itemSelectionChanged, this, [this] {
        if (list_->selectedItems().isEmpty() && workspace_.page()) showPage();
    });
    connect(account_, &QAbstractButton::clicked, this, [this] { session_.setShowAccount(true); });
    connect(settings_, &QAbstractButton::clicked, this, [this] {
        if (openSettings_) openSettings_();
    });
    connect(&workspace_, &WorkspaceStore::pageChanged, this, &SidebarView::showPage);
    // These four signals match the four values AccountTitleInputs::of() reads; a value added there
    // needs its signal here, or the title goes stale.
    for (auto signal : {&AccountSession::userChanged, &AccountSession::isAuthenticatedChanged,
                        &AccountSession::isBusyChanged, &AccountSession::needsReauthenticationChanged})
        connect(&session_, signal, this, &SidebarView::showAccountTitle);

    showPage();
    whenLanguageChanges(*this, [this] { reread(); });
}

void SidebarView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), OrlivoTheme::sidebar());
}

void SidebarView::reread() {
    const auto rows = sidebarRows();
    // Only the texts change: the page and the symbol stay in the items, and the selection is not
    // touched. The double bound covers lists of different length.
    for (int i = 0; i < list_->count() && i < static_cast<int>(rows.size()); ++i)
        list_->item(i)->setText(qtext(rows[i].text));
    account_->setToolTip(qtext(L10n::string("登录与账户")));
    const auto settingsText = qtext(L10n::string("设置"));
    settings_->setToolTip(settingsText);
    settings_->setAccessibleName(settingsText);
    showAccountTitle();
}

void SidebarView::showPage() {
    // Without the block, setCurrentRow() would call choose() and write the page back to the store
    // that just announced it. The selection model is another object, so the view still updates.
    const QSignalBlocker quiet(list_);
    if (const auto row = sidebarRowOf(workspace_.page())) {
        list_->setCurrentRow(*row);
    } else {
        // With no page the current row goes as well as the selection, so a later click on the same
        // row counts as a change and reaches choose().
        list_->clearSelection();
        list_->setCurrentRow(-1);
    }
}

void SidebarView::choose(int row) {
    // currentRowChanged gives -1 when no row is current; that does not clear the page.
    if (row < 0 || row >= list_->count()) return;
    // The page alone: choosing search does not ask for the search field's focus.
    workspace_.setPage(static_cast<WorkspacePage>(list_->item(row)->data(kPageRole).toInt()));
}

void SidebarView::showAccountTitle() {
    const auto title = qtext(accountTitle(AccountTitleInputs::of(session_)));
    accountTitle_->setFullText(title);
    // The accessible name takes the whole title even when the label shows a cut one.
    account_->setAccessibleName(title);
}

}  // namespace murnvale::app
