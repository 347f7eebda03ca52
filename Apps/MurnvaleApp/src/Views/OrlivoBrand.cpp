// Painting the logo and the wordmark.
#include "Views/OrlivoBrand.h"

#include <cmath>

#include <QEvent>
#include <QFontMetricsF>
#include <QPainter>

#include "Views/OrlivoAssets.h"
#include "Views/OrlivoTheme.h"
#include "murnvale/sharedprotocol/Localization.h"

namespace murnvale::app {

// Paints the two brand views, the logo from the shared mark image and the wordmark from two
// translated strings. The logo keeps its scaled and tinted image between paints and remakes it
// when colour or pixel size changes. The wordmark measures and paints with the same font, so its
// size hint fits what it draws.
OrlivoLogo::OrlivoLogo(qreal size, QWidget* parent) : QWidget(parent), size_(size) {
    int side = qRound(size);
    setFixedSize(side, side);
}

QImage OrlivoLogo::tinted(const QImage& mark, const QColor& colour) {
    if (mark.isNull()) return {};
    QImage out = mark.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    QPainter painter(&out);
    // SourceIn keeps the fill only in proportion to the alpha already there: a half transparent
    // pixel becomes the colour at half strength.
    painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
    painter.fillRect(out.rect(), colour);
    return out;
}

void OrlivoLogo::paintEvent(QPaintEvent*) {
    const auto& mark = OrlivoAssets::mark();
    if (mark.isNull()) return;
    auto colour = OrlivoTheme::brand();
    qreal ratio = devicePixelRatioF();
    QSize pixels = (QSizeF(size_, size_) * ratio).toSize();
    // The size is compared after fitting: a 200 x 100 mark in 40 x 40 pixels gives 40 x 20, and a
    // comparison with 40 x 40 would rescale it at every paint.
    if (cached_.isNull() || cachedColour_ != colour.rgb() || cached_.size() != mark.size().scaled(pixels, Qt::KeepAspectRatio)) {
        cached_ = tinted(mark.scaled(pixels, Qt::KeepAspectRatio, Qt::SmoothTransformation), colour);
        cachedColour_ = colour.rgb();
    }
    QSizeF shown = QSizeF(cached_.size()) / ratio;
    QRectF target(QPointF((width() - shown.width()) / 2, (height() - shown.height()) / 2), shown);
    QPainter painter(this);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawImage(target, cached_);
}

OrlivoWordmark::OrlivoWordmark(qreal size, QWidget* parent) : QWidget(parent), size_(size) {
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setAccessibleName(QStringLiteral("Orlivo"));
    reread();
}

QFont OrlivoWordmark::wordmarkFont(qreal size) {
    auto font = OrlivoTheme::font(size, QFont::Bold);
    // The spacing is in pixels and negative: size 20 gives -0.9.
    font.setLetterSpacing(QFont::AbsoluteSpacing, tracking(size));
    return font;
}

// The width depends on the words, so the layout must be told as well as the picture repainted.
void OrlivoWordmark::reread() {
    // Keys a table could replace; without an entry they show as written.
    word_ = QString::fromStdString(L10n::string("orlivo"));
    dot_ = QString::fromStdString(L10n::string("."));
    updateGeometry();
    update();
}

QSize OrlivoWordmark::sizeHint() const {
    QFontMetricsF metrics(wordmarkFont(size_));
    qreal width = metrics.horizontalAdvance(word_) + metrics.horizontalAdvance(dot_);
    // Rounded up, so that a width of 52.3 gets 53 pixels and the dot is not cut.
    return QSizeF(std::ceil(width), std::ceil(metrics.height())).toSize();
}

void OrlivoWordmark::changeEvent(QEvent* event) {
    if (event->type() == QEvent::LanguageChange) reread();
    QWidget::changeEvent(event);
}

void OrlivoWordmark::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::TextAntialiasing);
    auto font = wordmarkFont(size_);
    painter.setFont(font);
    QFontMetricsF metrics(font);
    // A brand name reads left to right in every language.
    painter.setLayoutDirection(Qt::LeftToRight);
    // Text is placed by its baseline: with height 24, line height 20 and ascent 16 it lies at 2 +
    // 16 = 18.
    qreal baseline = (height() - metrics.height()) / 2 + metrics.ascent();
    painter.setPen(OrlivoTheme::ink());
    painter.drawText(QPointF(0, baseline), word_);
    painter.setPen(OrlivoTheme::brand());
    painter.drawText(QPointF(metrics.horizontalAdvance(word_), baseline), dot_);
}

}  // namespace murnvale::app
