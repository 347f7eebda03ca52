// The search header's widgets and its keys.
#include "Views/SearchHeader.h"

#include <utility>

#include <QEvent>
#include <QFocusEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QPainter>
#include <QPainterPath>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include "Stores/AccountSession.h"
#include "Stores/AgentSession.h"
#include "Stores/ModelDownloadStore.h"
#include "Stores/ModelStore.h"
#include "Stores/ResultActions.h"
#include "Stores/SearchStore.h"
#include "Views/ModelPreparationFace.h"
#include "Views/OrlivoSurface.h"
#include "Views/OrlivoSymbols.h"
#include "Views/OrlivoTheme.h"
#include "Views/SearchSourceFilter.h"
#include "murnvale/sharedprotocol/Localization.h"

namespace murnvale::app {

namespace {

QString localized(const char* key) { return QString::fromStdString(L10n::string(key)); }

// sizeHint() and paintEvent() both measure with these; a change made in only one of them would
// shift or cut the chip's content.
constexpr qreal kChipTextSize = 12;
constexpr int kChipPaddingX = 12;
constexpr int kChipPaddingY = 7;
constexpr int kChipSymbolGap = 5;
constexpr qreal kChipSymbolSize = 13;

}  // namespace

// ---- Kind chip.

KindChipButton::KindChipButton(KindChip chip, QWidget* parent) : QAbstractButton(parent), chip_(std::move(chip)) {
    setCursor(Qt::PointingHandCursor);
    // Reached by Tab but not by click, so choosing a chip with the mouse leaves the focus in the
    // search field.
    setFocusPolicy(Qt::TabFocus);
    setText(QString::fromStdString(chip_.title));
    setAccessibleDescription(localized("未选中"));
}

// Swaps the content in place, for instance when reread() brings titles in another language. The
// click handler reads chip() at the time of the click, so it uses the new chip's modality.
void KindChipButton::setChip(KindChip chip) {
    chip_ = std::move(chip);
    setText(QString::fromStdString(chip_.title));
    updateGeometry();
    update();
}

void KindChipButton::setSelected(bool selected) {
    // Set before the early return on purpose: after a change of language the selection is the
    // same, but the description still needs its new words.
    setAccessibleDescription(localized(selected ? "已选中" : "未选中"));
    if (selected == selected_) return;
    selected_ = selected;
    updateGeometry();
    update();
}

QSize KindChipButton::sizeHint() const {
    // Sized for the semibold face, so selecting a chip moves nothing.
    QFontMetrics metrics(OrlivoTheme::font(kChipTextSize, QFont::DemiBold));
    // A title 40 wide gives 40 + 24 = 64; with a symbol, 13 + 5 more makes 82.
    int width = metrics.horizontalAdvance(text()) + 2 * kChipPaddingX;
    if (!chip_.symbol.empty()) width += qCeil(kChipSymbolSize) + kChipSymbolGap;
    return {width, metrics.height() + 2 * kChipPaddingY};
}

void KindChipButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // Selection wins over hover, so a selected chip looks the same under the pointer.
    if (selected_) {
        QPainterPath shape;
        shape.addRoundedRect(QRectF(rect()), 6, 6);
        painter.fillPath(shape, OrlivoTheme::selection());
    } else if (underMouse() || isDown()) {
        QColor hover = OrlivoTheme::ink();
        hover.setAlphaF(isDown() ? 0.08 : 0.04);
        QPainterPath shape;
        shape.addRoundedRect(QRectF(rect()), 6, 6);
        painter.fillPath(shape, hover);
    }
    QColor ink = selected_ ? OrlivoTheme::forest() : OrlivoTheme::muted();
    QFont font = OrlivoTheme::font(kChipTextSize, selected_ ? QFont::DemiBold : QFont::Normal);
    QFontMetrics metrics(font);
    // Measured in the weight that is drawn. Normal text is usually narrower than the semibold
    // width the chip was sized for, and centring splits the difference between both sides.
    int contentWidth = metrics.horizontalAdvance(text());
    if (!chip_.symbol.empty()) contentWidth += qCeil(kChipSymbolSize) + kChipSymbolGap;
    bool rtl = layoutDirection() == Qt::RightToLeft;
    qreal x = (width() - contentWidth) / 2.0;
    // Gives the left edge for the next piece and moves x past it. In a chip 100 wide with 60 of
    // content, x starts at 20: a symbol of 13 lands at 20, or mirrored at 100 - 20 - 13 = 67.
    // After the gap x is 38, and a text of 42 lands at 38, or mirrored at 20.
    auto place = [&](qreal w) {
        // Leading to trailing: mirrored right to left.
        qreal at = rtl ? width() - x - w : x;
        x += w;
        return at;
    };
    if (!chip_.symbol.empty()) {
        // Rendered for the screen's pixel ratio, then drawn from its full pixel size into a square
        // of 13 logical units, so it stays sharp on dense screens.
        auto drawn = OrlivoSymbols::pixmap(chip_.symbol, ink, kChipSymbolSize, devicePixelRatioF());
        qreal at = place(kChipSymbolSize);
        painter.drawPixmap(QRectF(at, (height() - kChipSymbolSize) / 2, kChipSymbolSize, kChipSymbolSize), drawn,
                           QRectF(drawn.rect()));
        x += kChipSymbolGap;
    }
    qreal textWidth = metrics.horizontalAdvance(text());
    qreal at = place(textWidth);
    painter.setFont(font);
    painter.setPen(ink);
    painter.drawText(QRectF(at, 0, textWidth + 1, height()), Qt::AlignVCenter | Qt::AlignLeft, text());
    if (hasFocus()) {
        painter.setPen(QPen(OrlivoTheme::accent(), 1));
        // Moved in by half a unit so that the 1 wide pen stays inside the widget.
        painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 6, 6);
    }
}

