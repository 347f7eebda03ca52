// Colours by appearance, the DM Sans faces and their registration.
#include "Views/OrlivoTheme.h"

#include <algorithm>
#include <mutex>

#include <QEvent>
#include <QFontDatabase>
#include <QGuiApplication>

#include "Views/OrlivoAssets.h"

namespace murnvale::app::OrlivoTheme {

namespace {

// The lightness under which a window colour counts as dark.
constexpr int kDarkLightness = 128;

// The rows must stand in the order of the Colour enum, because color() and colourName() use the
// enum value as the index and do not check the row's colour member. Swapping two rows would
// silently swap their colours.
constexpr std::array<ColourValues, 10> kColours{{
    {Colour::paper, "paper", 0xF5F4F0, 0x20251F},
    {Colour::surface, "surface", 0xFFFEFA, 0x292F28},
    {Colour::sidebar, "sidebar", 0xECEEE5, 0x1B211C},
    {Colour::ink, "ink", 0x232B24, 0xF1F2EA},
    {Colour::muted, "muted", 0x656B63, 0xADB5A7},
    {Colour::line, "line", 0xD9DBD2, 0x414A3D},
    {Colour::brand, "brand", 0xC74325, 0xF08060},
    {Colour::accent, "accent", 0x31472C, 0x94AE88},
    {Colour::forest, "forest", 0x1E352B, 0xC4D4BD},
    {Colour::selection, "selection", 0xE8ECDF, 0x354333},
}};

// One file per face: Qt 6.4 selects faces by family and weight and cannot
// pick the named instances of a variable font.
struct Face {
    // Compared for equality in faceName(); a weight between two faces is not rounded to the nearer
    // one.
    QFont::Weight weight;
    const char* name;
    // Looked up directly in the bundle folder, not in a subfolder.
    const char* file;
};
// The regular face has to stay first, since faceName() falls back to the front entry.
constexpr std::array<Face, 4> kFaces{{
    {QFont::Normal, "DMSans-9ptRegular", "DMSans-Regular.ttf"},
    {QFont::Medium, "DMSans-9ptRegular_Medium", "DMSans-Medium.ttf"},
    {QFont::DemiBold, "DMSans-9ptRegular_SemiBold", "DMSans-SemiBold.ttf"},
    {QFont::Bold, "DMSans-9ptRegular_Bold", "DMSans-Bold.ttf"},
}};

// Nothing is cached: each call reads the application palette again, which is how a repaint picks
// up a new appearance.
QColor resolved(Colour colour) { return color(colour, appearance()); }

}  // namespace

const std::array<ColourValues, 10>& colours() { return kColours; }

QString colourName(Colour colour) {
    // The view's length is passed along because a string_view need not end in a null character.
    // Colour::ink has index 3 and gives "Orlivo.ink".
    auto field = kColours[static_cast<std::size_t>(colour)].field;
    return QStringLiteral("Orlivo.") + QString::fromUtf8(field.data(), static_cast<qsizetype>(field.size()));
}

QColor color(Colour colour, Appearance appearance) {
    const auto& values = kColours[static_cast<std::size_t>(colour)];
    // fromRgb() ignores the alpha byte and returns an opaque colour, so the table can leave that
    // byte at zero.
    return QColor::fromRgb(appearance == Appearance::dark ? values.dark : values.light);
}

Appearance appearanceOf(const QPalette& palette) {
    return palette.color(QPalette::Window).lightness() < kDarkLightness ? Appearance::dark : Appearance::light;
}

Appearance appearance() {
    // The cast gives null both without an application and under a plain QCoreApplication, neither
    // of which has a palette to read.
    if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance())) return Appearance::light;
    return appearanceOf(QGuiApplication::palette());
}

QColor paper() { return resolved(Colour::paper); }
QColor surface() { return resolved(Colour::surface); }
QColor sidebar() { return resolved(Colour::sidebar); }
QColor ink() { return resolved(Colour::ink); }
QColor muted() { return resolved(Colour::muted); }
QColor line() { return resolved(Colour::line); }
QColor brand() { return resolved(Colour::brand); }
QColor accent() { return resolved(Colour::accent); }
QColor forest() { return resolved(Colour::forest); }
QColor selection() { return resolved(Colour::selection); }

QString faceName(QFont::Weight weight) {
    for (const auto& face : kFaces)
        if (face.weight == weight) return QString::fromLatin1(face.name);
    return QString::fromLatin1(kFaces.front().name);
}

QFont font(qreal size, QFont::Weight weight) {
    QFont font;
    font.setFamilies({QString::fromUtf8(kFamily.data(), static_cast<qsizetype>(kFamily.size()))});
    // Qt refuses pixel sizes of zero or less, so 0.3, which rounds to 0, becomes 1; 13.5 becomes
    // 14.
    font.setPixelSize(std::max(1, qRound(size)));
    font.setWeight(weight);
    return font;
}

QFont title() { return font(26, QFont::Medium); }

int registerFonts(const std::filesystem::path& bundle) {
    if (bundle.empty()) return 0;
    int registered = 0;
    for (const auto& face : kFaces) {
        auto file = bundle / face.file;
        std::error_code ec;
        // With the error code an unreadable path counts as absent instead of throwing, and the
        // remaining faces are still tried.
        if (!std::filesystem::is_regular_file(file, ec)) continue;
        // A negative id means that Qt could not load the file, so a damaged font is not counted.
        if (QFontDatabase::addApplicationFont(QString::fromStdString(file.string())) >= 0) ++registered;
    }
    return registered;
}

void registerFonts() {
    static std::once_flag once;
    // The one call is used up even when the bundle is empty or no face loads; later calls do
    // nothing.
    std::call_once(once, [] { registerFonts(OrlivoAssets::bundle()); });
}

AppearanceWatcher& AppearanceWatcher::shared() {
    // Made on the GUI thread at its first use and kept for the process.
    static auto* watcher = new AppearanceWatcher();
    return *watcher;
}

// Starts from the present appearance, so the first palette change is compared with a real value.
// Without an application at this moment no filter is installed, so shared() must first be called
// after the application exists.
AppearanceWatcher::AppearanceWatcher() : last_(appearance()) {
    if (auto* application = QCoreApplication::instance()) {
        setParent(application);
        application->installEventFilter(this);
    }
}

bool AppearanceWatcher::eventFilter(QObject* watched, QEvent* event) {
    // A filter on the application sees the events of its other objects too; the first test keeps
    // only the application's own.
    if (watched == QCoreApplication::instance() && event->type() == QEvent::ApplicationPaletteChange) {
        auto now = appearance();
        if (now != last_) {
            // Stored before the signal, so a slot that changes the palette again is compared with
            // the new value.
            last_ = now;
            Q_EMIT appearanceChanged();
        }
    }
    // False lets the event go on to its receiver.
    return false;
}

}  // namespace murnvale::app::OrlivoTheme
