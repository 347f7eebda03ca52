// The library page, its status block, root rows and the local sources
// manager sheet, offscreen with real widgets over a real store and a
// scripted agent on a real socket, in a fixture home: what each shows for a
// status, what each control sends, and the sheet's refusals while a save
// runs. The reveal goes to a file manager stand-in on a private session bus.
#include <future>
#include <mutex>

#include <QAction>
#include <QCheckBox>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QLabel>
#include <QMenu>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QThread>
#include <QToolButton>

#include <gtest/gtest.h>

#include "App/PageParts.h"
#include "App/DesktopEdges.h"
#include "Stores/AgentSession.h"
#include "Stores/CloudWorkStore.h"
#include "Stores/EnhancedLocalSourcesStore.h"
#include "Stores/ResultActions.h"
#include "Stores/WorkspaceStore.h"
#include "Views/AddSourceMenu.h"
#include "Views/EnhancedLocalSourceRow.h"
#include "Views/EnhancedLocalSourcesView.h"
#include "Views/LibraryIndexStatusView.h"
#include "Views/LibrarySourceRow.h"
#include "Views/LibraryView.h"
#include "Views/OrlivoSurface.h"
#include "Views/OrlivoSymbols.h"
#include "Views/SidebarView.h"
#include "Views/SourcePageParts.h"
#include "support/AppStoreProbe.h"
#include "support/FixtureHome.h"
#include "support/StoreFixture.h"
#include "support/CloudWorkParts.h"

namespace murnvale::app::testing {
namespace {

using namespace std::chrono_literals;

// Each fixture case starts a store against a scripted agent, puts the library page over it, then
// checks both what the widgets show and which requests the agent recorded. A case pushes a status
// through report, which gives the same status to the agent and the store, then presses controls
// and reads the requests back. Page, sheet and status block share the store's status, connection
// and saving flag, so late replies must land before a case sets its own state. The reveal test
// runs apart, on a bus and thread of its own. The picker here answers like a cancelled panel.
struct NoPicker final : FolderPicker {
    std::optional<std::string> chooseFolder(const std::string&, const std::string&) override { return std::nullopt; }
    std::optional<std::string> chooseLocation(const FolderPanel&) override { return std::nullopt; }
};

// The page is built from parts of the store, and the store talks to the agent, so the members
// stand in that order and are destroyed in reverse.
class LibraryPageTest : public ::testing::Test {
protected:
    void SetUp() override { build(); }
    // SetUp passes no opener, so the store's services get a null one. A failed assertion here
    // returns before the page exists; gtest then skips the case body but still runs TearDown,
    // where resetting an empty pointer does nothing.
    void build(std::shared_ptr<UrlOpener> opener = nullptr) {
        auto services = parts.services(agent.options());
        services.platform = home.environment();
        services.picker = std::make_shared<NoPicker>();
        services.opener = std::move(opener);
        store = std::make_unique<AppStore>(std::move(services));
        // Runs the start to its end before the connection is checked, as the page is to be built
        // over a connected store.
        runTask(*store, store->start(false));
        ASSERT_TRUE(store->agent().connected());
        page = std::make_unique<LibraryView>(libraryParts(*store));
        page->resize(900, 700);
        page->show();
        // The work sources block reloads the cloud sources as it comes on
        // screen; that reply's status must land before the cases report their
        // own. The agent answers in order, so a later round trip's reply
        // comes after it, however loaded the machine.
        ASSERT_TRUE(agent.waitFor("workSources"));
        roundTrip();
        pumpFor(5ms);
    }
    // One status round trip: the agent answers in order, so every reply to an
    // earlier request has landed once it ends.
    void roundTrip() {
        // The store comes in as a parameter, which the coroutine keeps in its own frame. A capture
        // would live in the temporary closure and be lost if the coroutine outlasted it.
        runTask(*store, [](AppStore& s) -> Task<void> {
            co_await s.agent().workRequest(AgentRequest(AgentAction::status));
        }(*store));
    }
    void TearDown() override {
        page.reset();
        store.reset();
    }
    // Starts from the store's current status, so fields a case leaves alone carry over from its
    // earlier reports: roots set once are still there when a later report changes only `running`.
    void report(const std::function<void(IndexStatus&)>& change) {
        IndexStatus status = store->agent().status();
        change(status);
        // The agent reports the same from now on, so replies to actions keep it.
        agent.setStatus(status);
        // Set directly in the store, with no poll or request to wait for.
        AppStoreProbe(*store).setStatus(status);
        // New rows are shown by the layout on the next turn of the loop.
        pumpFor(5ms);
        QCoreApplication::sendPostedEvents();  // which a busy machine may not reach within the pump
    }
    // The source ties a root to a catalogue source such as firefox; without it the root is a plain
    // folder.
    static RootRecord root(const std::string& id, const std::string& path,
                           std::optional<std::string> source = std::nullopt) {
        return RootRecord(id, path, std::nullopt, std::nullopt, std::move(source));
    }
    EnhancedLocalSourcesStore& sources() const { return store->enhancedLocalSources(); }
    // Opens the sheet as a user does, through the button. The reference holds only while the sheet
    // is open, since a successful save destroys it.
    EnhancedLocalSourcesView& openSheet() {
        page->manageButton()->click();
        EXPECT_TRUE(pumpUntil([&] { return page->managerSheet() && page->managerSheet()->isVisible(); }));
        return *page->managerSheet();
    }
    LibraryIndexStatusView& block() const { return *page->indexStatus(); }
    // The last request of `action`, once it arrived.
    AgentRequest last(const std::string& action, std::size_t count) {
        // The request crosses a socket, so it may not have arrived when the click returns.
        EXPECT_TRUE(agent.waitFor(action, count));
        auto requests = agent.requests();
        // Searches from the newest back, so requests of other actions sent since then do not hide
        // the one wanted.
        for (auto at = requests.rbegin(); at != requests.rend(); ++at)
            if (at->action == action) return *at;
        // Reached only when no request matched. The default value lets the caller go on to its own
        // expectations.
        return AgentRequest();
    }

