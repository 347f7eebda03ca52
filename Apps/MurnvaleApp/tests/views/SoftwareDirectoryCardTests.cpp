// The software directory card: its face as tables (the working provider,
// the folder line and caption, the five action rules with their titles,
// tooltips and enabling, the compact path), then the card offscreen over
// real stores: each action reaches its store, the card follows the stores,
// and the installed application's icon comes from its desktop entry.
#include <gtest/gtest.h>

#include <QImage>
#include <QLabel>
#include <QPushButton>

#include "App/PageParts.h"
#include "Stores/AgentSession.h"
#include "Stores/CloudWorkStore.h"
#include "Stores/SoftwareCatalogStore.h"
#include "Views/SidebarView.h"
#include "Views/SoftwareCardFace.h"
#include "Views/SoftwareDirectoryCard.h"
#include "support/AppStoreProbe.h"
#include "support/FakePickers.h"
#include "support/FixtureHome.h"
#include "support/StoreFixture.h"
#include "support/CloudWorkParts.h"
#include "Stores/NativeAuthorization.h"

namespace murnvale::app::testing {
namespace {

using Origin = WorkingDirectoryOrigin;
using Action = SoftwareCardAction;
// An invented home for the face tests. It need not exist on disk, because the inputs bring their
// own answer to whether a path exists.
constexpr const char* kHome = "/home/ada";

// Returns a copy of the catalogue's entry. An unknown id throws, so a misspelt one fails the test
// at once instead of testing an empty descriptor.
ConnectorDescriptor connector(const std::string& id) {
    for (auto& d : ConnectorCatalog::all())
        if (d.id == id) return d;
    throw std::invalid_argument(id);
}

// A folder of the home for a provider of the connector.
struct Folder {
    // Matched against the ids of the connector's providers; a folder whose id matches none of them
    // is ignored.
    std::string provider;
    std::string path;  // relative to kHome
    Origin origin;
    // Marks a folder the user picked. The tables set it together with Origin::custom.
    bool chosen = false;
};

// A short form of the card's inputs. The tables fill it by position and leave off the tail, so a
// field added in the middle would shift the meaning of their rows. The defaults describe a
// connected agent with nothing running.
struct Inputs {
    std::string connector;
    std::vector<Folder> folders;  // the other providers take their suggested folders
    // Relative to kHome, as are the watched paths; an empty string means the home folder itself.
    std::set<std::string> existing;
    std::vector<std::string> watched;
    // Provider ids, not paths.
    std::set<std::string> adding;
    std::vector<CloudProviderCapability> capabilities;
    // One provider id for each cloud source, so an id that occurs twice stands for two sources.
    std::vector<std::string> sources;
    bool connected = true;
    bool busyProvider = false;
    bool discoveryBusy = false;
};

std::string inHome(const std::string& relative) {
    // An empty path gives "/home/ada" without a trailing slash, and "Box" gives "/home/ada/Box".
    // Paths are compared as plain strings below, where a stray slash would make two names of one
    // folder differ.
    return relative.empty() ? kHome : std::string(kHome) + "/" + relative;
}

// Expands the short form into what softwareCardFace takes. It walks the descriptor's providers and
// not the listed folders, so every provider gets an entry and the catalogue's order is kept.
SoftwareCardInputs inputs(const Inputs& spec) {
    SoftwareCardInputs in;
    in.descriptor = connector(spec.connector);
    for (const auto& p : in.descriptor.providers) {
        // Starts from the suggested folder, which a matching entry of the spec then replaces
        // whole, origin and chosen flag included.
        SoftwareProviderFolder folder{p, false, {inHome("Documents/Orlivo Sources/" + p.id), Origin::suggested}};
        for (const auto& f : spec.folders)
            if (f.provider == p.id) folder = {p, f.chosen, {inHome(f.path), f.origin}};
        in.folders.push_back(folder);
    }
    for (const auto& w : spec.watched) in.watchedPaths.push_back(inHome(w));
    in.adding = spec.adding;
    // With none listed the field stays unset, which is not the same as a set value holding an
    // empty list.
    if (!spec.capabilities.empty()) in.capabilities = WorkplaceCapabilities{1, spec.capabilities};
    in.sourceProviderIDs = spec.sources;
    in.connected = spec.connected;
    in.busyProvider = spec.busyProvider;
    in.discoveryBusy = spec.discoveryBusy;
    in.home = kHome;
    // The set is copied into the function, so it stays valid after spec is gone. Only an exact
    // path counts: listing "Gone/Team" would not make "Gone" exist.
    in.exists = [existing = spec.existing](const std::string& path) {
        for (const auto& e : existing)
            if (inHome(e) == path) return true;
        return false;
    };
    return in;
}

// A provider with all three abilities. The row about a provider that cannot sync turns off the
// third one.
CloudProviderCapability full(const std::string& id) { return {id, true, true, true, std::nullopt}; }

// Fixes which provider the card works for: one whose folder was chosen, then one whose folder was
// discovered, then the primary one. A missing application default counts as no folder at all,
// while a chosen folder that is missing is kept and offered for creation.
TEST(SoftwareCardFace, FolderLineCaptionAndTheFolderActions) {
    struct Case {
        const char* name;
        Inputs in;
        std::string provider;
        std::string folderLine;
        std::string caption;
        Action action;
        std::string title;
        bool enabled;
        std::optional<std::string> tooltip;
    };
    // Taken from the catalogue, so a reworded summary does not break the table. The summary fills
    // the folder line when there is no folder to show.
    const std::string feishuSummary = connector("feishu").summary();
    const std::string slackSummary = connector("slack").summary();
    const std::string boxSummary = connector("box").summary();
    // Two rows turn on how the folder and an indexed root overlap. With the home itself watched,
    // ~/Box lies inside the root and reads as already added. With only Gone/Team watched, ~/Gone
    // holds the root, so its button keeps the title for adding but is disabled. In the cloud row
    // the sources are box, gmail and box; only those of this connector count, which gives 2.
    const std::vector<Case> cases{
        {"the second provider's chosen folder beats the first one's discovered folder",
         {"feishu", {{"feishu-meetings", "Rec", Origin::existing}, {"feishu-chat", "Chat", Origin::custom, true}},
          {"Chat", "Rec"}},
         "feishu-chat", "~/Chat", "自定义目录", Action::add, "加入搜索", true, "目录已存在 · 可加入搜索"},
        {"a discovered folder beats the primary provider",
         {"feishu", {{"feishu-chat", "Rec", Origin::existing}}, {"Rec"}},
         "feishu-chat", "~/Rec", "已发现目录", Action::add, "加入搜索", true, "目录已存在 · 可加入搜索"},
        {"only a suggested folder, with a folder capability", {"feishu"}, "feishu-meetings", feishuSummary,
         "账号连接（测试版）", Action::chooseDirectory, "选择目录", true, std::nullopt},
        {"only a suggested folder, slack", {"slack"}, "slack", slackSummary, "仅支持导出导入", Action::importFiles,
         "导入资料", true, std::nullopt},
        {"an application default that is missing counts as none",
         {"box", {{"box", "Box", Origin::applicationDefault}}}, "box", boxSummary,
         "账号连接（测试版）", Action::chooseDirectory, "选择目录", true, std::nullopt},
        {"an application default that exists",
         {"box", {{"box", "Box", Origin::applicationDefault}}, {"Box"}}, "box", "~/Box",
         "默认候选", Action::add, "加入搜索", true, "目录已存在 · 可加入搜索"},
        {"a chosen folder that is gone",
         {"box", {{"box", "Gone", Origin::custom, true}}}, "box", "~/Gone", "自定义目录", Action::add,
         "创建并添加", true, "目录尚不存在，请确认保存位置"},
        {"a folder inside an indexed root",
         {"box", {{"box", "Box", Origin::applicationDefault}}, {"Box"}, {""}}, "box",
         "~/Box", "默认候选", Action::add, "已加入搜索", false, "已在监听范围内"},
        {"a folder that holds an indexed root",
         {"box", {{"box", "Gone", Origin::custom, true}}, {}, {"Gone/Team"}}, "box", "~/Gone",
         "自定义目录", Action::add, "创建并添加", false, "部分子目录已监听，请修改范围"},
        {"an add running",
         {"box", {{"box", "Box", Origin::applicationDefault}}, {"Box"}, {}, {"box"}},
         "box", "~/Box", "默认候选", Action::add, "正在添加…", false, "目录已存在 · 可加入搜索"},
        {"a connected cloud source replaces the caption",
         {"box", {{"box", "Box", Origin::applicationDefault}}, {"Box"}, {}, {}, {},
          {"box", "gmail", "box"}},
         "box", "~/Box", "2 个云端来源", Action::add, "加入搜索", true, "目录已存在 · 可加入搜索"},
        {"a cloud source without a folder", {"slack", {}, {}, {}, {}, {}, {"slack"}}, "slack", slackSummary,
         "1 个云端来源", Action::importFiles, "导入资料", true, std::nullopt},
        {"an import waits for the content discovery store",
         {"slack", {}, {}, {}, {}, {}, {}, true, false, true}, "slack", slackSummary, "仅支持导出导入",
         Action::importFiles, "导入资料", false, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto face = softwareCardFace(inputs(c.in));
        EXPECT_EQ(face.workingProvider.id, c.provider);
        EXPECT_EQ(face.folderLine, c.folderLine);
        EXPECT_EQ(face.caption, c.caption);
        EXPECT_EQ(face.action, c.action);
        EXPECT_EQ(face.actionTitle, c.title);
        EXPECT_EQ(face.actionEnabled, c.enabled);
        EXPECT_EQ(face.actionTooltip, c.tooltip);
        // The expected tooltip comes from the face itself: the full path behind a shortened line,
        // so "~/Box" has "/home/ada/Box", or the summary again when there is no folder.
        EXPECT_EQ(face.folderTooltip, face.hasDirectory ? face.location.url : face.folderLine);
    }
}

// Here the order of the rules decides. A directly read service comes first, then the providers of
// the connection service, and only then the folder.
TEST(SoftwareCardFace, TheActionRulesInOrder) {
    struct Case {
        const char* name;
        Inputs in;
        Action action;
        std::optional<NativePlatform> platform;
        std::optional<std::string> authorized;
        bool enabled;
    };
    // On its own an existing folder would offer to be added, so the first row shows that the
    // direct connection wins.
    const Folder dropboxFolder{"dropbox", "Dropbox", Origin::existing};
    // For the connection service, what counts is how many of the connector's own providers can be
    // used. With feishu-chat and dropbox listed only the first belongs to feishu, so it is
    // authorised at once; with feishu-mail and feishu-chat there is a choice and the details open;
    // with none left the card falls back to choosing a folder.
    const std::vector<Case> cases{
        {"a directly read service wins over a folder", {"dropbox", {dropboxFolder}, {"Dropbox"}},
         Action::connectNative, NativePlatform::dropbox, std::nullopt, true},
        {"and over the connection service", {"zoom", {}, {}, {}, {}, {full("zoom")}}, Action::connectNative,
         NativePlatform::zoom, std::nullopt, true},
        {"a running authorisation blocks it", {"teams", {}, {}, {}, {}, {}, {}, true, true}, Action::connectNative,
         NativePlatform::teams, std::nullopt, false},
        {"one service provider authorises", {"feishu", {}, {}, {}, {}, {full("feishu-chat"), full("dropbox")}},
         Action::authorize, std::nullopt, "feishu-chat", true},
        {"two service providers open the details",
         {"feishu", {}, {}, {}, {}, {full("feishu-mail"), full("feishu-chat")}}, Action::inspect, std::nullopt,
         std::nullopt, true},
        {"a provider that cannot sync does not count",
         {"feishu", {}, {}, {}, {}, {{"feishu-chat", true, true, false, std::nullopt}}}, Action::chooseDirectory,
         std::nullopt, std::nullopt, true},
        {"the service path waits for an authorisation",
         {"feishu", {}, {}, {}, {}, {full("feishu-chat")}, {}, true, true}, Action::authorize, std::nullopt,
         "feishu-chat", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto face = softwareCardFace(inputs(c.in));
        EXPECT_EQ(face.action, c.action);
        // Opening the details carries the same title as connecting. Only the row that falls back
        // to a folder reads differently.
        EXPECT_EQ(face.actionTitle, c.action == Action::chooseDirectory ? "选择目录" : "连接账号");
        EXPECT_EQ(face.platform, c.platform);
        // Compared as optionals, so a provider set on a row that expects none fails too.
        EXPECT_EQ(face.authorizeProvider ? std::optional(face.authorizeProvider->id) : std::nullopt, c.authorized);
        EXPECT_EQ(face.actionEnabled, c.enabled);
    }
}

TEST(SoftwareCardFace, WithoutTheAgentEveryActionIsDisabled) {
    const Folder drive{"box", "Box", Origin::applicationDefault};
    // Five states that would each offer a different action: the direct connection, the
    // authorisation, adding a folder, choosing one and importing files. Each is copied into the
    // loop variable so that it can be disconnected.
    for (Inputs in : {Inputs{"zoom"}, Inputs{"feishu", {}, {}, {}, {}, {full("feishu-chat")}},
                      Inputs{"box", {drive}, {"Box"}}, Inputs{"box"}, Inputs{"slack"}}) {
        SCOPED_TRACE(in.connector);
        in.connected = false;
        EXPECT_FALSE(softwareCardFace(inputs(in)).actionEnabled);
    }
}

TEST(SoftwareCardFace, TheHomePartOfAPathBecomesATilde) {
    EXPECT_EQ(compactPath("/home/ada/Dropbox", kHome), "~/Dropbox");
    EXPECT_EQ(compactPath("/home/ada/Documents/Orlivo Sources/zoom", kHome), "~/Documents/Orlivo Sources/zoom");
    // Only what lies below the home is shortened; the home itself stays written out.
    EXPECT_EQ(compactPath("/home/ada", kHome), "/home/ada");
    // This path begins with the same characters as the home but is another folder, so the match
    // has to end at a slash.
    EXPECT_EQ(compactPath("/home/adam/Dropbox", kHome), "/home/adam/Dropbox");
    EXPECT_EQ(compactPath("/srv/Dropbox", kHome), "/srv/Dropbox");
}

// ---- The card over real stores.

struct CardFixture {
    // The store is declared last and so destroyed first, while the home, the agent and the parts
    // it was built from still exist.
    FixtureHome home;
    ScriptedAgent agent;
    StoreParts parts;
    // Both pickers are shared with the store's services, so a test can set the next answer or read
    // what was asked after the store has been built.
    std::shared_ptr<FakeFolderPicker> folders = std::make_shared<FakeFolderPicker>();
    std::shared_ptr<FakeInputPicker> inputs = std::make_shared<FakeInputPicker>();
    std::unique_ptr<AppStore> store;

    CardFixture() {
        auto services = parts.services(agent.options());
        // Replaces the environment the services would otherwise have, so folders and applications
        // come from the fixture home and not from the machine running the test.
        services.platform = home.environment();
        services.picker = folders;
        services.inputPicker = inputs;
        store = std::make_unique<AppStore>(std::move(services));
        // Start is run to its end before any card is built.
        runTask(*store, store->start(false));
    }
};

TEST(SoftwareDirectoryCard, EachActionReachesItsStore) {
    CardFixture f;
    auto& catalog = f.store->softwareCatalog();
    SoftwareDirectoryCard zoom(softwareCardParts(*f.store), connector("zoom"));
    EXPECT_EQ(zoom.name()->toolTip().toStdString(), "Zoom");
    EXPECT_EQ(zoom.actionButton()->text().toStdString(), "连接账号");
    zoom.actionButton()->click();
    EXPECT_EQ(f.store->cloudWork().nativeAuthorization().nativeConfigurationPlatform(),
              std::optional(NativePlatform::zoom));
    // Nothing is marked for replacement, so this is a new connection and not a new login for an
    // existing source.
    EXPECT_FALSE(f.store->cloudWork().pending().replacingSourceID());
    zoom.detailsButton()->click();
    ASSERT_TRUE(catalog.inspecting());
    EXPECT_EQ(catalog.inspecting()->id, "zoom");

    // Choosing a folder saves it and adds it; the card follows the store to "已加入搜索".
    SoftwareDirectoryCard tencent(softwareCardParts(*f.store), connector("tencent"));
    EXPECT_EQ(tencent.actionButton()->text().toStdString(), "选择目录");
    const std::string chosen = f.home.folder("Recordings");
    // Set before the click, since the click is what asks the picker.
    f.folders->answer = chosen;
    tencent.actionButton()->click();
    // The click only starts the work. The test waits for the request to reach the agent and then
    // for the catalogue's message before it looks at the card.
    ASSERT_TRUE(f.agent.waitFor("addRoot"));
    ASSERT_TRUE(pumpUntil([&] { return catalog.message().has_value(); }));
    // U+2068 and U+2069 isolate the path's direction, so that it keeps its order inside
    // right-to-left text. Expecting them here means the label must add them, as the face's own
    // folder line has none.
    EXPECT_EQ(tencent.folderLine()->fullText().toStdString(), "\u2068~/Recordings\u2069");
    EXPECT_EQ(tencent.caption()->text().toStdString(), "自定义目录");
    // The new root is added to a copy of the status and set through the probe. Its path equals the
    // chosen folder, which counts as being within the watched range, so the button changes and is
    // disabled.
    IndexStatus status = f.store->agent().status();
    status.roots.emplace_back("r1", chosen, std::nullopt, std::string("tencent"));
    AppStoreProbe(*f.store).setStatus(status);
    EXPECT_EQ(tencent.actionButton()->text().toStdString(), "已加入搜索");
    EXPECT_FALSE(tencent.actionButton()->isEnabled());
    EXPECT_EQ(tencent.actionButton()->toolTip().toStdString(), "已在监听范围内");

    // Import asks the content discovery store's picker for the working provider.
    SoftwareDirectoryCard slack(softwareCardParts(*f.store), connector("slack"));
    slack.actionButton()->click();
    // An ASSERT, because the next line reads the first entry.
    ASSERT_EQ(f.inputs->asked.size(), 1u);
    EXPECT_EQ(f.inputs->asked[0].second, "选择已解压的 Slack 导出目录、JSON 或下载的附件。不会读取 Slack 应用缓存。");

    // Without the agent every action button is disabled; "详情" stays enabled.
    f.agent.dropClients();
    // The store learns of the lost connection through events, so the buttons are checked only once
    // it has noticed.
    ASSERT_TRUE(pumpUntil([&] { return !f.store->agent().connected(); }));
    for (auto* card : {&zoom, &tencent, &slack}) {
        EXPECT_FALSE(card->actionButton()->isEnabled());
        EXPECT_TRUE(card->detailsButton()->isEnabled());
    }
}

TEST(SoftwareDirectoryCard, TheInstalledApplicationShowsItsOwnIcon) {
    CardFixture f;
    QImage picture(32, 32, QImage::Format_ARGB32);
    // A single flat colour, so the middle pixel keeps its value however the icon is scaled.
    picture.fill(QColor(200, 30, 40));
    const std::string icon = f.home.path("slack-icon.png");
    ASSERT_TRUE(picture.save(QString::fromStdString(icon)));
    // Built before the application is installed, so the same card has to go from its badge to the
    // icon.
    SoftwareDirectoryCard slack(softwareCardParts(*f.store), connector("slack"));
    // The card is never shown, so isVisible would be false for every child. isHidden tells whether
    // the mark itself was hidden.
    EXPECT_TRUE(slack.installedMark()->isHidden());
    const auto badge = slack.icon()->pixmap().toImage();

    f.home.install("com.tinyspeck.slackmacgap", icon);
    // The scan is run to its end, and the card is neither rebuilt nor told directly: it has to
    // follow the catalogue's change by itself.
    runTask(*f.store, f.store->softwareCatalog().scanApplications());
    EXPECT_FALSE(slack.installedMark()->isHidden());
    EXPECT_EQ(slack.installedMark()->toolTip().toStdString(), "已检测到本机应用");
    const auto shown = slack.icon()->pixmap().toImage();
    EXPECT_NE(shown, badge);
    // The image differing from the badge would not prove which icon is drawn, so the middle pixel
    // is matched to the installed picture's colour.
    EXPECT_EQ(QColor(shown.pixel(shown.width() / 2, shown.height() / 2)), QColor(200, 30, 40));
}

}  // namespace
}  // namespace murnvale::app::testing
