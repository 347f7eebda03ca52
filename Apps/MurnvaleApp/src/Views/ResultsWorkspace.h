// The results state of the search page: a split view of the results column
// (the count and the sort picker, the list of hits, a line of key hints) and,
// while the evidence pane is switched on, the evidence column with the pane
// of the selected hit or a "选择一个结果" placeholder.
//
// The display order is ordered() over the store's hits and order, computed
// once per change of either and kept; the model resets only then. The list's
// selection follows SearchStore.selection both ways without scrolling; only
// scrollToSelection() (after an arrow key in the search field) brings the
// selected row into view. Return, a double click and the context menu act on
// hits through the store.
#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <QWidget>

#include "Views/EvidencePane.h"
#include "murnvale/sharedprotocol/SearchResult.h"

class QComboBox;
class QLabel;
class QListView;
class QMenu;
class QSplitter;

namespace murnvale::app {

class ResultActions;
class ResultsModel;
class SearchEmptyState;
class SearchStore;

class ResultsWorkspace final : public QWidget {
    Q_OBJECT
public:
    static constexpr int kResultsMinimum = 300;
    static constexpr int kEvidenceMinimum = 280;
    static constexpr int kEvidenceIdeal = 340;
    static constexpr int kEvidenceMaximum = 440;
    // The list model's role that holds a row's hit id.
    static constexpr int kIDRole = Qt::UserRole;

    ResultsWorkspace(SearchStore& search, ResultActions& actions, EvidencePaneFactory makePane,
                     QWidget* parent = nullptr);
    ~ResultsWorkspace() override;

    QListView* list() const { return list_; }
    QLabel* countLabel() const { return count_; }
    QComboBox* sortPicker() const { return sort_; }
    QWidget* evidenceColumn() const { return evidence_; }
    SearchEmptyState* placeholder() const { return placeholder_; }
    // The pane of the selected hit; null while the column shows the placeholder.
    EvidencePane* pane() const { return pane_; }
    QSplitter* splitter() const { return splitter_; }
    // The hits as the list shows them.
    const std::vector<SearchResult>& shown() const;
    // How often the display order was computed.
    int orderRuns() const { return orderRuns_; }

    // Brings the selected row into view with the least movement.
    void scrollToSelection();
    void setShowEvidence(bool show);
    bool showEvidence() const { return showEvidence_; }
    // The menu for the rows with these ids: open, reveal, copy path, all on the
    // first of them in display order; null when none is shown. The caller owns it.
    QMenu* contextMenu(const std::set<std::string>& ids, QWidget* parent);

protected:
    void changeEvent(QEvent* event) override;

private:
    void reorder();
    void showSelection();
    void showPane();
    void retitle();

    SearchStore& search_;
    ResultActions& actions_;
    EvidencePaneFactory makePane_;
    std::unique_ptr<ResultsModel> model_;
    QSplitter* splitter_ = nullptr;
    QLabel* count_ = nullptr;
    QComboBox* sort_ = nullptr;
    QListView* list_ = nullptr;
    std::vector<QLabel*> hints_;
    QWidget* evidence_ = nullptr;
    SearchEmptyState* placeholder_ = nullptr;
    EvidencePane* pane_ = nullptr;
    std::string paneID_;
    std::string paneResult_;
    bool showEvidence_ = true;
    bool syncing_ = false;
    int orderRuns_ = 0;
    // The query whose answer the list shows: the answer to another starts at the top.
    std::optional<std::string> shownQuery_;
};

}  // namespace murnvale::app
