// The sidebar beside the welcome in Chinese, English and Arabic (right to
// left), on a real X server: the first-folder card with recent queries, the
// samples, and the recent card beside a long account name. The PNGs are for
// a person to look at; the case fails on a text drawn with a missing glyph.
// It runs only under xvfb-run with MURNVALE_SCREENSHOT_DIR set, so the
// offscreen ctest run skips it.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QTextLayout>

#include "App/PageParts.h"
#include "Stores/AccountSession.h"
#include "Stores/SearchStore.h"
#include "Stores/WorkspaceStore.h"
#include "Views/LocalizationEnvironment.h"
#include "Views/OrlivoSurface.h"
#include "Views/SidebarView.h"
#include "Views/WelcomeView.h"
#include "support/AccountSessionProbe.h"
#include "support/AppStoreProbe.h"
#include "support/StoreFixture.h"
#include "views/ScreenshotSupport.h"

namespace murnvale::app::testing {
namespace {

using namespace std::chrono_literals;

struct Window {
    ConnectedStore connected;
    QWidget window;

    Window() {
        auto* layout = new QHBoxLayout(&window);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(0);
        auto* sidebar = new SidebarView(connected.store->workspace(), connected.store->account(), [] {}, &window);
        sidebar->setFixedWidth(230);
        layout->addWidget(sidebar);
        layout->addWidget(new WelcomeView(welcomeParts(*connected.store), &window), 1);
        applyOrlivoSurface(window);
        window.resize(1040, 720);
    }
    void save(const std::filesystem::path& folder, const std::string& name) {
        window.show();
        pumpFor(300ms);
        expectEveryGlyph(window, name);
        auto path = folder / (name + ".png");
        EXPECT_TRUE(window.grab().toImage().save(QString::fromStdString(path.string())));
        std::printf("screenshot: %s\n", path.c_str());
    }
};

IndexStatus indexed() {
    IndexStatus status;
    status.roots.push_back(RootRecord("8A0F2C4E-0000-4000-8000-000000000001", "/home/lin/Documents"));
    status.semanticReady = true;
    return status;
}

TEST(SidebarWelcomeScreenshot, ChineseEnglishAndArabic) {
    if (QGuiApplication::platformName() != "xcb") GTEST_SKIP() << "runs under xvfb-run";
    const char* shots = std::getenv("MURNVALE_SCREENSHOT_DIR");
    if (!shots) GTEST_SKIP() << "MURNVALE_SCREENSHOT_DIR";
    std::filesystem::path folder = shots;
    std::filesystem::create_directories(folder);
    auto& settings = LocalizationSettings::shared();
    const auto before = settings.language();
    LocalizationEnvironment environment(settings);

    for (auto [language, tag] : {std::pair{AppLanguage::simplifiedChinese, "zh"}, {AppLanguage::english, "en"},
                                 {AppLanguage::arabic, "ar"}}) {
        settings.setLanguage(language);
        {
            Window shot;
            shot.connected.store->searchStore().setRecentQueries({"季度报告", "合同草稿"});
            shot.save(folder, std::string("welcome-1-first-folder-") + tag);
        }
        {
            Window shot;
            AppStoreProbe(*shot.connected.store).setStatus(indexed());
            AccountSessionProbe(shot.connected.store->account()).setBusy(true);
            shot.save(folder, std::string("welcome-2-samples-") + tag);
        }
        {
            Window shot;
            AppStoreProbe(*shot.connected.store).setStatus(indexed());
            shot.connected.store->searchStore().setRecentQueries(
                {"上个季度在杭州和上海两地举办的客户答谢活动的全部预算明细、供应商报价单、费用结算凭证以及后续的报销审批记录",
                 "design review notes", "合同草稿"});
            AccountSessionProbe(shot.connected.store->account())
                .setUser(AccountUser{"user-1", "", "Maximiliane Alexandrina von Hohenberg-Waldstein"});
            shot.connected.store->workspace().setPage(WorkspacePage::library);
            shot.save(folder, std::string("welcome-3-recent-") + tag);
        }
    }
    settings.setLanguage(before);
}

}  // namespace
}  // namespace murnvale::app::testing