    FixtureHome home;
    ScriptedAgent agent;
    StoreParts parts;
    std::unique_ptr<AppStore> store;
    std::unique_ptr<LibraryView> page;
};

TEST_F(LibraryPageTest, TheLocalCardFromNoRootsToThree) {
    EXPECT_TRUE(page->emptyState()->isVisible());
    EXPECT_EQ(page->localCount()->text().toStdString(), "0");
    EXPECT_TRUE(page->manageButton()->isEnabled());
    EXPECT_FALSE(page->cloudCard()->isVisible()) << "no cloud sources, no card";
    // A divider stands between neighbouring rows, so one root gives 0 and three roots give 2.
    struct Case {
        std::vector<RootRecord> roots;
        int dividers;
    } cases[] = {{{root("a", "/srv/a")}, 0}, {{root("a", "/srv/a"), root("b", "/srv/b"), root("c", "/srv/c")}, 2}};
    for (const auto& c : cases) {
        report([&](IndexStatus& s) { s.roots = c.roots; });
        EXPECT_FALSE(page->emptyState()->isVisible());
        EXPECT_EQ(page->rows().size(), c.roots.size());
        EXPECT_EQ(page->visibleDividers(), c.dividers);
        EXPECT_EQ(page->localCount()->text().toStdString(), std::to_string(c.roots.size()));
    }
    // The rows stay the same widgets while only the counts change, and in place when a root goes.
    auto* second = page->rows()[1];
    report([](IndexStatus& s) { s.indexed = 99; });
    EXPECT_EQ(page->rows()[1], second);
    // Dropping root a leaves b and c: b's widget moves from index 1 to index 0, and one of the two
    // dividers goes.
    report([](IndexStatus& s) { s.roots.erase(s.roots.begin()); });
    EXPECT_EQ(page->rows()[0], second);
    EXPECT_EQ(page->visibleDividers(), 1) << "the new first row has none";

    CloudWorkSource cloud("s1", "github", "Repos", *Url::parse("https://api.github.com"), "c1", {});
    // Written straight into the store's list and read back without pumping, so the card has to
    // follow within the same call.
    store->cloudWork().list().setSources({cloud});
    EXPECT_TRUE(page->cloudCard()->isVisible());
    EXPECT_EQ(page->cloudCount()->text().toStdString(), "1");
}

// The two conditions differ: a running save disables both buttons, while a lost connection
// disables adding and leaves managing open.
TEST_F(LibraryPageTest, AddingAndManagingAreRefusedWhileDisconnectedOrSaving) {
    EXPECT_TRUE(page->addSource()->isEnabled());
    sources().setSaving(true);
    EXPECT_FALSE(page->addSource()->isEnabled());
    EXPECT_FALSE(page->manageButton()->isEnabled());
    sources().setSaving(false);
    AppStoreProbe(*store).setConnected(false);
    EXPECT_FALSE(page->addSource()->isEnabled());
    EXPECT_TRUE(page->manageButton()->isEnabled());
}

TEST_F(LibraryPageTest, TheStatusBlockFollowsTheIndex) {
    EXPECT_FALSE(block().pendingCount()->isVisible());
    EXPECT_FALSE(block().failedCount()->isVisible());
    EXPECT_FALSE(block().menuButton()->isEnabled()) << "no roots";
    // The pending and failed counts differ, so labels that swapped them would be caught.
    report([&](IndexStatus& s) {
        s.roots = {root("r", "/srv/notes")};
        s.pending = 1;
        s.failed = 3;
        s.running = true;
        s.current = "report.pdf";
    });
    EXPECT_EQ(block().pendingCount()->text().toStdString(), "1 待处理");
    EXPECT_EQ(block().failedCount()->text().toStdString(), "3 未完成");
    EXPECT_EQ(block().failedCount()->palette().color(QPalette::WindowText), systemOrange());
    // Naming QWidget* as the element type converts the accessors' pointers to one base class; a
    // bare braced list cannot be deduced when they differ.
    for (QWidget* w : std::initializer_list<QWidget*>{block().smallIndicator(), block().progressBar(), block().currentItem()})
        EXPECT_TRUE(w->isVisible());
    EXPECT_NE(block().currentItem()->text().indexOf("report.pdf"), -1);
    report([](IndexStatus& s) { s.running = false; });
    for (QWidget* w : std::initializer_list<QWidget*>{block().smallIndicator(), block().progressBar(), block().currentItem()})
        EXPECT_FALSE(w->isVisible());
    EXPECT_TRUE(block().menuButton()->isEnabled());
    AppStoreProbe(*store).setConnected(false);
    EXPECT_FALSE(block().menuButton()->isEnabled()) << "no connection";
    AppStoreProbe(*store).setConnected(true);

    // The pause item reads the state when it runs, not when it was drawn.
    report([](IndexStatus& s) { s.paused = true; });
    EXPECT_EQ(block().pauseAction()->text().toStdString(), "继续本地更新");
    // The reply carries the agent's status; the store must have taken it
    // before the reports below, or it would bring back "paused" after them.
    IndexStatus replied = store->agent().status();
    // The raised revision marks the reply: with none before, it becomes 1. Once the store shows
    // that number it has taken this reply and not an earlier status.
    replied.searchRevision = replied.searchRevision.value_or(0) + 1;
    // Given to the agent alone, so the store can learn the new revision only from a reply.
    agent.setStatus(replied);
    block().pauseAction()->trigger();
    EXPECT_EQ(last("resume", 1).action, "resume");
    EXPECT_TRUE(pumpUntil([&] { return store->agent().status().searchRevision == replied.searchRevision; }));
    report([](IndexStatus& s) { s.paused = true; });
    QSignalBlocker frozen(store.get());  // the item keeps its old title
    // The store now holds paused = false, but its blocked signals leave the resume title on the
    // item. The trigger must therefore send "pause", following the state, where following the
    // title would send "resume".
    report([](IndexStatus& s) { s.paused = false; });
    block().pauseAction()->trigger();
    EXPECT_EQ(last("pause", 1).action, "pause");
    // The reports below need the store's signals again to reach the widgets.
    frozen.unblock();
    block().rescanAction()->trigger();
    EXPECT_TRUE(agent.waitFor("rescan"));
    roundTrip();  // its reply lands before the next status

    EXPECT_FALSE(block().issueNotice()->isVisible());
    // Sets both kinds of trouble at once: an issue keyed by source and the last error, whose text
    // the disclosure unfolds.
    report([](IndexStatus& s) {
        s.enhancedSourceIssues = std::map<std::string, std::string>{{"chrome", "无法访问"}};
        s.lastError = "无法读取 report.pdf";
    });
    EXPECT_TRUE(block().issueNotice()->isVisible());
    EXPECT_TRUE(block().failureDisclosure()->isVisible());
    EXPECT_EQ(block().failureDisclosure()->text().toStdString(), "查看未完成原因");
    EXPECT_FALSE(block().failureReason()->isVisible()) << "collapsed at first";
    block().failureDisclosure()->click();
    EXPECT_TRUE(block().failureReason()->isVisible());
    EXPECT_EQ(block().failureReason()->text().toStdString(), "无法读取 report.pdf");
    EXPECT_TRUE(block().failureReason()->textInteractionFlags() & Qt::TextSelectableByMouse);
    block().checkSourcesButton()->click();
    // The page has no sheet until it is presented, and the next line dereferences the pointer, so
    // a miss has to end the case here.
    ASSERT_TRUE(pumpUntil([&] { return page->managerSheet() != nullptr; }));
    EXPECT_EQ(page->managerSheet()->category(), LocalSourceCategory::applications);
}

TEST_F(LibraryPageTest, ARootsRowAndItsMenu) {
    const std::string firefox = home.path(".mozilla/firefox");
    report([&](IndexStatus& s) {
        // The second root's source "firefox" is also the key in the issue map below. The first has
        // no source, so no issue can match it.
        s.roots = {root("plain-id", "/srv/Notes"), root("fx-id", firefox, "firefox")};
        s.enhancedSourceIssues = std::map<std::string, std::string>{{"firefox", ""}};
    });
    auto rows = page->rows();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0]->icon()->name(), "folder");
    EXPECT_FALSE(rows[0]->issue()->isVisible()) << "a plain folder never has one";
    EXPECT_EQ(rows[0]->menuButton()->accessibleName().toStdString(), "Notes：来源操作");
    EXPECT_EQ(rows[1]->icon()->name(), "globe");
    EXPECT_TRUE(rows[1]->issue()->isVisible()) << "an empty issue still shows its label";
    EXPECT_EQ(rows[1]->path()->toolTip().toStdString(), firefox);

