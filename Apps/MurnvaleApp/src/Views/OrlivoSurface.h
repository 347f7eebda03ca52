// The page surface every window, page, panel and popover root applies once:
// the brand font at 13 regular for every text that sets none of its own, ink
// text, accent for controls and links, every group box inside drawn as a
// card, and paper behind everything. Also the card itself and the 1-pixel
// rule the views draw between parts.
//
// The surface keeps no state: it re-applies the theme's colours when the
// appearance changes.
#pragma once

#include <QWidget>

class QPainter;
class QPushButton;

namespace murnvale::app {

void applyOrlivoSurface(QWidget& root);

// A prominent button: the accent filled behind its text in the paper
// colour, as the primary action of a page or a card.
void makeProminent(QPushButton& button);

// A rounded rectangle with `radius`, filled with the surface colour, its
// 1-pixel border drawn inside the edge in the line colour.
void paintOrlivoCard(QPainter& painter, const QRectF& rect, qreal radius);

// A widget whose background is the card; its content goes in its layout.
class OrlivoCard final : public QWidget {
    Q_OBJECT
public:
    explicit OrlivoCard(qreal cornerRadius, QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    qreal radius_;
};

// A rule 1 pixel high across the full width, in the line colour.
class OrlivoRule final : public QWidget {
    Q_OBJECT
public:
    explicit OrlivoRule(QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;
};

}  // namespace murnvale::app
