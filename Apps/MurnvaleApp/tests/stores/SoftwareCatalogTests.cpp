// The software catalogue store over a fixture home and a scripted agent:
// the working-folder resolution as a table, the installed application, the
// add's outcomes (created, already searched, refused, agent error), the
// guards of an add, the folder panel and its saved choice, and the scan of
// the work applications.
#include <gtest/gtest.h>

#include <filesystem>

#include "Stores/AgentSession.h"
#include "Stores/AppStore.h"
#include "Stores/ContentStore.h"
#include "Stores/MeetingRecordingStore.h"
#include "Stores/SoftwareCatalogStore.h"
#include "support/AppStoreProbe.h"
#include "support/FakePickers.h"
#include "support/FixtureHome.h"
#include "support/StoreFixture.h"

namespace murnvale::app::testing {
namespace {

namespace fs = std::filesystem;
using Origin = WorkingDirectoryOrigin;
using Availability = RecordingDirectoryAvailability;

// An unknown id throws, so a misspelt id in a case table ends the test with that id as the message
// instead of quietly checking some other provider.
const WorkProvider& provider(const std::string& id) {
    for (const auto& p : WorkProvider::all())
        if (p.id == id) return p;
    throw std::invalid_argument(id);
}

// The id here is the meeting provider's own, which can differ from the WorkProvider id. Callers
// that start from a WorkProvider therefore convert it through meetingRecordingID() first, as the
// resolution test does.
MeetingRecordingSource meetingSource(const std::string& id, std::vector<RecordingDirectory> folders,
                                     std::optional<std::string> application = std::nullopt) {
    for (const auto& p : MeetingProvider::catalog())
        if (p.id == id) return {p, std::move(application), std::move(folders)};
    throw std::invalid_argument(id);
}

// A store over a fixture home; `saved` gives the stored folder choices,
// provider id to a path relative to the home (an empty path stays empty).
struct CatalogFixture {
    using Saved = std::map<std::string, std::string>;
    // Members are destroyed in reverse order, so the store, declared last, goes first, while the
    // home, agent, parts and picker it was built from still exist. Keep it last when adding
    // members.
    FixtureHome home;
    ScriptedAgent agent;
    StoreParts parts;
    std::shared_ptr<FakeFolderPicker> picker = std::make_shared<FakeFolderPicker>();
    std::unique_ptr<AppStore> store;

