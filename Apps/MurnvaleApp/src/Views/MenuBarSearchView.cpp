// The quick-search panel's widgets, made once; store signals, focus and
// language changes only set texts, symbols and enabled states.
#include "Views/MenuBarSearchView.h"

#include <QEvent>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QShortcut>
#include <QStyle>
#include <QTimer>
#include <QVBoxLayout>

#include "Stores/AgentSession.h"
#include "Stores/ErrorText.h"
#include "Stores/SearchStore.h"
#include "Stores/WorkspaceStore.h"
#include "Views/LocalizationEnvironment.h"
#include "Views/MenuBarSearchFace.h"
#include "Views/OrlivoSurface.h"
#include "Views/OrlivoSymbols.h"
#include "murnvale/sharedprotocol/Localization.h"

namespace murnvale::app {

namespace {

// Builds a fixed-width panel in the constructor and wires its controls to the stores and to the
// hooks that close the panel, raise the main window or quit. Typing, agent signals and the panel's
// own state changes end in redraw, which reads the agent afresh, asks the face functions what to
// show and then raises a pending failure alert. A search goes the other way: the trimmed draft is
// written to the search store, the workspace page is switched, and the panel gives way to the main
// window. Pausing runs as a coroutine that reports back through indexRequestEnded.
QString qtext(const std::string& text) { return QString::fromStdString(text); }
QString lookup(const char* key) { return qtext(L10n::string(key)); }

constexpr int kPanelWidth = 360;
constexpr int kRowPadding = 6;
constexpr int kRowHeight = 28;
constexpr int kIconBox = 18;
constexpr qreal kIconSize = 13;

// Changes a copy of the widget's palette and sets it back, so just the text colour of a label
// differs and the other roles stay as they were.
void setMuted(QWidget& widget) {
    auto palette = widget.palette();
    palette.setColor(QPalette::WindowText, OrlivoTheme::muted());
    widget.setPalette(palette);
}

}  // namespace

// ---- Rows and buttons.

MenuBarActionButton::MenuBarActionButton(std::string symbol, bool muted, QWidget* parent)
    : QAbstractButton(parent), symbol_(std::move(symbol)), muted_(muted) {
    setFont(OrlivoTheme::font(13, QFont::Normal));
    // Rows are reached with Tab but not by a click, so clicking one does not take the keyboard
    // focus from the search field.
    setFocusPolicy(Qt::TabFocus);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void MenuBarActionButton::setHint(QString hint) {
    hint_ = std::move(hint);
    update();
}

QSize MenuBarActionButton::sizeHint() const {
    // Padding on both sides, the icon box, a gap of 8 and the text: a title 100 wide gives 12 + 18
    // + 8 + 100 = 138, and a hint 40 wide adds 48.
    const int width = 2 * kRowPadding + kIconBox + 8 + fontMetrics().horizontalAdvance(text()) +
                      (hint_.isEmpty() ? 0 : 8 + QFontMetrics(OrlivoTheme::font(11, QFont::Normal)).horizontalAdvance(hint_));
    // The row grows with its font: a font 20 high keeps the minimum of 28, one 24 high gives 32.
    return {width, std::max(kRowHeight, fontMetrics().height() + 8)};
}

bool MenuBarActionButton::event(QEvent* event) {
    if (event->type() == QEvent::Enter || event->type() == QEvent::Leave) {
        hovering_ = event->type() == QEvent::Enter;
        update();
    }
    // The event is passed on in every case, since the base class dispatches painting, presses,
    // keys and focus from here.
    return QAbstractButton::event(event);
}

void MenuBarActionButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    if (hovering_ || isDown()) {
        QPainterPath shape;
        shape.addRoundedRect(QRectF(rect()), 5, 5);
        painter.fillPath(shape, OrlivoTheme::selection());
    }
    if (hasFocus()) {
        QColor ring = OrlivoTheme::accent();
        ring.setAlphaF(0.5);
        painter.setPen(QPen(ring, 2));
        // The pen is 2 wide and centred on its path, so the path moves in by 1 to keep the whole
        // stroke inside the widget.
        painter.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 5, 5);
    }
    const QRect inner = rect().adjusted(kRowPadding, 0, -kRowPadding, 0);
    // The rectangles below are laid out left to right; visualRect mirrors each within the inner
    // area when it is drawn, so right-to-left needs no second set of sums.
    const auto direction = layoutDirection();
    QRect icon(inner.left(), inner.top() + (inner.height() - kIconBox) / 2, kIconBox, kIconBox);
    const QFont small = OrlivoTheme::font(11, QFont::Normal);
    const int hintWidth = hint_.isEmpty() ? 0 : QFontMetrics(small).horizontalAdvance(hint_) + 1;
    QRect hint(inner.right() - hintWidth, inner.top(), hintWidth, inner.height());
    // QRect::right() is the last pixel inside, hence the odd offsets. In a row 336 wide the icon
    // covers 6 to 23 and the title starts at 32. A hint 40 wide gets a box of 41 from 288, so the
    // title is 288 - 23 - 17 = 248 wide, ends at 279 and leaves 8 pixels free on either side. A
    // row too narrow gives width 0 instead of a negative one.
    QRect title(icon.right() + 9, inner.top(), std::max(0, hint.left() - icon.right() - 17), inner.height());
    const QColor ink = muted_ ? OrlivoTheme::muted() : OrlivoTheme::ink();
    // The icon is muted in every row; muted_ changes the title's ink alone. Passing the device
    // pixel ratio asks for a picture that suits the screen's density.
    auto symbol = OrlivoSymbols::pixmap(symbol_, OrlivoTheme::muted(), kIconSize, devicePixelRatioF());
    // Without a picture the row still draws its texts, and the icon's space stays empty.
    if (!symbol.isNull()) {
        const QRect at = QStyle::visualRect(direction, inner, icon);
        painter.drawPixmap(QRectF(QPointF(at.center()) - QPointF(kIconSize / 2 - 0.5, kIconSize / 2 - 0.5),
                                  QSizeF(kIconSize, kIconSize)),
                           symbol, QRectF(symbol.rect()));
    }
    painter.setPen(ink);
    painter.setFont(font());
    // A title too wide for its space ends in an ellipsis, while the hint is drawn unshortened.
    painter.drawText(QStyle::visualRect(direction, inner, title), Qt::AlignVCenter | Qt::AlignLeading,
                     fontMetrics().elidedText(text(), Qt::ElideRight, title.width()));
    if (!hint_.isEmpty()) {
        painter.setPen(OrlivoTheme::muted());
        painter.setFont(small);
        painter.drawText(QStyle::visualRect(direction, inner, hint), Qt::AlignVCenter | Qt::AlignLeading, hint_);
    }
}

