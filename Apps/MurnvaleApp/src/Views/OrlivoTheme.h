// The brand look in one place: ten colours with a light and a dark value,
// the DM Sans faces at any size and the title font. The views take their
// colours and fonts from here, never from literals of their own.
//
// Qt 6.4 has no colour-scheme API: the appearance is dark when the
// application palette's window colour is dark (lightness below 128). Colours
// are resolved when they are asked for, so a view that asks at paint time
// follows a palette change without being rebuilt; surfaces that hold colours
// in a palette re-apply them on appearanceChanged().
//
// GUI thread only (the palette and the font database live there).
#pragma once

#include <array>
#include <filesystem>
#include <string_view>

#include <QColor>
#include <QFont>
#include <QObject>
#include <QPalette>

namespace murnvale::app {

enum class Appearance { light, dark };

namespace OrlivoTheme {

enum class Colour { paper, surface, sidebar, ink, muted, line, brand, accent, forest, selection };

struct ColourValues {
    Colour colour;
    std::string_view field;
    QRgb light;
    QRgb dark;
};

// The ten colours in declaration order.
const std::array<ColourValues, 10>& colours();
// "Orlivo." followed by the field name.
QString colourName(Colour colour);
QColor color(Colour colour, Appearance appearance);

// Dark when the palette's window colour has a lightness below 128.
Appearance appearanceOf(const QPalette& palette);
// Of the application palette now; light without a GUI application.
Appearance appearance();

// Resolved for the current appearance.
QColor paper();
QColor surface();
QColor sidebar();
QColor ink();
QColor muted();
QColor line();
QColor brand();
QColor accent();
QColor forest();
QColor selection();

// The DM Sans family the faces belong to.
inline constexpr std::string_view kFamily = "DM Sans";
// The face for a weight: bold, semibold and medium have their own; every
// other weight takes the regular face.
QString faceName(QFont::Weight weight);
// DM Sans at `size` pixels with `weight` applied. Without the fonts
// registered, the system font at that size and weight.
QFont font(qreal size, QFont::Weight weight);
// 26, medium.
QFont title();

// Registers the DM Sans faces of the application's resource bundle for this
// process, once; a missing font file leaves them unregistered, silently.
void registerFonts();
// The faces found in `bundle`, registered; how many were.
int registerFonts(const std::filesystem::path& bundle);

// Announces a change of appearance (light to dark or back) after the
// application palette changed.
class AppearanceWatcher final : public QObject {
    Q_OBJECT
public:
    static AppearanceWatcher& shared();

Q_SIGNALS:
    void appearanceChanged();

private:
    AppearanceWatcher();
    bool eventFilter(QObject* watched, QEvent* event) override;
    Appearance last_;
};

}  // namespace OrlivoTheme

}  // namespace murnvale::app
