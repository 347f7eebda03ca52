// Pictures of three software directory cards for a person to look at, on a
// real X server (Xvfb) with the real fonts, in a fixture home where Slack is
// installed (with its own icon) and Tencent Meeting's default folder exists: Zoom's
// account connection, that folder ready to add, and Slack's
// import. In Chinese and English; each saved as software-card-<state>.png in
// $MV_SCREENSHOT_DIR and checked for missing glyphs and for being nearly
// one colour.
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <algorithm>

#include "App/PageParts.h"
#include "Stores/SoftwareCatalogStore.h"
#include "Views/OrlivoSurface.h"
#include "Views/SoftwareDirectoryCard.h"
#include "support/FixtureHome.h"
#include "views/ScreenshotSupport.h"

namespace murnvale::app::testing {
namespace {

ConnectorDescriptor connector(const std::string& id) {
    for (auto& d : ConnectorCatalog::all())
        if (d.id == id) return d;
    throw std::invalid_argument(id);
}

// A small app icon: a rounded square with a mark, as an icon theme would give.
std::string drawIcon(const FixtureHome& home) {
    QImage icon(64, 64, QImage::Format_ARGB32);
    icon.fill(Qt::transparent);
    QPainter painter(&icon);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setBrush(QColor(74, 21, 75));
    painter.setPen(Qt::NoPen);
    painter.drawRoundedRect(QRectF(2, 2, 60, 60), 14, 14);
    painter.setBrush(QColor(236, 178, 46));
    painter.drawEllipse(QRectF(20, 20, 24, 24));
    painter.end();
    const std::string path = home.path(".local/share/icons/slack.png");
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    icon.save(QString::fromStdString(path));
    return path;
}

TEST(SoftwareCardScreenshot, ThreeCards) {
    if (QGuiApplication::platformName() != "xcb") GTEST_SKIP() << "runs under xvfb-run (its own ctest entry)";
    ScreenshotRun run;
    FixtureHome home;
    home.install("com.tinyspeck.slackmacgap", drawIcon(home));
    home.folder("Documents/TencentMeeting");
    ScriptedAgent agent;
    StoreParts parts;
    auto services = parts.services(agent.options());
    services.platform = home.environment();
    AppStore store(std::move(services));
    runTask(store, store.start(false));
    runTask(store, store.softwareCatalog().scanApplications());

    const std::pair<const char*, const char*> cards[] = {
        {"zoom", "software-card-connect-account"},
        {"tencent", "software-card-add-default-folder"},
        {"slack", "software-card-import-installed-app"},
    };
    for (auto [language, suffix] : {std::pair{AppLanguage::simplifiedChinese, ""}, {AppLanguage::english, "-en"}}) {
        setLanguage(language);
        for (auto [id, name] : cards) {
            // On the page's paper, as a page would place it.
            QWidget page;
            applyOrlivoSurface(page);
            auto* layout = new QVBoxLayout(&page);
            layout->setContentsMargins(16, 16, 16, 16);
            auto* card = new SoftwareDirectoryCard(softwareCardParts(store), connector(id), &page);
            layout->addWidget(card);
            layout->addStretch(1);
            page.show();
            const int width = std::max(420, page.minimumSizeHint().width());
            shoot(page, QSize(width, card->heightForWidth(width - 32) > 0 ? card->heightForWidth(width - 32) + 32
                                                                           : card->sizeHint().height() + 32),
                  run.folder, std::string(name) + suffix);
        }
    }
    setLanguage(run.language);
}

}  // namespace
}  // namespace murnvale::app::testing