MenuBarSearchFrame::MenuBarSearchFrame(QWidget* parent) : QWidget(parent) { setFixedHeight(32); }

void MenuBarSearchFrame::setFocused(bool focused) {
    // Setting the same state again costs no repaint, so hideEvent can clear it even when the focus
    // event already has.
    if (focused == focused_) return;
    focused_ = focused;
    update();
}

void MenuBarSearchFrame::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath shape;
    shape.addRoundedRect(QRectF(rect()), 6, 6);
    painter.fillPath(shape, OrlivoTheme::surface());
    painter.setPen(QPen(focused_ ? OrlivoTheme::accent() : OrlivoTheme::line(), 1));
    painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 5.5, 5.5);
}

// ---- The panel.

MenuBarSearchView::MenuBarSearchView(AgentSession& agent, SearchStore& search, WorkspaceStore& workspace, Hooks hooks,
                                     QWidget* parent)
    : QWidget(parent), agent_(agent), search_(search), workspace_(workspace), hooks_(std::move(hooks)) {
    setObjectName("menuBarSearch");
    setFixedWidth(kPanelWidth);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(12, 12, 12, 12);
    column->setSpacing(4);

    frame_ = new MenuBarSearchFrame(this);
    auto* row = new QHBoxLayout(frame_);
    row->setContentsMargins(10, 3, 5, 3);
    row->setSpacing(6);
    field_ = new QLineEdit(frame_);
    field_->setFrame(false);
    field_->setFont(OrlivoTheme::font(13, QFont::Normal));
    // The frame around the field shows the focus, so the ring macOS would draw is switched off.
    field_->setAttribute(Qt::WA_MacShowFocusRect, false);
    field_->setStyleSheet("QLineEdit { background: transparent; border: none; }");
    field_->installEventFilter(this);
    clear_ = new OrlivoSymbolButton("xmark.circle.fill", false, {20, 20}, 14, frame_);
    clear_->setCursor(Qt::ArrowCursor);
    submit_ = new OrlivoSymbolButton("arrow.right", true, {26, 22}, 14, frame_);
    row->addWidget(field_, 1);
    row->addWidget(clear_);
    row->addWidget(submit_);
    column->addWidget(frame_);

    auto* actions = new QVBoxLayout;
    actions->setSpacing(0);
    openMain_ = new MenuBarActionButton("arrow.up.forward.app", false, this);
    library_ = new MenuBarActionButton("folder", false, this);
    actions->addWidget(openMain_);
    actions->addWidget(library_);
    column->addLayout(actions);
    column->addWidget(new OrlivoRule(this));

    auto* status = new QHBoxLayout;
    status->setContentsMargins(kRowPadding, 0, kRowPadding, 0);
    status->setSpacing(8);
    statusIcon_ = new OrlivoSymbolView("checkmark.circle", OrlivoTheme::Colour::muted, kIconSize, this);
    statusIcon_->setFixedSize(kIconBox, kIconBox);
    // The title wraps over the file count instead of being cut: a status such
    // as "Some files are not finished" is the point of the row.
    statusTitle_ = new QLabel(this);
    statusTitle_->setFont(OrlivoTheme::font(13, QFont::Normal));
    // Ignoring the text's own width lets the label take what the row leaves, so a long status
    // wraps instead of squeezing the button.
    statusTitle_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    // Markup characters in a status are shown as they are, not interpreted.
    statusTitle_->setTextFormat(Qt::PlainText);
    statusTitle_->setWordWrap(true);
    fileCount_ = new QLabel(this);
    fileCount_->setFont(OrlivoTheme::font(11, QFont::Normal));
    fileCount_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    pause_ = new QPushButton(this);
    pause_->setFont(OrlivoTheme::font(11, QFont::Normal));
    pause_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    auto* statusRow = new QWidget(this);
    statusRow->setMinimumHeight(kRowHeight);
    statusRow->setLayout(status);
    auto* texts = new QVBoxLayout;
    texts->setContentsMargins(0, 6, 0, 6);
    texts->setSpacing(1);
    texts->addWidget(statusTitle_);
    texts->addWidget(fileCount_);
    // Kept at the top, the icon stays beside the title's first line when the title wraps.
    status->addWidget(statusIcon_, 0, Qt::AlignTop);
    status->addLayout(texts, 1);
    status->addSpacing(4);
    status->addWidget(pause_);
    column->addWidget(statusRow);
    column->addWidget(new OrlivoRule(this));

    quit_ = new MenuBarActionButton("power", true, this);
    column->addWidget(quit_);
    applyOrlivoSurface(*this);
    setMuted(*fileCount_);

    connect(field_, &QLineEdit::textChanged, this, &MenuBarSearchView::redraw);
    connect(field_, &QLineEdit::returnPressed, this, &MenuBarSearchView::submitSearch);
    // Clearing emits textChanged, so the redraw that hides this button has run before the focus
    // returns to the field for further typing.
    connect(clear_, &QAbstractButton::clicked, this, [this] {
        field_->clear();
        field_->setFocus(Qt::OtherFocusReason);
    });
    connect(submit_, &QAbstractButton::clicked, this, &MenuBarSearchView::submitSearch);
    connect(openMain_, &QAbstractButton::clicked, this, [this] { showMainWindow(true); });
    connect(library_, &QAbstractButton::clicked, this, [this] { showMainWindow(false); });
    connect(quit_, &QAbstractButton::clicked, this, [this] { hooks_.quit(); });
    connect(pause_, &QPushButton::clicked, this, &MenuBarSearchView::pauseOrResume);
    auto* quitKey = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q), this);
    // With the window context the shortcut works wherever the focus is within the panel's window,
    // not just in the field.
    quitKey->setContext(Qt::WindowShortcut);
    connect(quitKey, &QShortcut::activated, this, [this] { hooks_.quit(); });
    auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
    escape->setContext(Qt::WindowShortcut);
    connect(escape, &QShortcut::activated, this, [this] { hooks_.dismiss(); });

    // redraw reads all its values anew, so it need not know which of these signals arrived.
    for (auto signal : {&AgentSession::statusChanged, &AgentSession::connectedChanged, &AgentSession::startingChanged})
        connect(&agent_, signal, this, &MenuBarSearchView::redraw);
    whenLanguageChanges(*this, [this] { reread(); });
}

