// What the search page shows below its header while the query is empty: the
// slogan, one preparation card (add a first folder, or get content search
// ready) and one suggestion card (this run's recent queries, or three
// samples). A tap on a query row fills the search field and searches, through
// SearchStore::useQuery(). The view keeps no state: store signals, a change of
// language and a change of direction redraw it from welcomeFace(), and the
// query rows are rebuilt only when the rows themselves change.
#pragma once

#include <string>
#include <vector>

#include <QAbstractButton>
#include <QFont>
#include <QScrollArea>

#include "Views/ModelPreparationView.h"
#include "Views/WelcomeFace.h"

class QLabel;
class QPushButton;
class QVBoxLayout;

namespace murnvale::app {

class OrlivoCard;
class OrlivoSymbolView;

// Text on at most `lines` lines, the last one cut with an ellipsis.
class ClampedTextLabel final : public QWidget {
    Q_OBJECT
public:
    ClampedTextLabel(QString text, int lines, QWidget* parent = nullptr);
    const QString& text() const { return text_; }
    // How many lines the text takes at `width`, before the clamp.
    int naturalLineCount(int width) const;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString text_;
    int lines_;
    // Layouts ask the height at one width many times a pass; wrapping is the cost.
    mutable int countedWidth_ = -1;
    mutable QFont countedFont_;
    mutable int countedLines_ = 1;
};

// One query: its symbol, its text and an arrow toward the leading side.
class WelcomeQueryRowButton final : public QAbstractButton {
    Q_OBJECT
public:
    WelcomeQueryRowButton(const WelcomeQueryRow& row, const std::string& arrow, QWidget* parent = nullptr);
    const WelcomeQueryRow& row() const { return row_; }
    const std::string& arrow() const;
    void setArrow(const std::string& arrow);
    ClampedTextLabel* textLabel() const { return label_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    WelcomeQueryRow row_;
    ClampedTextLabel* label_ = nullptr;
    OrlivoSymbolView* arrow_ = nullptr;
};

class ResultActions;
class SearchStore;
class WorkspaceStore;

// The stores the welcome shows and acts on.
struct WelcomeParts {
    ModelPreparationParts preparation;
    SearchStore& search;
    ResultActions& actions;
    WorkspaceStore& workspace;
};

class WelcomeView final : public QScrollArea {
    Q_OBJECT
public:
    explicit WelcomeView(WelcomeParts parts, QWidget* parent = nullptr);

    // The face now shown.
    WelcomeFace face() const;

    QWidget* firstFolderCard() const;
    QWidget* preparationCard() const;
    QWidget* recentCard() const;
    QWidget* sampleCard() const;
    QPushButton* addFolderButton() const { return addFolder_; }
    QPushButton* workSourceButton() const { return workSource_; }
    QPushButton* clearButton() const { return clear_; }
    QLabel* sloganLabel() const { return slogan_; }
    // The rows of the suggestion card now shown; empty without one.
    std::vector<WelcomeQueryRowButton*> queryRows() const;

protected:
    void changeEvent(QEvent* event) override;

private:
    struct RowList {
        QWidget* host = nullptr;
        QVBoxLayout* layout = nullptr;
        std::vector<WelcomeQueryRowButton*> buttons;
    };

    void reread();
    void redraw();
    void showRows(RowList& list, const std::vector<WelcomeQueryRow>& rows, const std::string& arrow);
    RowList makeRowList(QWidget* parent);

    WelcomeParts parts_;
    QLabel* slogan_ = nullptr;
    QLabel* subtitle_ = nullptr;
    OrlivoCard* firstFolder_ = nullptr;
    QLabel* firstFolderTitle_ = nullptr;
    QLabel* firstFolderText_ = nullptr;
    QPushButton* addFolder_ = nullptr;
    QPushButton* workSource_ = nullptr;
    OrlivoCard* preparation_ = nullptr;
    OrlivoCard* recent_ = nullptr;
    QLabel* recentTitle_ = nullptr;
    QPushButton* clear_ = nullptr;
    RowList recentRows_;
    OrlivoCard* samples_ = nullptr;
    QLabel* samplesTitle_ = nullptr;
    RowList sampleRows_;
    WelcomeFace::Suggestion shownSuggestion_ = WelcomeFace::Suggestion::none;
};

}  // namespace murnvale::app
