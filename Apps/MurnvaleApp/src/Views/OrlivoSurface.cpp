// The surface as a palette and a font on the root and a card style on each
// group box; cards and rules paint with the colours of the moment.
#include "Views/OrlivoSurface.h"

#include <QChildEvent>
#include <QFontMetrics>
#include <QApplication>
#include <QGroupBox>
#include <QGuiApplication>
#include <QPainter>
#include <QPainterPath>
#include <QProxyStyle>
#include <QPushButton>
#include <QStyleOption>

#include "Views/OrlivoTheme.h"

namespace murnvale::app {

namespace {

constexpr qreal kTextSize = 13;
constexpr qreal kGroupTitleSize = 14;
constexpr int kGroupPadding = 16;
constexpr int kGroupSpacing = 12;
constexpr qreal kGroupRadius = 8;
constexpr const char* kKeeperName = "orlivoSurface";

// Group boxes as cards: the label in the brand font above the content, both
// leading, inside 16 pixels of padding. Set on each group box alone, so the
// widgets inside keep the application's style. Checkable group boxes keep
// the platform's look: their check box has no place in the card.
class OrlivoGroupBoxStyle final : public QProxyStyle {
public:
    static OrlivoGroupBoxStyle& shared() {
        // Kept for the process: group boxes of any window may use it.
        static auto* style = new OrlivoGroupBoxStyle();
        return *style;
    }

    QRect subControlRect(ComplexControl control, const QStyleOptionComplex* option, SubControl part,
                         const QWidget* widget) const override {
        auto* box = qstyleoption_cast<const QStyleOptionGroupBox*>(option);
        if (control != CC_GroupBox || !box || (box->subControls & SC_GroupBoxCheckBox))
            return QProxyStyle::subControlRect(control, option, part, widget);
        QFontMetrics metrics(titleFont());
        bool titled = !box->text.isEmpty();
        switch (part) {
        case SC_GroupBoxLabel: {
            QRect label(kGroupPadding, kGroupPadding, titled ? metrics.horizontalAdvance(box->text) : 0,
                        titled ? metrics.height() : 0);
            return visualRect(box->direction, box->rect, label.translated(box->rect.topLeft()));
        }
        case SC_GroupBoxContents: {
            int top = kGroupPadding + (titled ? metrics.height() + kGroupSpacing : 0);
            return box->rect.adjusted(kGroupPadding, top, -kGroupPadding, -kGroupPadding);
        }
        default:
            return box->rect;
        }
    }

    void drawComplexControl(ComplexControl control, const QStyleOptionComplex* option, QPainter* painter,
                            const QWidget* widget) const override {
        auto* box = qstyleoption_cast<const QStyleOptionGroupBox*>(option);
        if (control != CC_GroupBox || !box || (box->subControls & SC_GroupBoxCheckBox)) {
            QProxyStyle::drawComplexControl(control, option, painter, widget);
            return;
        }
        paintOrlivoCard(*painter, QRectF(box->rect), kGroupRadius);
        if (box->text.isEmpty()) return;
        painter->save();
        painter->setFont(titleFont());
        painter->setPen(box->palette.color(QPalette::WindowText));
        painter->drawText(subControlRect(control, option, SC_GroupBoxLabel, widget),
                          Qt::AlignLeft | Qt::AlignVCenter | Qt::TextShowMnemonic, box->text);
        painter->restore();
    }

private:
    static QFont titleFont() { return OrlivoTheme::font(kGroupTitleSize, QFont::DemiBold); }
};

// Prominent buttons: the bevel filled with the accent, the label in paper.
// Set on each such button alone, like the group boxes' style.
class ProminentButtonStyle final : public QProxyStyle {
public:
    static ProminentButtonStyle& shared() {
        static auto* style = new ProminentButtonStyle();
        return *style;
    }