QMessageBox* MenuBarSearchView::alert() const { return alert_.data(); }

// Both the submit button's state and submitSearch ask this, so Return and the button follow one
// rule.
bool MenuBarSearchView::canSearch() const { return canSearchDraft(agent_.connected(), field_->text().toStdString()); }

// Looks up the texts that do not depend on the state; the closing redraw renews those that do,
// such as the status title and the pause button.
void MenuBarSearchView::reread() {
    field_->setPlaceholderText(lookup("描述你要找的内容"));
    field_->setAccessibleName(lookup("菜单栏搜索"));
    clear_->setAccessibleName(lookup("清空搜索"));
    submit_->setAccessibleName(lookup("搜索"));
    openMain_->setText(lookup("打开主窗口"));
    library_->setText(lookup("资料库…"));
    quit_->setText(lookup("退出 Orlivo"));
    // The platform's own spelling of the quit key.
    quit_->setHint(QKeySequence(QKeySequence::Quit).toString(QKeySequence::NativeText));
    redraw();
}

void MenuBarSearchView::redraw() {
    const std::string draft = field_->text().toStdString();
    clear_->setVisible(draftClearShown(draft));
    submit_->setEnabled(canSearch());
    submit_->setSymbol(submitArrowSymbol(layoutDirection() == Qt::RightToLeft));
    // The values go in by position and must keep the field order of MenuBarStatusInputs; swapping
    // the first two booleans would still compile.
    const auto face = menuBarStatusFace(
        {agent_.connected(), agent_.status().paused, agent_.status().indexed, agent_.indexTitle(), changingIndex_});
    statusIcon_->setName(face.symbol);
    const QString title = qtext(face.title);
    // The tool tip doubles as a record of the last title shown, so an unchanged title does not
    // make the wrapped label lay out again.
    if (statusTitle_->toolTip() != title) {
        statusTitle_->setToolTip(title);
        statusTitle_->setText(title);
    }
    fileCount_->setText(qtext(face.fileCount));
    pause_->setText(qtext(face.buttonTitle));
    pause_->setAccessibleName(qtext(face.buttonAccessibility));
    pause_->setEnabled(face.buttonEnabled);
    // A failure that came in while the panel was hidden waits in indexError_ until a redraw finds
    // the panel visible.
    showAlertIfNeeded();
}