    rows[1]->prioritizeAction()->trigger();
    auto sent = last("prioritize", 1);
    AgentRequest expected(AgentAction::prioritize);
    expected.id = "fx-id";
    // The language is copied from the request itself, which leaves action and id as the parts
    // under test. Comparing the encoded JSON also catches a field that should not have been sent.
    expected.language = sent.language;
    EXPECT_EQ(json::encode(sent), json::encode(expected)) << "the id and nothing else";

    // Of the three actions checked, a save blocks only removal; revealing and prioritizing stay
    // enabled.
    sources().setSaving(true);
    EXPECT_FALSE(rows[0]->removeAction()->isEnabled());
    EXPECT_TRUE(rows[0]->revealAction()->isEnabled());
    EXPECT_TRUE(rows[0]->prioritizeAction()->isEnabled());
    sources().setSaving(false);
    // The trigger leaves the root in the store as the one to remove, and the case checks that
    // record.
    rows[0]->removeAction()->trigger();
    ASSERT_TRUE(store->resultActions().rootToRemove());
    EXPECT_EQ(store->resultActions().rootToRemove()->id, "plain-id");
}

// A file manager on a private session bus that records each call it gets.
// It answers on a connection and a thread of its own, so the opener's
// blocking call on the GUI thread gets its reply.
class FileManagerStandIn final : public QDBusVirtualObject {
public:
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
        {
            // The answering thread writes the list and the test thread reads it. The inner braces
            // release the lock before the reply goes out.
            std::lock_guard lock(mutex);
            // `value(0)` yields an invalid variant when there are no arguments, so such a call is
            // recorded with an empty list.
            calls.push_back({message.member(), message.arguments().value(0).toStringList()});
        }
        // Sent after the call is recorded, so once the opener has its reply the test is sure to
        // find the entry.
        connection.send(message.createReply());
        // True tells Qt the message was handled; on false Qt would answer with an error itself.
        return true;
    }
    QString introspect(const QString&) const override {
        return "<interface name=\"org.freedesktop.FileManager1\"/>";
    }
    // Returns a copy taken under the lock, which the caller can read without holding it.
    std::vector<std::pair<QString, QStringList>> received() {
        std::lock_guard lock(mutex);
        return calls;
    }