// ---- The bar's frame.

SearchBarFrame::SearchBarFrame(QWidget* parent) : QWidget(parent) {}

void SearchBarFrame::setFocused(bool focused) {
    if (focused == focused_) return;
    focused_ = focused;
    update();
}

void SearchBarFrame::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The inset of 2 is the room the glow needs, as its widest ring reaches 4 / 2 = 2 beyond the
    // box. The bar's layout margins add the same 2.
    QRectF box = QRectF(rect()).adjusted(2, 2, -2, -2);
    if (focused_) {
        // A soft glow of the accent, about 4 pixels wide.
        for (int ring = 4; ring >= 1; --ring) {
            QColor glow = OrlivoTheme::accent();
            // Ring 4 gets 0.07 * 1 / 4 = 0.0175 and ring 1 the full 0.07. The rings are filled
            // shapes drawn from the widest in, so they add up and the glow is strongest next to
            // the box.
            glow.setAlphaF(0.07 * (5 - ring) / 4.0);
            QPainterPath halo;
            halo.addRoundedRect(box.adjusted(-ring / 2.0, -ring / 2.0, ring / 2.0, ring / 2.0), 6 + ring / 2.0,
                                6 + ring / 2.0);
            painter.fillPath(halo, glow);
        }
    }
    QPainterPath shape;
    shape.addRoundedRect(box, 6, 6);
    // Has to follow the glow: it covers the inner part of the rings and leaves only their rim.
    painter.fillPath(shape, OrlivoTheme::surface());
    painter.setPen(QPen(focused_ ? OrlivoTheme::accent() : OrlivoTheme::line(), 1));
    painter.drawRoundedRect(box.adjusted(0.5, 0.5, -0.5, -0.5), 5.5, 5.5);
}

// ---- The header.

