// The main window's split view and the choice of its page.
#include "Views/ContentView.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QProgressBar>
#include <QPushButton>
#include <QSplitter>
#include <QStackedWidget>
#include <QVBoxLayout>

#include "Stores/AgentSession.h"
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

// Lays out the main window as a splitter, with the sidebar on one side and a column of update
// banner, pages and status line on the other. The constructor builds the widgets once; afterwards
// redraw() picks the page from the session's connection and the workspace's page, and changes in
// either lead back to it. The evidence flag goes from the settings through setShowEvidence() to
// the results, and arrow-key moves in the search header make the results scroll to the selection.
ContentView::ContentView(ContentParts parts, AppUpdateStore* updater, std::function<void()> openSettings,
                         QWidget* parent)
    : QWidget(parent), agent_(parts.search.header.preparation.agent), workspace_(parts.search.workspace),
      defaults_(parts.defaults), reconnect_(parts.search.reconnect) {
    // A key that is not stored yet counts as true, so the pane starts shown in that case too.
    if (defaults_) showEvidence_ = defaults_->boolean(kShowEvidenceKey).value_or(true);

    auto* outer = new QHBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    splitter_ = new QSplitter(Qt::Horizontal, this);
    splitter_->setChildrenCollapsible(false);
    splitter_->setHandleWidth(1);
    outer->addWidget(splitter_);

    // openSettings is copied here because the search page takes it by move further down;
    // parts.search is still whole at this point as well.
    auto* sidebar = new SidebarView(workspace_, parts.search.header.preparation.account, openSettings, splitter_);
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
    // This factory and parts.library are called without a check, so both must be set: an empty
    // std::function throws when called.
    statusBar_ = parts.statusBar(detail);
    column->addWidget(statusBar_);

    connection_ = new SearchEmptyState(pages_);
    spinner_ = new QProgressBar(connection_);
    spinner_->setRange(0, 0);
    spinner_->setTextVisible(false);
    spinner_->setFixedSize(120, 6);
    reconnectButton_ = new QPushButton(connection_);
    makeProminent(*reconnectButton_);
    connection_->actions()->addWidget(spinner_);
    connection_->actions()->addWidget(reconnectButton_);
    // Not waited for: the button gives way to the progress indicator while starting.
    connect(reconnectButton_, &QPushButton::clicked, &agent_, [this] {
        if (reconnect_) reconnect_();
    });
    library_ = parts.library(pages_);
    // parts.search is moved away here, so nothing below may read it. The session, workspace and
    // reconnect call were taken in the initialiser list for that reason.
    search_ = new SearchPage(std::move(parts.search), std::move(openSettings), pages_);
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
    // showEvidenceChanged reports changes only, so the value loaded from the settings is handed
    // over once by hand; a stored false would otherwise not reach the results.
    search_->results()->setShowEvidence(showEvidence_);
    connect(this, &ContentView::showEvidenceChanged, search_->results(),
            [this] { search_->results()->setShowEvidence(showEvidence_); });
    for (auto signal :
         {&AgentSession::connectedChanged, &AgentSession::startingChanged, &AgentSession::connectionErrorChanged})
        connect(&agent_, signal, this, &ContentView::redraw);
    connect(&workspace_, &WorkspaceStore::pageChanged, this, &ContentView::redraw);
    // The signals above report later changes; this first call sets the page for the state the
    // session is already in.
    redraw();
}

void ContentView::setShowEvidence(bool show) {
    if (show == showEvidence_) return;
    showEvidence_ = show;
    // Stored before the signal goes out, so a listener that reads the settings finds the new
    // value.
    if (defaults_) defaults_->setValue(kShowEvidenceKey, show);
    Q_EMIT showEvidenceChanged();
}

void ContentView::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::LanguageChange) redraw();
}

void ContentView::redraw() {
    // Kept before shownPage_ is overwritten, since the focus rule below depends on the turn from
    // library to search, not on the new page alone.
    auto previous = shownPage_;
    // The namespace is spelled out because the member detailPage() hides the free function of that
    // name.
    shownPage_ = murnvale::app::detailPage(agent_.connected(), workspace_.page());
    // Back from the library the field stays unfocused until something asks for it.
    if (previous == DetailPage::library && shownPage_ == DetailPage::search) search_->header()->keepFocusOnNextShow();
    statusBar_->setVisible(agent_.connected());
    switch (shownPage_) {
    case DetailPage::connection: {
        // The connection state is refreshed only while it is the page to show. After a language
        // change on another page it catches up here when the connection is lost, before it becomes
        // visible.
        auto face = connectionFace(agent_.starting(), agent_.connectionError());
        connection_->setFace(face.state);
        spinner_->setVisible(face.spinner);
        // Spinner and button exclude each other, so no second reconnect can be clicked while the
        // spinner runs.
        reconnectButton_->setVisible(!face.spinner);
        auto label = QString::fromStdString(L10n::string("重新连接"));
        if (reconnectButton_->text() != label) reconnectButton_->setText(label);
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
