// The seam between the results workspace and the evidence pane: the
// workspace makes one pane per selected hit (a new id, a new pane; the old
// one is deleted, which ends its work and hands back what it holds) and
// tells the pane when the same hit comes back with changed fields.
#pragma once

#include <functional>

#include <QWidget>

#include "murnvale/sharedprotocol/SearchResult.h"

namespace murnvale::app {

class EvidencePane : public QWidget {
    Q_OBJECT
public:
    using QWidget::QWidget;
    ~EvidencePane() override = default;
    // The same hit (same id) with fields that changed.
    virtual void setResult(const SearchResult& result) = 0;
};

// Makes the pane for one hit; null: the column shows no pane for it. The
// factory holds the stores the pane needs.
using EvidencePaneFactory = std::function<EvidencePane*(const SearchResult& result, QWidget* parent)>;

}  // namespace murnvale::app
