// The account window: header, main section, message section and sign-out
// row, rebuilt from the session on every change.
#include "Views/AccountView.h"

#include <algorithm>

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include "Stores/AccountSession.h"
#include "Views/AccountFace.h"
#include "Views/OrlivoSurface.h"
#include "Views/OrlivoSymbols.h"
#include "Views/OrlivoTheme.h"
#include "murnvale/sharedprotocol/Localization.h"

namespace murnvale::app {

namespace {

// Draws the account dialog from the session's current state. The constructor makes the lasting
// parts, the header and the countdown timer, and rebuild() replaces everything below them: it
// picks a section through AccountFace, adds the message and sign-out rows where they apply, and
// fits the window to the result. Session changes and language changes both lead to rebuild(),
// while the timer only rewrites the countdown label. The buttons call the session, directly or as
// a coroutine spawned on its executor, and stateChanged brings the next redraw.
QString text(const char* key) { return QString::fromStdString(L10n::string(key)); }
QString qs(const std::string& s) { return QString::fromStdString(s); }

QLabel* label(const QString& content, qreal size, QFont::Weight weight, bool muted, QWidget* parent) {
    auto* l = new QLabel(content, parent);
    l->setFont(OrlivoTheme::font(size, weight));
    if (muted) {
        auto palette = l->palette();
        palette.setColor(QPalette::WindowText, OrlivoTheme::muted());
        l->setPalette(palette);
    }
    return l;
}

// A small busy indicator: an indeterminate bar.
QProgressBar* spinner(int width, QWidget* parent) {
    auto* bar = new QProgressBar(parent);
    bar->setRange(0, 0);
    bar->setTextVisible(false);
    bar->setFixedSize(width, 6);
    return bar;
}

QColor destructiveRed() {
    return OrlivoTheme::appearance() == Appearance::dark ? QColor(0xFF, 0x45, 0x3A) : QColor(0xFF, 0x3B, 0x30);
}

}  // namespace

// The session is kept by reference, so it has to outlive the window.
AccountView::AccountView(AccountSession& account, std::function<void()> willLogOut, QWidget* parent)
    : QDialog(parent), account_(account), willLogOut_(std::move(willLogOut)) {
    setObjectName("account");
    setWindowModality(Qt::WindowModal);
    setMinimumWidth(kWidth);
    resize(kWidth, height());
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 24, 24, 24);
    layout->setSpacing(24);

    auto* header = new QHBoxLayout;
    heading_ = label({}, 22, QFont::Normal, false, this);
    close_ = new QToolButton(this);
    close_->setObjectName("closeAccount");
    close_->setAutoRaise(true);
    close_->setFixedSize(24, 24);
    close_->setIcon(OrlivoSymbols::icon("xmark", OrlivoTheme::muted(), 14));
    // reject() hides the dialog, so the close button also reaches hideEvent() and its
    // cancelLogin(). Escape takes the same way through QDialog.
    connect(close_, &QToolButton::clicked, this, &QDialog::reject);
    header->addWidget(heading_);
    header->addStretch();
    header->addWidget(close_);
    layout->addLayout(header);

    // Only created here; rebuild() starts it when a countdown label exists and stops it otherwise.
    countdownTimer_ = new QTimer(this);
    countdownTimer_->setInterval(1000);
    connect(countdownTimer_, &QTimer::timeout, this, &AccountView::tick);
    connect(&account_, &AccountSession::stateChanged, this, &AccountView::rebuild);
    applyOrlivoSurface(*this);
    // Has to come last: rebuild() writes to heading_, close_ and countdownTimer_ and adds the body
    // to the dialog's layout, so all of them must exist by now.
    rebuild();
}

void AccountView::changeEvent(QEvent* event) {
    QDialog::changeEvent(event);
    // Texts are looked up when a label is made and are not kept as keys, so a new language needs
    // new labels.
    if (event->type() == QEvent::LanguageChange) rebuild();
}

bool AccountView::event(QEvent* event) {
    // The base class handles the event first. body_ is null until the first rebuild, and a layout
    // request arriving before that has nothing to fit.
    const bool handled = QDialog::event(event);
    // A part that grows after the rebuild (polished on show, a new font) asks for a new layout.
    if (event->type() == QEvent::LayoutRequest && body_) fitContent();
    return handled;
}

void AccountView::hideEvent(QHideEvent* event) {
    QDialog::hideEvent(event);
    // Closing the window abandons a browser sign-in; in other phases this does nothing.
    account_.cancelLogin();
}