SearchHeader::SearchHeader(SearchHeaderParts parts, QWidget* parent) : QWidget(parent), parts_(parts) {
    // The store holds the query, and the field follows it. Typing calls setQuery(), the store's
    // signal runs queryChanged(), and that starts the search and the redraw. The clear button and
    // Esc go the same way, so they need no search call of their own. What the widgets show is
    // worked out afresh in redraw() from the current state.
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(24, 16, 24, 18);
    column->setSpacing(16);

    bar_ = new SearchBarFrame(this);
    auto* barRow = new QHBoxLayout(bar_);
    barRow->setContentsMargins(16 + 2, 8 + 2, 8 + 2, 8 + 2);
    barRow->setSpacing(12);
    magnifier_ = new OrlivoSymbolView("magnifyingglass", OrlivoTheme::Colour::muted, 19, bar_);
    field_ = new QLineEdit(bar_);
    field_->setObjectName("searchField");
    field_->setFrame(false);
    field_->setFont(OrlivoTheme::font(18, QFont::Normal));
    // The bar's frame shows the focus instead of the native ring; eventFilter() tells it when.
    field_->setAttribute(Qt::WA_MacShowFocusRect, false);
    field_->installEventFilter(this);
    auto fieldPalette = field_->palette();
    // Lets the surface painted by the bar show through the field.
    fieldPalette.setColor(QPalette::Base, Qt::transparent);
    field_->setPalette(fieldPalette);
    clear_ = new OrlivoSymbolButton("xmark.circle.fill", false, {24, 24}, 16, bar_);
    clear_->setObjectName("clearSearch");
    // Must name the symbol the button is built with, because redraw() changes the button only when
    // this differs.
    shownSearchSymbol_ = "arrow.right";
    search_ = new OrlivoSymbolButton(shownSearchSymbol_, true, {32, 32}, 15, bar_);
    search_->setObjectName("searchButton");
    barRow->addWidget(magnifier_);
    barRow->addWidget(field_, 1);
    barRow->addWidget(clear_);
    barRow->addWidget(search_);
    column->addWidget(bar_);

    auto* kinds = new QHBoxLayout;
    kinds->setSpacing(8);
    // chips_ keeps the order of kindChips(); reread() pairs the two lists by position.
    for (auto& chip : kindChips()) {
        auto* button = new KindChipButton(chip, this);
        connect(button, &QAbstractButton::clicked, &parts_.search,
                [this, button] { parts_.search.selectModality(button->chip().modality); });
        chips_.push_back(button);
        kinds->addWidget(button);
    }
    kinds->addStretch(1);
    kinds->addSpacing(8);
    filterSlot_ = new QWidget(this);
    filterSlot_->setObjectName("sourceFilterSlot");
    filterSlot_->setMaximumWidth(220);
    auto* filterLayout = new QHBoxLayout(filterSlot_);
    filterLayout->setContentsMargins(0, 0, 0, 0);
    filterLayout->addWidget(new SearchSourceFilter(parts_.search, parts_.sources, filterSlot_));
    kinds->addWidget(filterSlot_);
    column->addLayout(kinds);

    // One compact line above the results, not a panel: the full preparation
    // panel lives in Settings.
    fileNameCard_ = new OrlivoCard(8, this);
    fileNameCard_->setObjectName("fileNameBanner");
    auto* card = new QHBoxLayout(fileNameCard_);
    card->setContentsMargins(12, 3, 4, 3);
    card->setSpacing(10);
    fileNameLine_ = new QLabel(fileNameCard_);
    fileNameLine_->setFont(OrlivoTheme::font(12, QFont::Normal));
    fileNameLine_->setForegroundRole(QPalette::PlaceholderText);
    fileNameDetail_ = new QLabel(fileNameCard_);
    fileNameDetail_->setFont(OrlivoTheme::font(12, QFont::Normal));
    fileNameDetail_->setForegroundRole(QPalette::PlaceholderText);
    // It gives up its width before the button does.
    fileNameDetail_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    fileNameAction_ = new QPushButton(fileNameCard_);
    fileNameAction_->setObjectName("fileNameAction");
    fileNameAction_->setFlat(true);
    fileNameAction_->setCursor(Qt::PointingHandCursor);
    fileNameDismiss_ = new OrlivoSymbolButton("xmark", false, {22, 22}, 10, fileNameCard_);
    fileNameDismiss_->setObjectName("fileNameDismiss");
    card->addWidget(fileNameLine_);
    card->addWidget(fileNameDetail_, 1);
    card->addWidget(fileNameAction_);
    card->addWidget(fileNameDismiss_);
    column->addWidget(fileNameCard_);
    connect(fileNameAction_, &QPushButton::clicked, this, [this] {
        // Worked out again at the click, so the action fits the present state even if that changed
        // since the last redraw. Kinds other than these two do nothing.
        const auto shown = preparationFace(parts_.preparation.inputs(), false);
        if (shown.kind == PreparationFace::Kind::signIn) parts_.preparation.account.setShowAccount(true);
        else if (shown.kind == PreparationFace::Kind::ready) parts_.preparation.model.prepareModel();
    });
    connect(fileNameDismiss_, &QAbstractButton::clicked, this, [this] {
        fileNameDismissed_ = true;
        redraw();
    });
    // The pointers in one braced list must share a type, hence a separate loop for each class.
    // What preparationFace() reads can change with any of these signals, so each one leads to a
    // redraw.
    for (auto signal : {&ModelStore::loadingModelChanged, &ModelStore::pausingModelChanged})
        connect(&parts_.preparation.model, signal, this, &SearchHeader::redraw);
    for (auto signal : {&AccountSession::userChanged, &AccountSession::isBusyChanged})
        connect(&parts_.preparation.account, signal, this, &SearchHeader::redraw);
    for (auto signal : {&ModelDownloadStore::installedURLChanged, &ModelDownloadStore::isBusyChanged,
                        &ModelDownloadStore::progressChanged, &ModelDownloadStore::receivedChanged,
                        &ModelDownloadStore::pausedChanged, &ModelDownloadStore::errorChanged})
        connect(&parts_.preparation.download, signal, this, &SearchHeader::redraw);

    // textEdited reports the user's edits only. The setText() in queryChanged() therefore doesn't
    // send the query back to the store.
    connect(field_, &QLineEdit::textEdited, &parts_.search,
            [this](const QString& typed) { parts_.search.setQuery(typed.toStdString()); });
    connect(field_, &QLineEdit::returnPressed, this, &SearchHeader::submit);
    connect(field_, &QLineEdit::textChanged, this, &SearchHeader::redraw);
    // Only the store is cleared here; queryChanged() then empties the field. The click may have
    // taken the focus, so it is handed back.
    connect(clear_, &QAbstractButton::clicked, this, [this] {
        parts_.search.setQuery({});
        field_->setFocus(Qt::OtherFocusReason);
    });
    // Unlike a search started by typing, a press of the button also has the query remembered.
    connect(search_, &QAbstractButton::clicked, this, [this] {
        parts_.search.rememberQuery();
        parts_.search.search(false, false);
        field_->setFocus(Qt::OtherFocusReason);
    });
    connect(&parts_.search, &SearchStore::queryChanged, this, &SearchHeader::queryChanged);
    for (auto signal : {&AgentSession::connectedChanged, &AgentSession::statusChanged})
        connect(&parts_.preparation.agent, signal, this, &SearchHeader::redraw);
    connect(&parts_.search, &SearchStore::modalityChanged, this, &SearchHeader::redraw);
    // Takes over a query set before this header existed. A text that isn't empty already triggers
    // redraw() here, so all the widgets it touches must have been made by now.
    field_->setText(QString::fromStdString(parts_.search.query()));
    reread();
}

