// The account connection panel.
#include "Views/AccountConnectionPanel.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include "Stores/CloudSourceList.h"
#include "Stores/CloudWorkStore.h"
#include "Stores/NativeAuthorization.h"
#include "Stores/NativeCollections.h"
#include "Stores/NativeWorkConnection.h"
#include "Stores/PendingConnection.h"
#include "Views/OrlivoSurface.h"
#include "Views/OrlivoSymbols.h"
#include "Views/OrlivoTheme.h"
#include "Views/SourcePageParts.h"
#include "murnvale/sharedprotocol/Localization.h"

namespace murnvale::app {

namespace {

// Builds the blocks for the panel's states once and afterwards only changes their visibility and
// texts. Store signals, a language change and showing the panel all lead to redraw(), which reads
// the inputs afresh and takes the state from panelState(). Buttons call the store and do not touch
// the display themselves; the result comes back through its signals. A one-second timer refreshes
// the countdown alone while a broker session exists. The service check started for display is tied
// to the platform it was started for and is cancelled on hiding, on destruction or when another
// replaces it.
QString text(const char* key) { return qtext(L10n::string(key)); }

// An empty range makes Qt show a moving bar without a percentage, as the length of the wait is
// unknown.
QProgressBar* busyIndicator(QWidget* parent) {
    auto* bar = new QProgressBar(parent);
    bar->setRange(0, 0);
    bar->setTextVisible(false);
    bar->setFixedSize(28, 6);
    return bar;
}

// A block of its own rows, no margins, 8 points between them.
QVBoxLayout* blockColumn(QWidget* block) {
    auto* column = new QVBoxLayout(block);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);
    return column;
}

// The row joins the column before it is filled; the column then owns it.
QHBoxLayout* labelRow(QVBoxLayout* column, int spacing) {
    auto* row = new QHBoxLayout;
    row->setSpacing(spacing);
    column->addLayout(row);
    return row;
}

// Redraws are frequent and mostly find the same text, so an unchanged one is not set again.
void setButtonText(QPushButton& button, const QString& value) {
    if (button.text() != value) button.setText(value);
}

}  // namespace

