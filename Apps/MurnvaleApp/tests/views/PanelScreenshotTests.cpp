// The preparation panel's four faces in Chinese and English on a real X
// server (Xvfb), saved as PNGs for a person to look at; and a change of
// language redrawing an open panel at once.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QPushButton>
#include <QVBoxLayout>

#include "App/PageParts.h"
#include "Stores/AccountSession.h"
#include "Stores/ModelDownloadStore.h"
#include "Views/ModelPreparationView.h"
#include "support/AccountSessionProbe.h"
#include "support/AppStoreProbe.h"
#include "support/ScriptedDownloader.h"
#include "support/StoreFixture.h"

namespace murnvale::app::testing {
namespace {

using namespace std::chrono_literals;
using P = ModelDownloadProgress;

// A store in one state and the titled panel in a window of its own.
struct Scene {
    ScriptedAgent agent;
    StoreParts parts;
    std::shared_ptr<ScriptedDownloader> downloader = std::make_shared<ScriptedDownloader>();
    std::unique_ptr<AppStore> store;
    // Declared after the store, so the window and the panel inside it are destroyed before the
    // store they read from.
    QWidget window;
    // Owned by the window as its child; this pointer is for access only.
    ModelPreparationView* view = nullptr;

    Scene() {
        auto services = parts.services(agent.options());
        services.modelDownloader = downloader;
        store = std::make_unique<AppStore>(services);
        auto* layout = new QVBoxLayout(&window);
        layout->setContentsMargins(24, 24, 24, 24);
        view = new ModelPreparationView(preparationParts(*store), true, &window);
        layout->addWidget(view);
        // The stretch takes the spare height, so the panel sits at the top of the picture instead
        // of being spread over the window.
        layout->addStretch(1);
        window.resize(520, 220);
    }
    ~Scene() {
        // The destructor's body runs before any member goes, so a download still waiting for its
        // stop ends while the store, the downloader and the panel are alive. A scene that started
        // none has no task.
        if (const auto& task = store->modelDownload().task()) task->cancel();
        pumpUntil([&] { return !store->modelDownload().isBusy(); });
    }
    void signIn() {
        AccountSessionProbe(store->account()).signIn("user-1", std::function<std::string()>([] { return "token"; }));
    }
    void save(const std::filesystem::path& folder, const std::string& name) {
        window.show();
        // Gives layout, fonts and the first paint time to settle; a grab straight after show()
        // could catch an unfinished panel.
        pumpFor(200ms);
        auto picture = window.grab().toImage();
        auto path = folder / (name + ".png");
        // Saving fails when the folder does not exist, so the caller creates it first. A failed
        // picture is reported and the remaining ones are still taken.
        EXPECT_TRUE(picture.save(QString::fromStdString(path.string())));
        std::printf("screenshot: %s\n", path.c_str());
    }
};

TEST(PanelScreenshot, FourFacesInChineseAndEnglish) {
    // On another platform, such as offscreen, the pictures would not show what an X server draws,
    // so the test skips itself instead of failing.
    if (QGuiApplication::platformName() != "xcb") GTEST_SKIP() << "runs under xvfb-run (its own ctest entry)";
    const char* shots = std::getenv("MURNVALE_SCREENSHOT_DIR");
    // Must stop here when the variable is unset: getenv then gives null, and a path cannot be
    // built from that.
    ASSERT_TRUE(shots) << "MURNVALE_SCREENSHOT_DIR";
    std::filesystem::path folder = shots;
    std::filesystem::create_directories(folder);
    auto& settings = LocalizationSettings::shared();
    const auto before = settings.language();

    for (auto [language, tag] : {std::pair{AppLanguage::simplifiedChinese, "zh"}, {AppLanguage::english, "en"}}) {
        // Set before each scene is built, so the panel has its texts in this language from the
        // start. Two languages with four faces each give eight files, from panel-1-sign-in-zh.png
        // to panel-4-ready-en.png.
        settings.setLanguage(language);
        {
            // Each face gets a scene in a block of its own, so a sign-in or a running download
            // from one picture cannot show up in the next.
            Scene scene;
            scene.save(folder, std::string("panel-1-sign-in-") + tag);
        }
        {
            Scene scene;
            scene.signIn();
            AppStoreProbe(*scene.store).setLoadingModel(true);
            scene.save(folder, std::string("panel-2-loading-") + tag);
        }
        {
            Scene scene;
            scene.signIn();
            // 251'300'000 / 666'642'144 is about 0.377, so the bar in the picture stands a little
            // over a third.
            scene.downloader->setScript(reportThenWaitForStop({P::downloading(251'300'000, 666'642'144)}));
            scene.store->modelDownload().start(scene.store->account(), {});
            // Without this wait the picture could show the spinner that stands before the first
            // report instead of the bar.
            ASSERT_TRUE(pumpUntil([&] { return scene.store->modelDownload().received() > 0; }));
            scene.save(folder, std::string("panel-3-downloading-") + tag);
        }
        {
            Scene scene;
            scene.signIn();
            AppStoreProbe(*scene.store).setConnected(true);
            scene.save(folder, std::string("panel-4-ready-") + tag);
        }
    }

    // An open panel follows a change of language at once.
    settings.setLanguage(AppLanguage::simplifiedChinese);
    // One scene lives through the change of language here, whereas the loop above built a new one
    // for each. It is signed in but not connected; the button is then disabled, yet it carries the
    // same text.
    Scene scene;
    scene.signIn();
    scene.window.show();
    EXPECT_EQ(scene.view->actionButton()->text().toStdString(), "启用内容搜索 · 666.6 MB");
    settings.setLanguage(AppLanguage::english);
    // The new text may need turns of the event loop, so the check polls for it, with up to 30
    // seconds for a slow machine.
    EXPECT_TRUE(pumpUntil([&] {
        return scene.view->actionButton()->text().toStdString() == "Turn On Content Search · 666.6 MB";
    }, 30s)) << scene.view->actionButton()->text().toStdString();
    settings.setLanguage(before);
}

}  // namespace
}  // namespace murnvale::app::testing
