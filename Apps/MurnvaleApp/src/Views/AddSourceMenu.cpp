// The add-source pull-down; see AddSourceMenu.h.
#include "Views/AddSourceMenu.h"

#include <QEvent>
#include <QMenu>
#include <QPointer>

#include "Stores/AgentSession.h"
#include "Stores/CloudWorkConnection.h"
#include "Stores/CloudWorkStore.h"
#include "Stores/EnhancedLocalSourcesStore.h"
#include "Stores/NativeWorkConnection.h"
#include "Stores/PendingConnection.h"
#include "Stores/ResultActions.h"
#include "Views/OrlivoSymbols.h"
#include "Views/OrlivoTheme.h"
#include "murnvale/connectorcore/NativeConnection.h"
#include "murnvale/sharedprotocol/Localization.h"
#include "murnvale/sharedprotocol/WorkCatalog.h"

namespace murnvale::app {

namespace {

// Builds the pull-down of source kinds and starts the one chosen. build() makes a complete new
// menu and wires its entries, and each choice goes through later(), which posts it to the agent's
// executor and runs it only if the button still exists and canAdd() holds by then. A change of
// appearance rebuilds directly, while a language change and popUp() go through refresh(), which
// first compares the menu's title with the current language.
QString localized(const char* key) { return QString::fromStdString(L10n::string(key)); }

}  // namespace

std::string cloudServiceTitle(std::string_view rawID) {
    if (auto connector = ConnectorCatalog::descriptor(rawID)) return L10n::display(connector->sourceName);
    if (rawID == native::rawValue(NativePlatform::teams)) return "Microsoft Teams";
    return WorkProvider::name(rawID);
}

// AddSourceParts consists of references, so the copy kept here needs the stores behind it to
// outlive the button.
AddSourceMenu::AddSourceMenu(AddSourceParts parts, QWidget* parent) : QToolButton(parent), parts_(parts) {
    setObjectName("addSource");
    setPopupMode(QToolButton::InstantPopup);
    setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    // Icons are drawn in the ink colour of the moment. refresh() would not notice a new
    // appearance, since the title reads the same, so this goes straight to build().
    connect(&OrlivoTheme::AppearanceWatcher::shared(), &OrlivoTheme::AppearanceWatcher::appearanceChanged, this,
            &AddSourceMenu::build);
    build();
}

bool AddSourceMenu::canAdd() const {
    const auto& cloud = parts_.cloud;
    return parts_.agent.connected() && !cloud.pending().busyProvider() && !cloud.pending().savingSelection();
}

void AddSourceMenu::changeEvent(QEvent* event) {
    QToolButton::changeEvent(event);
    if (event->type() == QEvent::LanguageChange) refresh();
}

void AddSourceMenu::refresh() {
    if (!menu_ || menu_->title() != localized("添加来源")) build();
}

void AddSourceMenu::popUp() {
    refresh();
    if (!menu_ || !isVisible() || !isEnabled()) return;
    // The menu's edge on the button's: the button stands at the page's trailing edge.
    const QPoint below = mapToGlobal(rect().bottomLeft() + QPoint(0, 1));
    // QRect's right edge is the last pixel inside, hence the 1. A button from 700, 100 wide, gives
    // 799 + 1 = 800, and a menu 240 wide then opens at 560, flush with the button's right edge.
    const int right = mapToGlobal(rect().bottomRight()).x() + 1;
    const int x = layoutDirection() == Qt::RightToLeft ? below.x() : right - menu_->sizeHint().width();
    menu_->popup(QPoint(x, below.y()));
    menu_->setActiveAction(cloud_->menuAction());
}

void AddSourceMenu::later(std::function<void()> action) {
    // The button may be deleted before the posted call runs. The pointer then reads null and the
    // action, which captures the raw this, is never entered.
    QPointer<AddSourceMenu> self(this);
    parts_.agent.executor().post([self, action = std::move(action)] {
        if (self && self->canAdd()) action();
    });
}

void AddSourceMenu::build() {
    ++builds_;
    const QColor ink = OrlivoTheme::ink();
    auto* menu = new QMenu(this);
    // The title stands for the pull-down's face, the one item that is no choice.
    menu->setTitle(localized("添加来源"));
    menu->setIcon(OrlivoSymbols::icon("plus", ink, 16));
    folder_ = menu->addAction(OrlivoSymbols::icon("folder", ink, 16), localized("本地目录…"));
    connect(folder_, &QAction::triggered, this, [this] { later([this] { parts_.actions.chooseFolder(); }); });
    localSources_ = menu->addAction(OrlivoSymbols::icon("desktopcomputer", ink, 16), localized("本机应用与常用文件夹…"));
    connect(localSources_, &QAction::triggered, this, [this] {
        later([this] {
            auto& sources = parts_.localSources;
            // Evaluated when the posted action runs, so the roots are those of that moment, and a
            // request made during a save is dropped.
            if (!sources.saving()) sources.beginManaging(parts_.agent.status().roots);
        });
    });
    menu->addSeparator();
    cloud_ = menu->addMenu(OrlivoSymbols::icon("cloud", ink, 16), localized("云端服务"));
    cloud_->setObjectName("cloudServices");
    for (NativePlatform platform : native::allPlatforms) {
        const std::string raw(native::rawValue(platform));
        QAction* item = cloud_->addAction(QString::fromStdString(cloudServiceTitle(raw)));
        item->setData(QString::fromStdString(raw));
        connect(item, &QAction::triggered, this, [this, item] {
            // Read before the post: an id that names no service starts nothing.
            const auto chosen = native::platform(item->data().toString().toStdString());
            if (!chosen) return;
            // The service is captured by value, because a rebuild could delete the menu item
            // before the posted call runs.
            later([this, service = *chosen] { parts_.cloud.native().connectNative(service, std::nullopt); });
        });
    }
    cloud_->addSeparator();
    settings_ = cloud_->addAction(localized("高级连接设置…"));
    connect(settings_, &QAction::triggered, this,
            [this] { later([this] { parts_.cloud.service().setShowServiceSettings(true); }); });

    // The button gets the new menu before the old one is given up, so it never points at a deleted
    // menu. deleteLater() lets an old menu that is still handling an event finish first.
    QMenu* old = menu_;
    menu_ = menu;
    setMenu(menu_);
    if (old) old->deleteLater();
    setText(localized("添加来源"));
    setIcon(OrlivoSymbols::icon("plus", ink, 16));
    setAccessibleName(localized("添加来源"));
}

}  // namespace murnvale::app