// Both references are kept and must outlive the panel. Blocks are created without texts; the
// redraw at the end fills them.
AccountConnectionPanel::AccountConnectionPanel(CloudWorkStore& cloudWork, SerialExecutor& executor, QWidget* parent)
    : QWidget(parent), cloud_(cloudWork), executor_(executor) {
    setObjectName("accountConnectionPanel");
    setFixedWidth(kWidth);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(24, 24, 24, 24);
    column->setSpacing(16);

    // 1-4. Title and what the connection does.
    title_ = toneLabel(this, 22, QFont::Normal, Tone::ink, true);
    subtitle_ = toneLabel(this, 13, QFont::Normal, Tone::muted, true);
    scope_ = toneLabel(this, 13, QFont::Normal, Tone::muted, true);
    storage_ = toneLabel(this, 12, QFont::Normal, Tone::muted, true);
    for (auto* label : {title_, subtitle_, scope_, storage_}) column->addWidget(label);

    // 5. The state blocks; the one whose condition holds first is shown.
    notConfigured_ = new QWidget(this);
    {
        auto* block = blockColumn(notConfigured_);
        auto* row = labelRow(block, 6);
        row->addWidget(new OrlivoSymbolView("clock", OrlivoTheme::Colour::ink, 14, notConfigured_));
        notConfiguredTitle_ = toneLabel(notConfigured_, 13, QFont::Normal, Tone::ink);
        row->addWidget(notConfiguredTitle_, 1);
        notConfiguredText_ = toneLabel(notConfigured_, 13, QFont::Normal, Tone::muted, true);
        block->addWidget(notConfiguredText_);
        missingSetting_ = toneLabel(notConfigured_, 12, QFont::Normal, Tone::muted, true);
        // Selectable, so that the setting's name can be copied.
        missingSetting_->setTextInteractionFlags(Qt::TextSelectableByMouse);
        block->addWidget(missingSetting_);
    }
    authorising_ = new QWidget(this);
    {
        auto* block = blockColumn(authorising_);
        auto* row = labelRow(block, 10);
        row->addWidget(busyIndicator(authorising_), 0, Qt::AlignVCenter);
        progress_ = toneLabel(authorising_, 13, QFont::Normal, Tone::ink, true);
        row->addWidget(progress_, 1, Qt::AlignVCenter);
        countdown_ = toneLabel(authorising_, 12, QFont::Normal, Tone::muted);
        block->addWidget(countdown_);
        reopen_ = new QPushButton(authorising_);
        // Inside a dialog Qt would otherwise let Return press this button.
        reopen_->setAutoDefault(false);
        block->addWidget(reopen_, 0, Qt::AlignLeading);
    }
    checking_ = new QWidget(this);
    {
        auto* block = blockColumn(checking_);
        auto* row = labelRow(block, 10);
        row->addWidget(busyIndicator(checking_), 0, Qt::AlignVCenter);
        checkingText_ = toneLabel(checking_, 13, QFont::Normal, Tone::ink);
        row->addWidget(checkingText_, 1, Qt::AlignVCenter);
    }
    checkFailed_ = new QWidget(this);
    {
        auto* block = blockColumn(checkFailed_);
        auto* row = labelRow(block, 6);
        row->addWidget(new OrlivoSymbolView("wifi.exclamationmark", OrlivoTheme::Colour::muted, 14, checkFailed_));
        checkFailedText_ = toneLabel(checkFailed_, 13, QFont::Normal, Tone::muted, true);
        row->addWidget(checkFailedText_, 1);
        checkFailedAgain_ = new QPushButton(checkFailed_);
        checkFailedAgain_->setAutoDefault(false);
        block->addWidget(checkFailedAgain_, 0, Qt::AlignLeading);
    }
    unavailable_ = new QWidget(this);
    {
        auto* block = blockColumn(unavailable_);
        auto* row = labelRow(block, 6);
        row->addWidget(new OrlivoSymbolView("clock", OrlivoTheme::Colour::ink, 14, unavailable_));
        unavailableText_ = toneLabel(unavailable_, 13, QFont::Normal, Tone::ink, true);
        row->addWidget(unavailableText_, 1);
        unavailableAgain_ = new QPushButton(unavailable_);
        unavailableAgain_->setAutoDefault(false);
        block->addWidget(unavailableAgain_, 0, Qt::AlignLeading);
    }
    // All five blocks share one place in the column; hidden ones take no room. The ready state has
    // no block, so nothing shows here then.
    for (auto* block : {notConfigured_, authorising_, checking_, checkFailed_, unavailable_}) column->addWidget(block);

    // 6. The last attempt's failure, for copying.
    error_ = toneLabel(this, 13, QFont::Normal, Tone::orange, true);
    error_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    column->addWidget(error_);

    // 7. Buttons.
    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(12);
    cancel_ = new QPushButton(this);
    cancel_->setAutoDefault(false);
    signIn_ = new QPushButton(this);
    makeProminent(*signIn_);
    buttons->addWidget(cancel_, 0, Qt::AlignVCenter);
    // The stretch keeps cancel at the leading edge and sign-in at the trailing edge, also when
    // sign-in is hidden.
    buttons->addStretch(1);
    buttons->addWidget(signIn_, 0, Qt::AlignVCenter);
    column->addLayout(buttons);
    applyOrlivoSurface(*this);

    auto& cloud = cloud_;
    connect(cancel_, &QPushButton::clicked, this, [this] { cloud_.native().cancelSelection(); });
    // The platform is read at the click, so the button follows a change of service without a new
    // connection.
    connect(signIn_, &QPushButton::clicked, this, [this] { cloud_.nativeAuthorization().authorizeNative(platform_); });
    connect(reopen_, &QPushButton::clicked, this, [this] { cloud_.nativeAuthorization().reopenNativeAuthorization(); });
    for (auto* again : {checkFailedAgain_, unavailableAgain_})
        connect(again, &QPushButton::clicked, this, &AccountConnectionPanel::checkAgain);
    // The inputs come from several store objects, and a change in any of these four redraws the
    // whole panel.
    connect(&cloud.nativeAuthorization(), &NativeAuthorization::changed, this, &AccountConnectionPanel::redraw);
    connect(&cloud.nativeCollections(), &NativeCollections::changed, this, &AccountConnectionPanel::redraw);
    connect(&cloud.pending(), &PendingConnection::changed, this, &AccountConnectionPanel::redraw);
    connect(&cloud.list(), &CloudSourceList::errorChanged, this, &AccountConnectionPanel::redraw);
    ticker_.setInterval(1000);
    connect(&ticker_, &QTimer::timeout, this, &AccountConnectionPanel::redrawCountdown);
    // The panel is not yet visible, so this fills the texts without starting a service check.
    redraw();
}

