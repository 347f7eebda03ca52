// The source filter at the end of the search header's kind row: a small card
// button with the choice's summary, and below it a popup with one check box
// per source (this computer's content and each cloud provider that has a
// source). The choice lives in SearchStore::sourceFilters; every tick writes it
// and searches again. While shown, the filter drops chosen providers whose
// last source went away.
#pragma once

#include <string>
#include <vector>

#include <QAbstractButton>
#include <QFrame>

#include "Views/SourceFilterFace.h"

class QCheckBox;
class QLabel;
class QPushButton;
class QScrollArea;
class QVBoxLayout;

namespace murnvale::app {

class CloudSourceList;
class SearchStore;
class SearchSourceFilter;

// The popup under the button; Esc or a click elsewhere closes it.
class SourceFilterPopup final : public QFrame {
    Q_OBJECT
public:
    explicit SourceFilterPopup(SearchSourceFilter& filter);

    QCheckBox* allSources() const { return all_; }
    // "本地内容" first, then the providers.
    const std::vector<QCheckBox*>& rows() const { return rows_; }
    QScrollArea* list() const { return list_; }
    QLabel* warning() const { return warning_; }
    QPushButton* doneButton() const { return done_; }
    QLabel* title() const { return title_; }

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    friend class SearchSourceFilter;
    SearchSourceFilter& filter_;
    QLabel* title_ = nullptr;
    QPushButton* done_ = nullptr;
    QCheckBox* all_ = nullptr;
    QScrollArea* list_ = nullptr;
    QWidget* listContent_ = nullptr;
    QVBoxLayout* listLayout_ = nullptr;
    std::vector<QCheckBox*> rows_;
    std::vector<std::pair<std::string, std::string>> shownRows_;
    QLabel* warning_ = nullptr;
};

class SearchSourceFilter final : public QAbstractButton {
    Q_OBJECT
public:
    SearchSourceFilter(SearchStore& search, const CloudSourceList& cloudSources, QWidget* parent = nullptr);
    ~SearchSourceFilter() override;

    bool showing() const { return showing_; }
    void setShowing(bool showing);
    SourceFilterPopup* popup() const { return popup_; }
    // The summary the button shows now.
    QString summary() const { return summary_; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

Q_SIGNALS:
    void showingChanged();

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    friend class SourceFilterPopup;
    void redraw();
    void sourcesChanged();
    void choose(SourceChoice choice);
    void placePopup();
    QString shownSummary() const;

    SearchStore& search_;
    const CloudSourceList& cloudSources_;
    bool showing_ = false;
    QString summary_;
    SourceFilterPopup* popup_ = nullptr;
    std::vector<std::string> seenProviders_;
};

}  // namespace murnvale::app
