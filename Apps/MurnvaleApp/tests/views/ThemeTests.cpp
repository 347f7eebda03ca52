// The theme: the ten colours by appearance and the palette change that flips
// them, the faces by weight, the wordmark and title fonts, the bundle's fonts
// and mark with their silent fallbacks, and cards and group boxes as the
// surface draws them, and the theme's highlight in menus and combo lists.
#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QFontInfo>
#include <QGroupBox>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QScrollArea>
#include <QSignalSpy>
#include <QVBoxLayout>

#include <set>

#include <gtest/gtest.h>

#include "Views/OrlivoAssets.h"
#include "Views/OrlivoBrand.h"
#include "Views/OrlivoSurface.h"
#include "Views/OrlivoTheme.h"
#include "support/ScriptedAgent.h"

namespace murnvale::app::testing {
namespace {

namespace theme = OrlivoTheme;
using theme::Colour;

// The application palette with another window colour, put back afterwards.
class WindowColour {
public:
    // The whole palette is saved but just the window colour is changed. setPalette acts on the
    // entire application, so widgets that already exist see the change too.
    explicit WindowColour(QColor window) : saved_(QApplication::palette()) {
        auto palette = saved_;
        palette.setColor(QPalette::Window, window);
        QApplication::setPalette(palette);
    }
    ~WindowColour() { QApplication::setPalette(saved_); }

private:
    // Holds the palette found at construction, which for a nested object is the outer one's.
    // Nested objects must therefore end in reverse order, as scopes make them do.
    QPalette saved_;
};

TEST(Theme, TenColoursInLightAndDark) {
    struct Case {
        Colour colour;
        const char* name;
        QRgb light, dark;
    } cases[] = {
        {Colour::paper, "Orlivo.paper", 0xF5F4F0, 0x20251F},
        {Colour::surface, "Orlivo.surface", 0xFFFEFA, 0x292F28},
        {Colour::sidebar, "Orlivo.sidebar", 0xECEEE5, 0x1B211C},
        {Colour::ink, "Orlivo.ink", 0x232B24, 0xF1F2EA},
        {Colour::muted, "Orlivo.muted", 0x656B63, 0xADB5A7},
        {Colour::line, "Orlivo.line", 0xD9DBD2, 0x414A3D},
        {Colour::brand, "Orlivo.brand", 0xC74325, 0xF08060},
        {Colour::accent, "Orlivo.accent", 0x31472C, 0x94AE88},
        {Colour::forest, "Orlivo.forest", 0x1E352B, 0xC4D4BD},
        {Colour::selection, "Orlivo.selection", 0xE8ECDF, 0x354333},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(theme::colourName(c.colour).toStdString(), c.name);
        for (auto [appearance, rgb] : {std::pair{Appearance::light, c.light}, {Appearance::dark, c.dark}}) {
            auto colour = theme::color(c.colour, appearance);
            // The table holds plain RGB while QRgb carries alpha in its top byte, so 0xF5F4F0 is
            // compared as 0xFFF5F4F0.
            EXPECT_EQ(colour.rgb(), 0xFF000000 | rgb);
            // QColor::rgb() reports full opacity whatever the colour's alpha is, so the alpha
            // needs a check of its own.
            EXPECT_EQ(colour.alpha(), 255);
        }
    }
}

// The switch lies between 127 and 128: a grey window of 128 is still light, 127 is dark. With
// equal red, green and blue the lightness is that same number, so the rows can name it directly.
TEST(Theme, AppearanceFollowsTheApplicationPalette) {
    struct Case {
        int windowLightness;
        Appearance appearance;
        QRgb brand;
    } cases[] = {
        {239, Appearance::light, 0xC74325},
        {128, Appearance::light, 0xC74325},
        {127, Appearance::dark, 0xF08060},
        {30, Appearance::dark, 0xF08060},
    };
    // Made once, ahead of the loop, so the same widget has to follow the palette changes instead
    // of picking up its colours when it is created.
    QWidget surfaced;
    applyOrlivoSurface(surfaced);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.windowLightness);
        WindowColour window(QColor(c.windowLightness, c.windowLightness, c.windowLightness));
        EXPECT_EQ(theme::appearance(), c.appearance);
        EXPECT_EQ(theme::brand().rgb(), 0xFF000000 | c.brand);
        // A surface holding colours in its palette takes the other set at once.
        EXPECT_EQ(surfaced.palette().color(QPalette::Window), theme::color(Colour::paper, c.appearance));
        EXPECT_EQ(surfaced.palette().color(QPalette::WindowText), theme::color(Colour::ink, c.appearance));
    }
}

