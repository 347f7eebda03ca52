// The full-page message: a centred column of symbol, title, message, actions.
#include "Views/SearchEmptyState.h"

#include <algorithm>

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include "Views/OrlivoSymbols.h"
#include "Views/OrlivoTheme.h"
#include "murnvale/sharedprotocol/Localization.h"

namespace murnvale::app {

namespace {

void setIfChanged(QLabel& label, const std::string& text) {
    auto shown = QString::fromStdString(L10n::display(text));
    if (label.text() != shown) label.setText(shown);
}

}  // namespace

SearchEmptyState::SearchEmptyState(QWidget* parent) : QWidget(parent) {
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(32, 32, 32, 32);
    outer->setSpacing(16);
    outer->addStretch(1);
    symbol_ = new OrlivoSymbolView({}, OrlivoTheme::Colour::brand, 36, this);
    outer->addWidget(symbol_, 0, Qt::AlignHCenter);
    title_ = new QLabel(this);
    title_->setFont(OrlivoTheme::font(20, QFont::Medium));
    title_->setAlignment(Qt::AlignCenter);
    outer->addWidget(title_, 0, Qt::AlignHCenter);
    // A wrapped label gets the height its lines need only when the layout
    // sets its width: so it has a width of its own, centred between stretches.
    message_ = new QLabel(this);
    message_->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    message_->setWordWrap(true);
    message_->setForegroundRole(QPalette::PlaceholderText);
    auto* messageRow = new QHBoxLayout;
    messageRow->addStretch(1);
    messageRow->addWidget(message_);
    messageRow->addStretch(1);
    outer->addLayout(messageRow);
    auto* row = new QWidget(this);
    actions_ = new QHBoxLayout(row);
    actions_->setContentsMargins(0, 4, 0, 0);
    actions_->setSpacing(12);
    outer->addWidget(row, 0, Qt::AlignHCenter);
    outer->addStretch(1);
}

void SearchEmptyState::setFace(const EmptyStateFace& face) {
    symbol_->setName(face.icon);
    setIfChanged(*title_, face.title);
    setIfChanged(*message_, face.message);
    fitMessage();
}

void SearchEmptyState::fitMessage() {
    // At most 390 wide: a short message keeps its own width, a long one wraps.
    int natural = message_->fontMetrics().horizontalAdvance(message_->text()) + 2;
    message_->setFixedWidth(std::min(natural, kMessageWidth));
}

void SearchEmptyState::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::FontChange) fitMessage();
}

const std::string& SearchEmptyState::icon() const { return symbol_->name(); }

}  // namespace murnvale::app
