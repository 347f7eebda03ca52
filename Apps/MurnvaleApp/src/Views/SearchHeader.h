// The top of the search page: the search bar (field, clear and search
// buttons), the row of kind chips with the source filter's slot, and, while
// search by meaning is not ready and a query is typed, the card saying that
// only file names match, with the model preparation panel.
//
// The field writes the store's query on every edit; every real change of
// the query while the header is shown, typed or set by another view, asks
// the store to search (the store debounces). Setting the field from the
// store emits no edit. The arrow keys move the selection over the ordered
// hits and report each move, Return opens the selected hit, Esc empties the
// query. State lives in the store; the header only redraws from it.
#pragma once

#include <vector>

#include <QAbstractButton>
#include <QPushButton>
#include <QWidget>

#include "Views/MainWindowFace.h"
#include "Views/ModelPreparationView.h"
#include "Views/OrlivoSurface.h"
#include "Views/OrlivoSymbols.h"

class QLabel;
class QLineEdit;

namespace murnvale::app {

class CloudSourceList;
class OrlivoSymbolView;
class ResultActions;
class SearchStore;

// The stores the header shows and acts on.
struct SearchHeaderParts {
    // The names-only card shows the preparation's face and acts as its button does.
    ModelPreparationParts preparation;
    SearchStore& search;
    ResultActions& actions;
    // For the source filter.
    const CloudSourceList& sources;
};

// One kind chip: its title and symbol on a rounded selection colour when selected.
class KindChipButton final : public QAbstractButton {
    Q_OBJECT
public:
    KindChipButton(KindChip chip, QWidget* parent = nullptr);

    const KindChip& chip() const { return chip_; }
    void setChip(KindChip chip);
    bool selected() const { return selected_; }
    void setSelected(bool selected);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    KindChip chip_;
    bool selected_ = false;
};

// The bar behind the field: a rounded surface whose outline is the accent
// colour while the field has focus.
class SearchBarFrame final : public QWidget {
    Q_OBJECT
public:
    explicit SearchBarFrame(QWidget* parent = nullptr);
    void setFocused(bool focused);
    bool focused() const { return focused_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    bool focused_ = false;
};

class SearchHeader final : public QWidget {
    Q_OBJECT
public:
    explicit SearchHeader(SearchHeaderParts parts, QWidget* parent = nullptr);

    QLineEdit* field() const { return field_; }
    OrlivoSymbolButton* clearButton() const { return clear_; }
    OrlivoSymbolButton* searchButton() const { return search_; }
    const std::vector<KindChipButton*>& chips() const { return chips_; }
    // Where the source filter goes (at most 220 wide).
    QWidget* filterSlot() const { return filterSlot_; }
    // One line while only names are matched: the caption, the step that
    // makes content searchable, and a button that hides it for the session.
    QWidget* fileNameCard() const { return fileNameCard_; }
    QAbstractButton* fileNameAction() const { return fileNameAction_; }
    QAbstractButton* fileNameDismiss() const { return fileNameDismiss_; }
    // The search button's symbol now.
    std::string searchSymbol() const;
    // The next show leaves the focus where it is (coming back from the library).
    void keepFocusOnNextShow() { focusOnShow_ = false; }

Q_SIGNALS:
    // An arrow key moved the selection (also when it stayed where it was).
    void selectionMovedByKey();

protected:
    void showEvent(QShowEvent* event) override;
    void changeEvent(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void redraw();
    void reread();
    void queryChanged();
    void submit();
    bool arrow(ArrowKey key);

    SearchHeaderParts parts_;
    SearchBarFrame* bar_ = nullptr;
    OrlivoSymbolView* magnifier_ = nullptr;
    QLineEdit* field_ = nullptr;
    OrlivoSymbolButton* clear_ = nullptr;
    OrlivoSymbolButton* search_ = nullptr;
    std::string shownSearchSymbol_;
    bool focusOnShow_ = true;
    std::vector<KindChipButton*> chips_;
    QWidget* filterSlot_ = nullptr;
    OrlivoCard* fileNameCard_ = nullptr;
    QLabel* fileNameLine_ = nullptr;
    QLabel* fileNameDetail_ = nullptr;
    QPushButton* fileNameAction_ = nullptr;
    OrlivoSymbolButton* fileNameDismiss_ = nullptr;
    bool fileNameDismissed_ = false;
};

}  // namespace murnvale::app
