// The source pages' shared labels and menu button.
#include "Views/SourcePageParts.h"

#include <QPainter>
#include <QStyleOptionToolButton>

#include "Views/OrlivoSymbols.h"
#include "Views/OrlivoTheme.h"

namespace murnvale::app {

// Gives labels colours that follow the theme, wraps user text in direction marks and paints a
// symbol button. toneColour looks a tone up at the moment of the call, setTone writes the result
// into a label's palette, and toneLabel repeats this on each appearanceChanged signal. The text
// helpers build on one another: locationIsolated picks one of two isolates, and setLabelText
// passes its text through directed before comparing.
QColor systemOrange() {
    return OrlivoTheme::appearance() == Appearance::dark ? QColor(255, 159, 10) : QColor(230, 126, 0);
}

QColor toneColour(Tone tone) {
    switch (tone) {
    case Tone::ink: return OrlivoTheme::ink();
    case Tone::muted: return OrlivoTheme::muted();
    case Tone::orange: return systemOrange();
    }
    return OrlivoTheme::ink();
}

QString qtext(const std::string& text) { return QString::fromStdString(text); }

QString isolated(const std::string& text) { return QChar(0x2068) + qtext(text) + QChar(0x2069); }

QString leftToRightIsolated(const QString& text) { return QChar(0x2066) + text + QChar(0x2069); }

QString locationIsolated(const std::string& text) {
    const bool address = text.starts_with('/') || text.starts_with('~') || text.find("://") != std::string::npos;
    return address ? leftToRightIsolated(qtext(text)) : isolated(text);
}

void setTone(QLabel& label, Tone tone) {
    QPalette palette = label.palette();
    palette.setColor(QPalette::WindowText, toneColour(tone));
    palette.setColor(QPalette::Text, toneColour(tone));
    label.setPalette(palette);
}

QLabel* toneLabel(QWidget* parent, qreal size, QFont::Weight weight, Tone tone, bool wrap) {
    auto* label = new QLabel(parent);
    label->setFont(OrlivoTheme::font(size, weight));
    label->setWordWrap(wrap);
    label->setAlignment(Qt::AlignLeading | Qt::AlignVCenter);
    setTone(*label, tone);
    // The label is the connection's context, so the connection ends with it and the captured
    // pointer is not used after deletion.
    QObject::connect(&OrlivoTheme::AppearanceWatcher::shared(), &OrlivoTheme::AppearanceWatcher::appearanceChanged,
                     label, [label, tone] { setTone(*label, tone); });
    return label;
}

QString directed(const QWidget& on, const QString& text) {
    return on.layoutDirection() == Qt::RightToLeft ? QChar(0x200F) + text : text;
}

void setLabelText(QLabel& label, const QString& text) {
    // The mark is added before comparing because label.text() returns the marked string; on a
    // right-to-left page the bare text would differ at each call.
    const QString shown = directed(label, text);
    if (label.text() != shown) label.setText(shown);
}

SymbolMenuButton::SymbolMenuButton(std::string symbol, QWidget* parent)
    : QToolButton(parent), symbol_(std::move(symbol)) {
    setAutoRaise(true);
    setPopupMode(QToolButton::InstantPopup);
    setFixedSize(24, 22);
    setFocusPolicy(Qt::TabFocus);
}

void SymbolMenuButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    if (underMouse() && isEnabled()) {
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(OrlivoTheme::selection());
        painter.drawRoundedRect(QRectF(rect()), 5, 5);
    }
    QColor tint = OrlivoTheme::muted();
    if (!isEnabled()) tint.setAlphaF(0.4);
    const qreal side = 16;
    auto pixmap = OrlivoSymbols::pixmap(symbol_, tint, side, devicePixelRatioF());
    // In the fixed 24 by 22 button the 16-wide symbol starts at (4, 3).
    painter.drawPixmap(QPointF((width() - side) / 2, (height() - side) / 2), pixmap);
}

}  // namespace murnvale::app