private:
    std::mutex mutex;
    std::vector<std::pair<QString, QStringList>> calls;
};

TEST(LibraryReveal, ShowsTheRootFolderInTheFileManager) {
    QProcess bus;
    // `--nofork` keeps the daemon as this process's own child, so killing it at the end really
    // stops the bus. The address is printed on descriptor 1, standard output, where QProcess can
    // read it.
    bus.start("dbus-daemon", {"--session", "--nofork", "--print-address=1"});
    ASSERT_TRUE(bus.waitForStarted(5000));
    ASSERT_TRUE(bus.waitForReadyRead(5000));
    // The printed line ends in a newline, which is not part of the address.
    const auto address = QString::fromUtf8(bus.readLine().trimmed());
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.toUtf8().constData(), 1);
    QThread answering;
    // Created without a parent, because Qt refuses to move an object that has one to another
    // thread. The test owns it and deletes it below.
    auto* manager = new FileManagerStandIn;
    manager->moveToThread(&answering);
    answering.start();
    {
        // Kept inside this block because Qt closes a named connection only once the last
        // QDBusConnection copy is gone, and disconnectFromBus follows the block.
        auto fake = QDBusConnection::connectToBus(address, "file-manager-stand-in");
        ASSERT_TRUE(fake.isConnected()) << address.toStdString();
        ASSERT_TRUE(fake.registerService("org.freedesktop.FileManager1"));
        ASSERT_TRUE(fake.registerVirtualObject("/org/freedesktop/FileManager1", manager));

        // A folder that is there: one that is gone is never handed to the file manager.
        TemporaryFolder scratch;
        // The spaces make the encoding count: the expected URL ends in Notes%20and%20More.
        const auto folder = QString::fromStdString((scratch.path() / "Notes and More").string());
        std::filesystem::create_directories(folder.toStdString());
        DesktopUrlOpener opener;
        EXPECT_FALSE(opener.revealFolder((scratch.path() / "gone").string()));
        EXPECT_TRUE(opener.revealFolder(folder.toStdString()));
        auto calls = manager->received();
        // Two reveals were tried, but only the existing folder may have produced a call. The size
        // must hold before index 0 is read.
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].first.toStdString(), "ShowFolders");
        EXPECT_EQ(calls[0].second, QStringList{QUrl::fromLocalFile(folder).toString(QUrl::FullyEncoded)});
        // Takes the object off the connection before it is deleted, so no message can be handed to
        // a dead manager.
        fake.unregisterObject("/org/freedesktop/FileManager1");
    }
    QDBusConnection::disconnectFromBus("file-manager-stand-in");
    // The loop must stop and the thread finish before the manager is deleted from this thread,
    // since a QObject must not be destroyed while its own thread may still be using it.
    answering.quit();
    answering.wait();
    delete manager;
    bus.kill();
    bus.waitForFinished(5000);
}