void AccountView::rebuild() {
    auto title = text("Valdrune 账户");
    setWindowTitle(title);
    heading_->setText(title);
    close_->setAccessibleName(text("关闭账户窗口"));
    close_->setToolTip(text("关闭账户窗口"));

    // A click on one of the old body's own buttons can lead here, and deleting the body on the
    // spot could destroy the sender while its signal is still being delivered. It is taken out of
    // the layout and hidden at once, and deleted when control is back in the event loop.
    if (body_) {
        layout()->removeWidget(body_);
        body_->hide();
        body_->deleteLater();
    }
    // All of these point into the old body. Clearing them first leaves null for each part the new
    // state does not draw, which tick(), the countdown test below and the test accessors rely on.
    state_ = countdown_ = identityTitle_ = avatar_ = message_ = nullptr;
    primary_ = cancelLogin_ = retry_ = restore_ = signOut_ = nullptr;
    more_ = nullptr;
    body_ = new QWidget(this);
    auto* column = new QVBoxLayout(body_);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(24);

    const auto in = AccountFaceInputs::of(account_);
    switch (accountSection(in)) {
        case AccountSection::progress: buildProgress(*column); break;
        case AccountSection::identity: buildIdentity(*column, true); break;
        case AccountSection::signedOut: buildSignedOut(*column); break;
    }
    if (in.message) buildMessage(*column);
    if (showsSignOutRow(in)) buildSignOutRow(*column);
    // The cast holds because the constructor gave the dialog a QVBoxLayout. With the old body
    // removed, the new one lands directly under the header.
    static_cast<QVBoxLayout*>(layout())->addWidget(body_);
    // A child added to a shown window stays hidden until shown, and a hidden
    // one takes no room: the window would shrink to its header.
    body_->show();

    // tick() fills the label now instead of a second later, and before the height is measured. A
    // running timer is left alone, because start() would begin its second anew and frequent
    // rebuilds could hold the countdown still.
    if (countdown_) {
        tick();
        if (!countdownTimer_->isActive()) countdownTimer_->start();
    } else {
        countdownTimer_->stop();
    }
    // With every text in place, the countdown's too.
    fitContent();
}

void AccountView::fitContent() {
    // The height follows the content at the width the window has (480 at
    // first); the person may make the window larger, never smaller. No
    // invalidate(): it posts a layout request, which calls this again.
    layout()->activate();
    // A window widened to 600 is measured at 600, where wrapped texts may need fewer lines than at
    // 480. One that is not visible yet counts as 480, whatever width it has at that moment.
    const int width = std::max(kWidth, isVisible() ? this->width() : kWidth);
    const int height = layout()->hasHeightForWidth() ? layout()->totalHeightForWidth(width)
                                                     : layout()->totalSizeHint().height();
    // The minimum goes first: shrinking from 400 to 300 with the old minimum still set would stop
    // at 400. Both calls are skipped when nothing changes, since a resize can bring another layout
    // request and event() would then call this again and again.
    if (minimumHeight() != height) setMinimumHeight(height);
    if (size() != QSize(width, height)) resize(width, height);
}

void AccountView::tick() {
    // The deadline is read anew on each tick and compared with the session core's own clock. If it
    // has gone in the meantime, the last text stays until the next rebuild.
    const auto& deadline = account_.core().loginDeadline();
    if (!countdown_ || !deadline) return;
    countdown_->setText(qs(countdownText(*deadline, account_.core().now())));
}

void AccountView::buildProgress(QVBoxLayout& into) {
    const Phase phase = account_.phase();
    auto* block = new QVBoxLayout;
    block->setSpacing(16);
    auto* row = new QHBoxLayout;
    row->setSpacing(12);
    row->addWidget(spinner(28, body_), 0, Qt::AlignVCenter);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(5);
    state_ = label(qs(progressTitle(phase)), 14, QFont::Medium, false, body_);
    texts->addWidget(state_);
    if (phase == Phase::waiting) {
        auto* hint = label(text("请在浏览器中完成登录，完成后此处会自动更新。"), 13, QFont::Normal, true, body_);
        hint->setWordWrap(true);
        texts->addWidget(hint);
    }
    row->addLayout(texts, 1);
    block->addLayout(row);
    // The label starts empty because rebuild() calls tick() once the body is in place. Without a
    // deadline no label is made, and rebuild() then stops the timer.
    if (phase == Phase::waiting && account_.core().loginDeadline()) {
        countdown_ = label({}, 12, QFont::Normal, true, body_);
        block->addWidget(countdown_);
    }
    // These are the phases of a sign-in under way. Restoring and cancelling show their progress
    // with no button to break them off.
    if (phase == Phase::requesting || phase == Phase::waiting || phase == Phase::verifying) {
        cancelLogin_ = new QPushButton(text("取消登录"), body_);
        connect(cancelLogin_, &QPushButton::clicked, this, [this] { account_.cancelLogin(); });
        block->addWidget(cancelLogin_, 0, Qt::AlignLeft);
    }
    into.addLayout(block);
}

