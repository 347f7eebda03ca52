// The symbols the views name ("magnifyingglass", "folder.badge.plus", ...),
// drawn from the SVGs of the resource bundle's "symbols" folder, which the
// build fills from Resources/Symbols.txt. Each is one colour on transparency
// and is tinted when drawn, so it follows the theme.
//
// Pixmaps are cached per name, tint and pixel size; a missing symbol draws
// nothing and is logged once. GUI thread only.
#pragma once

#include <string>
#include <string_view>

#include <QColor>
#include <QAbstractButton>
#include <QIcon>
#include <QPixmap>
#include <QWidget>

#include "Views/OrlivoTheme.h"

namespace murnvale::app {

namespace OrlivoSymbols {

// Whether the bundle holds the symbol.
bool has(std::string_view name);
// The symbol `size` pixels square (device-independent) in `tint`; a null
// pixmap when the symbol is missing.
QPixmap pixmap(std::string_view name, const QColor& tint, qreal size, qreal devicePixelRatio = 1);
// For buttons and actions: the same drawing, normal and disabled (the tint at 40%).
QIcon icon(std::string_view name, const QColor& tint, qreal size);

}  // namespace OrlivoSymbols

// A symbol as a widget: `size` pixels square, tinted with a theme colour
// resolved at paint time, so a change of appearance needs no rebuild.
class OrlivoSymbolView final : public QWidget {
    Q_OBJECT
public:
    OrlivoSymbolView(std::string name, OrlivoTheme::Colour colour, qreal size, QWidget* parent = nullptr);

    const std::string& name() const { return name_; }
    void setName(std::string name);
    void setColour(OrlivoTheme::Colour colour);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::string name_;
    OrlivoTheme::Colour colour_;
    qreal size_;
};

// A symbol as a button: plain (the symbol alone, muted) or prominent (the
// accent filled behind the symbol in paper), drawn with the colours of the
// moment; a focus ring when reached by Tab.
class OrlivoSymbolButton final : public QAbstractButton {
    Q_OBJECT
public:
    OrlivoSymbolButton(std::string symbol, bool prominent, QSize size, qreal symbolSize, QWidget* parent = nullptr);

    const std::string& symbol() const { return symbol_; }
    void setSymbol(std::string symbol);
    QSize sizeHint() const override { return size_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::string symbol_;
    bool prominent_;
    QSize size_;
    qreal symbolSize_;
};

}  // namespace murnvale::app
