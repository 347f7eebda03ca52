/*
 * Connects the update store to the widgets that show it and to the main window that starts it.
 * Each view has a follow step that reads the store and sets text and enabled state; it runs once
 * at construction and again on the store's change signals. Clicks go the other way, as calls on
 * the store, whose signals then bring the views up to date. The banner slot creates and deletes
 * the banner as an offered version comes and goes, and the registration watches the main window's
 * content for show events. The views hold the store by reference, so it has to outlive them.
 */
#include "Views/UpdateViews.h"

#include <QAction>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QVBoxLayout>

#include "Stores/AppUpdateStore.h"
#include "murnvale/sharedprotocol/Localization.h"

namespace murnvale::app {

namespace {

QString localized(const char* key, const std::vector<std::string>& arguments = {}) {
    return QString::fromStdString(L10n::string(key, arguments));
}

// The brand colours the banner uses, light and dark, resolved when drawn.
struct BannerColours {
    QColor surface, forest, line, accent, onAccent;
};

BannerColours bannerColours(const QPalette& palette) {
    // Dark or light is judged from the palette handed in, not from a global setting: a window
    // colour of (32, 32, 32) has lightness 32 and counts as dark, while (240, 240, 240) counts as
    // light.
    bool dark = palette.color(QPalette::Window).lightness() < 128;
    if (dark) return {QColor(0x29, 0x2F, 0x28), QColor(0xC4, 0xD4, 0xBD), QColor(0x41, 0x4A, 0x3D),
                      QColor(0x94, 0xAE, 0x88), QColor(0x20, 0x25, 0x1F)};
    return {QColor(0xFF, 0xFE, 0xFA), QColor(0x1E, 0x35, 0x2B), QColor(0xD9, 0xDB, 0xD2), QColor(0x31, 0x47, 0x2C),
            QColor(0xFF, 0xFF, 0xFF)};
}

// A circle with an arrow pointing down: the offer's sign.
class DownloadSymbol final : public QWidget {
public:
    explicit DownloadSymbol(QWidget* parent) : QWidget(parent) {
        setFixedSize(16, 16);
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setFocusPolicy(Qt::NoFocus);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QPen pen(bannerColours(palette()).forest, 1.5);
        pen.setCapStyle(Qt::RoundCap);
        pen.setJoinStyle(Qt::RoundJoin);
        painter.setPen(pen);
        // Inset by 1 so that the 1.5-wide pen, which reaches 0.75 beyond the outline, stays inside
        // the 16 by 16 widget.
        QRectF circle(1, 1, 14, 14);
        painter.drawEllipse(circle);
        QPointF c = circle.center();
        // The centre is (8, 8), so the shaft runs from (8, 4) to (8, 11.5). The head goes from (5,
        // 8.5) through that same lower end to (11, 8.5).
        painter.drawLine(QPointF(c.x(), c.y() - 4), QPointF(c.x(), c.y() + 3.5));
        QPainterPath head;
        head.moveTo(c.x() - 3, c.y() + 0.5);
        head.lineTo(c.x(), c.y() + 3.5);
        head.lineTo(c.x() + 3, c.y() + 0.5);
        painter.drawPath(head);
    }
};

}  // namespace

void checkForUpdates(AppUpdateStore& updater) { updater.checkForUpdates(); }

// ---------------------------------------------------------------- the command

CheckForUpdatesButton::CheckForUpdatesButton(AppUpdateStore& updater, QWidget* parent)
    : QPushButton(parent), updater_(updater) {
    setObjectName("checkForUpdates");
    connect(this, &QPushButton::clicked, this, [this] { checkForUpdates(updater_); });
    connect(&updater_, &AppUpdateStore::canCheckForUpdatesChanged, this, &CheckForUpdatesButton::follow);
    // The signal reports changes only, so the first state has to be read here.
    follow();
}

void CheckForUpdatesButton::follow() {
    setText(localized("检查更新…"));
    setEnabled(updater_.canCheckForUpdates());
}

void CheckForUpdatesButton::changeEvent(QEvent* event) {
    QPushButton::changeEvent(event);
    // follow looks the text up again, which is why the caption is set there and not in the
    // constructor.
    if (event->type() == QEvent::LanguageChange) follow();
}

QAction* addCheckForUpdatesAction(QMenu& menu, AppUpdateStore& updater) {
    auto* action = menu.addAction(localized("检查更新…"));
    action->setObjectName("checkForUpdates");
    // The receiver is the store, so the connection ends when the store goes. In the connection
    // below it is the action, so that a deleted menu entry is no longer updated.
    QObject::connect(action, &QAction::triggered, &updater, [&updater] { checkForUpdates(updater); });
    auto follow = [action, &updater] { action->setEnabled(updater.canCheckForUpdates()); };
    QObject::connect(&updater, &AppUpdateStore::canCheckForUpdatesChanged, action, follow);
    follow();
    return action;
}

// ---------------------------------------------------------------- the banner

UpdateAvailableBanner::UpdateAvailableBanner(AppUpdateStore& updater, std::string version, QWidget* parent)
    : QWidget(parent), updater_(updater), version_(std::move(version)) {
    setObjectName("updateAvailableBanner");
    auto* outer = new QVBoxLayout(this);
    // The bottom pixel is the rule, drawn in paintEvent.
    outer->setContentsMargins(0, 0, 0, 1);
    outer->setSpacing(0);
    auto* row = new QHBoxLayout();
    row->setContentsMargins(20, 10, 20, 10);
    row->setSpacing(12);
    symbol_ = new DownloadSymbol(this);
    title_ = new QLabel(this);
    title_->setObjectName("updateTitle");
    title_->setWordWrap(true);
    title_->setTextFormat(Qt::PlainText);
    QFont font = title_->font();
    font.setPixelSize(13);
    font.setWeight(QFont::Medium);
    title_->setFont(font);
    button_ = new QPushButton(this);
    button_->setObjectName("updateButton");
    button_->setCursor(Qt::PointingHandCursor);
    row->addWidget(symbol_, 0, Qt::AlignVCenter);
    row->addWidget(title_, 0, Qt::AlignVCenter);
    row->addSpacerItem(new QSpacerItem(8, 0, QSizePolicy::Expanding, QSizePolicy::Minimum));
    row->addWidget(button_, 0, Qt::AlignVCenter);
    outer->addLayout(row);
    setAutoFillBackground(false);
    connect(button_, &QPushButton::clicked, &updater_, [this] { updater_.installUpdate(); });
    // One loop can hold both signals because their member pointers have the same type; a signal
    // with other arguments would need its own connect.
    for (auto signal : {&AppUpdateStore::updateStageChanged, &AppUpdateStore::canInstallUpdateChanged})
        connect(&updater_, signal, this, &UpdateAvailableBanner::follow);
    follow();
}

void UpdateAvailableBanner::setVersion(std::string version) {
    // An unchanged version skips follow, which would otherwise set the texts and the style sheet
    // again.
    if (version == version_) return;
    version_ = std::move(version);
    follow();
}

void UpdateAvailableBanner::follow() {
    title_->setText(localized("Orlivo %@ 已可用", {version_}));
    // Only the notDownloaded stage offers a download; each other stage reads as install. The click
    // calls installUpdate in both cases, so the stage changes the caption and not the call.
    button_->setText(localized(updater_.updateStage() == updates::UpdateStage::notDownloaded ? "下载更新" : "安装更新"));
    button_->setEnabled(updater_.canInstallUpdate());
    auto colours = bannerColours(palette());
    // A small filled button in the accent colour: the banner's one action.
    button_->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: %2; border: none; border-radius: 5px;"
                                          " padding: 3px 10px; font-size: 12px; }"
                                          " QPushButton:disabled { background: %3; color: %4; }")
                               .arg(colours.accent.name(), colours.onAccent.name(), colours.line.name(),
                                    palette().color(QPalette::Disabled, QPalette::WindowText).name()));
    update();
}