// Used in two places: as the main section for a signed-in user, and above the prompt in
// buildSignedOut() for a user who is known but not confirmed.
void AccountView::buildIdentity(QVBoxLayout& into, bool withStatus) {
    const auto& user = account_.user();
    if (!user) return;
    const IdentityTitle id = identityTitle(*user);
    auto* row = new QHBoxLayout;
    row->setSpacing(14);
    avatar_ = label(qs(id.avatar), 19, QFont::Medium, false, body_);
    avatar_->setAlignment(Qt::AlignCenter);
    avatar_->setFixedSize(44, 44);
    // The radius of 22 is half the fixed side of 44, which turns the square label into a circle;
    // the two sizes have to change together.
    avatar_->setStyleSheet(QString("QLabel { background: %1; color: %2; border-radius: 22px; }")
                               .arg(OrlivoTheme::selection().name(), OrlivoTheme::forest().name()));
    avatar_->setAccessibleName({});
    row->addWidget(avatar_, 0, Qt::AlignVCenter);
    auto* lines = new QVBoxLayout;
    lines->setSpacing(5);
    identityTitle_ = label(qs(id.title), 14, QFont::Medium, false, body_);
    identityTitle_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    lines->addWidget(identityTitle_);
    if (id.email) {
        auto* email = label(qs(*id.email), 13, QFont::Normal, true, body_);
        email->setTextInteractionFlags(Qt::TextSelectableByMouse);
        lines->addWidget(email);
    }
    // At most one status line appears. A running refresh comes first; otherwise the session's
    // label is shown only for an unconfirmed user without a message, because a message gets its
    // own section further down.
    if (withStatus) {
        if (account_.refreshing()) {
            auto* status = new QHBoxLayout;
            status->setSpacing(6);
            status->addWidget(spinner(16, body_), 0, Qt::AlignVCenter);
            status->addWidget(label(text("正在更新账户…"), 12, QFont::Normal, true, body_));
            status->addStretch();
            lines->addLayout(status);
        } else if (!account_.message() && !account_.isAuthenticated()) {
            state_ = label(qs(account_.statusLabel()), 12, QFont::Normal, true, body_);
            lines->addWidget(state_);
        }
    }
    row->addLayout(lines, 1);
    into.addLayout(row);
}

void AccountView::buildSignedOut(QVBoxLayout& into) {
    const auto in = AccountFaceInputs::of(account_);
    auto* block = new QVBoxLayout;
    block->setSpacing(16);
    if (in.user) {
        auto* identity = new QVBoxLayout;
        buildIdentity(*identity, true);
        block->addLayout(identity);
    }
    const SignedOutPrompt prompt = signedOutPrompt(in);
    // The prompt holds lookup keys, not finished texts, so both its line and its button go through
    // text() here.
    auto* line = label(text(prompt.line), 13, QFont::Normal, true, body_);
    line->setWordWrap(true);
    block->addWidget(line);
    primary_ = new QPushButton(text(prompt.button), body_);
    primary_->setMinimumHeight(32);
    makeProminent(*primary_);
    // The prompt's flag picks the operation as well as the wording: a saved user who needs no new
    // sign-in gets confirmLogin(), a coroutine that has to be spawned, and the other two prompts
    // call login() directly.
    if (prompt.confirms)
        connect(primary_, &QPushButton::clicked, this, [this] { spawn(account_.executor(), account_.confirmLogin()); });
    else
        connect(primary_, &QPushButton::clicked, this, [this] { account_.login(); });
    block->addWidget(primary_);
    into.addLayout(block);
}

