// The result rows by name, synced with the store's selection both ways.
#include "Views/ResultsWorkspace.h"

#include <QListWidget>
#include <QVBoxLayout>

#include "Stores/AppStore.h"

namespace murnvale::app {

ResultsWorkspace::ResultsWorkspace(AppStore& store, QWidget* parent) : QWidget(parent), store_(store) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    list_ = new QListWidget(this);
    list_->setObjectName("results");
    list_->setFrameShape(QFrame::NoFrame);
    list_->setAutoScroll(false);
    layout->addWidget(list_);
    connect(list_, &QListWidget::currentRowChanged, &store_, [this](int row) {
        if (row >= 0 && static_cast<std::size_t>(row) < shownIDs_.size()) store_.setSelection(shownIDs_[row]);
    });
    connect(list_, &QListWidget::itemActivated, &store_, [this](QListWidgetItem* item) {
        int row = list_->row(item);
        for (const auto& result : ordered(store_.resultOrder(), store_.rankedResults()))
            if (row >= 0 && static_cast<std::size_t>(row) < shownIDs_.size() && result.id == shownIDs_[row]) {
                store_.open(result);
                return;
            }
    });
    connect(&store_, &AppStore::rankedResultsChanged, this, &ResultsWorkspace::showResults);
    connect(&store_, &AppStore::resultOrderChanged, this, &ResultsWorkspace::showResults);
    connect(&store_, &AppStore::selectionChanged, this, &ResultsWorkspace::showSelection);
    showResults();
}

void ResultsWorkspace::showResults() {
    auto shown = ordered(store_.resultOrder(), store_.rankedResults());
    std::vector<std::string> ids;
    ids.reserve(shown.size());
    for (const auto& result : shown) ids.push_back(result.id);
    if (ids != shownIDs_) {
        QSignalBlocker quiet(list_);
        list_->clear();
        for (const auto& result : shown) list_->addItem(QString::fromStdString(result.name));
        shownIDs_ = std::move(ids);
    }
    showSelection();
}

void ResultsWorkspace::showSelection() {
    int row = -1;
    if (const auto& selected = store_.selection())
        for (std::size_t i = 0; i < shownIDs_.size(); ++i)
            if (shownIDs_[i] == *selected) row = static_cast<int>(i);
    if (list_->currentRow() == row) return;
    QSignalBlocker quiet(list_);
    // Without scrolling: only an arrow key in the field brings the row into view.
    list_->setCurrentRow(row, QItemSelectionModel::ClearAndSelect);
}

void ResultsWorkspace::scrollToSelection() {
    if (auto* item = list_->currentItem()) list_->scrollToItem(item, QAbstractItemView::EnsureVisible);
}

}  // namespace murnvale::app