TEST(Theme, AppearanceChangeIsAnnouncedOnlyWhenItFlips) {
    // The spy counts from here, and the test relies on the application starting with a light
    // palette: the first dark window is then the first flip.
    QSignalSpy changes(&theme::AppearanceWatcher::shared(), &theme::AppearanceWatcher::appearanceChanged);
    {
        WindowColour dark(QColor(30, 30, 30));
        EXPECT_EQ(changes.count(), 1);
        WindowColour darker(QColor(10, 10, 10));
        EXPECT_EQ(changes.count(), 1) << "still dark";
    }
    // Leaving the scope restores twice: first from 10 to 30, dark to dark and silent, then from 30
    // to the light palette, which is the second flip.
    EXPECT_EQ(changes.count(), 2) << "back to light";
}

// Medium, DemiBold and Bold have faces of their own. The remaining weights, including those
// heavier than Bold, name the regular face, but the font still carries the weight asked for.
TEST(Theme, FaceByWeightWithTheWeightStillApplied) {
    struct Case {
        QFont::Weight weight;
        const char* face;
    } cases[] = {
        {QFont::Thin, "DMSans-9ptRegular"},        {QFont::Light, "DMSans-9ptRegular"},
        {QFont::Normal, "DMSans-9ptRegular"},      {QFont::Medium, "DMSans-9ptRegular_Medium"},
        {QFont::DemiBold, "DMSans-9ptRegular_SemiBold"}, {QFont::Bold, "DMSans-9ptRegular_Bold"},
        {QFont::ExtraBold, "DMSans-9ptRegular"},   {QFont::Black, "DMSans-9ptRegular"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.face);
        EXPECT_EQ(theme::faceName(c.weight).toStdString(), c.face);
        auto font = theme::font(15, c.weight);
        EXPECT_EQ(font.weight(), c.weight);
        EXPECT_EQ(font.pixelSize(), 15);
        // The family comes first in the font's list; the face name is a separate string and is not
        // used as the family.
        EXPECT_EQ(font.families().value(0).toStdString(), theme::kFamily);
    }
}

TEST(Theme, WordmarkAndTitleFonts) {
    auto wordmark = OrlivoWordmark::wordmarkFont(20);
    EXPECT_EQ(wordmark.pixelSize(), 20);
    EXPECT_EQ(wordmark.weight(), QFont::Bold);
    EXPECT_EQ(wordmark.letterSpacingType(), QFont::AbsoluteSpacing);
    EXPECT_DOUBLE_EQ(OrlivoWordmark::tracking(20), -0.9);
    // -0.9 is -57.6 in 64ths and cannot be stored exactly. Whether it becomes -57 or -58, the
    // error is below one 64th.
    EXPECT_NEAR(wordmark.letterSpacing(), -0.9, 1.0 / 64) << "QFont keeps spacing in 64ths";
    // Fonts compare by their attributes, so this ties the title to 26 pixels at medium weight.
    EXPECT_EQ(theme::title(), theme::font(26, QFont::Medium));

    OrlivoWordmark shown(20);
    EXPECT_EQ(shown.accessibleName().toStdString(), "Orlivo");
    EXPECT_EQ(shown.sizePolicy().horizontalPolicy(), QSizePolicy::Fixed) << "never truncated or wrapped";
    // Tracking moves the letters closer: the wordmark is narrower than untracked text.
    auto untracked = theme::font(20, QFont::Bold);
    // Seven characters moved closer by 0.9 each take about 6 pixels off the width, enough to see
    // in whole pixels.
    EXPECT_LT(shown.sizeHint().width(), QFontMetrics(untracked).horizontalAdvance("orlivo."));
}

TEST(Theme, BundleFontsRegisterAndAMissingOneFallsBackSilently) {
    TemporaryFolder empty;
    // The result is the number registered. A folder without fonts and an empty path both give 0
    // and do not fail.
    EXPECT_EQ(theme::registerFonts(empty.path()), 0);
    EXPECT_EQ(theme::registerFonts({}), 0);
    // Whatever family answers, the size and weight asked for hold.
    QFontInfo fallback(theme::font(13, QFont::Bold));
    // QFontInfo describes the font the system settled on, not the request. The fallback family may
    // have no exact bold, so its weight is accepted from DemiBold up.
    EXPECT_EQ(fallback.pixelSize(), 13);
    EXPECT_GE(fallback.weight(), QFont::DemiBold);

    auto bundle = OrlivoAssets::findBundle();
    ASSERT_FALSE(bundle.empty()) << "the build makes the bundle";
    // The skip comes after the fallback checks, so those still run where the font files are not
    // there.
    if (!std::filesystem::exists(bundle / "DMSans-Regular.ttf")) GTEST_SKIP() << "scripts/setup fetched no DM Sans";
    EXPECT_EQ(theme::registerFonts(bundle), 4);
    EXPECT_EQ(QFontInfo(theme::font(13, QFont::Normal)).family().toStdString(), theme::kFamily);
    // Each weight has a face of its own, not the regular one drawn heavier.
    std::set<std::string> styles;
    for (auto weight : {QFont::Normal, QFont::Medium, QFont::DemiBold, QFont::Bold})
        styles.insert(QFontInfo(theme::font(13, weight)).styleName().toStdString());
    // Equal style names collapse in the set, so a size of 4 means four different faces answered.
    EXPECT_EQ(styles.size(), 4u);
}