    // The saved choices are written to the defaults before the store is built, because a new store
    // takes its paths from there. With `connect` false the agent session is not started, which is
    // enough for tests that only resolve folders or scan.
    explicit CatalogFixture(bool connect, const Saved& saved = {}) {
        if (!saved.empty()) {
            json::Value stored = json::Value::object();
            // An empty path is stored unchanged, so the "empty saved path" case reaches the store
            // as an empty string and not as a path under the home.
            for (const auto& [id, path] : saved) stored[id] = path.empty() ? path : home.path(path);
            parts.defaults->setValue(SoftwareDirectoryPreferences::kKey, stored);
        }
        // The fixture's platform and picker must be put in before the services are moved into the
        // store. They replace whatever the parts supply, so folders resolve under the fixture home
        // and panels are answered by `picker`.
        auto services = parts.services(agent.options());
        services.platform = home.environment();
        services.picker = picker;
        store = std::make_unique<AppStore>(std::move(services));
        if (connect) runTask(*store, store->start(false));
    }
    SoftwareCatalogStore& catalog() const { return store->softwareCatalog(); }
    // Runs the add to its end. An add whose addRoot request is held by the script must be launched
    // with start() instead, since its reply comes from later lines of the test.
    void add(const std::string& id) const { runTask(*store, catalog().add(provider(id))); }
    // Picks the addRoot requests out of all that the agent recorded, in their order, so other
    // traffic does not disturb the counts. Each call builds a new list, so a result kept from
    // earlier does not grow.
    std::vector<AgentRequest> addRoots() const {
        std::vector<AgentRequest> out;
        for (const auto& r : agent.requests())
            if (r.action == "addRoot") out.push_back(r);
        return out;
    }
};

// Each row gets its own unconnected store. Together the rows fix the precedence: the saved choice,
// the meeting source's custom folder, a discovered application folder, an available recording
// folder, the provider's default and last the suggested folder.
TEST(SoftwareCatalog, ResolvesTheWorkingFolderInOrder) {
    struct Case {
        const char* name;
        const char* provider;
        std::map<std::string, std::string> saved;  // relative to the home unless empty
        std::vector<std::string> applicationFolders;
        std::vector<RecordingDirectory> meetingFolders;
        bool ignoringCustom;
        std::string expected;
        Origin origin;
    };
    // Takes a path relative to the home, to keep the table short; the loop below makes it absolute
    // before the source reaches the store.
    const auto R = [](std::string path, bool custom, Availability a) { return RecordingDirectory{path, custom, a}; };
    // Two zoom rows show how the flags act. With "Available" present and "Gone" custom but
    // missing, the answer is "Gone", because custom outweighs availability. With `ignoringCustom`
    // set, both the saved "Chosen" and the custom "Gone" drop out, which leaves "Documents/Zoom".
    const std::vector<Case> cases{
        {"a saved folder beats a discovered one", "dropbox", {{"dropbox", "Chosen"}}, {"Sync"}, {}, false, "Chosen",
         Origin::custom},
        {"an empty saved path counts as none", "dropbox", {{"dropbox", ""}}, {"Sync"}, {}, false, "Sync",
         Origin::existing},
        {"the meeting source's custom folder, even missing", "zoom", {}, {},
         {R("Available", false, Availability::available), R("Gone", true, Availability::missing)}, false, "Gone",
         Origin::custom},
        {"an available recording folder without a custom one", "zoom", {}, {},
         {R("Missing", false, Availability::missing), R("Available", false, Availability::available)}, false,
         "Available", Origin::existing},
        {"the work application's folder before the recording folders", "zoom", {}, {"App"},
         {R("Available", false, Availability::available)}, false, "App", Origin::existing},
        {"a meetings provider's catalogue candidate", "zoom", {}, {}, {}, false, "Documents/Zoom",
         Origin::applicationDefault},
        {"the meeting id of a provider that differs from its own", "teams-meetings", {}, {},
         {R("Teams", true, Availability::inaccessible)}, false, "Teams", Origin::custom},
        {"Dropbox's own folder", "dropbox", {}, {}, {}, false, "Dropbox", Origin::applicationDefault},
        {"OneDrive's own folder", "onedrive", {}, {}, {}, false, "OneDrive", Origin::applicationDefault},
        {"no candidate: the suggested folder", "slack", {}, {}, {}, false, "Documents/Orlivo Sources/slack",
         Origin::suggested},
        {"ignoring custom leaves out the saved and the custom folders", "zoom", {{"zoom", "Chosen"}}, {},
         {R("Gone", true, Availability::missing)}, true, "Documents/Zoom", Origin::applicationDefault},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CatalogFixture f(false, c.saved);
        const WorkProvider& p = provider(c.provider);
        if (!c.applicationFolders.empty()) {
            // The folders are given as paths and are not created on disk. The rows still expect
            // `existing`, so that origin follows from the application's list of directories and
            // not from a look at the disk.
            DiscoveredWorkApplication application{p.id, std::nullopt, {}};
            for (const auto& folder : c.applicationFolders) application.directories.push_back(f.home.path(folder));
            f.store->content().setWorkApplications({application});
        }
        if (!c.meetingFolders.empty()) {
            // The table is const and holds relative paths, so a copy is made absolute.
            auto folders = c.meetingFolders;
            for (auto& folder : folders) folder.url = f.home.path(folder.url);
            // The meeting id is dereferenced unchecked: a row with meeting folders must name a
            // provider that has one. For "teams-meetings" this is the step that turns the
            // provider's id into the different one the source is filed under.
            f.store->meetingRecordings().setSources({meetingSource(*p.meetingRecordingID(), folders)});
        }
        const auto resolved = f.catalog().directory(p, c.ignoringCustom);
        EXPECT_EQ(resolved.url, f.home.path(c.expected));
        EXPECT_EQ(resolved.origin, c.origin);
    }
}

TEST(SoftwareCatalog, FindsTheApplicationOfTheWorkApplicationThenOfTheMeetingSource) {
    CatalogFixture f(false);
    const auto& zoom = provider("zoom");
    EXPECT_FALSE(f.catalog().application(zoom));
    f.store->meetingRecordings().setSources({meetingSource("zoom", {}, "/apps/Zoom.desktop")});
    EXPECT_EQ(f.catalog().application(zoom), "/apps/Zoom.desktop");
    // A work application with a folder but no application path must not hide the path known from
    // the meeting source. Once it has a path of its own, as in the next step, that one wins.
    f.store->content().setWorkApplications({{"zoom", std::nullopt, {"/data"}}});
    EXPECT_EQ(f.catalog().application(zoom), "/apps/Zoom.desktop");
    f.store->content().setWorkApplications({{"zoom", "/apps/us.zoom.Zoom.desktop", {}}});
    EXPECT_EQ(f.catalog().application(zoom), "/apps/us.zoom.Zoom.desktop");
    EXPECT_FALSE(f.catalog().application(provider("slack")));
}

// Sending the request and making the folder are checked separately, because they do not go
// together. When the folder overlaps an indexed root, or the agent refuses, the folder is still
// there afterwards; an excluded name or a file in the way leaves neither folder nor request.
TEST(SoftwareCatalog, AnAddCreatesTheFolderOrTellsWhyNot) {
    struct Case {
        const char* name;
        std::optional<std::string> saved;  // OneDrive's chosen folder, relative to the home
        std::vector<std::string> roots;    // relative to the home
        std::optional<std::string> agentError;
        std::optional<std::string> message;
        std::optional<std::string> error;
        bool sent;
        bool folderAfter;
    };
    const std::vector<Case> cases{
        {"a missing folder below the home is made and added", std::nullopt, {}, std::nullopt,
         "OneDrive 的工作目录已加入搜索。", std::nullopt, true, true},
        {"a folder inside an indexed root", std::nullopt, {""}, std::nullopt, "该目录已在搜索范围内。", std::nullopt,
         false, true},
        {"a folder that holds an indexed root", std::nullopt, {"OneDrive/Team"}, std::nullopt, std::nullopt,
         "部分子目录已添加，请调整范围后重试", false, true},
        {"an excluded name in the path", "Work/node_modules/Drive", {}, std::nullopt, std::nullopt,
         "该路径属于排除范围，请选择工作资料目录", false, false},
        {"an ancestor that is a file", "notes.txt/Drive", {}, std::nullopt, std::nullopt,
         "无法在此位置创建目录，请选择可访问的位置", false, false},
        {"the agent refuses the root", std::nullopt, {}, "目录不可访问", std::nullopt, "目录不可访问", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Without a saved choice the store falls back to the provider's default, "OneDrive" under
        // the home, which is also what the expected folder below assumes.
        CatalogFixture f(true, c.saved ? CatalogFixture::Saved{{"onedrive", *c.saved}} : CatalogFixture::Saved{});
        // Made for every row, though it matters just for "notes.txt/Drive", where a plain file
        // stands where a parent directory would be needed.
        f.home.file("notes.txt");
        // Starts from the status the session already holds and adds roots, so its other fields
        // stay as connecting left them.
        IndexStatus status = f.store->agent().status();
        // An empty entry means the home itself. So {""} indexes a parent of OneDrive, which counts
        // as already searched, while {"OneDrive/Team"} indexes a child of it, which is an error.
        for (const auto& root : c.roots)
            status.roots.emplace_back("r-" + root, root.empty() ? f.home.home() : f.home.path(root));
        AppStoreProbe(*f.store).setStatus(status);
        // Set after the fixture has connected, so the refusal touches the add alone; other
        // requests get the standard reply.
        f.agent.setScript([&](const AgentRequest& request) -> ScriptedReply {
            if (request.action == "addRoot" && c.agentError)
                return AgentResponse(std::nullopt, std::nullopt, c.agentError);
            return f.agent.standardReply(request);
        });

        f.add("onedrive");
        const std::string folder = f.home.path(c.saved.value_or("OneDrive"));
        EXPECT_EQ(f.catalog().message(), c.message);
        EXPECT_EQ(f.catalog().error(), c.error);
        EXPECT_TRUE(f.catalog().adding().empty());
        EXPECT_EQ(fs::is_directory(folder), c.folderAfter);
        const auto sent = f.addRoots();
        // Must be an ASSERT, since the checks below index the first element.
        ASSERT_EQ(sent.size(), c.sent ? 1u : 0u);
        if (c.sent) {
            EXPECT_EQ(sent[0].root->path, folder);
            EXPECT_EQ(sent[0].root->providerID, "onedrive");
        }
    }
}

// Holding the agent's replies freezes adds halfway, which makes the set of running adds visible
// and lets a repeated add meet one still in progress.
TEST(SoftwareCatalog, AnAddWaitsForTheAgentAndRunsOncePerProvider) {
    CatalogFixture f(false);
    // Not connected: nothing happens and nothing is said.
    f.add("dropbox");
    EXPECT_FALSE(f.catalog().message());
    EXPECT_FALSE(f.catalog().error());
    EXPECT_FALSE(fs::exists(f.home.path("Dropbox")));

    runTask(*f.store, f.store->start(false));
    f.agent.setScript([&](const AgentRequest& request) -> ScriptedReply {
        if (request.action == "addRoot") return Hold{};
        return f.agent.standardReply(request);
    });
    // Launched without waiting, because this add cannot finish until the test answers the held
    // request.
    auto first = start(f.store->executor(), f.catalog().add(provider("dropbox")));
    ASSERT_TRUE(pumpUntil([&] { return f.agent.held("addRoot").size() == 1; }));
    EXPECT_EQ(f.catalog().adding(), std::set<std::string>{"dropbox"});
    // A second add of the same provider returns at once; another provider's runs beside it.
    f.add("dropbox");
    auto other = start(f.store->executor(), f.catalog().add(provider("onedrive")));
    ASSERT_TRUE(pumpUntil([&] { return f.agent.held("addRoot").size() == 2; }));
    EXPECT_EQ(f.catalog().adding(), (std::set<std::string>{"dropbox", "onedrive"}));
    EXPECT_FALSE(f.catalog().message());
    // Both requests are answered with the agent's current status, which lets both adds finish and
    // empties the set.
    for (auto id : f.agent.held("addRoot")) f.agent.reply(id, AgentResponse(f.agent.statusNow()));
    ASSERT_TRUE(pumpUntil([&] { return first.isReady() && other.isReady(); }));
    EXPECT_TRUE(f.catalog().adding().empty());
    // Three adds were asked for since connecting, two of them for dropbox, yet two requests went
    // out: the repeated one sent nothing.
    EXPECT_EQ(f.addRoots().size(), 2u);
    EXPECT_TRUE(f.catalog().message());
}

TEST(SoftwareCatalog, TheFolderPanelSavesTheChoiceAndAddsIt) {
    CatalogFixture f(true);
    const auto& dropbox = provider("dropbox");
    // A folder that cannot be saved: the error, nothing else.
    f.picker->answer = "relative/Sync";
    // The refusal of a relative path is visible as soon as the call returns, without pumping the
    // event loop.
    f.catalog().chooseDirectory(dropbox);
    EXPECT_EQ(f.catalog().error(), "请选择有效的软件和本地目录");
    ASSERT_EQ(f.picker->panels.size(), 1u);
    EXPECT_EQ(f.picker->panels[0].prompt, "加入搜索");
    EXPECT_EQ(f.picker->panels[0].message, "选择已有录制或同步目录，后续变化会自动更新索引。");
    EXPECT_EQ(f.picker->panels[0].directory, "");  // ~/Dropbox is not there yet
    // A cancelled panel changes nothing, not even the error.
    f.picker->answer.reset();
    f.catalog().chooseDirectory(dropbox);
    EXPECT_EQ(f.catalog().error(), "请选择有效的软件和本地目录");
    EXPECT_TRUE(f.catalog().paths().empty());
    // Gives an add started by mistake time to send its request before the count is checked.
    pumpFor(std::chrono::milliseconds(20));
    EXPECT_TRUE(f.addRoots().empty());

    const std::string chosen = f.home.folder("Shared/Sync");
    // The trailing slash must be gone from the saved path and from the root sent to the agent;
    // both are compared with `chosen`.
    f.picker->answer = chosen + "/";
    f.catalog().chooseDirectory(dropbox);
    EXPECT_EQ(f.catalog().paths(), (std::map<std::string, std::string>{{"dropbox", chosen}}));
    // The choice is saved by the time chooseDirectory returns, but the add runs on afterwards, so
    // its message has to be waited for. Its success also clears the error left by the first panel.
    ASSERT_TRUE(pumpUntil([&] { return f.catalog().message().has_value(); }));
    EXPECT_EQ(f.catalog().message(), "Dropbox 的工作目录已加入搜索。");
    EXPECT_FALSE(f.catalog().error());
    ASSERT_EQ(f.addRoots().size(), 1u);
    EXPECT_EQ(f.addRoots()[0].root->path, chosen);
    // The panel now opens there, and a store made later reads the choice.
    f.picker->answer.reset();
    f.catalog().chooseDirectory(dropbox);
    EXPECT_EQ(f.picker->panels.back().directory, chosen);
    // Shares the defaults with the first store but has its own state, so equal paths can come only
    // from what was saved. It gets no picker because no panel is opened on it.
    SoftwareCatalogStore again(
        *f.parts.defaults, nullptr, f.home.environment(),
        {f.store->executor(), f.store->agent(), f.store->content(), f.store->meetingRecordings()});
    EXPECT_EQ(again.paths(), f.catalog().paths());
}

TEST(SoftwareCatalog, TheScanFindsTheWorkApplicationsAndTheirFolders) {
    CatalogFixture f(false);
    const std::string slack = f.home.install("com.tinyspeck.slackmacgap");
    const std::string dropbox = f.home.folder("Dropbox");
    runTask(*f.store, f.catalog().scanApplications());
    // One entry comes from the installed application and one from a folder alone: a provider
    // counts as found even when just its folder exists.
    ASSERT_EQ(f.store->content().workApplications().size(), 2u);
    EXPECT_EQ(f.catalog().application(provider("slack")), slack);
    const auto folder = f.catalog().directory(provider("dropbox"));
    EXPECT_EQ(folder.url, dropbox);
    // The resolution table gives the same path the origin `applicationDefault` when nothing was
    // discovered. Here the scan found the folder, so the origin becomes `existing`.
    EXPECT_EQ(folder.origin, Origin::existing);
}

}  // namespace
}  // namespace murnvale::app::testing