// ---- The manager sheet.

TEST_F(LibraryPageTest, TheSheetsSegmentsRowsAndCount) {
    auto& sheet = openSheet();
    EXPECT_EQ(sheet.category(), LocalSourceCategory::applications);
    EXPECT_TRUE(sheet.rows().empty()) << "no browser installed in the fixture home";
    EXPECT_TRUE(sheet.emptyText()->isVisible());
    EXPECT_EQ(sheet.emptyText()->text().toStdString(), "没有可添加的应用资料");
    EXPECT_FALSE(sheet.permissionBlock()->isVisible()) << "this platform does not ask for it";

    sheet.segment(LocalSourceCategory::folders)->click();
    ASSERT_EQ(sheet.rows().size(), 6u);
    // Six folder rows have five gaps between them.
    EXPECT_EQ(sheet.dividers().size(), 5u);
    sheet.rows()[0]->tick()->click();
    // Ticked through the store, as no row offers chrome here. With the folder ticked above, that
    // makes the 2 counted below.
    sources().setSelected(true, "chrome");  // no longer visible anywhere
    sheet.segment(LocalSourceCategory::advanced)->click();
    pumpFor(5ms);
    EXPECT_EQ(sheet.countText()->text().toStdString(), "已选 2 个来源") << "ticks the segment does not show count";
    ASSERT_EQ(sheet.rows().size(), 1u);
    EXPECT_EQ(sheet.rows()[0]->title()->text().toStdString(), "应用资料文件夹");
    EXPECT_TRUE(sheet.rows()[0]->locationLine()->isVisible());
    EXPECT_TRUE(sheet.unavailableNote()->isVisible()) << "chrome is ticked but not installed";
}