// By the time the base class is destroyed, hideEvent() of this class can no longer be reached, so
// the check is cancelled here.
AccountConnectionPanel::~AccountConnectionPanel() { stopDisplayCheck(); }

// Takes one snapshot of the store, so that the state and the sign-in button in a redraw rest on
// the same values.
ConnectionPanelInputs AccountConnectionPanel::inputs() const {
    const auto& cloud = cloud_;
    ConnectionPanelInputs in;
    in.configured = cloud.nativeAuthorization().authorizationServiceURL().has_value();
    in.busyProvider = cloud.pending().busyProvider();
    in.checking = cloud.nativeAuthorization().checkingNativeService();
    in.serviceError = cloud.nativeAuthorization().nativeServiceError();
    in.available = cloud.nativeAuthorization().nativePlatformAvailable();
    in.authorizationError = cloud.nativeAuthorization().nativeAuthorizationError();
    return in;
}

ConnectionPanelState AccountConnectionPanel::state() const { return panelState(platform_, inputs()); }

// The state is worked out from the store at the call, not remembered from the last redraw.
QLabel* AccountConnectionPanel::stateLabel() const {
    switch (state()) {
    case ConnectionPanelState::notConfigured: return notConfiguredTitle_;
    case ConnectionPanelState::authorising: return progress_;
    case ConnectionPanelState::checking: return checkingText_;
    case ConnectionPanelState::checkFailed: return checkFailedText_;
    case ConnectionPanelState::ready: return nullptr;
    case ConnectionPanelState::unavailable: return unavailableText_;
    }
    return nullptr;
}

// Two blocks have such a button, and both buttons do the same through checkAgain().
QPushButton* AccountConnectionPanel::checkAgainButton() const {
    switch (state()) {
    case ConnectionPanelState::checkFailed: return checkFailedAgain_;
    case ConnectionPanelState::unavailable: return unavailableAgain_;
    default: return nullptr;
    }
}

void AccountConnectionPanel::redraw() {
    const auto& cloud = cloud_;
    // When the store has no open panel the last platform stays, so the title does not change while
    // the panel is being closed.
    if (cloud.nativeAuthorization().nativeConfigurationPlatform())
        platform_ = *cloud.nativeAuthorization().nativeConfigurationPlatform();
    const auto in = inputs();
    const auto shown = panelState(platform_, in);
    using S = ConnectionPanelState;

    setLabelText(*title_, qtext(panelTitle(platform_)));
    setLabelText(*subtitle_, text("登录后，选择要加入搜索的内容。"));
    setLabelText(*scope_, qtext(native::scopeDescription(platform_)));
    setLabelText(*storage_, text("账号令牌保存在 macOS 钥匙串；内容由此 Mac 直接读取并在本机建立索引。"));

    notConfigured_->setVisible(shown == S::notConfigured);
    setLabelText(*notConfiguredTitle_, text("账号连接暂未开放"));
    setLabelText(*notConfiguredText_, text("此版本尚未启用账号连接。你仍可添加本地保存或导出的资料。"));
    setLabelText(*missingSetting_, qtext(missingSettingNote()));

    authorising_->setVisible(shown == S::authorising);
    setLabelText(*progress_, qtext(progressMessage(cloud.nativeAuthorization().nativeAuthorizationWait())));
    // A sign-in can be running before its session exists; until then there is nothing to count
    // down and no page to reopen, so both stay hidden.
    const bool session = shown == S::authorising && cloud.nativeAuthorization().nativeBrokerSession().has_value();
    countdown_->setVisible(session);
    reopen_->setVisible(session);
    setButtonText(*reopen_, text("重新打开浏览器"));
    // Starting an active timer would begin its second anew, and frequent redraws could keep
    // pushing the tick back.
    if (session && !ticker_.isActive()) ticker_.start();
    if (!session) ticker_.stop();
    // Writes the time at once; the first tick comes only a second later.
    redrawCountdown();

    checking_->setVisible(shown == S::checking);
    setLabelText(*checkingText_, text("正在检查连接服务…"));

    checkFailed_->setVisible(shown == S::checkFailed);
    // Without an error the old text stays, but its block is hidden then, since checkFailed
    // requires an error.
    if (in.serviceError) setLabelText(*checkFailedText_, qtext(L10n::display(*in.serviceError)));
    unavailable_->setVisible(shown == S::unavailable);
    setLabelText(*unavailableText_, text("此平台尚未启用账号连接。"));
    for (auto* again : {checkFailedAgain_, unavailableAgain_}) setButtonText(*again, text("重新检查"));

    // Independent of the state blocks: a failed attempt stays readable next to whichever block is
    // shown, as long as the store holds the error.
    error_->setVisible(in.authorizationError.has_value());
    if (in.authorizationError) setLabelText(*error_, qtext(L10n::display(*in.authorizationError)));

    setButtonText(*cancel_, text("取消"));
    // The qualified name is needed because the member signInButton() hides the free function.
    const auto face = murnvale::app::signInButton(in);
    signIn_->setVisible(face.shown);
    signIn_->setEnabled(face.enabled);
    setButtonText(*signIn_, qtext(face.title));

    // A new service while shown: its own check, the previous one dropped.
    if (isVisible() && checkedPlatform_ != platform_) checkOnDisplay();
}

