// The collections (folders, labels, channels) a connected cloud source
// syncs, first in its row's fold-out: a muted note when it has none, a stack
// of rows up to 5, and from 6 on the same stack in a scroll area at most 180
// pixels tall. Each row is the provider's symbol and the collection's name,
// selectable, wrapping, with the name as its tooltip; names are shown as the
// service gave them. Built from the source's value alone and rebuilt by the
// list when the collections change; it keeps nothing else. GUI thread only.
#pragma once

#include <string>
#include <vector>

#include <QWidget>

#include "murnvale/sharedprotocol/CloudWorkSource.h"

class QLabel;
class QScrollArea;

namespace murnvale::app {

class SourceCollectionList final : public QWidget {
    Q_OBJECT
public:
    static constexpr int kMaximumScrollHeight = 180;
    static constexpr int kRowSpacing = 6;

    explicit SourceCollectionList(const CloudWorkSource& source, QWidget* parent = nullptr);

    // The empty note; null when there are collections.
    QLabel* emptyNote() const { return empty_; }
    // The scroll area; null for up to 5 collections.
    QScrollArea* scrollArea() const { return scroll_; }
    // One name label per collection, in the source's order.
    const std::vector<QLabel*>& names() const { return names_; }
    // The symbol the rows carry.
    const std::string& symbol() const { return symbol_; }

protected:
    void changeEvent(QEvent* event) override;

private:
    QLabel* empty_ = nullptr;
    QScrollArea* scroll_ = nullptr;
    std::vector<QLabel*> names_;
    std::string symbol_;
};

}  // namespace murnvale::app