TEST_F(LibraryPageTest, TheFullDiskAccessBlockBehindItsFlag) {
    sources().beginManaging({});
    bool opens = false;
    // Built directly and not through the page, to pass `true` for the permission block, which the
    // sheet opened by the page does not show. The last argument stands in for opening the system
    // settings and reports whatever `opens` holds at that moment.
    EnhancedLocalSourcesView sheet(localSourcesParts(*store), nullptr, true, [&] { return opens; });
    sheet.show();
    EXPECT_TRUE(sheet.permissionBlock()->isVisible());
    EXPECT_EQ(sheet.permissionTitle()->text().toStdString(), "尚未检查");
    EXPECT_FALSE(sheet.helpText()->isVisible()) << "the help starts collapsed";

    // Holds back the first probe, so the checking state lasts long enough to be examined.
    std::promise<void> release;
    auto released = release.get_future().share();
    // The first probe blocks while the test goes on pumping, so probes run off the GUI thread and
    // the counter is atomic.
    std::atomic<int> next{0};
    // In the same order as the words in the loop below: unknown, available, then needs
    // authorization.
    const FullDiskAccessState answers[] = {FullDiskAccessState::unknown, FullDiskAccessState::available,
                                           FullDiskAccessState::needsAuthorization};
    auto probes = EnhancedSourceProbes::of(home.environment());
    probes.fullDiskAccess = [&](const std::string&) {
        // Only the first probe waits; later ones answer at once.
        if (next == 0) released.wait();
        return answers[next++];
    };
    sources().setProbes(probes);
    sheet.checkButton()->click();
    ASSERT_TRUE(pumpUntil([&] { return sources().checkingPermission(); }));
    EXPECT_EQ(sheet.checkButton()->text().toStdString(), "检查中…");
    EXPECT_FALSE(sheet.checkButton()->isEnabled());
    EXPECT_TRUE(sheet.settingsButton()->isEnabled());
    EXPECT_EQ(sheet.permissionTitle()->text().toStdString(), "尚未检查") << "the word does not show the check";
    release.set_value();
    for (const char* word : {"暂无法确认访问状态", "上次检查可访问", "需要授权"}) {
        ASSERT_TRUE(pumpUntil([&] { return sheet.permissionTitle()->text().toStdString() == word; })) << word;
        // The title may change before the button is enabled again, and a click on a disabled
        // button would start no check.
        ASSERT_TRUE(pumpUntil([&] { return sheet.checkButton()->isEnabled(); }));
        // The first two words each start the next check and the last starts none. Three checks use
        // up the three answers; a fourth would read past the array.
        if (std::string(word) != "需要授权") sheet.checkButton()->click();
    }

    sheet.settingsButton()->click();
    ASSERT_TRUE(sheet.errorText()->isVisible());
    EXPECT_EQ(sources().error(), "无法打开系统设置。请手动前往“系统设置 → 隐私与安全性 → 完全磁盘访问权限”。");
    // The sheet's callback captured this variable by reference, so the change applies to the next
    // press.
    opens = true;
    sheet.settingsButton()->click();
    EXPECT_FALSE(sources().error()) << "the next press clears it";
    EXPECT_FALSE(sheet.errorText()->isVisible());

    sheet.setCategory(LocalSourceCategory::folders);
    EXPECT_FALSE(sheet.permissionBlock()->isVisible());
    sheet.setCategory(LocalSourceCategory::advanced);
    EXPECT_TRUE(sheet.permissionBlock()->isVisible());
    sheet.helpToggle()->click();
    EXPECT_TRUE(sheet.helpText()->isVisible());
}