std::string SearchHeader::searchSymbol() const { return shownSearchSymbol_; }

void SearchHeader::queryChanged() {
    auto query = QString::fromStdString(parts_.search.query());
    // While the user types, the texts already match. Setting the text again would throw the cursor
    // to the end in the middle of an edit.
    if (field_->text() != query) field_->setText(query);
    // A hidden header follows the query but starts no search.
    if (isVisible()) parts_.search.search(false, false);
    redraw();
}

void SearchHeader::redraw() {
    auto face = headerFace({parts_.search.query(), parts_.preparation.agent.connected(),
                            parts_.preparation.agent.status().semanticReady, layoutDirection() == Qt::RightToLeft});
    clear_->setVisible(face.clearShown);
    search_->setEnabled(face.searchEnabled);
    if (face.searchSymbol != shownSearchSymbol_) {
        shownSearchSymbol_ = face.searchSymbol;
        search_->setSymbol(shownSearchSymbol_);
    }
    fileNameCard_->setVisible(face.fileNameCard && !fileNameDismissed_);
    // Asks whether the line would show once the header does. isVisible() would be false before the
    // first show, and the line would then appear unfilled.
    if (fileNameCard_->isVisibleTo(this)) {
        const auto preparing = preparationFace(parts_.preparation.inputs(), false);
        // The same two kinds the click handler acts on; keep them in step, or a button would show
        // that does nothing.
        const bool acts = preparing.kind == PreparationFace::Kind::signIn || preparing.kind == PreparationFace::Kind::ready;
        fileNameAction_->setVisible(acts && preparing.button.has_value());
        if (preparing.button) fileNameAction_->setText(QString::fromStdString(*preparing.button));
        // Signing in waits while the account is busy; for the other kind the face itself decides.
        fileNameAction_->setEnabled(preparing.kind == PreparationFace::Kind::signIn ? !parts_.preparation.inputs().accountBusy
                                                                                 : preparing.buttonEnabled);
        std::string detail;
        // The detail takes the place of the button: with an action to offer it stays empty,
        // otherwise it names the state, with the byte text behind a dot if there is one.
        if (!acts) {
            detail = preparing.title.value_or(progressTitle(parts_.preparation.inputs()));
            if (!preparing.byteText.empty()) detail += " · " + preparing.byteText;  // not-localized: a separator
        }
        fileNameDetail_->setText(QString::fromStdString(detail));
    }
    for (auto* chip : chips_) chip->setSelected(chip->chip().modality == parts_.search.modality());
}

