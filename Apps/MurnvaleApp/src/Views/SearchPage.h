// The search page of the main window: the header, a rule, and exactly one
// state below them, chosen by searchState() each time a value it reads
// changes: the welcome, choose-sources, the search error, the progress, the
// results workspace or the no-result state. Every state is built once and
// only shown or hidden; an unchanged status poll changes nothing here.
#pragma once

#include <functional>

#include <QWidget>

#include "Views/EvidencePane.h"
#include "Views/MainWindowFace.h"
#include "Views/SearchHeader.h"
#include "murnvale/sharedprotocol/Executor.h"

class QLabel;
class QPushButton;
class QStackedWidget;

namespace murnvale::app {

class ContentDiscoveryStore;
class ResultsWorkspace;
class SearchEmptyState;
class WorkspaceStore;

// What the page and the states it holds show and act on.
struct SearchPageParts {
    // The header's, which the welcome and the states share.
    SearchHeaderParts header;
    WorkspaceStore& workspace;
    ContentDiscoveryStore& discovery;
    SerialExecutor& executor;
    // The evidence pane of the results.
    EvidencePaneFactory evidence;
    // Starts the application again, for the error state's button while not connected.
    std::function<void()> reconnect;
};

class SearchPage final : public QWidget {
    Q_OBJECT
public:
    // `openSettings` opens the settings window (for "调整内容匹配程度…").
    SearchPage(SearchPageParts parts, std::function<void()> openSettings, QWidget* parent = nullptr);

    SearchState state() const { return state_; }
    SearchHeader* header() const { return header_; }
    ResultsWorkspace* results() const { return results_; }
    // The state view now shown.
    QWidget* stateView() const;
    SearchEmptyState* chooseSourcesView() const { return chooseSources_; }
    SearchEmptyState* errorView() const { return error_; }
    SearchEmptyState* noResultsView() const { return noResults_; }
    QPushButton* errorButton() const { return errorAction_; }
    QPushButton* adjustThresholdButton() const { return adjustThreshold_; }
    QPushButton* allKindsButton() const { return allKinds_; }
    QPushButton* manageLibraryButton() const { return manageLibrary_; }

protected:
    void changeEvent(QEvent* event) override;

private:
    void redraw();

    SearchPageParts parts_;
    SearchState state_ = SearchState::welcome;
    SearchHeader* header_ = nullptr;
    QStackedWidget* states_ = nullptr;
    QWidget* welcome_ = nullptr;
    SearchEmptyState* chooseSources_ = nullptr;
    QPushButton* searchAll_ = nullptr;
    SearchEmptyState* error_ = nullptr;
    QPushButton* errorAction_ = nullptr;
    QWidget* progress_ = nullptr;
    QLabel* progressLine_ = nullptr;
    ResultsWorkspace* results_ = nullptr;
    SearchEmptyState* noResults_ = nullptr;
    QPushButton* adjustThreshold_ = nullptr;
    QPushButton* allKinds_ = nullptr;
    QPushButton* manageLibrary_ = nullptr;
};

}  // namespace murnvale::app