void AccountConnectionPanel::redrawCountdown() {
    // Without a session the label keeps its old text; redraw() hides it in that case.
    const auto& session = cloud_.nativeAuthorization().nativeBrokerSession();
    if (!session) return;
    // Uses the store's clock rather than the system's. With 299.9 seconds left this gives 299,
    // shown as 4:59.
    const auto left = remainingSeconds(cloud_.nativeAuthorization().currentDate(), session->expiresAt);
    setLabelText(*countdown_, qtext(countdownText(left)));
}

// Starts the check that belongs to this display of the panel, in place of an earlier one.
void AccountConnectionPanel::checkOnDisplay() {
    stopDisplayCheck();
    // Set before the check starts, so that a redraw caused by the check itself finds the platform
    // already noted and does not start another.
    checkedPlatform_ = platform_;
    TaskHandle handle;
    // Kept so that stopDisplayCheck() can cancel the check that is given this handle below.
    displayCheck_ = handle;
    spawn(executor_, cloud_.nativeAuthorization().checkNativeService(handle));
}

// May be called with no check noted; the reset makes a second call do nothing.
void AccountConnectionPanel::stopDisplayCheck() {
    if (displayCheck_) displayCheck_->cancel();
    displayCheck_.reset();
}

// Leaves checkedPlatform_ and displayCheck_ alone, so hiding the panel does not cancel this check.
void AccountConnectionPanel::checkAgain() {
    // Not the panel's own: it outlives the panel, and the store drops what comes too late.
    spawn(executor_, cloud_.nativeAuthorization().checkNativeService());
}

void AccountConnectionPanel::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // The store may have changed while the panel was hidden. This redraw may already start the
    // check; the comparison below then finds the platform noted, so one showing starts one check.
    redraw();
    if (checkedPlatform_ != platform_) checkOnDisplay();
}

void AccountConnectionPanel::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    stopDisplayCheck();
    // Forgetting the platform makes the next showing check again, even for the same service.
    checkedPlatform_.reset();
    ticker_.stop();
}

void AccountConnectionPanel::keyPressEvent(QKeyEvent* event) {
    // Escape with a modifier is left to the base class.
    if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
        // Accepted, so the key does not travel on to a parent widget that might also act on
        // Escape.
        event->accept();
        // Goes through the button, so key and click share one path to cancelSelection().
        cancel_->click();
        return;
    }
    QWidget::keyPressEvent(event);
}

void AccountConnectionPanel::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    // The texts are looked up on every redraw, so one redraw is enough to change the language.
    if (event->type() == QEvent::LanguageChange) redraw();
}

}  // namespace murnvale::app