TEST_F(LibraryPageTest, WhileSavingTheSheetCannotBeClosed) {
    // Holding the reply to the save keeps the store in its saving state for as long as the case
    // needs; other requests get the standard reply.
    agent.setScript([this](const AgentRequest& request) -> ScriptedReply {
        if (request.action == "setEnhancedSources") return Hold{};
        return agent.standardReply(request);
    });
    auto& sheet = openSheet();
    // Becomes null when the sheet is destroyed, which the plain reference could not show.
    QPointer<EnhancedLocalSourcesView> open(&sheet);
    sheet.setCategory(LocalSourceCategory::folders);
    sheet.rows()[0]->tick()->click();
    sheet.saveButton()->click();
    ASSERT_TRUE(pumpUntil([&] { return agent.held("setEnhancedSources").size() == 1; }));
    EXPECT_EQ(sheet.saveButton()->text().toStdString(), "正在保存…");
    EXPECT_FALSE(sheet.saveButton()->isEnabled());
    EXPECT_FALSE(sheet.cancelButton()->isEnabled());
    EXPECT_TRUE(sheet.savingIndicator()->isVisible());
    // Escape, close, reject and the page's own switch are all tried as ways out, and Return as a
    // second save.
    QTest::keyClick(&sheet, Qt::Key_Escape);
    QTest::keyClick(&sheet, Qt::Key_Return);
    sheet.close();
    sheet.reject();
    page->setManagerPresented(false);
    pumpFor(20ms);
    // Checked before the sheet is touched again, since the reference would dangle if one of the
    // attempts had destroyed it.
    ASSERT_TRUE(open);
    EXPECT_TRUE(sheet.isVisible());
    EXPECT_TRUE(sources().isManaging());
    EXPECT_EQ(agent.held("setEnhancedSources").size(), 1u) << "Return sent nothing more";

    // A failure keeps it open with the reason in orange.
    AgentResponse refused(agent.statusNow(), std::nullopt, std::string("来源不可用"));
    agent.reply(agent.held("setEnhancedSources").front(), refused);
    // The refusal travels over the socket, so the case waits for the saving flag to drop before
    // reading the error.
    ASSERT_TRUE(pumpUntil([&] { return !sources().saving(); }));
    EXPECT_TRUE(sheet.isVisible());
    EXPECT_EQ(sheet.errorText()->text().toStdString(), "来源不可用");
    EXPECT_EQ(sheet.errorText()->palette().color(QPalette::WindowText), systemOrange());

    // A success closes it and shows the message as a notice.
    agent.setScript([this](const AgentRequest& request) -> ScriptedReply {
        // Replaces the holding script, so the next save is answered at once with a status that
        // lists the desktop root.
        if (request.action != "setEnhancedSources") return agent.standardReply(request);
        IndexStatus status = agent.statusNow();
        status.roots = {RootRecord("d", home.path("Desktop"), std::nullopt, std::nullopt, "desktop")};
        return AgentResponse(status);
    });
    // With no save running, Return presses Save again, unlike during the held save above.
    QTest::keyClick(&sheet, Qt::Key_Return);
    // From here the sheet is gone and its reference must not be used; the checks below read the
    // stores.
    ASSERT_TRUE(pumpUntil([&] { return !open; }));
    EXPECT_FALSE(sources().isManaging());
    EXPECT_EQ(store->workspace().notice(), "已保存 1 个来源，后续变化会自动更新。");
}

TEST_F(LibraryPageTest, TheStatusBarsButtonAndNotice) {
    // The bar is not part of the page, so the case builds its own over the same agent and
    // workspace stores and sees the same reports.
    StatusBar bar(store->agent(), store->workspace());
    bar.show();
    EXPECT_EQ(bar.symbolName(), "checkmark.circle");
    EXPECT_FALSE(bar.button()->isVisible());
    report([](IndexStatus& s) { s.running = true; });
    EXPECT_TRUE(bar.progress()->isVisible());
    ASSERT_TRUE(bar.button()->isVisible());
    EXPECT_EQ(bar.button()->text().toStdString(), "查看详情");
    // The notice takes over the text line only; the progress and file count still come from the
    // status.
    store->workspace().showNotice("已复制文件路径");
    EXPECT_EQ(bar.line()->text().toStdString(), "已复制文件路径");
    EXPECT_TRUE(bar.progress()->isVisible()) << "the rest follows the index";
    EXPECT_EQ(bar.fileCount()->text().toStdString(), "0 个文件");
    bar.button()->click();
    EXPECT_EQ(store->workspace().page(), WorkspacePage::library);
    bar.button()->click();
    EXPECT_EQ(store->workspace().page(), WorkspacePage::library) << "pressed again, nothing changes";
}

}  // namespace
}  // namespace murnvale::app::testing