// Sets each text that depends on the language, at the start and after a change of language.
void SearchHeader::reread() {
    field_->setPlaceholderText(localized("描述你要找的内容，或输入文件名"));
    field_->setAccessibleName(localized("搜索文件"));
    clear_->setToolTip(localized("清空搜索（Esc）"));
    clear_->setAccessibleName(localized("清空搜索"));
    search_->setToolTip(localized("搜索"));
    search_->setAccessibleName(localized("搜索"));
    fileNameLine_->setText(localized("当前仅匹配文件名"));
    fileNameDismiss_->setToolTip(localized("隐藏此提示"));
    fileNameDismiss_->setAccessibleName(localized("隐藏此提示"));
    auto chips = kindChips();
    // Stops at the shorter list, so a differing number of kinds leaves the remaining buttons as
    // they are.
    for (std::size_t i = 0; i < chips_.size() && i < chips.size(); ++i) chips_[i]->setChip(chips[i]);
    // Comes last: it renews the chips' selected state and the texts of the file name line, which
    // also depend on the language.
    redraw();
}

void SearchHeader::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Reads the flag and sets it to true in one step: a false value skips the focus for one show,
    // and later shows take it again.
    if (!std::exchange(focusOnShow_, true)) return;
    // After one turn of the event loop, and only if still shown then.
    QTimer::singleShot(0, this, [this] {
        if (isVisible()) field_->setFocus(Qt::OtherFocusReason);
    });
}

void SearchHeader::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    // Direction is one of the inputs of headerFace(), so a switch between left to right and right
    // to left needs a redraw.
    if (event->type() == QEvent::LanguageChange) reread();
    else if (event->type() == QEvent::LayoutDirectionChange) redraw();
}

// Sees the field's events before the field does. Returning true keeps an event from it; a break
// lets it through.
bool SearchHeader::eventFilter(QObject* watched, QEvent* event) {
    if (watched != field_) return QWidget::eventFilter(watched, event);
    switch (event->type()) {
    case QEvent::FocusIn:
    case QEvent::FocusOut:
        bar_->setFocused(event->type() == QEvent::FocusIn);
        break;
    case QEvent::KeyPress: {
        auto* key = static_cast<QKeyEvent*>(event);
        // Arrow keys can carry KeypadModifier, as on macOS, so it doesn't count. With any other
        // modifier the key keeps its usual meaning in the field.
        if (key->modifiers() & ~Qt::KeypadModifier) break;
        // False, when there is no hit to move to, hands the key back to the field.
        if (key->key() == Qt::Key_Down) return arrow(ArrowKey::down);
        if (key->key() == Qt::Key_Up) return arrow(ArrowKey::up);
        if (key->key() == Qt::Key_Escape) {
            // Focus stays in the field; the change of query searches as typing does.
            if (!parts_.search.query().empty()) parts_.search.setQuery({});
            return true;
        }
        break;
    }
    case QEvent::ShortcutOverride: {
        // Esc belongs to the field while it has focus, before any shortcut.
        auto* key = static_cast<QKeyEvent*>(event);
        if (key->key() == Qt::Key_Escape && key->modifiers() == Qt::NoModifier) {
            // Accepting this event makes Qt send Esc as an ordinary key press, which then arrives
            // in the case above.
            event->accept();
            return true;
        }
        break;
    }
    default:
        break;
    }
    return QWidget::eventFilter(watched, event);
}

bool SearchHeader::arrow(ArrowKey key) {
    // Sorts the hits with the same function and order as the results list, so one step of the key
    // is one row there.
    auto next = arrowSelection(ordered(parts_.search.resultOrder(), parts_.search.rankedResults()),
                               parts_.search.selection(), key);
    if (!next) return false;
    // Must precede the signal, so that a listener scrolling to the selection finds the new one.
    parts_.search.setSelection(*next);
    Q_EMIT selectionMovedByKey();
    return true;
}

// Return opens a hit and starts no search, since a change of the query has already done that in a
// visible header. The query is remembered even when returnTarget() finds nothing to open.
void SearchHeader::submit() {
    parts_.search.rememberQuery();
    if (auto target = returnTarget(ordered(parts_.search.resultOrder(), parts_.search.rankedResults()),
                                   parts_.search.selection(), parts_.search.searching()))
        parts_.actions.open(*target);
}

}  // namespace murnvale::app
