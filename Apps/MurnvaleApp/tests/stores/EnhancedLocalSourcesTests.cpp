// The enhanced local sources store over a scripted agent on a real socket,
// reached through the real client, with a fixture home (user dirs, desktop
// entries): what a save sends and how its reply is checked, the freeze while
// a save is held, the two probes off the GUI thread, the Photos hint, the
// saved-but-uninstalled flag and the location panel.
#include <atomic>
#include <future>

#include <QTimer>

#include <gtest/gtest.h>

#include "Stores/AgentSession.h"
#include "Stores/EnhancedLocalSourcesStore.h"
#include "Stores/ResultActions.h"
#include "Stores/SearchStore.h"
#include "Stores/WorkspaceStore.h"
#include "murnvale/platformmac/Paths.h"
#include "support/AppStoreProbe.h"
#include "support/FakePickers.h"
#include "support/FixtureHome.h"
#include "support/StoreFixture.h"

namespace murnvale::app::testing {
namespace {

using namespace std::chrono_literals;

// The roots an agent makes of a "setEnhancedSources": one per id, at the sent
// path (standardised, as the agent keeps it) or the catalogue's.
std::vector<RootRecord> rootsFor(const AgentRequest& request, const std::string& home) {
    // One root belongs to no enhanced source, so a request with n ids yields n + 1 roots:
    // "desktop" and "documents" give three.
    std::vector<RootRecord> roots{RootRecord("plain", "/srv/notes")};
    for (const auto& id : request.enhancedSourceIDs.value_or(std::vector<std::string>{})) {
        // Either the request's map or an empty one. The reference keeps the temporary alive to the
        // end of the loop body, so the iterator found in it stays valid.
        const auto& paths = request.enhancedSourcePaths.value_or(std::map<std::string, std::string>{});
        auto sent = paths.find(id);
        auto entry = EnhancedLocalSources::source(id, std::nullopt, home);
        // The catalogue entry is read only when no path was sent, so such an id must be one the
        // catalogue knows. The local variable `paths` does not hide the namespace, because a name
        // before :: is never looked up as a variable.
        roots.emplace_back("root-" + id, sent != paths.end() ? paths::standardized(sent->second) : entry->url, std::nullopt, std::nullopt, id);
    }
    return roots;
}

class EnhancedSourcesTest : public ::testing::Test {
protected:
    void SetUp() override {
        // These names differ from the usual Desktop and Documents, so a path below "Desk" proves
        // that the user dirs were read.
        home.userDirs({{"DESKTOP", "Desk"}, {"DOCUMENTS", "Docs"}});
        auto services = parts.services(agent.options());
        services.platform = home.environment();
        services.picker = picker;
        store = std::make_unique<AppStore>(std::move(services));
        runTask(*store, store->start(false));
        // A fatal failure here ends SetUp, and the test body is then not run.
        ASSERT_TRUE(store->agent().connected());
        // Gives the search store a query, so there is a search to repeat when a save changes the
        // roots.
        store->searchStore().setQuery("notes");
    }
    EnhancedLocalSourcesStore& sources() const { return store->enhancedLocalSources(); }
    void tick(std::initializer_list<const char*> ids) {
        for (const char* id : ids) sources().setSelected(true, id);
    }
    // Waits for the save to end, so it must not be used while the agent holds the reply; the held
    // test uses start() instead.
    void save() { runTask(*store, sources().save(store->agent(), store->searchStore())); }
    // The agent answers "setEnhancedSources" through `answer`, every other action as usual.
    void answerSaves(std::function<ScriptedReply(const AgentRequest&)> answer) {
        // `answer` is copied into the script, but whatever it captured by reference must still
        // exist when a save arrives.
        agent.setScript([this, answer](const AgentRequest& request) -> ScriptedReply {
            if (request.action != "setEnhancedSources") return agent.standardReply(request);
            return answer(request);
        });
    }
    // Takes the agent's current status and replaces its roots outright with those the request asks
    // for; nothing is merged with earlier roots. This is the reply of an agent that did exactly as
    // told.
    AgentResponse echo(const AgentRequest& request) {
        IndexStatus status = agent.statusNow();
        status.roots = rootsFor(request, home.home());
        return AgentResponse(status);
    }
    std::vector<AgentRequest> saves() const {
        std::vector<AgentRequest> out;
        for (const auto& r : agent.requests())
            if (r.action == "setEnhancedSources") out.push_back(r);
        return out;
    }