// Needs a session that has a message: rebuild() tests this before the call, and the optional is
// read below without another test.
void AccountView::buildMessage(QVBoxLayout& into) {
    const auto in = AccountFaceInputs::of(account_);
    auto* block = new QVBoxLayout;
    block->setSpacing(10);
    auto* row = new QHBoxLayout;
    row->setSpacing(6);
    auto* symbol = new QLabel(body_);
    symbol->setPixmap(OrlivoSymbols::pixmap("exclamationmark.circle", OrlivoTheme::muted(), 14, devicePixelRatioF()));
    row->addWidget(symbol, 0, Qt::AlignTop);
    message_ = label(qs(L10n::display(*in.message)), 13, QFont::Normal, true, body_);
    message_->setWordWrap(true);
    row->addWidget(message_, 1);
    block->addLayout(row);

    // The choice is made from the message as the session gave it, not from the displayed text,
    // because messageActions() compares exact wording.
    const MessageActions actions = messageActions(in);
    if (actions == MessageActions::retry) {
        retry_ = new QPushButton(text("重试"), body_);
        connect(retry_, &QPushButton::clicked, this, [this] {
            // The session is passed as a parameter and not captured. Parameters are kept in the
            // coroutine's frame, while captures belong to the lambda object, a temporary that is
            // gone once this statement ends, possibly with the coroutine still suspended.
            spawn(account_.executor(), [](AccountSession& a) -> Task<void> {
                try {
                    co_await a.refreshIfNeeded(true);
                } catch (...) {
                    // What the user sees of a failed refresh is the session's message.
                }
            }(account_));
        });
        block->addWidget(retry_, 0, Qt::AlignLeft);
    } else if (actions == MessageActions::restoreAndMore || actions == MessageActions::more) {
        auto* buttons = new QHBoxLayout;
        buttons->setSpacing(8);
        if (actions == MessageActions::restoreAndMore) {
            restore_ = new QPushButton(text("恢复登录"), body_);
            connect(restore_, &QPushButton::clicked, this,
                    [this] { spawn(account_.executor(), account_.restore(true)); });
            buttons->addWidget(restore_);
        }
        more_ = new QToolButton(body_);
        more_->setText(text("更多"));
        more_->setPopupMode(QToolButton::InstantPopup);
        // setMenu() takes no ownership. The button as parent does, so the menu goes away with the
        // old body at the next rebuild.
        auto* menu = new QMenu(more_);
        auto* clear = menu->addAction(text("清理本机登录状态…"));
        // Clearing the local sign-in state asks the same question and runs the same logout() as
        // the sign-out row.
        connect(clear, &QAction::triggered, this, &AccountView::confirmLogout);
        more_->setMenu(menu);
        buttons->addWidget(more_);
        buttons->addStretch();
        block->addLayout(buttons);
    }
    into.addLayout(block);
}

void AccountView::buildSignOutRow(QVBoxLayout& into) {
    auto* row = new QHBoxLayout;
    row->addStretch();
    signOut_ = new QPushButton(text("退出登录…"), body_);
    auto palette = signOut_->palette();
    palette.setColor(QPalette::ButtonText, destructiveRed());
    signOut_->setPalette(palette);
    signOut_->setEnabled(!account_.isBusy());
    connect(signOut_, &QPushButton::clicked, this, &AccountView::confirmLogout);
    row->addWidget(signOut_);
    into.addLayout(row);
}

void AccountView::confirmLogout() {
    // The QPointer turns null when the closed box is deleted. A second request while the question
    // is open therefore does nothing, and a later one opens a new box.
    if (confirmation_) return;
    // The parent is the dialog, not body_, so a rebuild while the question is open does not take
    // the box away.
    confirmation_ = new QMessageBox(this);
    confirmation_->setObjectName("logoutConfirmation");
    confirmation_->setAttribute(Qt::WA_DeleteOnClose);
    confirmation_->setWindowModality(Qt::WindowModal);
    confirmation_->setIcon(QMessageBox::Warning);
    confirmation_->setText(text("退出当前账户？"));
    confirmation_->setInformativeText(text("保留本机文件和索引。浏览器及其他设备的登录不受影响。"));
    auto* confirm = confirmation_->addButton(text("退出登录"), QMessageBox::DestructiveRole);
    // Our own cancel button: a standard one would take Qt's untranslated text.
    auto* cancel = confirmation_->addButton(text("取消"), QMessageBox::RejectRole);
    // Return and Escape both lead to cancel by default, so signing out takes a deliberate choice
    // of the other button.
    confirmation_->setDefaultButton(cancel);
    confirmation_->setEscapeButton(cancel);
    auto palette = confirm->palette();
    palette.setColor(QPalette::ButtonText, destructiveRed());
    confirm->setPalette(palette);
    connect(confirm, &QPushButton::clicked, this, [this] {
        // Both values are parameters, so they live in the coroutine's frame. The callback is a
        // copy and can still run if the window is gone before the executor starts the task; the
        // session is a reference and has to last until logout() ends.
        spawn(account_.executor(), [](std::function<void()> willLogOut, AccountSession& a) -> Task<void> {
            if (willLogOut) willLogOut();
            co_await a.logout();
        }(willLogOut_, account_));
    });
    // open() returns at once, without the nested event loop of exec(); the answer arrives through
    // the click connected above.
    confirmation_->open();
}

}  // namespace murnvale::app
