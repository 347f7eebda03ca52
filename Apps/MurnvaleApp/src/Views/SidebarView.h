// The main window's left column: the brand, the list of the two workspace
// pages and a footer with the account button and the settings button. It
// keeps no state of its own but the footer buttons' hover: the list's
// selection follows WorkspaceStore::page both ways, the account title follows the
// session, and every text is re-read on a change of language. The hosting
// splitter decides the column's width.
#pragma once

#include <functional>

#include <QAbstractButton>
#include <QLabel>
#include <QWidget>

class QListWidget;

namespace murnvale::app {

class AccountSession;
class WorkspaceStore;
class OrlivoSymbolView;

// A footer control: its children drawn over the ink at the opacity of
// footerButtonOpacity(), in a rounded rectangle of radius 6.
class SidebarFooterButton final : public QAbstractButton {
    Q_OBJECT
public:
    explicit SidebarFooterButton(QWidget* parent = nullptr);
    bool hovering() const { return hovering_; }
    double backgroundOpacity() const;

protected:
    bool event(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    bool hovering_ = false;
};

// One line of text, cut in the middle when it does not fit; the whole text
// stays in fullText().
class MiddleElidedLabel final : public QLabel {
    Q_OBJECT
public:
    explicit MiddleElidedLabel(QWidget* parent = nullptr);
    const QString& fullText() const { return full_; }
    void setFullText(const QString& text);
    // Words that do not fit on one line take a second before anything is cut.
    void setWrapsToTwoLines(bool wraps);
    QSize minimumSizeHint() const override;

protected:
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void elide();
    QString full_;
    bool twoLines_ = false;
};

class SidebarView final : public QWidget {
    Q_OBJECT
public:
    SidebarView(WorkspaceStore& workspace, AccountSession& account, std::function<void()> openSettings,
                QWidget* parent = nullptr);

    QListWidget* pageList() const { return list_; }
    QAbstractButton* accountButton() const { return account_; }
    QAbstractButton* settingsButton() const { return settings_; }
    MiddleElidedLabel* accountTitleLabel() const { return accountTitle_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void reread();
    void showPage();
    void showAccountTitle();
    void choose(int row);

    WorkspaceStore& workspace_;
    AccountSession& session_;
    std::function<void()> openSettings_;
    QListWidget* list_ = nullptr;
    SidebarFooterButton* account_ = nullptr;
    MiddleElidedLabel* accountTitle_ = nullptr;
    SidebarFooterButton* settings_ = nullptr;
};

}  // namespace murnvale::app
