// The add-source pop-up's local items.
#include "Views/AddSourceMenu.h"

#include <QEvent>
#include <QMenu>

#include "Stores/AppStore.h"
#include "Views/OrlivoSymbols.h"
#include "Views/OrlivoTheme.h"
#include "murnvale/sharedprotocol/Localization.h"

namespace murnvale::app {

AddSourceMenu::AddSourceMenu(AppStore& store, QWidget* parent) : QToolButton(parent), store_(store) {
    setObjectName("addSource");
    setPopupMode(QToolButton::InstantPopup);
    setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    menu_ = new QMenu(this);
    folder_ = menu_->addAction(QString());
    localSources_ = menu_->addAction(QString());
    setMenu(menu_);
    connect(folder_, &QAction::triggered, this, [this] { store_.chooseFolder(); });
    connect(localSources_, &QAction::triggered, this,
            [this] { store_.enhancedLocalSources().beginManaging(store_.status().roots); });
    connect(&OrlivoTheme::AppearanceWatcher::shared(), &OrlivoTheme::AppearanceWatcher::appearanceChanged, this,
            &AddSourceMenu::reread);
    reread();
}

void AddSourceMenu::changeEvent(QEvent* event) {
    QToolButton::changeEvent(event);
    if (event->type() == QEvent::LanguageChange) reread();
}

void AddSourceMenu::reread() {
    setText(QString::fromStdString(L10n::string("添加来源")));
    setIcon(OrlivoSymbols::icon("folder.badge.plus", OrlivoTheme::ink(), 16));
    folder_->setText(QString::fromStdString(L10n::string("本地目录…")));
    localSources_->setText(QString::fromStdString(L10n::string("本机应用与常用文件夹…")));
}

}  // namespace murnvale::app
