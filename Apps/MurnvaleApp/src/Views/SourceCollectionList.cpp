// A cloud source's collection list.
#include "Views/SourceCollectionList.h"

#include <algorithm>

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QScrollArea>
#include <QVBoxLayout>

#include "Views/ConnectedCloudSourcesFace.h"
#include "Views/OrlivoSymbols.h"
#include "Views/OrlivoTheme.h"
#include "Views/SourcePageParts.h"
#include "murnvale/sharedprotocol/Localization.h"

namespace murnvale::app {

namespace {

// As tall as its rows, up to the cap; taller content scrolls.
class CappedScrollArea final : public QScrollArea {
public:
    using QScrollArea::QScrollArea;
    // Follows the content's height plus the frame until the cap: rows needing 120 pixels give 120
    // with no frame, and rows needing 300 give 180.
    QSize sizeHint() const override {
        const QSize content = widget() ? widget()->sizeHint() : QSize();
        const int height = content.height() + 2 * frameWidth();
        return {content.width() + 2 * frameWidth(), std::min(height, SourceCollectionList::kMaximumScrollHeight)};
    }
    // Lets a tight layout squeeze the area to 40 pixels, or to its full hint if that is smaller,
    // and never demands any width.
    QSize minimumSizeHint() const override { return {0, std::min(sizeHint().height(), 40)}; }
};

}  // namespace

SourceCollectionList::SourceCollectionList(const CloudWorkSource& source, QWidget* parent) : QWidget(parent) {
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    const auto layout = collectionLayout(source.collections.size());
    if (layout == CollectionLayout::empty) {
        empty_ = toneLabel(this, 12, QFont::Normal, Tone::muted, true);
        empty_->setText(qtext(L10n::string("未选择目录或内容集合")));
        outer->addWidget(empty_);
        // Leaves names_ and symbol_ empty and scroll_ null; empty_ is set on this path alone,
        // which changeEvent relies on.
        return;
    }
    symbol_ = collectionSymbol(source.providerID);
    // Starts without a parent because its owner depends on the layout: this widget for a plain
    // stack, or the scroll area, which takes ownership in setWidget.
    auto* stack = new QWidget;
    auto* column = new QVBoxLayout(stack);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(kRowSpacing);
    for (const auto& collection : source.collections) {
        auto* row = new QWidget(stack);
        auto* line = new QHBoxLayout(row);
        line->setContentsMargins(0, 0, 0, 0);
        line->setSpacing(6);
        auto* icon = new OrlivoSymbolView(symbol_, OrlivoTheme::Colour::muted, 12, row);
        // The service's own name, never looked up.
        auto* name = toneLabel(row, 12, QFont::Normal, Tone::ink, true);
        name->setTextFormat(Qt::PlainText);
        name->setText(qtext(collection.name));
        name->setTextInteractionFlags(Qt::TextSelectableByMouse);
        const QString tip = qtext(collection.name);
        name->setToolTip(tip);
        row->setToolTip(tip);
        // Keeps the symbol beside the first line when a long name wraps.
        line->addWidget(icon, 0, Qt::AlignTop);
        line->addWidget(name, 1);
        column->addWidget(row);
        // Plain pointers for the accessor; the labels belong to their rows and are deleted with
        // them.
        names_.push_back(name);
    }
    if (layout == CollectionLayout::stack) {
        stack->setParent(this);
        outer->addWidget(stack);
        return;
    }
    scroll_ = new CappedScrollArea(this);
    scroll_->setFrameShape(QFrame::NoFrame);
    // Ties the stack's width to the viewport, so long names wrap; with the horizontal bar off,
    // there would be no bar to reach overflowing text.
    scroll_->setWidgetResizable(true);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    scroll_->setMaximumHeight(kMaximumScrollHeight);
    // Makes the size hint an upper bound, so spare height in the page does not stretch the area
    // past its rows.
    scroll_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Maximum);
    scroll_->setWidget(stack);
    // Has to follow setWidget, which turns the widget's background filling on.
    stack->setAutoFillBackground(false);
    scroll_->viewport()->setAutoFillBackground(false);
    outer->addWidget(scroll_);
}

void SourceCollectionList::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    // The note is the only translated text here; collection names stay as the service gave them.
    if (event->type() == QEvent::LanguageChange && empty_)
        empty_->setText(qtext(L10n::string("未选择目录或内容集合")));
}

}  // namespace murnvale::app
