// The search page: its header, a rule and one state view at a time.
#include "Views/SearchPage.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedWidget>
#include <QVBoxLayout>

#include "Stores/AgentSession.h"
#include "Stores/SearchStore.h"
#include "Stores/WorkspaceStore.h"
#include "Views/ContentInputs.h"
#include "Views/OrlivoSurface.h"
#include "Views/OrlivoTheme.h"
#include "Views/ResultsWorkspace.h"
#include "Views/SearchEmptyState.h"
#include "Views/SearchHeader.h"
#include "Views/WelcomeView.h"
#include "murnvale/sharedprotocol/Localization.h"

namespace murnvale::app {

namespace {

// The Chinese source string serves as the lookup key. The lookup is made at each call, so redraw()
// can set texts again after a language change.
QString text(const char* key) { return QString::fromStdString(L10n::string(key)); }

// redraw() runs on every connected store and agent signal, so a label is written only when it
// differs from the one shown.
void setTextIfChanged(QPushButton& button, const QString& shown) {
    if (button.text() != shown) button.setText(shown);
}

}  // namespace

// Builds every state view once, connects the signals and lets redraw() pick the first state. The
// body has to read parts_ and not parts, which was moved from in the initializer list.
SearchPage::SearchPage(SearchPageParts parts, std::function<void()> openSettings, QWidget* parent)
    : QWidget(parent), parts_(std::move(parts)) {
    auto& search = parts_.header.search;
    auto& agent = parts_.header.preparation.agent;
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    header_ = new SearchHeader(parts_.header, this);
    column->addWidget(header_);
    column->addWidget(new OrlivoRule(this));
    states_ = new QStackedWidget(this);
    // The stretch gives the states whatever height the header, the rule and the outcome line leave
    // over.
    column->addWidget(states_, 1);
    column->addWidget(new ContentDiscoveryOutcome(parts_.discovery, this, ContentDiscoveryOutcome::Batches::begunHere));
    acceptContentDrops(*this, parts_.executor, parts_.discovery);

    welcome_ = new WelcomeView({parts_.header.preparation, search, parts_.header.actions, parts_.workspace}, states_);

    chooseSources_ = new SearchEmptyState(states_);
    searchAll_ = new QPushButton(chooseSources_);
    chooseSources_->actions()->addWidget(searchAll_);
    // The source filter is dropped before the search starts, so that the search already runs
    // without it.
    connect(searchAll_, &QPushButton::clicked, &search, [this] {
        parts_.header.search.setSourceFilters(std::nullopt);
        parts_.header.search.search(false, false);
    });

    error_ = new SearchEmptyState(states_);
    errorAction_ = new QPushButton(error_);
    makeProminent(*errorAction_);
    error_->actions()->addWidget(errorAction_);
    // One button has two jobs: with a connection it repeats the search, without one it calls
    // reconnect, and an empty reconnect makes the press do nothing. redraw() takes the label from
    // the same connected() value, so label and action agree.
    connect(errorAction_, &QPushButton::clicked, &search, [this] {
        // Decided by the connection as it is when pressed.
        if (parts_.header.preparation.agent.connected()) parts_.header.search.search(false, false);
        else if (parts_.reconnect) parts_.reconnect();
    });

    progress_ = new QWidget(states_);
    auto* progressColumn = new QVBoxLayout(progress_);
    progressColumn->setSpacing(14);
    progressColumn->addStretch(1);
    auto* spinner = new QProgressBar(progress_);
    // A range of 0 to 0 makes the bar a busy indicator, as there is no known amount of work to
    // measure.
    spinner->setRange(0, 0);
    spinner->setTextVisible(false);
    spinner->setFixedWidth(160);
    progressColumn->addWidget(spinner, 0, Qt::AlignHCenter);
    progressLine_ = new QLabel(progress_);
    progressLine_->setFont(OrlivoTheme::font(15, QFont::DemiBold));
    progressColumn->addWidget(progressLine_, 0, Qt::AlignHCenter);
    progressColumn->addStretch(1);

    results_ = new ResultsWorkspace(search, parts_.header.actions, parts_.evidence, states_);

    noResults_ = new SearchEmptyState(states_);
    adjustThreshold_ = new QPushButton(noResults_);
    allKinds_ = new QPushButton(noResults_);
    manageLibrary_ = new QPushButton(noResults_);
    for (auto* action : {adjustThreshold_, allKinds_, manageLibrary_}) noResults_->actions()->addWidget(action);
    // openSettings is captured by copy because the parameter ends with the constructor, while the
    // button can be pressed much later. An empty function is allowed and does nothing.
    connect(adjustThreshold_, &QPushButton::clicked, this, [openSettings] {
        if (openSettings) openSettings();
    });
    connect(allKinds_, &QPushButton::clicked, &search, [this] { parts_.header.search.selectModality(std::nullopt); });
    connect(manageLibrary_, &QPushButton::clicked, &parts_.workspace,
            [this] { parts_.workspace.setPage(WorkspacePage::library); });

    // The casts give the list one element type, which the loop needs to deduce it; welcome_ and
    // progress_ are QWidget pointers already. The order does not matter, since redraw() selects a
    // view by pointer and not by index.
    for (auto* view : {welcome_, static_cast<QWidget*>(chooseSources_), static_cast<QWidget*>(error_), progress_,
                       static_cast<QWidget*>(results_), static_cast<QWidget*>(noResults_)})
        states_->addWidget(view);

    // The first five signals cover the values handed to searchState(); the modality decides which
    // buttons the no-result state offers. A new input to redraw() needs its signal here too, or
    // the page keeps showing the old state.
    for (auto signal :
         {&SearchStore::queryChanged, &SearchStore::sourceFiltersChanged, &SearchStore::searchErrorChanged,
          &SearchStore::searchingChanged, &SearchStore::rankedResultsChanged, &SearchStore::modalityChanged})
        connect(&search, signal, this, &SearchPage::redraw);
    // The status supplies semanticReady and running for the no-result texts, and the connection
    // decides the label of the error button.
    for (auto signal : {&AgentSession::statusChanged, &AgentSession::connectedChanged})
        connect(&agent, signal, this, &SearchPage::redraw);
    redraw();
}

QWidget* SearchPage::stateView() const { return states_->currentWidget(); }

void SearchPage::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::LanguageChange) redraw();
}