    FixtureHome home;
    ScriptedAgent agent;
    StoreParts parts;
    std::shared_ptr<FakeFolderPicker> picker = std::make_shared<FakeFolderPicker>();
    // The last member, so it is destroyed while the agent, the fixture home and the other parts
    // still exist.
    std::unique_ptr<AppStore> store;
};

TEST_F(EnhancedSourcesTest, WhatASaveSendsAndHowItsReplyIsChecked) {
    // How the agent's reply departs from a correct echo. Apart from `echo` itself, each value
    // spoils a single thing, so a failure points at one check in the store.
    enum class Reply { echo, noStatus, omitOne, otherPath, agentError };
    struct Case {
        const char* what;
        // The order of ticking is not the order expected in the request: "safari", "apple-mail",
        // "desktop" must be sent sorted.
        std::vector<const char*> ticks;
        std::map<std::string, std::string> storedPaths;  // as roots gave them before
        Reply reply;
        std::optional<std::vector<std::string>> sentIDs;  // none: nothing sent
        // Every case expects exactly one of message and error, so a save that fails must not leave
        // a success text behind.
        std::optional<std::string> message;
        std::optional<std::string> error;
    } cases[] = {
        {"sorted ids", {"safari", "apple-mail", "desktop"}, {}, Reply::echo,
         std::vector<std::string>{"apple-mail", "desktop", "safari"}, "已保存 3 个来源，后续变化会自动更新。", {}},
        {"nothing ticked", {}, {}, Reply::echo, std::vector<std::string>{}, "已移除增强本地来源的索引，原文件保留。", {}},
        {"two", {"desktop", "documents"}, {}, Reply::echo, std::vector<std::string>{"desktop", "documents"},
         "已保存 2 个来源，后续变化会自动更新。", {}},
        {"no location", {"time-machine"}, {}, Reply::echo, std::nullopt, std::nullopt,
         "请先为Time Machine 备份选择要搜索的具体位置"},
        {"no status", {"desktop"}, {}, Reply::noStatus, std::vector<std::string>{"desktop"}, std::nullopt,
         "未收到保存后的来源状态，请重新打开来源管理确认。"},
        {"a root omitted", {"desktop", "documents"}, {}, Reply::omitOne,
         std::vector<std::string>{"desktop", "documents"}, std::nullopt,
         "来源状态与所选范围不一致，请重新打开来源管理确认。"},
        {"standardised paths match", {"other-local-app"}, {{"other-local-app", "/a/./b/"}}, Reply::echo,
         std::vector<std::string>{"other-local-app"}, "已保存 1 个来源，后续变化会自动更新。", {}},
        {"another folder", {"other-local-app"}, {{"other-local-app", "/a/./b/"}}, Reply::otherPath,
         std::vector<std::string>{"other-local-app"}, std::nullopt,
         "来源位置与所选目录不一致，请重新打开来源管理确认。"},
        {"agent error", {"desktop"}, {}, Reply::agentError, std::vector<std::string>{"desktop"}, std::nullopt,
         "来源不可用"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        agent.clearRequests();
        std::vector<RootRecord> before;
        for (const auto& [id, path] : c.storedPaths) before.emplace_back("old-" + id, path, std::nullopt, std::nullopt, id);
        // The roots are the way a stored path gets into the store here: it takes over the location
        // of each source it finds among them.
        sources().refreshSelection(before);
        // Clears any tick the refresh may have set for these sources, so that the selection comes
        // from `ticks` alone.
        for (const auto& [id, _] : c.storedPaths) sources().setSelected(false, id);
        for (const char* id : c.ticks) sources().setSelected(true, id);
        answerSaves([&](const AgentRequest& request) -> ScriptedReply {
            // Starts from a correct reply built from what was actually sent, which the switch then
            // spoils.
            auto reply = echo(request);
            switch (c.reply) {
            case Reply::echo: break;
            case Reply::noStatus: reply.status.reset(); break;
            // The last root is that of "documents", so the unrelated root and "desktop" remain.
            case Reply::omitOne: reply.status->roots.pop_back(); break;
            // The stored "/a/./b/" stands for "/a/b", which this does not match, whereas the plain
            // echo does.
            case Reply::otherPath: reply.status->roots.back().path = "/a/c"; break;
            // The status stays complete and correct here, so the error alone has to make the save
            // fail.
            case Reply::agentError: reply.error = "来源不可用"; break;
            }
            return reply;
        });
        // Taken before the save, because earlier cases may already have caused searches.
        const auto searchesBefore = agent.count("search");
        save();
        auto sent = saves();
        // The source without a location has to stop the save before anything reaches the agent.
        ASSERT_EQ(sent.size(), c.sentIDs ? 1u : 0u);
        if (c.sentIDs) {
            EXPECT_EQ(sent[0].enhancedSourceIDs, c.sentIDs);
            // The path goes out as it was stored, "/a/./b/" and not yet "/a/b". Without stored
            // paths the field must hold an empty map, not be absent.
            EXPECT_EQ(sent[0].enhancedSourcePaths, c.storedPaths);
        }
        EXPECT_EQ(sources().message(), c.message);
        EXPECT_EQ(sources().error(), c.error);
        EXPECT_FALSE(sources().saving());
        std::set<std::string> ticked(c.ticks.begin(), c.ticks.end());
        EXPECT_EQ(sources().selectedSourceIDs(), ticked) << "the choice is kept either way";
        if (c.reply == Reply::omitOne) {
            // Three roots less the omitted one. The save is reported as failed, yet the status
            // that came with the reply has been taken over.
            EXPECT_EQ(store->agent().status().roots.size(), 2u) << "the application's status already shows the reply";
            EXPECT_TRUE(pumpUntil([&] {
                // The debounce runs on the fixture's clock, which moves only when told. Advancing
                // it on every poll works no matter when the search is scheduled.
                parts.clock->advance(SearchStore::kSearchDebounce);
                return agent.count("search") > searchesBefore;
            })) << "and the search runs again";
        }
        if (c.reply == Reply::echo && !c.storedPaths.empty())
            EXPECT_EQ(sources().sourcePaths().at("other-local-app"), "/a/b") << "kept as the agent returned it";
        // The store is shared by all the cases, so each one removes its ticks.
        for (const char* id : c.ticks) sources().setSelected(false, id);
    }
}

TEST_F(EnhancedSourcesTest, WithoutAConnectionNothingIsSent) {
    // Only the store's view of the connection changes; the agent is left alone and would still
    // record a save that was sent.
    AppStoreProbe(*store).setConnected(false);
    tick({"desktop"});
    save();
    EXPECT_EQ(sources().error(), "本地索引服务尚未连接，请重新连接后保存。");
    EXPECT_TRUE(saves().empty());
    EXPECT_FALSE(sources().saving());
}

TEST_F(EnhancedSourcesTest, AHeldSaveFreezesTheChoiceAndRefusesRemoval) {
    answerSaves([](const AgentRequest&) -> ScriptedReply { return Hold{}; });
    tick({"desktop"});
    // The reply is held, so this save stays open through all the attempts below.
    auto first = start(store->executor(), sources().save(store->agent(), store->searchStore()));
    ASSERT_TRUE(pumpUntil([&] { return agent.held("setEnhancedSources").size() == 1; }));
    EXPECT_TRUE(sources().saving());

    // Together with the selection, this shows whether any of the calls below got through.
    const auto revision = sources().sourceRevision();
    sources().refreshSelection({RootRecord("r", home.path("Docs"), std::nullopt, std::nullopt, "documents")});
    sources().beginManaging({});
    sources().setSelected(true, "music");
    sources().setSelected(false, "desktop");
    sources().chooseLocation("other-local-app");
    // Returns although the first save is still open, so a second save is refused at once and does
    // not wait its turn.
    runTask(*store, sources().save(store->agent(), store->searchStore()));
    EXPECT_EQ(sources().selectedSourceIDs(), std::set<std::string>{"desktop"});
    EXPECT_EQ(sources().sourceRevision(), revision);
    EXPECT_FALSE(sources().isManaging());
    EXPECT_TRUE(picker->panels.empty());
    EXPECT_EQ(saves().size(), 1u) << "the second save sends nothing";

    store->resultActions().setRootToRemove(RootRecord("r", "/srv/notes"));
    store->resultActions().removeSelectedRoot();
    EXPECT_EQ(store->workspace().error(), "正在保存来源，请完成后再移出目录。");
    // A removal sent by mistake needs a moment to reach the agent before its absence means
    // anything.
    pumpFor(20ms);
    EXPECT_EQ(agent.count("removeRoot"), 0u);

    // The reply is made from the recorded request, which holds only "desktop" as ticked before the
    // freeze; hence the one source in the message.
    agent.reply(agent.held("setEnhancedSources").front(), echo(saves().front()));
    ASSERT_TRUE(pumpUntil([&] { return first.isReady(); }));
    EXPECT_EQ(sources().message(), "已保存 1 个来源，后续变化会自动更新。");
    EXPECT_FALSE(sources().saving());
}

TEST_F(EnhancedSourcesTest, TwoQuickChecksRunOneProbeWhileTheLoopTurns) {
    // Atomic because the probe counts on another thread while this one reads.
    std::atomic<int> probes{0};
    std::promise<void> release;
    // A shared future can be copied, which std::function demands of what it stores, and every
    // probe that runs can wait on it.
    auto released = release.get_future().share();
    auto probesNow = EnhancedSourceProbes::of(home.environment());
    probesNow.fullDiskAccess = [&probes, released](const std::string&) {
        ++probes;
        released.wait();
        return FullDiskAccessState::available;
    };
    sources().setProbes(probesNow);
    auto first = start(store->executor(), sources().checkPermission());
    auto second = start(store->executor(), sources().checkPermission());
    bool timerFired = false;
    // The timer can fire only if the event loop turns. The probe is blocked at that time, so a
    // probe run on this thread would stop the test here.
    QTimer::singleShot(5, [&] { timerFired = true; });
    EXPECT_TRUE(pumpUntil([&] { return timerFired && probes == 1; })) << "the GUI thread keeps running";
    EXPECT_TRUE(sources().checkingPermission());
    EXPECT_TRUE(second.isReady()) << "the second call returns at once";
    // The checks above are non-fatal, so even after a failure this line is reached and the blocked
    // probe is let go.
    release.set_value();
    ASSERT_TRUE(pumpUntil([&] { return first.isReady(); }));
    // Checked again after the end, in case the second call had put off a probe until the first was
    // done.
    EXPECT_EQ(probes, 1);
    EXPECT_EQ(sources().permission(), FullDiskAccessState::available);
    EXPECT_TRUE(sources().checkedPermission());
    EXPECT_FALSE(sources().checkingPermission());
}

TEST_F(EnhancedSourcesTest, APhotosResultThatArrivesLateIsDropped) {
    const auto library = home.folder("Pictures/Family.photoslibrary");
    const auto other = home.folder("Pictures/Other.photoslibrary");
    struct Case {
        const char* what;
        std::function<void()> meanwhile;
        std::string path;  // the Photos location afterwards
    } cases[] = {
        {"nothing happens", [] {}, other},
        {"another refresh", [&] { sources().refreshSelection({}); }, library},
        {"a chosen location", [&] {
             picker->answer = library;
             sources().chooseLocation("apple-photos");
         }, library},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The first search waits for the gate and finds `other`; a later one finds `library` at once.
        std::promise<void> gate;
        std::shared_future<void> opened = gate.get_future().share();
        // Held by shared pointer and captured by value, as are the gate and the paths, so that a
        // search still running on another thread does not refer to this iteration's locals.
        auto calls = std::make_shared<std::atomic<int>>(0);
        auto probes = EnhancedSourceProbes::of(home.environment());
        // Makes the photo application count as installed without a desktop entry in the fixture
        // home.
        probes.installedBundleIdentifiers = [] { return std::set<std::string>{"com.apple.Photos"}; };
        probes.photosLibrary = [calls, opened, other, library](const std::string&) {
            // The old value is compared: the first call sees 0 and goes on to wait, the second
            // sees 1 and returns at once.
            if ((*calls)++ > 0) return PhotosLibraryDiscoveryResult::found(library);
            opened.wait();
            return PhotosLibraryDiscoveryResult::found(other);
        };
        sources().setProbes(probes);
        sources().refreshSelection({});
        EXPECT_EQ(sources().photoLibraryHint(), "正在查找“图片”中的照片图库…");
        // The first search is the one that waits: let it start before anything else does.
        ASSERT_TRUE(pumpUntil([&] { return *calls >= 1; }));
        // Runs while the first search is blocked, so in the last two cases the location is settled
        // before the old result exists.
        c.meanwhile();
        // Only now does the first search deliver `other`. It counts in the first case and has to
        // be dropped in the others.
        gate.set_value();
        ASSERT_TRUE(pumpUntil([&] {
            const auto& paths = sources().sourcePaths();
            // The count comes first because at() throws for a missing key.
            return paths.count("apple-photos") && paths.at("apple-photos") == c.path;
        }));
        // In the last two cases the expected path may be there before the late result arrives, so
        // the loop turns a little longer and the path is checked again.
        pumpFor(50ms);
        EXPECT_EQ(sources().sourcePaths().at("apple-photos"), c.path) << "the late result changed nothing";
        EXPECT_FALSE(sources().selectedSourceIDs().count("apple-photos")) << "found, not ticked";
        picker->answer.reset();
    }
}

TEST_F(EnhancedSourcesTest, VisibleSourcesFollowTheDesktopEntries) {
    auto visibleIDs = [&] {
        std::vector<std::string> ids;
        for (const auto& s : sources().visibleSources()) ids.push_back(s.id);
        return ids;
    };
    // A saved root for an application that has no desktop entry yet.
    const RootRecord chrome("c", home.path(".config/google-chrome"), std::nullopt, std::nullopt, "chrome");
    sources().refreshSelection({chrome});
    // The saved root alone does not make its application visible, and the order is part of the
    // check.
    EXPECT_EQ(visibleIDs(), (std::vector<std::string>{"desktop", "documents", "downloads", "pictures", "movies",
                                                      "music", "other-local-app"}));
    EXPECT_TRUE(sources().hasSavedUnavailableApplicationSources()) << "Chrome saved but not installed";
    EXPECT_EQ(sources().source("desktop")->url, home.path("Desk")) << "the user dirs name the standard folders";
    home.install("com.google.Chrome");
    // The new desktop entry is taken up by a refresh, not by installing alone.
    sources().refreshSelection({chrome});
    EXPECT_FALSE(sources().hasSavedUnavailableApplicationSources());
    const auto shown = visibleIDs();
    EXPECT_NE(std::find(shown.begin(), shown.end(), "chrome"), shown.end());
}

TEST_F(EnhancedSourcesTest, TheLocationPanelAcceptsRefusesOrIsCancelled) {
    const auto folder = home.folder(".local/share/Notebook/Documents");
    sources().refreshSelection({});
    // The trailing "/./" checks that the chosen path is tidied before it is stored.
    picker->answer = folder + "/./";
    sources().chooseLocation("other-local-app");
    ASSERT_EQ(picker->panels.size(), 1u);
    const auto& panel = picker->panels[0];
    EXPECT_EQ(panel.prompt, "使用此位置");
    EXPECT_EQ(panel.title, "选择应用资料文件夹（手动添加）位置");
    // With no location stored yet, the panel starts at the folder where applications keep their
    // data.
    EXPECT_EQ(panel.directory, home.path(".local/share"));
    EXPECT_NE(panel.message.find("~/.local/share"), std::string::npos) << "worded for this platform";
    EXPECT_EQ(sources().sourcePaths().at("other-local-app"), folder) << "stored standardised";
    // Choosing a location does not tick the source; that stays a separate step.
    EXPECT_FALSE(sources().selectedSourceIDs().count("other-local-app"));

    // A folder the source may not use: the error is set and the earlier location survives.
    picker->answer = "/tmp";
    sources().chooseLocation("other-local-app");
    EXPECT_EQ(picker->panels.back().directory, folder) << "opens at the current location";
    EXPECT_EQ(sources().error(), "应用资料文件夹（手动添加）的位置不可访问或范围不符合要求，请选择具体的本地目录。");
    EXPECT_EQ(sources().sourcePaths().at("other-local-app"), folder);

    picker->answer.reset();
    sources().chooseLocation("other-local-app");
    EXPECT_EQ(picker->panels.size(), 3u);
    // The error is still the one from the refusal before, so cancelling neither sets nor clears
    // anything.
    EXPECT_TRUE(sources().error()) << "a cancelled panel changes nothing";
    // The count stays at three because no panel opens for a standard folder.
    sources().chooseLocation("desktop");
    EXPECT_EQ(picker->panels.size(), 3u) << "only configurable sources have a location";
}

}  // namespace
}  // namespace murnvale::app::testing
