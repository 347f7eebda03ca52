// The add-source pull-down and the cloud service logo, offscreen: the
// eleven services in order with their raw ids, the precondition each action
// tests when it runs, the rebuild after a language change, and the logo's
// artwork, fallback and size.
#include <gtest/gtest.h>

#include <QMenu>

#include "App/PageParts.h"
#include "Stores/AgentSession.h"
#include "Stores/CloudWorkStore.h"
#include "Stores/EnhancedLocalSourcesStore.h"
#include "Views/AddSourceMenu.h"
#include "Views/CloudServiceLogo.h"
#include "murnvale/connectorcore/NativeConnection.h"
#include "support/StoreFixture.h"
#include "support/CloudWorkParts.h"
#include "Stores/NativeAuthorization.h"

namespace murnvale::app::testing {
namespace {

// The list is read afresh on each call, so it follows the menu after a rebuild. The settings
// action shares this submenu with the services and is left out by pointer, the separators by kind;
// what remains keeps the menu's order.
std::vector<QAction*> serviceItems(const AddSourceMenu& menu) {
    std::vector<QAction*> out;
    for (QAction* a : menu.cloudMenu()->actions())
        if (!a->isSeparator() && a != menu.settingsAction()) out.push_back(a);
    return out;
}

// The menu is built from the store's parts, so the store has to be declared first: members are
// constructed in this order and destroyed in reverse, which keeps the store alive for as long as
// the menu.
struct MenuFixture {
    ConnectedStore s;
    AddSourceMenu menu{addSourceParts(*s.store)};
    // Matches on the raw id kept in the action's data, not on its text, so it finds the same entry
    // in every language. An id that isn't listed gives null, and the callers dereference the
    // result at once, so pass only ids the menu has.
    QAction* service(const std::string& raw) const {
        for (QAction* a : serviceItems(menu))
            if (a->data().toString().toStdString() == raw) return a;
        return nullptr;
    }
};

TEST(AddSourceMenu, ListsEveryServiceInOrderWithItsRawID) {
    MenuFixture f;
    const auto items = serviceItems(f.menu);
    // A short list ends the test here, before items[i] below could read past its end.
    ASSERT_EQ(items.size(), 11u);
    std::size_t i = 0;
    // The expected order is that of allPlatforms itself, so two swapped entries fail at both of
    // their positions.
    for (NativePlatform platform : native::allPlatforms) {
        const std::string raw(native::rawValue(platform));
        EXPECT_EQ(items[i]->data().toString().toStdString(), raw);
        EXPECT_EQ(items[i]->text().toStdString(), cloudServiceTitle(raw));
        EXPECT_TRUE(items[i]->isEnabled());
        ++i;
    }
    // One title is spelled out because the loop compares the entries with cloudServiceTitle itself
    // and would agree with a wrong title.
    EXPECT_EQ(cloudServiceTitle("teams-chat"), "Microsoft Teams");
    EXPECT_EQ(f.menu.folderAction()->text().toStdString(), "本地目录…");
    EXPECT_EQ(f.menu.localSourcesAction()->text().toStdString(), "本机应用与常用文件夹…");
    EXPECT_EQ(f.menu.settingsAction()->text().toStdString(), "高级连接设置…");
    EXPECT_EQ(f.menu.text().toStdString(), "添加来源");
    EXPECT_EQ(f.menu.accessibleName().toStdString(), "添加来源");
}

TEST(AddSourceMenu, ActionsRunOnlyWhenTheStoresAllow) {
    MenuFixture f;
    auto& cloud = f.s.store->cloudWork();
    // The allowed case runs first as a control: it shows that these actions do open their panels,
    // which gives the blocked passes below their meaning.
    f.service("zoom")->trigger();
    ASSERT_TRUE(
        pumpUntil([&] { return cloud.nativeAuthorization().nativeConfigurationPlatform() == NativePlatform::zoom; }));
    // Choosing a service from this menu adds a new source, so no existing source may be marked for
    // replacement.
    EXPECT_FALSE(cloud.pending().replacingSourceID());
    f.menu.settingsAction()->trigger();
    ASSERT_TRUE(pumpUntil([&] { return cloud.service().showServiceSettings(); }));
    // Both marks are cleared by hand, or the loop's checks that nothing opened would fail on what
    // this part left behind.
    cloud.service().setShowServiceSettings(false);
    cloud.nativeAuthorization().setNativeConfigurationPlatform(std::nullopt);

    // An authorisation running, or no agent, blocks every action; the items stay enabled.
    for (const char* blocker : {"authorisation", "disconnected"}) {
        SCOPED_TRACE(blocker);
        if (std::string(blocker) == "authorisation") {
            // The busy provider is notion while zoom is pressed: a sign-in for one service holds
            // back all the actions tried here, not just its own.
            cloud.pending().setBusyProvider(std::string("notion"));
        } else {
            // The first blocker is lifted so that the lost connection alone has to stop the
            // actions. The passes can't be swapped, since the agent stays disconnected after this
            // one.
            cloud.pending().setBusyProvider(std::nullopt);
            f.s.agent.dropClients();
            // The clients are dropped on the agent's side and the store learns of it later, so the
            // actions are tried only once it has noticed.
            ASSERT_TRUE(pumpUntil([&] { return !f.s.store->agent().connected(); }));
        }
        EXPECT_FALSE(f.menu.canAdd());
        f.service("zoom")->trigger();
        f.menu.settingsAction()->trigger();
        f.menu.localSourcesAction()->trigger();
        // There is no event to wait for when nothing should happen, so the loop gets a fixed 30 ms
        // in which a wrongly started action could show itself.
        pumpFor(std::chrono::milliseconds(30));
        EXPECT_FALSE(cloud.nativeAuthorization().nativeConfigurationPlatform()) << "no panel opened";
        EXPECT_FALSE(cloud.service().showServiceSettings());
        EXPECT_FALSE(f.s.store->enhancedLocalSources().isManaging());
        EXPECT_TRUE(f.service("zoom")->isEnabled());
    }
}

TEST(AddSourceMenu, LocalSourcesWaitForTheirSaveAndTheMenuFollowsTheLanguage) {
    MenuFixture f;
    auto& sources = f.s.store->enhancedLocalSources();
    // Only this flag differs between the two triggers: the first must be dropped, not queued, and
    // the second must open the manager.
    sources.setSaving(true);
    f.menu.localSourcesAction()->trigger();
    pumpFor(std::chrono::milliseconds(30));
    EXPECT_FALSE(sources.isManaging());
    sources.setSaving(false);
    f.menu.localSourcesAction()->trigger();
    EXPECT_TRUE(pumpUntil([&] { return sources.isManaging(); }));

    // The count is compared with its value here, so the test doesn't depend on how many builds
    // came before.
    const int builds = f.menu.builds();
    f.menu.refresh();
    // Switching the widget off and on sends it change events, which must not cause a rebuild any
    // more than a refresh in the same language does.
    f.menu.setEnabled(false);
    f.menu.setEnabled(true);
    EXPECT_EQ(f.menu.builds(), builds) << "kept while the language stays";
    // The language setting is shared by the whole process, so it is kept here and put back at the
    // end for the tests that follow.
    const auto before = LocalizationSettings::shared().language();
    LocalizationSettings::shared().setLanguage(AppLanguage::english);
    f.menu.refresh();
    // Exactly one build for one change of language, although refresh() is called on top of
    // setLanguage().
    EXPECT_EQ(f.menu.builds(), builds + 1);
    EXPECT_EQ(f.menu.text().toStdString(), "Add Source");
    EXPECT_EQ(f.menu.settingsAction()->text().toStdString(), "Advanced Connection Settings…");
    EXPECT_EQ(f.service("google-drive")->text().toStdString(), cloudServiceTitle("google-drive"));
    LocalizationSettings::shared().setLanguage(before);
}

TEST(CloudServiceLogo, ArtworkByServiceAndATintedFallback) {
    struct Case {
        std::string id;
        std::optional<std::string> artwork;
    };
    // Several ids share one picture: both Outlook ids lead to outlook-mail and the three Teams ids
    // to teams-chat. An id without artwork, such as slack or the empty one, gives nullopt, yet its
    // logo must still draw at the full size.
    const std::vector<Case> cases{
        {"google-drive", "google-drive"}, {"outlook", "outlook-mail"},      {"outlook-mail", "outlook-mail"},
        {"teams", "teams-chat"},          {"teams-meetings", "teams-chat"}, {"teams-chat", "teams-chat"},
        {"notion", "notion"},             {"gmail", "gmail"},               {"slack", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(CloudServiceLogo::artworkName(c.id), c.artwork);
        EXPECT_EQ(CloudServiceLogo::artwork(c.id).has_value(), c.artwork.has_value());
        CloudServiceLogo logo(c.id);
        EXPECT_EQ(logo.size(), QSize(28, 28));
        logo.show();
        QImage drawn = logo.grab().toImage();
        // A grab is measured in device pixels: at a ratio of 2 the 28 x 28 logo gives a 56 x 56
        // image, so the expected size is scaled too.
        EXPECT_EQ(drawn.size(), QSize(28, 28) * drawn.devicePixelRatio());
    }
    // Every service has a picture of its own.
    for (NativePlatform platform : native::allPlatforms)
        EXPECT_TRUE(CloudServiceLogo::artwork(std::string(native::rawValue(platform)))) << native::rawValue(platform);
    // The fallback takes the highlight colour.
    CloudServiceLogo fallback("unknown");
    // The highlight is set to a strong red that the scan below can tell from the other colours,
    // whatever palette the machine starts with.
    QPalette palette = fallback.palette();
    palette.setColor(QPalette::Highlight, QColor(200, 30, 30));
    fallback.setPalette(palette);
    const QImage drawn = fallback.grab().toImage();
    bool tinted = false;
    for (int y = 0; y < drawn.height() && !tinted; ++y)
        for (int x = 0; x < drawn.width() && !tinted; ++x) {
            // One matching pixel is enough and ends both loops. The limits leave room for blended
            // edges: the full colour (200, 30, 30) passes with red above 150 and green below 80,
            // while grey or white fails on green.
            const QColor c = drawn.pixelColor(x, y);
            tinted = c.alpha() > 200 && c.red() > 150 && c.green() < 80;
        }
    EXPECT_TRUE(tinted);
}

}  // namespace
}  // namespace murnvale::app::testing
