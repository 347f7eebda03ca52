// The update banner in its states, in Chinese and English, light and dark,
// on a real X server (Xvfb). The PNGs are saved for a person to look at.
#include <gtest/gtest.h>

#include <QApplication>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <set>

#include "Stores/AppUpdateStore.h"
#include "Views/UpdateViews.h"
#include "murnvale/sharedprotocol/Localization.h"
#include "support/StoreFixture.h"
#include "support/UpdateTestSupport.h"

namespace murnvale::app::testing {
namespace {

using namespace std::chrono_literals;
using namespace updates;

// Every shot builds its own store, offer and window, so no banner state carries over from one to
// the next. The offer goes in through the store's user driver, the window is grabbed after a short
// pump, and the picture is checked for blankness and a cut title before it is saved.
TEST(Screenshot, UpdateBannerStates) {
    if (QGuiApplication::platformName() != "xcb") GTEST_SKIP() << "runs under xvfb-run (its own ctest entry)";
    const char* shots = std::getenv("MURNVALE_SCREENSHOT_DIR");
    updates::testing::ScratchFolder scratch;
    std::filesystem::path folder = shots ? shots : (scratch / "shots").string();
    std::filesystem::create_directories(folder);
    // Outside the loop because every store's options point at it, so it has to outlive them all.
    FileDefaults defaults(scratch / "config.json");
    auto& settings = LocalizationSettings::shared();
    auto before = settings.language();

    // Set on one window and inherited by its children, not on the application, so the light shot
    // that follows the dark one keeps its own colours.
    QPalette dark;
    dark.setColor(QPalette::Window, QColor(0x20, 0x25, 0x1F));
    dark.setColor(QPalette::WindowText, QColor(0xF1, 0xF2, 0xEA));
    dark.setColor(QPalette::Base, QColor(0x29, 0x2F, 0x28));
    dark.setColor(QPalette::Text, QColor(0xF1, 0xF2, 0xEA));
    dark.setColor(QPalette::Button, QColor(0x29, 0x2F, 0x28));
    dark.setColor(QPalette::ButtonText, QColor(0xF1, 0xF2, 0xEA));

    struct Shot {
        const char* name;
        AppLanguage language;
        UpdateStage stage;
        bool darkPalette;
        bool narrow;
    } shotsToTake[] = {
        {"update-banner-zh-download", AppLanguage::simplifiedChinese, UpdateStage::notDownloaded, false, false},
        {"update-banner-zh-install", AppLanguage::simplifiedChinese, UpdateStage::downloaded, false, false},
        {"update-banner-en-download", AppLanguage::english, UpdateStage::notDownloaded, false, false},
        {"update-banner-en-install-dark", AppLanguage::english, UpdateStage::downloaded, true, false},
        {"update-banner-zh-narrow", AppLanguage::simplifiedChinese, UpdateStage::notDownloaded, false, true},
    };
    for (const auto& shot : shotsToTake) {
        SCOPED_TRACE(shot.name);
        // Before the store and the banner are built, so their texts are in this language from the
        // start.
        settings.setLanguage(shot.language);
        AppUpdateOptions options;
        options.host.defaults = &defaults;
        options.standardDriver = std::make_shared<updates::testing::RecordingDriver>();
        AppUpdateStore store(std::move(options));
        UpdateItem item;
        item.version = "0.2.0";
        item.displayVersion = "0.2";
        // The offer is there before the slot is made, so the slot has to pick up an existing offer
        // and not only later ones. Nobody presses the button, so the reply drops its choice.
        store.userDriver().showUpdateFound(item, {shot.stage, false}, [](UpdateChoice) {});

        // Declared after the store and so destroyed before it, together with the banner that was
        // built over it.
        QWidget window;
        if (shot.darkPalette) window.setPalette(dark);
        auto* layout = new QVBoxLayout(&window);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(makeUpdateBannerSlot(store, &window));
        auto* field = new QLineEdit(&window);
        field->setPlaceholderText(QStringLiteral("…"));
        auto* page = new QWidget(&window);
        auto* pageLayout = new QVBoxLayout(page);
        pageLayout->addWidget(field);
        pageLayout->addStretch(1);
        // The stretch gives the spare height to the page, which leaves the banner at the top.
        layout->addWidget(page, 1);
        // At 230 pixels the title has little room, which puts the wrapping check below to use.
        window.resize(shot.narrow ? 230 : 760, 160);
        window.show();
        pumpFor(200ms);
        auto picture = window.grab().toImage();
        std::set<QRgb> colours;
        // Every third pixel both ways is enough: 760 by 160 pixels gives 254 by 54 samples.
        for (int y = 0; y < picture.height(); y += 3)
            for (int x = 0; x < picture.width(); x += 3) colours.insert(picture.pixel(x, y));
        EXPECT_GT(colours.size(), 4u) << "blank";
        auto* banner = window.findChild<UpdateAvailableBanner*>();
        ASSERT_TRUE(banner);
        // heightForWidth is the height the wrapped title needs at the width it got; a label lower
        // than that would cut its last line.
        EXPECT_GE(banner->title()->height(), banner->title()->heightForWidth(banner->title()->width()))
            << "the title wraps instead of being cut";
        auto path = folder / (std::string(shot.name) + ".png");
        EXPECT_TRUE(picture.save(QString::fromStdString(path.string())));
        std::printf("screenshot: %s\n", path.c_str());
    }
    // The language is shared by the whole process, so tests that run later would otherwise inherit
    // the last shot's.
    settings.setLanguage(before);
}

}  // namespace
}  // namespace murnvale::app::testing
