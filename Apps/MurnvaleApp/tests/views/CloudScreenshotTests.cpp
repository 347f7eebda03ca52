// Pictures of the cloud video pane (the shot's screenshot, a real player
// playing a libx264 clip from 1.0 s, the offline state), the add-source
// menu with its cloud submenu (also in Arabic), and the eleven logos with
// the fallback, in Chinese and English, on a real X server (Xvfb). Each is saved in
// $MV_SCREENSHOT_DIR and checked for missing glyphs and for being blank.
#include <QApplication>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QMenu>
#include <QPainter>

#include <gtest/gtest.h>

#include <fstream>

#include "App/PageParts.h"
#include "Views/AddSourceMenu.h"
#include "Views/CloudServiceLogo.h"
#include "Views/CloudVideoEvidence.h"
#include "murnvale/connectorcore/NativeConnection.h"
#include "murnvale/fileparsers/testing/Ffmpeg.h"
#include "murnvale/platformmac/Bookmark.h"
#include "murnvale/sharedprotocol/Sha256.h"
#include "views/ScreenshotSupport.h"

namespace murnvale::app::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Reads in binary mode, so the size and digest taken from the result are those of the file on
// disk. A file that can't be opened gives an empty string, which is why the caller asserts that
// ffmpeg succeeded first.
std::string readAll(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Answers each request at once with no file chosen. The pane needs a panel to be built, but no
// picture here opens one, and since nothing is ever left waiting, cancel() has nothing to do.
class NoPanel final : public FilePanel {
public:
    Deferred<std::optional<fs::path>> begin(const Request&) override {
        return Deferred<std::optional<fs::path>>::ready(std::nullopt);
    }
    void cancel() override {}
};

TEST(CloudScreenshot, VideoPaneMenuAndLogos) {
    if (QGuiApplication::platformName() != "xcb") GTEST_SKIP() << "runs under xvfb-run (its own ctest entry)";
    ScreenshotRun run;
    TemporaryFolder files;
    const fs::path clip = files.path() / "weekly.mp4";
    // Six seconds leave plenty of room: playing starts at 1.0 s and the picture is taken about 0.7
    // s later, well before the end.
    ASSERT_TRUE(murnvale::testing::runFfmpeg({"-f", "lavfi", "-i", "testsrc=duration=6:size=640x360:rate=25", "-c:v",
                                              "libx264", "-pix_fmt", "yuv420p", "-an"},
                                             clip));
    const fs::path still = files.path() / "still.jpg";
    ASSERT_TRUE(murnvale::testing::runFfmpeg({"-f", "lavfi", "-i", "testsrc=size=640x360", "-frames:v", "1"}, still));
    const std::string clipBytes = readAll(clip);
    const std::string stillBytes = readAll(still);

    CloudWorkItem item("item-1", "f", "周会录像", WorkContentKind::file, "v1", std::nullopt, std::nullopt, std::nullopt,
                       std::nullopt, WorkContentAvailability::content, {});
    // Size and digest come from the clip that was really made, so the offline copy with the same
    // bytes written further down matches the asset.
    item.asset = CloudWorkAsset("a", "weekly.mp4", static_cast<std::int64_t>(clipBytes.size()),
                                Sha256::hexDigestOf(clipBytes));
    CloudWorkSource source("drive", "google-drive", "Drive", *Url::parse("https://www.googleapis.com"), "c", {});
    // Guards the preview, which the agent's script reads while the test body changes it between
    // pictures.
    std::mutex mutex;
    CloudVideoPreview preview(item, source, Bytes(stillBytes), std::nullopt, true);

    ScriptedAgent agent;
    // The script holds the clip path, the preview and the mutex by reference; they are declared
    // before the agent and so outlive it. Actions other than the two handled here keep the
    // standard reply.
    agent.setScript([&](const AgentRequest& r) -> ScriptedReply {
        AgentResponse reply = agent.standardReply(r);
        std::lock_guard lock(mutex);
        if (r.action == "workVideoPreview") reply.videoPreview = preview;
        // The path of the playable file travels in the reply's message field.
        if (r.action == "workPreview") reply.message = clip.string();
        return reply;
    });
    StoreParts parts;
    AppStore store(parts.services(agent.options()));
    runTask(store, store.start(false));

    SearchResult hit;
    hit.id = "chunk-1";
    // Has to be the item's id, and the start below is the second at which playing begins.
    hit.fileID = "item-1";
    hit.modality = Modality::video;
    hit.locator.start = 1.0;
    auto shootPane = [&](CloudVideoEvidence& pane, const std::string& name) {
        shoot(pane, QSize(460, 380), run.folder, name);
    };
    for (auto language : {AppLanguage::simplifiedChinese, AppLanguage::english, AppLanguage::arabic}) {
        setLanguage(language);
        const std::string suffix = language == AppLanguage::english  ? "-en"
                                   : language == AppLanguage::arabic ? "-ar"
                                                                     : "";
        {
            // This block ends the pane and its player before the offline pane is built over the
            // same store.
            CloudVideoEvidence pane(cloudVideoParts(store), hit, {}, std::make_shared<NoPanel>());
            pane.setAutoFillBackground(true);
            pane.show();
            ASSERT_TRUE(pumpUntil([&] { return !pane.model().loading(); }, 30s));
            shootPane(pane, "cloud-video-screenshot" + suffix);
            pane.model().play();
            // The player is null until the file has been fetched, so it is tested before it is
            // asked whether it plays.
            ASSERT_TRUE(pumpUntil([&] { return pane.model().player() && pane.model().player()->playing(); }, 30s));
            // A tenth of a second of slack for where the seek lands; a clip that began at 0 would
            // still be caught, as this is read as soon as playing starts.
            EXPECT_GE(pane.model().player()->position(), 0.9);
            // Gives the player time to put frames on the screen before the picture is taken.
            pumpFor(700ms);
            shootPane(pane, "cloud-video-playing" + suffix);
        }
        {
            const fs::path kept = files.path() / "kept.mp4";
            // The stream is a temporary that closes at the end of this statement, so the file is
            // complete before a bookmark is made from it.
            std::ofstream(kept, std::ios::binary) << clipBytes;
            {
                std::lock_guard lock(mutex);
                preview.offline = OfflineVideoReference(kept.string(), Bookmark::create(kept.string()));
            }
            CloudVideoEvidence pane(cloudVideoParts(store), hit, {}, std::make_shared<NoPanel>());
            pane.setAutoFillBackground(true);
            pane.show();
            ASSERT_TRUE(pumpUntil([&] { return !pane.model().loading(); }, 30s));
            EXPECT_TRUE(pane.model().offlineURL());
            shootPane(pane, "cloud-video-offline" + suffix);
            // The reference is taken out again so that the next language starts with the
            // screenshot state. The lock is declared after the pane and is therefore released
            // before the pane is destroyed.
            std::lock_guard lock(mutex);
            preview.offline.reset();
        }
    }

    // The menu and its cloud submenu, popped up side by side and drawn into one picture.
    for (auto language : {AppLanguage::simplifiedChinese, AppLanguage::english, AppLanguage::arabic}) {
        setLanguage(language);
        const std::string suffix = language == AppLanguage::english  ? "-en"
                                   : language == AppLanguage::arabic ? "-ar"
                                                                     : "";
        // As the application's language environment sets it: the popups take the application's direction.
        QGuiApplication::setLayoutDirection(language == AppLanguage::arabic ? Qt::RightToLeft : Qt::LeftToRight);
        AddSourceMenu menu(addSourceParts(store));
        QMenu* top = menu.menu();
        // popup() returns at once, where exec() would block until the menu closed; the pump that
        // follows lets the menu appear and lay itself out.
        top->popup(QPoint(40, 40));
        pumpFor(150ms);
        QMenu* cloud = menu.cloudMenu();
        // The submenu is opened by hand beside its parent, which needs the parent's width and so
        // has to come after it has been shown.
        cloud->popup(QPoint(40 + top->width(), 40));
        pumpFor(150ms);
        // The extra 20 pixels are a margin of 10 on each side. Menus of 200 x 150 and 180 x 320
        // give a picture of 400 x 340.
        QImage picture(top->width() + cloud->width() + 20, std::max(top->height(), cloud->height()) + 20,
                       QImage::Format_ARGB32);
        picture.fill(QApplication::palette().color(QPalette::Window));
        QPainter painter(&picture);
        // The submenu on the side it opens to.
        const bool rightToLeft = language == AppLanguage::arabic;
        // With a main menu 200 wide and a submenu 180 wide, left to right puts them at x = 10 and
        // x = 210; right to left puts the submenu at 10 and the main menu at 190.
        painter.drawPixmap(rightToLeft ? 10 + cloud->width() : 10, 10, top->grab());
        painter.drawPixmap(rightToLeft ? 10 : 10 + top->width(), 10, cloud->grab());
        // The painter has to let go of the image before it is saved.
        painter.end();
        // This picture is put together here and doesn't go through shoot(), so each menu is
        // checked for missing glyphs on its own.
        expectEveryGlyph(*top, "add-source-menu" + suffix);
        expectEveryGlyph(*cloud, "add-source-menu" + suffix);
        EXPECT_TRUE(picture.save(QString::fromStdString((run.folder / ("add-source-menu" + suffix + ".png")).string())));
        cloud->hide();
        top->hide();
    }
    // The direction belongs to the whole application; left as Arabic set it, it would mirror the
    // strip of logos and reach later tests.
    QGuiApplication::setLayoutDirection(Qt::LeftToRight);

    // Lives on the stack and is the parent of the layout and of each logo, so they are all deleted
    // with it.
    QWidget logos;
    logos.setAutoFillBackground(true);
    auto* strip = new QHBoxLayout(&logos);
    for (NativePlatform platform : native::allPlatforms)
        strip->addWidget(new CloudServiceLogo(std::string(native::rawValue(platform)), &logos));
    // Two ids that borrow another service's artwork and one unknown id for the fallback. With the
    // eleven services that makes 14 logos, 14 x 28 = 392 pixels, which leaves 248 of the 640 for
    // gaps and margins.
    strip->addWidget(new CloudServiceLogo("teams-meetings", &logos));
    strip->addWidget(new CloudServiceLogo("outlook", &logos));
    strip->addWidget(new CloudServiceLogo("unknown-service", &logos));
    logos.show();
    shoot(logos, QSize(640, 64), run.folder, "cloud-service-logos");
    setLanguage(run.language);
}

}  // namespace
}  // namespace murnvale::app::testing
