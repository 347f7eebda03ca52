// The library page of the main window, in its first form: the page title,
// the indexed folders each with its remove control (which asks the window's
// confirmation through the store's rootToRemove), and the add-folder
// button. The source pages replace it.
#pragma once

#include <string>
#include <vector>

#include <QWidget>

class QLabel;
class QPushButton;
class QVBoxLayout;

namespace murnvale::app {

class AppStore;

class LibraryView final : public QWidget {
    Q_OBJECT
public:
    explicit LibraryView(AppStore& store, QWidget* parent = nullptr);

    // The remove control of each shown folder, in the order of the roots.
    const std::vector<QPushButton*>& removeButtons() const { return removeButtons_; }

protected:
    void changeEvent(QEvent* event) override;

private:
    void showRoots();
    void reread();

    AppStore& store_;
    QLabel* title_ = nullptr;
    QLabel* empty_ = nullptr;
    QVBoxLayout* rows_ = nullptr;
    QPushButton* add_ = nullptr;
    std::vector<std::string> shownPaths_;
    std::vector<QPushButton*> removeButtons_;
};

// The status line at the foot of the main window: the index state in one line.
class StatusBar final : public QWidget {
    Q_OBJECT
public:
    explicit StatusBar(AppStore& store, QWidget* parent = nullptr);
    QLabel* line() const { return line_; }

protected:
    void changeEvent(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void reread();

    AppStore& store_;
    QLabel* line_ = nullptr;
};

}  // namespace murnvale::app
