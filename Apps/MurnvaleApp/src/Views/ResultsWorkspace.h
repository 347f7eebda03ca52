// The results of the search page: the ordered hits by name, one row each,
// the row of the store's selection selected. Choosing a row selects its hit;
// activating it (double click, Return in the list) opens it. The list
// scrolls to the selection only when asked to, after an arrow key in the
// search field moved it.
#pragma once

#include <string>
#include <vector>

#include <QWidget>

class QListWidget;

namespace murnvale::app {

class AppStore;

class ResultsWorkspace final : public QWidget {
    Q_OBJECT
public:
    explicit ResultsWorkspace(AppStore& store, QWidget* parent = nullptr);

    QListWidget* list() const { return list_; }
    // Brings the selected row into view.
    void scrollToSelection();

private:
    void showResults();
    void showSelection();

    AppStore& store_;
    QListWidget* list_ = nullptr;
    std::vector<std::string> shownIDs_;
};

}  // namespace murnvale::app
