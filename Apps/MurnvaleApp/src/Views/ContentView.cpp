// The main window's split view and the choice of its page.
#include "Views/ContentView.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QProgressBar>
#include <QPushButton>
#include <QSplitter>
#include <QStackedWidget>
#include <QVBoxLayout>

#include "App/PageParts.h"
#include "Stores/AgentSession.h"
#include "Stores/AppStore.h"
#include "Stores/WorkspaceStore.h"
#include "Views/LibraryView.h"
#include "Views/OrlivoSurface.h"
#include "Views/OrlivoTheme.h"
#include "Views/ResultsWorkspace.h"
#include "Views/SearchEmptyState.h"
#include "Views/SearchHeader.h"
#include "Views/SearchPage.h"
#include "Views/SidebarView.h"
#include "Views/UpdateViews.h"
#include "murnvale/sharedprotocol/Localization.h"

namespace murnvale::app {

ContentView::ContentView(AppStore& store, AppUpdateStore* updater, std::function<void()> openSettings, QWidget* parent)
    : QWidget(parent), store_(store) {
    if (auto* defaults = store_.services().defaults) showEvidence_ = defaults->boolean(kShowEvidenceKey).value_or(true);

    auto* outer = new QHBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    splitter_ = new QSplitter(Qt::Horizontal, this);
    splitter_->setChildrenCollapsible(false);
    splitter_->setHandleWidth(1);
    outer->addWidget(splitter_);

    auto* sidebar = new SidebarView(store_.workspace(), store_.account(), openSettings, splitter_);
    sidebar->setMinimumWidth(kSidebarMinimum);
    sidebar->setMaximumWidth(kSidebarMaximum);
    sidebar_ = sidebar;

    auto* detail = new QWidget(splitter_);
    auto* column = new QVBoxLayout(detail);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    if (updater) column->addWidget(makeUpdateBannerSlot(*updater, detail));
    pages_ = new QStackedWidget(detail);
    column->addWidget(pages_, 1);
    statusBar_ = makeStatusBar(store_, detail);
    column->addWidget(statusBar_);

    connection_ = new SearchEmptyState(pages_);
    spinner_ = new QProgressBar(connection_);
    spinner_->setRange(0, 0);
    spinner_->setTextVisible(false);
    spinner_->setFixedSize(120, 6);
    reconnect_ = new QPushButton(connection_);
    makeProminent(*reconnect_);
    connection_->actions()->addWidget(spinner_);
    connection_->actions()->addWidget(reconnect_);
    // Not waited for: the button gives way to the progress indicator while starting.
    connect(reconnect_, &QPushButton::clicked, &store_, [this] { spawn(store_.executor(), store_.start(true)); });
    library_ = new LibraryView(libraryParts(store_), pages_);
    search_ = new SearchPage(store_, std::move(openSettings), pages_);
    pages_->addWidget(connection_);
    pages_->addWidget(library_);
    pages_->addWidget(search_);

    splitter_->addWidget(sidebar_);
    splitter_->addWidget(detail);
    splitter_->setStretchFactor(0, 0);
    splitter_->setStretchFactor(1, 1);
    splitter_->setSizes({kSidebarInitial, 10'000});

    connect(search_->header(), &SearchHeader::selectionMovedByKey, this, [this] {
        ++keyboardSelectionRequest_;
        Q_EMIT keyboardSelectionRequestChanged();
    });
    connect(this, &ContentView::keyboardSelectionRequestChanged, search_->results(),
            &ResultsWorkspace::scrollToSelection);
    search_->results()->setShowEvidence(showEvidence_);
    connect(this, &ContentView::showEvidenceChanged, search_->results(),
            [this] { search_->results()->setShowEvidence(showEvidence_); });
    for (auto signal :
         {&AgentSession::connectedChanged, &AgentSession::startingChanged, &AgentSession::connectionErrorChanged})
        connect(&store_.agent(), signal, this, &ContentView::redraw);
    connect(&store_.workspace(), &WorkspaceStore::pageChanged, this, &ContentView::redraw);
    redraw();
}

void ContentView::setShowEvidence(bool show) {
    if (show == showEvidence_) return;
    showEvidence_ = show;
    if (auto* defaults = store_.services().defaults) defaults->setValue(kShowEvidenceKey, show);
    Q_EMIT showEvidenceChanged();
}

void ContentView::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::LanguageChange) redraw();
}

void ContentView::redraw() {
    auto previous = shownPage_;
    shownPage_ = murnvale::app::detailPage(store_.agent().connected(), store_.workspace().page());
    // Back from the library the field stays unfocused until something asks for it.
    if (previous == DetailPage::library && shownPage_ == DetailPage::search) search_->header()->keepFocusOnNextShow();
    statusBar_->setVisible(store_.agent().connected());
    switch (shownPage_) {
    case DetailPage::connection: {
        auto face = connectionFace(store_.agent().starting(), store_.agent().connectionError());
        connection_->setFace(face.state);
        spinner_->setVisible(face.spinner);
        reconnect_->setVisible(!face.spinner);
        auto label = QString::fromStdString(L10n::string("重新连接"));
        if (reconnect_->text() != label) reconnect_->setText(label);
        pages_->setCurrentWidget(connection_);
        break;
    }
    case DetailPage::library:
        pages_->setCurrentWidget(library_);
        break;
    case DetailPage::search:
        pages_->setCurrentWidget(search_);
        break;
    }
}

}  // namespace murnvale::app