void MenuBarSearchView::submitSearch() {
    // Return gets here even while the submit button is disabled, so the rule is tested again.
    if (!canSearch()) return;
    const std::string query = submittedQuery(field_->text().toStdString());
    // Modality and source filters left from an earlier search are dropped before the new query
    // goes in, so they do not carry over to it.
    search_.setModality(std::nullopt);
    search_.setSourceFilters(std::nullopt);
    search_.setQuery(query);
    workspace_.setPage(WorkspacePage::search);
    // A counter, not a flag: going from 3 to 4 is a change even when the search page is already
    // the current one.
    workspace_.setFocusRequest(workspace_.focusRequest() + 1);
    search_.rememberQuery();
    search_.search(false, false);
    // The draft stays in the field; nothing here clears it.
    hooks_.dismiss();
    hooks_.showMainWindow();
}

// Both rows share this path, but just the search page gets a new focus request; the library is
// opened without one.
void MenuBarSearchView::showMainWindow(bool searchPage) {
    workspace_.setPage(searchPage ? WorkspacePage::search : WorkspacePage::library);
    if (searchPage) workspace_.setFocusRequest(workspace_.focusRequest() + 1);
    hooks_.dismiss();
    hooks_.showMainWindow();
}

void MenuBarSearchView::pauseOrResume() {
    if (changingIndex_) return;
    // Set before the redraw, so the button is already disabled when the request starts and a
    // second click cannot send another action.
    changingIndex_ = true;
    redraw();
    // The action is fixed from the paused state at this moment, so a status that arrives during
    // the request does not turn it round.
    spawn(agent_.executor(), changeIndexing(agent_, this, indexingAction(agent_.status().paused)));
}

