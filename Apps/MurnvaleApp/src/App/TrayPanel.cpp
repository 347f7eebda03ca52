// The tray icon and the quick panel under it.
#include "App/TrayPanel.h"

#include <QCursor>
#include <QGuiApplication>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QVBoxLayout>

#include "Stores/AppStore.h"
#include "Views/LocalizationEnvironment.h"
#include "Views/OrlivoAssets.h"
#include "Views/OrlivoSurface.h"
#include "murnvale/sharedprotocol/Localization.h"

namespace murnvale::app {

namespace {
constexpr QSize kPanelSize{360, 140};
}  // namespace

bool TrayPanel::available() { return QSystemTrayIcon::isSystemTrayAvailable(); }

TrayPanel::TrayPanel(AppStore& store, std::function<void()> showMainWindow)
    : store_(store), showMainWindow_(std::move(showMainWindow)) {
    panel_ = new QWidget(nullptr, Qt::Popup | Qt::FramelessWindowHint);
    panel_->resize(kPanelSize);
    auto* layout = new QVBoxLayout(panel_);
    indexTitle_ = new QLabel(panel_);
    auto* open = new QPushButton(panel_);
    layout->addWidget(indexTitle_);
    layout->addWidget(open);
    applyOrlivoSurface(*panel_);
    connect(open, &QPushButton::clicked, this, [this] {
        panel_->hide();
        showMainWindow_();
    });
    auto follow = [this] { indexTitle_->setText(QString::fromStdString(store_.indexTitle())); };
    for (auto signal : {&AppStore::statusChanged, &AppStore::connectedChanged, &AppStore::startingChanged})
        connect(&store_, signal, this, follow);
    whenLanguageChanges(*panel_, [open, follow] {
        open->setText(QString::fromStdString(L10n::string("打开 Orlivo")));
        follow();
    });

    icon_ = new QSystemTrayIcon(OrlivoAssets::menuBarMark(), this);
    icon_->setToolTip(QStringLiteral("Orlivo"));
    connect(icon_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason) { togglePanel(); });
    icon_->show();
}

TrayPanel::~TrayPanel() { delete panel_; }

void TrayPanel::togglePanel() {
    if (panel_->isVisible()) {
        panel_->hide();
        return;
    }
    auto at = QCursor::pos();
    if (auto* screen = QGuiApplication::screenAt(at)) {
        auto area = screen->availableGeometry();
        at.setX(std::min(at.x(), area.right() - panel_->width()));
        at.setY(std::min(at.y(), area.bottom() - panel_->height()));
    }
    panel_->move(at);
    panel_->show();
}

}  // namespace murnvale::app