void UpdateAvailableBanner::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    auto colours = bannerColours(palette());
    // At a height of 48 the surface covers rows 0 to 46 and the rule is row 47.
    painter.fillRect(rect().adjusted(0, 0, 0, -1), colours.surface);
    painter.fillRect(QRect(0, height() - 1, width(), 1), colours.line);
}

void UpdateAvailableBanner::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::LanguageChange || event->type() == QEvent::PaletteChange) follow();
}

QWidget* makeUpdateBannerSlot(AppUpdateStore& updater, QWidget* parent) {
    auto* slot = new QWidget(parent);
    slot->setObjectName("updateBannerSlot");
    auto* layout = new QVBoxLayout(slot);
    layout->setContentsMargins(0, 0, 0, 0);
    auto follow = [slot, layout, &updater] {
        // The slot's children are the only record of whether a banner exists, so no pointer has to
        // be kept in step.
        auto* banner = slot->findChild<UpdateAvailableBanner*>();
        const auto& version = updater.availableUpdateVersion();
        if (!version) {
            // The pointer is null when no banner was made, and deleting null does nothing.
            delete banner;
            slot->hide();
            return;
        }
        if (banner) banner->setVersion(*version);
        else layout->addWidget(new UpdateAvailableBanner(updater, *version, slot));
        slot->show();
    };
    QObject::connect(&updater, &AppUpdateStore::availableUpdateVersionChanged, slot, follow);
    // Covers a store that already offers a version when the slot is made, and hides the slot if it
    // offers none.
    follow();
    return slot;
}

// ---------------------------------------------------------------- registration

MainWindowUpdateRegistration::MainWindowUpdateRegistration(AppUpdateStore& updater, QWidget& content,
                                                           std::function<void()> bringForward)
    : QObject(&content), updater_(updater), bringForward_(std::move(bringForward)) {
    // The content widget is also this object's parent, so the filter goes together with the widget
    // it watches.
    content.installEventFilter(this);
}

bool MainWindowUpdateRegistration::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::Show) {
        // The store keeps this callback and may call it after the window has gone; the guarded
        // pointer turns such a call into nothing.
        updater_.setFocusMainWindow([self = QPointer<const MainWindowUpdateRegistration>(this)] {
            if (self) self->focusMainWindow();
        });
        // Comes after the focus action is set, so that it is in place when the store starts.
        // start() runs on each show event and therefore has to accept repeated calls.
        updater_.start();
    }
    // The base filter returns false, so the show event still reaches the widget.
    return QObject::eventFilter(watched, event);
}

void MainWindowUpdateRegistration::focusMainWindow() const {
    // The holder's function may be empty; the application is activated in either case.
    if (bringForward_) bringForward_();
    updater_.activateApplication();
}

}  // namespace murnvale::app