// The parameters live in the coroutine's own frame, and the QPointer reads null once the view is
// destroyed. The session is held by reference and has to outlive the request. Success is reported
// as an empty failure, so a living view hears of either outcome and changingIndex_ does not stay
// set.
Task<void> MenuBarSearchView::changeIndexing(AgentSession& agent, QPointer<MenuBarSearchView> view,
                                             AgentAction action) {
    std::optional<std::string> failure;
    try {
        // The reply's status reaches the session inside workRequest.
        auto sending = agent.workRequest(AgentRequest(action));
        co_await std::move(sending);
    } catch (...) {
        failure = localizedDescription(std::current_exception());
    }
    // Tested after the wait, since the view may have been destroyed during it.
    if (view) view->indexRequestEnded(std::move(failure));
}

void MenuBarSearchView::indexRequestEnded(std::optional<std::string> failure) {
    // A success leaves an earlier failure in place, so one that has not been shown yet is not
    // lost; closing the alert is what clears it.
    if (failure) indexError_ = std::move(failure);
    // Cleared before the redraw, which would otherwise leave the button disabled until some later
    // signal.
    changingIndex_ = false;
    redraw();
}

void MenuBarSearchView::showAlertIfNeeded() {
    // alert_ becomes null by itself when the box is deleted, so redraws during an open alert do
    // not stack a second one.
    if (!indexError_ || alert_ || !isVisible()) return;
    // The title also heads the box: a window manager may show no title bar.
    auto* alert = new QMessageBox(QMessageBox::Warning, lookup("索引操作未完成"), lookup("索引操作未完成"),
                                  QMessageBox::NoButton, this);
    alert->setInformativeText(qtext(L10n::display(*indexError_)));
    alert->setWindowModality(Qt::WindowModal);
    // The reject role lets Escape close the box like the button does.
    alert->addButton(lookup("好"), QMessageBox::RejectRole);
    alert->setAttribute(Qt::WA_DeleteOnClose);
    // However it closes, the failure is forgotten.
    connect(alert, &QDialog::finished, this, [this] { indexError_.reset(); });
    // Stored before the box opens, so a redraw set off while it comes up already finds it.
    alert_ = alert;
    // open() returns at once, unlike exec(), so redraw is not held in a nested event loop; the end
    // arrives through finished.
    alert->open();
}

// One filter serves two objects, the field and the window that holds the panel. It just observes:
// the base class returns false, so the events go on to their targets.
bool MenuBarSearchView::eventFilter(QObject* watched, QEvent* event) {
    if (watched == field_ && (event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut)) {
        frame_->setFocused(event->type() == QEvent::FocusIn);
    } else if (watched == watchedWindow_) {
        // The field's focus follows the panel window's key state.
        if (event->type() == QEvent::WindowActivate) field_->setFocus(Qt::ActiveWindowFocusReason);
        else if (event->type() == QEvent::WindowDeactivate) field_->clearFocus();
    }
    return QWidget::eventFilter(watched, event);
}

void MenuBarSearchView::keyPressEvent(QKeyEvent* event) {
    // Where the window's shortcuts do not reach (the field passes these keys on).
    if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) return hooks_.dismiss();
    // The modifiers must match exactly, so Ctrl+Shift+Q goes on to the base class.
    if (event->key() == Qt::Key_Q && event->modifiers() == Qt::ControlModifier) return hooks_.quit();
    QWidget::keyPressEvent(event);
}

void MenuBarSearchView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // The view may have moved to another window since it was last shown. The old window drops the
    // filter before the new one gets it, and showing again in the same window installs nothing.
    if (window() != watchedWindow_) {
        if (watchedWindow_) watchedWindow_->removeEventFilter(this);
        watchedWindow_ = window();
        if (watchedWindow_ != this) watchedWindow_->installEventFilter(this);
    }
    // Once the panel is up; a compositor that refuses the activation leaves it unfocused.
    QTimer::singleShot(0, this, [this] {
        // The panel may be hidden again before the timer fires, and then the field is left alone.
        // Having this as its context, the timer does not call a deleted view.
        if (isVisible()) field_->setFocus(Qt::PopupFocusReason);
    });
    // The panel counts as visible by now, so this redraw can also raise an alert held back while
    // it was hidden.
    redraw();
}

void MenuBarSearchView::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    // Drops the focus and then the frame's outline, so the next show starts from an unfocused
    // look.
    field_->clearFocus();
    frame_->setFocused(false);
}

void MenuBarSearchView::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    // The submit arrow's symbol depends on the direction and is chosen in redraw, so Qt's own
    // mirroring of the layout would not turn it.
    if (event->type() == QEvent::LayoutDirectionChange) redraw();
}

}  // namespace murnvale::app