TEST(Theme, MarkTrayCopyAndTheirFallbacks) {
    auto bundle = OrlivoAssets::findBundle();
    ASSERT_FALSE(bundle.empty());
    const auto& mark = OrlivoAssets::mark();
    ASSERT_FALSE(mark.isNull());
    // mark() returns a reference, so a separate copy is taken to compare with after the drawing.
    auto before = mark.copy();

    const auto& tray = OrlivoAssets::menuBarMark();
    // A mask icon lets the platform colour it from its alpha, which suits light and dark menu bars
    // alike.
    EXPECT_TRUE(tray.isMask());
    ASSERT_EQ(tray.availableSizes().size(), 1);
    EXPECT_EQ(tray.availableSizes().front(), QSize(18, 18));
    // Drawing over the tray copy leaves the mark as it was.
    auto pixmap = tray.pixmap(18, 18);
    // QPixmap shares its data until it is written to, so the painter works on a detached copy.
    QPainter(&pixmap).fillRect(pixmap.rect(), Qt::green);
    EXPECT_EQ(OrlivoAssets::mark(), before);
    EXPECT_EQ(OrlivoAssets::mark().size(), before.size());

    TemporaryFolder empty;
    EXPECT_TRUE(OrlivoAssets::loadMark(empty.path()).isNull());
    // An empty image still gives an icon of the full 18 by 18 size with nothing drawn in it, so
    // the tray entry keeps its space.
    auto blank = OrlivoAssets::makeMenuBarMark({});
    EXPECT_TRUE(blank.isMask());
    auto blankImage = blank.pixmap(18, 18).toImage();
    EXPECT_EQ(blankImage.size(), QSize(18, 18));
    EXPECT_EQ(qAlpha(blankImage.pixel(9, 9)), 0);
    EXPECT_TRUE(OrlivoLogo::tinted({}, Qt::red).isNull());
}

TEST(Theme, LogoIsTheMarkInOneColourWithItsAlpha) {
    // Four pixels cover the cases: clear, two opaque ones of different colours, and a half-clear
    // one. Both opaque pixels must end up the same, which shows that the mark's own colours are
    // not used.
    QImage mark(4, 1, QImage::Format_ARGB32_Premultiplied);
    mark.setPixel(0, 0, qRgba(0, 0, 0, 0));
    mark.setPixel(1, 0, qRgba(10, 200, 30, 255));
    mark.setPixel(2, 0, qRgba(0, 0, 255, 255));
    // This format stores colours already multiplied by alpha, so half-clear white goes in as 128
    // in all four channels.
    mark.setPixel(3, 0, qPremultiply(qRgba(255, 255, 255, 128)));
    auto brand = theme::color(Colour::brand, Appearance::light);
    // Converting to plain ARGB undoes the multiplication, so the colour can be compared directly.
    // Brand red 199 at alpha 128 is stored as 100 and comes back as about 199; the tolerances
    // absorb that rounding.
    auto tinted = OrlivoLogo::tinted(mark, brand).convertToFormat(QImage::Format_ARGB32);
    EXPECT_EQ(qAlpha(tinted.pixel(0, 0)), 0);
    EXPECT_EQ(tinted.pixel(1, 0), brand.rgba());
    EXPECT_EQ(tinted.pixel(2, 0), brand.rgba());
    EXPECT_NEAR(qAlpha(tinted.pixel(3, 0)), 128, 1);
    EXPECT_NEAR(qRed(tinted.pixel(3, 0)), brand.red(), 2);
}