    void drawControl(ControlElement element, const QStyleOption* option, QPainter* painter,
                     const QWidget* widget) const override {
        auto* button = qstyleoption_cast<const QStyleOptionButton*>(option);
        if (!button || (element != CE_PushButtonBevel && element != CE_PushButtonLabel)) {
            QProxyStyle::drawControl(element, option, painter, widget);
            return;
        }
        bool enabled = button->state & State_Enabled;
        if (element == CE_PushButtonBevel) {
            QColor fill = OrlivoTheme::accent();
            if (!enabled) fill.setAlphaF(0.35);
            else if (button->state & State_Sunken) fill = fill.darker(115);
            painter->save();
            painter->setRenderHint(QPainter::Antialiasing);
            QPainterPath shape;
            shape.addRoundedRect(QRectF(button->rect).adjusted(1, 1, -1, -1), 6, 6);
            painter->fillPath(shape, fill);
            if (button->state & State_HasFocus) {
                painter->setPen(QPen(OrlivoTheme::ink(), 1));
                painter->drawPath(shape);
            }
            painter->restore();
            return;
        }
        QStyleOptionButton label(*button);
        label.palette.setColor(QPalette::ButtonText, OrlivoTheme::paper());
        label.palette.setColor(QPalette::Disabled, QPalette::ButtonText, OrlivoTheme::paper());
        QProxyStyle::drawControl(element, &label, painter, widget);
    }
};

void apply(QWidget& root) {
    auto palette = QGuiApplication::palette();
    auto paper = OrlivoTheme::paper(), ink = OrlivoTheme::ink(), accent = OrlivoTheme::accent();
    for (auto group : {QPalette::Active, QPalette::Inactive}) {
        palette.setColor(group, QPalette::Window, paper);
        palette.setColor(group, QPalette::WindowText, ink);
        palette.setColor(group, QPalette::Text, ink);
        palette.setColor(group, QPalette::ButtonText, ink);
        palette.setColor(group, QPalette::Highlight, accent);
        palette.setColor(group, QPalette::HighlightedText, paper);
        palette.setColor(group, QPalette::Link, accent);
        palette.setColor(group, QPalette::LinkVisited, accent);
        palette.setColor(group, QPalette::PlaceholderText, OrlivoTheme::muted());
    }
    palette.setColor(QPalette::Disabled, QPalette::Window, paper);
    root.setPalette(palette);
    root.setAutoFillBackground(true);

    // Menus and the lists of combo boxes are windows of their own and take the
    // application's palette: its highlight is the theme's, not the stock blue.
    auto application = QApplication::palette();
    bool differs = false;
    for (auto group : {QPalette::Active, QPalette::Inactive})
        for (auto [role, colour] : {std::pair{QPalette::Highlight, accent}, {QPalette::HighlightedText, paper}})
            if (application.color(group, role) != colour) {
                application.setColor(group, role, colour);
                differs = true;
            }
    if (differs) QApplication::setPalette(application);
}

// Follows the appearance, and gives every group box below the root the card
// style, also those added later: each widget below is watched for the
// children it polishes.
class SurfaceKeeper final : public QObject {
public:
    explicit SurfaceKeeper(QWidget& root) : QObject(&root), root_(root) {
        setObjectName(kKeeperName);
        adopt(root);
        connect(&OrlivoTheme::AppearanceWatcher::shared(), &OrlivoTheme::AppearanceWatcher::appearanceChanged, this,
                [this] { apply(root_); });
    }

private:
    void adopt(QWidget& top) {
        auto widgets = top.findChildren<QWidget*>();
        widgets.prepend(&top);
        for (auto* widget : widgets) {
            widget->installEventFilter(this);
            if (auto* box = qobject_cast<QGroupBox*>(widget); box && box->style() != &OrlivoGroupBoxStyle::shared())
                box->setStyle(&OrlivoGroupBoxStyle::shared());
        }
    }

    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::ChildPolished)
            if (auto* child = qobject_cast<QWidget*>(static_cast<QChildEvent*>(event)->child()); child && !child->isWindow())
                adopt(*child);
        return false;
    }

    QWidget& root_;
};

}  // namespace

void applyOrlivoSurface(QWidget& root) {
    root.setFont(OrlivoTheme::font(kTextSize, QFont::Normal));
    apply(root);
    if (!root.findChild<QObject*>(kKeeperName, Qt::FindDirectChildrenOnly)) new SurfaceKeeper(root);
}

void makeProminent(QPushButton& button) {
    button.setStyle(&ProminentButtonStyle::shared());
    button.setDefault(true);
}

void paintOrlivoCard(QPainter& painter, const QRectF& rect, qreal radius) {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing, radius > 0);
    QPainterPath outline;
    outline.addRoundedRect(rect, radius, radius);
    painter.fillPath(outline, OrlivoTheme::surface());
    // The border lies inside the edge: its centre half a pixel in.
    QPen pen(OrlivoTheme::line(), 1, Qt::SolidLine, Qt::FlatCap, Qt::MiterJoin);
    pen.setMiterLimit(10);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    auto inner = rect.adjusted(0.5, 0.5, -0.5, -0.5);
    qreal innerRadius = std::max<qreal>(0, radius - 0.5);
    painter.drawRoundedRect(inner, innerRadius, innerRadius);
    painter.restore();
}

OrlivoCard::OrlivoCard(qreal cornerRadius, QWidget* parent) : QWidget(parent), radius_(cornerRadius) {}

void OrlivoCard::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    paintOrlivoCard(painter, QRectF(rect()), radius_);
}

OrlivoRule::OrlivoRule(QWidget* parent) : QWidget(parent) {
    setFixedHeight(1);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void OrlivoRule::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), OrlivoTheme::line());
}

}  // namespace murnvale::app
