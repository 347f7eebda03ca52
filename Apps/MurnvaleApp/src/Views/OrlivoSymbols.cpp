// Symbol SVGs rendered once per name, tint and pixel size.
#include "Views/OrlivoSymbols.h"

#include <map>
#include <set>
#include <tuple>

#include <QPainter>
#include <QPainterPath>
#include <QSvgRenderer>

#include "Views/OrlivoAssets.h"
#include "murnvale/sharedprotocol/Logging.h"

namespace murnvale::app {

namespace OrlivoSymbols {

namespace {

// Turns symbol names into tinted pixmaps, icons and two small widgets. A name becomes an SVG path
// in the bundle, then a renderer, then a pixmap kept under its name, colour and pixel count. Both
// widgets keep the name and size rather than a drawing, and call pixmap() from paintEvent() with
// the colour of that moment. The two caches are function-local statics without a lock and nothing
// removes their entries, so every new tint or size adds a pixmap for the life of the process.
QString fileOf(std::string_view name) {
    auto bundle = OrlivoAssets::bundle();
    if (bundle.empty()) return {};
    return QString::fromStdString((bundle / "symbols" / (std::string(name) + ".svg")).string());
}

// The renderer of a symbol, loaded once; null when missing or unreadable.
QSvgRenderer* renderer(std::string_view name) {
    static std::map<std::string, std::unique_ptr<QSvgRenderer>, std::less<>> loaded;
    // A null stored by an earlier failure is found here as well, so a missing symbol is neither
    // read nor logged a second time.
    if (auto found = loaded.find(name); found != loaded.end()) return found->second.get();
    auto svg = std::make_unique<QSvgRenderer>(fileOf(name));
    if (!svg->isValid()) {
        logging::category("AppActions")->warn("the symbol \"{}\" is missing from the resource bundle", name);
        svg.reset();
    }
    // The raw pointer stays valid because map nodes do not move and no entry is erased.
    return loaded.emplace(std::string(name), std::move(svg)).first->second.get();
}

}  // namespace

bool has(std::string_view name) { return renderer(name) != nullptr; }

QPixmap pixmap(std::string_view name, const QColor& tint, qreal size, qreal devicePixelRatio) {
    using Key = std::tuple<std::string, QRgb, int>;
    static std::map<Key, QPixmap> cache;
    // The count is in device pixels: size 12 at ratio 2 gives 24. The lower bound of 1 keeps a
    // zero size from making a null pixmap, which callers read as a missing symbol.
    int pixels = std::max(1, qRound(size * devicePixelRatio));
    Key key{std::string(name), tint.rgba(), pixels};
    if (auto found = cache.find(key); found != cache.end()) return found->second;
    auto* svg = renderer(name);
    // Nothing is cached here for a missing symbol; the null kept by renderer() already makes the
    // next call cheap.
    if (!svg) return {};
    QPixmap drawn(pixels, pixels);
    // A new pixmap has undefined contents, and the tint step below depends on the alpha being zero
    // wherever no stroke is drawn.
    drawn.fill(Qt::transparent);
    {
        // The strokes in any colour, then the tint where they are.
        QPainter painter(&drawn);
        painter.setRenderHint(QPainter::Antialiasing);
        svg->render(&painter, QRectF(0, 0, pixels, pixels));
        // SourceIn replaces the colour and multiplies the tint's alpha by what is already there,
        // so an edge pixel at half coverage gets the tint at half strength and empty pixels stay
        // empty.
        painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
        painter.fillRect(drawn.rect(), tint);
    }
    // Set only after painting, so the drawing above works in plain device pixels. With the ratio
    // set earlier the painter would scale by it and push the symbol past the edges.
    drawn.setDevicePixelRatio(devicePixelRatio);
    return cache.emplace(std::move(key), drawn).first->second;
}

QIcon icon(std::string_view name, const QColor& tint, qreal size) {
    QIcon icon;
    // Two densities let Qt choose the sharper one: size 16 is drawn at 16 and at 32 pixels.
    for (qreal ratio : {1.0, 2.0}) {
        auto normal = pixmap(name, tint, size, ratio);
        if (normal.isNull()) return {};
        QColor faded = tint;
        // Scales the tint's own alpha instead of replacing it, so a tint at 0.5 fades to 0.2.
        faded.setAlphaF(tint.alphaF() * 0.4);
        icon.addPixmap(normal, QIcon::Normal);
        icon.addPixmap(pixmap(name, faded, size, ratio), QIcon::Disabled);
    }
    return icon;
}

}  // namespace OrlivoSymbols

OrlivoSymbolView::OrlivoSymbolView(std::string name, OrlivoTheme::Colour colour, qreal size, QWidget* parent)
    : QWidget(parent), name_(std::move(name)), colour_(colour), size_(size) {
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    // Clicks pass through to whatever lies beneath, so a symbol placed on a clickable widget does
    // not block it.
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

void OrlivoSymbolView::setName(std::string name) {
    if (name == name_) return;
    name_ = std::move(name);
    update();
}

void OrlivoSymbolView::setColour(OrlivoTheme::Colour colour) {
    if (colour == colour_) return;
    colour_ = colour;
    update();
}

QSize OrlivoSymbolView::sizeHint() const {
    // Rounded up so that a fractional size is not clipped: 12.5 asks for 13, and paintEvent()
    // centres the drawing in it.
    int side = qCeil(size_);
    return {side, side};
}

void OrlivoSymbolView::paintEvent(QPaintEvent*) {
    auto drawn = OrlivoSymbols::pixmap(name_, OrlivoTheme::color(colour_, OrlivoTheme::appearance()), size_,
                                       devicePixelRatioF());
    if (drawn.isNull()) return;
    QPainter painter(this);
    QSizeF shown(size_, size_);
    painter.drawPixmap(QRectF(QPointF((width() - shown.width()) / 2, (height() - shown.height()) / 2), shown), drawn,
                       QRectF(drawn.rect()));
}

OrlivoSymbolButton::OrlivoSymbolButton(std::string symbol, bool prominent, QSize size, qreal symbolSize,
                                       QWidget* parent)
    : QAbstractButton(parent), symbol_(std::move(symbol)), prominent_(prominent), size_(size), symbolSize_(symbolSize) {
    setFixedSize(size);
    setCursor(Qt::PointingHandCursor);
    // Tab reaches the button but a click does not move the focus to it.
    setFocusPolicy(Qt::TabFocus);
}

void OrlivoSymbolButton::setSymbol(std::string symbol) {
    if (symbol == symbol_) return;
    symbol_ = std::move(symbol);
    update();
}

void OrlivoSymbolButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The half-pixel inset puts the 1-pixel ring on pixel centres: a width of 28 runs from 0.5 to
    // 27.5, and the outer edge is not cut off.
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QColor tint = OrlivoTheme::muted();
    if (prominent_) {
        QColor fill = OrlivoTheme::accent();
        // Disabled is tested before pressed, so a disabled button never darkens.
        if (!isEnabled()) fill.setAlphaF(0.35);
        else if (isDown()) fill = fill.darker(115);
        QPainterPath shape;
        shape.addRoundedRect(box, 6, 6);
        painter.fillPath(shape, fill);
        tint = OrlivoTheme::paper();
    } else if (!isEnabled()) {
        tint.setAlphaF(0.4);
    }
    auto drawn = OrlivoSymbols::pixmap(symbol_, tint, symbolSize_, devicePixelRatioF());
    QRectF target((width() - symbolSize_) / 2, (height() - symbolSize_) / 2, symbolSize_, symbolSize_);
    if (!drawn.isNull()) painter.drawPixmap(target, drawn, QRectF(drawn.rect()));
    if (hasFocus()) {
        painter.setPen(QPen(OrlivoTheme::accent(), 1));
        painter.drawRoundedRect(box, 6, 6);
    }
}

}  // namespace murnvale::app