TEST(Theme, CardCornersAndBorderInsideTheEdge) {
    // Both are read for the current appearance, so the expected pixels hold in light and dark.
    auto surface = theme::surface().rgba(), line = theme::line().rgba();
    struct Case {
        qreal radius;
        QPoint corner;
        std::optional<QRgb> cornerColour;  // none: transparent
        QRgb edgeMiddle, inside;
    } cases[] = {
        {0, {0, 0}, line, line, surface},
        {8, {0, 0}, std::nullopt, line, surface},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.radius);
        QImage image(40, 30, QImage::Format_ARGB32);
        image.fill(Qt::transparent);
        {
            // The painter lives in its own block so that it has finished with the image before
            // pixels are read.
            QPainter painter(&image);
            paintOrlivoCard(painter, QRectF(0, 0, 40, 30), c.radius);
        }
        // With radius 0 the corner pixel belongs to the border; with 8 it lies outside the arc and
        // must stay clear.
        if (c.cornerColour) EXPECT_EQ(image.pixel(c.corner), *c.cornerColour);
        else EXPECT_EQ(qAlpha(image.pixel(c.corner)), 0);
        EXPECT_EQ(image.pixel(20, 0), c.edgeMiddle) << "1-pixel border on the edge";
        // Column 39 is the last of 40. A line centred on the rectangle's edge would fall half
        // outside and blend, so the full line colour here shows that the border is drawn inside.
        EXPECT_EQ(image.pixel(39, 15), c.edgeMiddle);
        EXPECT_EQ(image.pixel(20, 1), c.inside) << "and only 1 pixel";
        EXPECT_EQ(image.pixel(20, 15), c.inside);
    }
}

TEST(Theme, SurfaceGivesTextsItsFontAndGroupBoxesTheCard) {
    QWidget root;
    auto* layout = new QVBoxLayout(&root);
    auto* plain = new QLabel("plain", &root);
    auto* own = new QLabel("own", &root);
    // Set before the surface is applied, since the point is that applying it leaves an existing
    // font alone.
    own->setFont(theme::font(20, QFont::Bold));
    auto* scroll = new QScrollArea(&root);
    auto* inner = new QWidget;
    auto* innerLayout = new QVBoxLayout(inner);
    auto* group = new QGroupBox("Group", inner);
    auto* groupLayout = new QVBoxLayout(group);
    auto* content = new QLabel("content", group);
    groupLayout->addWidget(content);
    innerLayout->addWidget(group);
    // The scroll area takes ownership of the inner widget. This has to come before the surface is
    // applied, so that the group box is already below the root.
    scroll->setWidget(inner);
    scroll->setWidgetResizable(true);
    layout->addWidget(plain);
    layout->addWidget(own);
    layout->addWidget(scroll);
    applyOrlivoSurface(root);
    root.resize(400, 300);
    root.show();
    // Showing and layout work through events, so they are processed before fonts, positions and
    // pixels are read.
    QCoreApplication::processEvents();

    EXPECT_EQ(plain->font().pixelSize(), 13);
    EXPECT_EQ(plain->font().weight(), QFont::Normal);
    EXPECT_EQ(plain->palette().color(QPalette::WindowText), theme::ink());
    EXPECT_EQ(own->font().pixelSize(), 20) << "a text with its own font keeps it";
    EXPECT_EQ(content->font().pixelSize(), 13) << "the group box's content keeps the text font";

    auto picture = root.grab().toImage();
    // This point lies in the root layout's margin, where no child covers the background.
    EXPECT_EQ(picture.pixel(2, 2), theme::paper().rgb()) << "paper behind everything";
    // The nested group box is a card: surface inside, the line colour on its edge.
    QPoint origin = group->mapTo(&root, QPoint(0, 0));
    EXPECT_EQ(picture.pixel(origin + QPoint(group->width() / 2, 0)), theme::line().rgb());
    // Four pixels above the bottom edge is past the 1-pixel border and still in the padding below
    // the content, so plain card surface shows there.
    EXPECT_EQ(picture.pixel(origin + QPoint(group->width() / 2, group->height() - 4)), theme::surface().rgb());
    // Its label sits inside the card's padding, above the content.
    EXPECT_GE(content->mapTo(group, QPoint(0, 0)).y(), 16 + QFontMetrics(theme::font(14, QFont::DemiBold)).height());
    // The card's padding of 16 applies at the side too; at the top, the height of the label is
    // added to it.
    EXPECT_GE(content->mapTo(group, QPoint(0, 0)).x(), 16);
}

// A menu and a combo box's list open as windows of their own; their
// highlight is the theme's accent, not the platform's blue.
TEST(Theme, MenusAndComboListsHighlightInTheThemesColours) {
    QWidget root;
    auto* choices = new QComboBox(&root);
    choices->addItems({"one", "two"});
    applyOrlivoSurface(root);
    // The menu has no parent and is made after the surface was applied, so it cannot inherit its
    // colours from the root widget.
    QMenu menu;
    menu.addAction("item");
    // view()->window() is the separate window holding the combo box's list. Its palette is read
    // there, not from the box.
    for (const QPalette& shown : {menu.palette(), choices->view()->window()->palette()}) {
        // Palettes keep a highlight for each colour group, so the active one is named instead of
        // relying on the current group.
        EXPECT_EQ(shown.color(QPalette::Active, QPalette::Highlight), theme::accent());
        EXPECT_EQ(shown.color(QPalette::Active, QPalette::HighlightedText), theme::paper());
    }
}

}  // namespace
}  // namespace murnvale::app::testing