// Works the state out afresh from the stores instead of stepping from the previous one, so the
// order in which signals arrive does not matter. Only the chosen view gets its texts here; a
// hidden one may hold old texts until it is chosen again.
void SearchPage::redraw() {
    const auto& search = parts_.header.search;
    const auto& agent = parts_.header.preparation.agent;
    const auto& status = agent.status();
    // Of the results only their presence counts here; the hits themselves are left to the results
    // workspace.
    state_ = searchState({search.query(), search.sourceFilters(), search.searchError(), search.searching(),
                          !search.rankedResults().empty()});
    switch (state_) {
    case SearchState::welcome:
        states_->setCurrentWidget(welcome_);
        break;
    case SearchState::chooseSources:
        chooseSources_->setFace(chooseSourcesFace());
        setTextIfChanged(*searchAll_, text("搜索所有来源"));
        states_->setCurrentWidget(chooseSources_);
        break;
    case SearchState::error:
        // The dereference relies on searchState() returning error only while searchError() holds a
        // value.
        error_->setFace(searchErrorFace(*search.searchError()));
        setTextIfChanged(*errorAction_, QString::fromStdString(searchErrorAction(agent.connected())));
        states_->setCurrentWidget(error_);
        break;
    case SearchState::progress:
        progressLine_->setText(text("正在查找…"));
        states_->setCurrentWidget(progress_);
        break;
    case SearchState::results:
        states_->setCurrentWidget(results_);
        break;
    case SearchState::noResults: {
        noResults_->setFace(noResultsFace(status.semanticReady, status.running));
        // All three buttons get their texts, then each is shown or hidden on its own. A hidden
        // button takes no room in the layout.
        auto actions = noResultActions(status.semanticReady, search.modality());
        setTextIfChanged(*adjustThreshold_, text("调整内容匹配程度…"));
        setTextIfChanged(*allKinds_, text("搜索全部类型"));
        setTextIfChanged(*manageLibrary_, text("管理资料库"));
        adjustThreshold_->setVisible(actions.adjustThreshold);
        allKinds_->setVisible(actions.allKinds);
        manageLibrary_->setVisible(actions.manageLibrary);
        states_->setCurrentWidget(noResults_);
        break;
    }
    }
}

}  // namespace murnvale::app
