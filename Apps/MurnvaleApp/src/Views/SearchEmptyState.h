// The one full-page message of the main window: a large symbol, a title, a
// message and a row of actions, centred in whatever space it is given. The
// connection state and the search page's choose-sources, error and
// no-result states are each one of these. It reads no store: the caller
// sets the texts (shown through L10n::display, so a stored message appears
// in the current language) and owns the actions.
#pragma once

#include <string>

#include <QWidget>

#include "Views/MainWindowFace.h"

class QHBoxLayout;
class QLabel;

namespace murnvale::app {

class OrlivoSymbolView;

class SearchEmptyState final : public QWidget {
    Q_OBJECT
public:
    static constexpr int kMessageWidth = 390;

    explicit SearchEmptyState(QWidget* parent = nullptr);

    // Changes only what differs, so an unchanged poll repaints nothing.
    void setFace(const EmptyStateFace& face);
    // The caller's controls go here, left to right (mirrored right to left).
    QHBoxLayout* actions() const { return actions_; }

    const std::string& icon() const;
    QLabel* titleLabel() const { return title_; }
    QLabel* messageLabel() const { return message_; }

protected:
    void changeEvent(QEvent* event) override;

private:
    void fitMessage();

    OrlivoSymbolView* symbol_ = nullptr;
    QLabel* title_ = nullptr;
    QLabel* message_ = nullptr;
    QHBoxLayout* actions_ = nullptr;
};

}  // namespace murnvale::app
