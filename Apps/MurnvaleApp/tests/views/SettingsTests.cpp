// The settings window: its rules as tables, then the real window offscreen
// over a real store and a scripted agent: the language picker turning every
// window, the version, the update toggle, the threshold slider, the source
// manager, clearing the data once, and the content-search section with the
// real disk measurement, a blocked one, the converter warning and a pause.
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <set>

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QKeySequence>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollArea>
#include <QSlider>
#include <QTest>

#include <gtest/gtest.h>

#include "App/PageParts.h"
#include "App/AppEntry.h"
#include "App/MainWindow.h"
#include "Stores/AccountSession.h"
#include "Stores/AgentSession.h"
#include "Stores/EnhancedLocalSourcesStore.h"
#include "Stores/ModelDownloadStore.h"
#include "Stores/ModelStore.h"
#include "Stores/SearchStore.h"
#include "Stores/WorkspaceStore.h"
#include "Views/ModelPreparationView.h"
#include "Views/OrlivoTheme.h"
#include "Views/SettingsView.h"
#include "murnvale/platformmac/LocalFileInbox.h"
#include "support/AccountSessionProbe.h"
#include "support/AppStoreProbe.h"
#include "support/StoreFixture.h"
#include "support/UpdateStoreParts.h"
#include "support/UpdateTestSupport.h"
#include "views/ScreenshotSupport.h"

namespace murnvale::app::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Checks the settings window on two levels. The rules are plain functions from SettingsInputs to
// texts and enabled flags, and are run from tables without a window. The SettingsWindow fixture
// then builds a SettingsView over a connected store with a scripted agent, clicks its widgets and
// looks at the store, the requests sent and the labels. Where a state lasts only while a reply is
// due, the script holds that reply, the test looks at the window, and then it answers by hand.
// Language and layout direction are shared by the process, so the fixture puts them back after
// each test.
std::string shown(const QLabel* label) { return label->text().toStdString(); }

// ---------------------------------------------------------------- the rules

TEST(SettingsFace, ContentSearchStatusFirstMatch) {
    // Each row holds every later row's condition too, so the order shows.
    SettingsInputs all;
    all.connected = false;
    // With every flag set, a row clears only those that rank above its own. The loading row, for
    // example, still has downloadBusy, semanticReady and installed set, yet must read 准备中.
    all.pausingModel = all.loadingModel = all.downloadBusy = all.semanticReady = all.installed = true;
    // Status and action do not rank alike: while disconnected the status is 暂不可用, but the action
    // still follows pausingModel and stays pausing.
    struct Case {
        const char* what;
        std::function<void(SettingsInputs&)> change;
        const char* status;
        ContentSearchAction action;
    } cases[] = {
        {"disconnected", [](auto&) {}, "暂不可用", ContentSearchAction::pausing},
        {"pausing", [](auto& in) { in.connected = true; }, "正在暂停", ContentSearchAction::pausing},
        {"loading", [](auto& in) { in.connected = true, in.pausingModel = false; }, "准备中",
         ContentSearchAction::preparation},
        {"downloading", [](auto& in) { in.connected = true, in.pausingModel = in.loadingModel = false; }, "准备中",
         ContentSearchAction::preparation},
        {"ready", [](auto& in) { in.connected = true, in.pausingModel = in.loadingModel = in.downloadBusy = false; },
         "可用", ContentSearchAction::pause},
        {"nothing installed",
         [](auto& in) {
             // This row and the next differ only in installed: without a model folder the feature
             // reads 未启用, with one it reads 已暂停.
             in.connected = true, in.pausingModel = in.loadingModel = in.downloadBusy = in.semanticReady = false;
             in.installed = false;
         },
         "未启用", ContentSearchAction::preparation},
        {"installed, not loaded",
         [](auto& in) { in.connected = true, in.pausingModel = in.loadingModel = in.downloadBusy = in.semanticReady = false; },
         "已暂停", ContentSearchAction::preparation},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each row starts from a fresh copy, so changes do not add up from row to row.
        auto in = all;
        c.change(in);
        EXPECT_EQ(contentSearchStatus(in), c.status);
        EXPECT_EQ(contentSearchAction(in), c.action);
        auto face = settingsFace(in);
        EXPECT_EQ(face.showsSpace, in.installed) << "the space row follows the installed folder alone";
        EXPECT_EQ(face.pauseEnabled, in.connected);
    }
}

// A known size wins over a running measurement, so 0 bytes with measuring set shows the size. Only
// when there is no value does the measuring flag choose between 计算中… and 暂无法读取.
TEST(SettingsFace, SpaceText) {
    struct Case {
        std::optional<std::int64_t> bytes;
        bool measuring;
        std::string text;
    } cases[] = {
        {0, true, L10n::byteCount(0)},
        {std::nullopt, true, "计算中…"},
        {std::nullopt, false, "暂无法读取"},
    };
    for (const auto& c : cases) EXPECT_EQ(modelSpaceText(c.bytes, c.measuring), c.text);
    EXPECT_NE(L10n::byteCount(0), "暂无法读取") << "zero is a size, spelled out";
}

// Sign-in is decided first: the last row has a name but is not authenticated, so the text passed
// in comes back. After that the name goes before the e-mail address, and an empty string counts as
// absent.
TEST(SettingsFace, AccountText) {
    struct Case {
        const char* what;
        bool authenticated;
        std::optional<AccountUser> user;
        std::string text;
    } cases[] = {
        {"named", true, AccountUser{"u1", "lin@example.com", "林小满"}, "林小满"},
        {"e-mail only", true, AccountUser{"u1", "lin@example.com", ""}, "lin@example.com"},
        {"neither", true, AccountUser{"u1", "", ""}, "Valdrune 用户"},
        {"no user record", true, std::nullopt, "已登录"},
        {"signed out", false, std::nullopt, "未登录"},
        {"user record, not confirmed", false, AccountUser{"u1", "", "林小满"}, "未登录"},
    };
    for (const auto& c : cases) EXPECT_EQ(settingsAccountText(c.authenticated, c.user, "未登录"), c.text) << c.what;
}

TEST(SettingsFace, ControlsEnabledAndTheLanguageChoices) {
    struct Case {
        const char* what;
        std::function<void(SettingsInputs&)> change;
        // purge is the button that opens the confirmation, action the one inside it. Only a
        // running clear turns off the second.
        bool purge, action;
    } cases[] = {
        {"connected, idle", [](auto&) {}, true, true},
        {"disconnected", [](auto& in) { in.connected = false; }, false, true},
        {"loading the model", [](auto& in) { in.loadingModel = true; }, false, true},
        {"saving sources", [](auto& in) { in.sourcesSaving = true; }, false, true},
        {"clearing", [](auto& in) { in.purging = true; }, false, false},
    };
    for (const auto& c : cases) {
        SettingsInputs in;
        in.connected = true;
        c.change(in);
        auto face = settingsFace(in);
        EXPECT_EQ(face.purgeEnabled, c.purge) << c.what;
        EXPECT_EQ(face.purgeActionEnabled, c.action) << c.what;
    }
    SettingsInputs in;
    // The reset is offered for any value other than 0.5, on either side of it, so 0.49 enables it
    // just as 0.51 does.
    for (auto [threshold, enabled] : {std::pair{0.5, false}, {0.51, true}, {0.49, true}, {0.0, true}}) {
        in.threshold = threshold;
        EXPECT_EQ(settingsFace(in).resetEnabled, enabled) << threshold;
    }
    // A text in updatesUnavailable both turns off the automatic checks and becomes the note shown
    // to the user, word for word.
    in.updatesUnavailable = "在线更新配置不完整，请重新安装 Orlivo。";
    EXPECT_FALSE(settingsFace(in).automaticChecksEnabled);
    EXPECT_EQ(settingsFace(in).updateNote, in.updatesUnavailable);

    // The slider counts in hundredths. The way back is compared exactly, so position 51 must give
    // the very double written as 0.51, not a near neighbour.
    EXPECT_EQ(thresholdPosition(0.51), 51);
    EXPECT_EQ(thresholdAt(51), 0.51);
    // The order matters as well as the values: the picker test below chooses Arabic by its
    // position, 5.
    std::vector<std::string> raw, names;
    for (const auto& [choice, name] : languageChoices()) {
        raw.emplace_back(language::rawValue(choice));
        names.push_back(name);
    }
    EXPECT_EQ(raw, (std::vector<std::string>{"system", "en", "zh-Hans", "zh-HK", "fr", "ar"}));
    EXPECT_EQ(names, (std::vector<std::string>{"跟随系统", "English", "简体中文", "繁體中文", "Français", "العربية"}));
}

// ---------------------------------------------------------------- the window

class SettingsWindow : public ::testing::Test {
protected:
    // The view goes first, while the store and updater it was built on are alive and before the
    // language changes under it. The locale and the direction return to fixed values, the language
    // to the one found at the start.
    void TearDown() override {
        view.reset();
        LocalizationSettings::shared().setLanguage(before_);
        QGuiApplication::setLayoutDirection(Qt::LeftToRight);
        QLocale::setDefault(QLocale(QStringLiteral("zh_CN")));
    }
    // Replaces the view of the previous call, so a reference returned earlier is dead after the
    // next one. The new view is built before the old one is destroyed, and for that moment both
    // exist. The callback only counts how often the main window was asked for.
    SettingsView& show(SettingsView::Parts parts = {json::Value::object(), {}}) {
        view = std::make_unique<SettingsView>(settingsStores(*connected.store), *updater, [this] { ++mainWindowOpened; },
                                              std::move(parts));
        view->show();
        return *view;
    }
    // The store's status with `change` applied, as the agent would report it.
    void report(const std::function<void(IndexStatus&)>& change) {
        // Starting from the current status keeps every field that the change does not touch.
        auto status = connected.store->agent().status();
        change(status);
        AppStoreProbe(*connected.store).setStatus(status);
    }

    // Read when the fixture is constructed, before a test body can change the language.
    AppLanguage before_ = LocalizationSettings::shared().language();
    ConnectedStore connected;
    UpdateStoreParts updateParts;
    // Made from updateParts, so it must stay declared after it; members are initialised in the
    // order of declaration.
    std::unique_ptr<AppUpdateStore> updater = updateParts.make();
    std::unique_ptr<SettingsView> view;
    int mainWindowOpened = 0;
};

TEST_F(SettingsWindow, ArabicTurnsEveryWindowAndIsWrittenOnce) {
    // A fixed starting language makes the picker's current text known, whatever language the
    // process had before.
    LocalizationSettings::shared().setLanguage(AppLanguage::simplifiedChinese);
    AppEntry entry(connected.parts.services(connected.agent.options()));
    auto& settings = dynamic_cast<SettingsView&>(entry.settingsWindow());
    EXPECT_EQ(settings.size(), QSize(620, 680));
    settings.show();
    entry.showMainWindow();
    auto& main = entry.mainWindow();
    auto* picker = settings.languagePicker();
    ASSERT_EQ(picker->count(), 6);
    QStringList items;
    for (int i = 0; i < picker->count(); ++i) items << picker->itemText(i);
    EXPECT_EQ(items, QStringList({"跟随系统", "English", "简体中文", "繁體中文", "Français", "العربية"}));
    EXPECT_EQ(picker->currentText(), "简体中文");

    // activated is the signal for a choice made by the user; setting the index from code would not
    // emit it. Index 5 is Arabic.
    Q_EMIT picker->activated(5);
    EXPECT_EQ(LocalizationSettings::shared().language(), AppLanguage::arabic);
    EXPECT_EQ(settings.layoutDirection(), Qt::RightToLeft);
    EXPECT_EQ(main.layoutDirection(), Qt::RightToLeft);
    // The Chinese text is the key, and the language is named outright, so the expected text does
    // not depend on the setting under test.
    auto arabic = [](const char* key) { return QString::fromStdString(L10n::string(key, {}, AppLanguage::arabic)); };
    // The direction was checked at once, but the texts get time to change while events run.
    EXPECT_TRUE(pumpUntil([&] {
        return settings.windowTitle() == arabic("设置") && settings.purgeButton()->text() == arabic("清除搜索数据…") &&
               main.menuActions().findFiles->text() == arabic("搜索文件");
    })) << settings.windowTitle().toStdString();
    EXPECT_EQ(picker->itemText(0), arabic("跟随系统"));
    EXPECT_EQ(picker->itemText(5), "العربية") << "each language in its own name";

    auto file = FileDefaults::standardFile(programName());
    auto read = [&] {
        std::ifstream in(file, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    auto written = read();
    EXPECT_EQ(json::parse(written).value("OrlivoAppLanguage", ""), "ar");
    // The bytes alone would not show a rewrite with the same content; the time stamp does.
    auto stamp = fs::last_write_time(file);
    Q_EMIT picker->activated(5);
    pumpFor(20ms);
    EXPECT_EQ(read(), written);
    EXPECT_EQ(fs::last_write_time(file), stamp) << "the same choice writes nothing";
    // The shown main window began the account's restoration; it ends before the entry goes.
    EXPECT_TRUE(pumpUntil([&] { return entry.store().account().phase() == murnvale::AccountSession::Phase::idle; }));
}

// A section title such as "Data & Privacy" shows its ampersand, in every
// language: none of them is taken as the mark of a shortcut letter.
TEST_F(SettingsWindow, SectionTitlesShowTheirAmpersands) {
    auto& settings = show();
    for (AppLanguage language : language::supported) {
        LocalizationSettings::shared().setLanguage(language);
        // sendEvent returns only after the view has handled the event, so the titles read below
        // belong to this language.
        QEvent change(QEvent::LanguageChange);
        QCoreApplication::sendEvent(&settings, &change);
        for (auto* box : settings.findChildren<QGroupBox*>()) {
            if (box->title().isEmpty()) continue;
            // Qt takes a single & before a letter as a shortcut mark and draws && as one &. A
            // title stored as "Data && Privacy" thus has no mnemonic and is compared below as
            // "Data & Privacy". Any title that still holds an ampersand must be that one
            // section's.
            EXPECT_TRUE(QKeySequence::mnemonic(box->title()).isEmpty()) << box->title().toStdString();
            QString shown = box->title();
            shown.replace(QStringLiteral("&&"), QStringLiteral("&"));
            if (shown.contains('&')) EXPECT_EQ(shown, QString::fromStdString(L10n::string("数据与隐私")));
        }
    }
}

// A missing version and one that is not a string both show a dash: the number 3 is not turned into
// text.
TEST_F(SettingsWindow, VersionFromInfoJson) {
    struct Case {
        json::Value info;
        const char* version;
    } cases[] = {
        {json::Value::object(), "—"},
        {json::Value{{"CFBundleShortVersionString", 3}}, "—"},
        {json::Value{{"CFBundleShortVersionString", "0.4.2"}}, "0.4.2"},
    };
    for (const auto& c : cases) {
        auto& v = show({c.info, {}});
        EXPECT_EQ(shown(v.versionValue()), c.version) << c.info.dump();
    }
}

TEST_F(SettingsWindow, TheUpdateToggleWaitsForTheUpdater) {
    auto& unconfigured = show();
    EXPECT_FALSE(unconfigured.automaticChecks()->isEnabled());
    EXPECT_TRUE(unconfigured.updateNote()->isVisible());
    EXPECT_EQ(shown(unconfigured.updateNote()), "在线更新需要从已安装的 Orlivo 应用中使用。");

    // The view was built on the old updater, so it has to go before the assignment below destroys
    // that updater. The reference unconfigured is dead from here on.
    view.reset();
    updater = updateParts.make(updates::testing::configuredInfo("0.1.0", "https://updates.test/feed.json",
                                                                updates::testing::SigningKey::make().publicBase64()));
    auto& v = show();
    // The result is not checked here; the two lines below tell which of the conditions was not
    // met.
    pumpUntil([&] { return v.automaticChecks()->isEnabled() && !v.updateNote()->isVisible(); }, 30s);
    ASSERT_TRUE(v.automaticChecks()->isEnabled());
    EXPECT_FALSE(v.updateNote()->isVisible());
    ASSERT_FALSE(updater->started());
    // The toggle is enabled but the updater has not started, so the click must leave no trace: the
    // box goes back, the updater keeps its value and nothing reaches the defaults.
    v.automaticChecks()->click();
    pumpFor(20ms);
    EXPECT_FALSE(v.automaticChecks()->isChecked()) << "the change is dropped";
    EXPECT_FALSE(updater->automaticallyChecksForUpdates());
    EXPECT_FALSE(updateParts.defaults.value(SoftwareUpdater::kAutomaticChecksKey));
}

TEST_F(SettingsWindow, ThresholdStepsSaveSearchOnceAndReset) {
    auto& store = *connected.store;
    // A change of threshold needs a query to search again with. This first search is wiped from
    // the agent's list below, so the counts start at zero.
    connected.searchFor("lighthouse");
    auto& v = show();
    EXPECT_EQ(v.thresholdSlider()->value(), 50);
    EXPECT_FALSE(v.resetButton()->isEnabled());
    connected.agent.clearRequests();

    v.thresholdSlider()->setFocus();
    // One key press is one slider step: 50 becomes 51, and the threshold 0.51 is in the store and
    // the defaults before any time passes.
    QTest::keyClick(v.thresholdSlider(), Qt::Key_Right);
    EXPECT_EQ(store.searchStore().semanticThreshold(), 0.51);
    EXPECT_EQ(connected.parts.defaults->value("semanticSimilarityThreshold"), json::Value(0.51));
    EXPECT_TRUE(v.resetButton()->isEnabled());
    // The search waits for the debounce time, which the test moves forward itself. One step must
    // then give exactly one request, carrying the new minimum score.
    connected.advance(SearchStore::kSearchDebounce);
    ASSERT_TRUE(connected.settle(1));
    ASSERT_EQ(connected.agent.count("search"), 1u);
    for (const auto& request : connected.agent.requests()) {
        if (request.action == "search") {
            EXPECT_EQ(request.minimumSemanticScore, 0.51);
        }
    }

    v.resetButton()->click();
    EXPECT_EQ(store.searchStore().semanticThreshold(), 0.5);
    EXPECT_EQ(v.thresholdSlider()->value(), 50);
    EXPECT_FALSE(v.resetButton()->isEnabled());
    connected.advance(SearchStore::kSearchDebounce);
    // The count goes on from the search above, so 2 means one more request for the reset.
    EXPECT_TRUE(connected.settle(2)) << "the reset searches again";
}

TEST_F(SettingsWindow, ManageSourcesOpensTheLibraryAndTheManagerUnlessSaving) {
    auto& store = *connected.store;
    // The root carries the source id "desktop", which is where the selection checked below has to
    // come from.
    report([](IndexStatus& s) { s.roots = {RootRecord("r1", "/home/me/Desktop", std::nullopt, std::nullopt, "desktop")}; });
    auto& sources = store.enhancedLocalSources();
    // Saving comes first because the idle pass leaves the manager open; the other way round, the
    // saving pass would start with it already open. The library page and the main window are
    // expected in both passes, the manager only when idle.
    for (bool saving : {true, false}) {
        SCOPED_TRACE(saving ? "saving" : "idle");
        store.workspace().setPage(WorkspacePage::search);
        mainWindowOpened = 0;
        sources.setSaving(saving);
        auto& v = show();
        v.manageSourcesButton()->click();
        EXPECT_EQ(store.workspace().page(), WorkspacePage::library);
        EXPECT_EQ(mainWindowOpened, 1);
        EXPECT_EQ(sources.isManaging(), !saving);
        EXPECT_EQ(sources.selectedSourceIDs().contains("desktop"), !saving) << "the selection comes from the roots";
    }
    sources.setManaging(false);
    EXPECT_FALSE(sources.isManaging());
}

TEST_F(SettingsWindow, ClearingIsDisabledWhileDisconnectedLoadingOrSaving) {
    auto& store = *connected.store;
    auto& v = show();
    EXPECT_TRUE(v.purgeButton()->isEnabled());
    struct Case {
        const char* what;
        // Each entry switches a single condition on and off again on the same live view, so the
        // button must follow both ways without a rebuild, and no condition is left over for the
        // next entry.
        std::function<void(bool)> set;
    } cases[] = {
        {"disconnected", [&](bool on) { AppStoreProbe(store).setConnected(!on); }},
        {"loading the model", [&](bool on) { AppStoreProbe(store).setLoadingModel(on); }},
        {"saving sources", [&](bool on) { store.enhancedLocalSources().setSaving(on); }},
    };
    for (const auto& c : cases) {
        c.set(true);
        EXPECT_FALSE(v.purgeButton()->isEnabled()) << c.what;
        c.set(false);
        EXPECT_TRUE(v.purgeButton()->isEnabled()) << c.what;
    }
}

TEST_F(SettingsWindow, CancelKeepsEverythingAndConfirmClearsOnce) {
    auto& store = *connected.store;
    auto& agent = connected.agent;
    auto& v = show();
    // Requests from building the store and the view are dropped, so the empty list checked after
    // the cancel means just that.
    agent.clearRequests();
    v.purgeButton()->click();
    EXPECT_TRUE(store.workspace().showPurge());
    ASSERT_TRUE(v.purgeConfirmation());
    EXPECT_TRUE(v.purgeConfirmation()->isVisible());
    EXPECT_EQ(v.purgeConfirmation()->windowModality(), Qt::WindowModal);
    EXPECT_EQ(v.purgeConfirmation()->text(), "清除搜索数据？");
    v.purgeConfirmationCancel()->click();
    EXPECT_FALSE(store.workspace().showPurge());
    // The dialog is gone, not merely hidden: the accessor gives null, and a later click on the
    // purge button has to raise a new one.
    EXPECT_FALSE(v.purgeConfirmation());
    // Leaves time for a request sent late to show up before the list is checked.
    pumpFor(50ms);
    EXPECT_TRUE(agent.requests().empty()) << "a cancel sends nothing";

    // Only the purge is left without an answer, which keeps the store in its purging state for as
    // long as the checks need; other requests get their normal replies.
    agent.setScript([&](const AgentRequest& r) -> ScriptedReply {
        if (r.action == "purge") return Hold{};
        return agent.standardReply(r);
    });
    v.purgeButton()->click();
    ASSERT_TRUE(v.purgeConfirmationAction());
    v.purgeConfirmationAction()->click();
    EXPECT_FALSE(store.workspace().showPurge()) << "the dialog closes at once";
    ASSERT_TRUE(agent.waitFor("purge"));
    EXPECT_TRUE(store.workspace().purging());
    EXPECT_FALSE(v.purgeButton()->isEnabled());

    // A confirmation raised anyway cannot start a second clear, nor can the store be asked twice.
    store.workspace().setShowPurge(true);
    ASSERT_TRUE(v.purgeConfirmationAction());
    EXPECT_FALSE(v.purgeConfirmationAction()->isEnabled());
    v.purgeConfirmationAction()->click();
    // Goes past the window and asks the store directly. This call finishes although the first
    // purge is still held, which shows that it was turned away and did not wait for a turn.
    auto second = start(store.executor(), store.purge());
    EXPECT_TRUE(pumpUntil([&] { return second.isReady(); }));
    v.purgeConfirmationCancel()->click();
    pumpFor(50ms);
    // The list was emptied before the cancel, and the cancel sent nothing, so both counts belong
    // to the one confirmed clear.
    EXPECT_EQ(agent.count("purge"), 1u);
    EXPECT_EQ(agent.count("workSources"), 1u);

    agent.setScript({});
    auto held = agent.held("purge");
    ASSERT_EQ(held.size(), 1u);
    // Taking the script away does not answer a request already held, so the reply is sent by hand.
    // The store then ends its purging state and goes on to reopenEmpty.
    agent.reply(held.front(), agent.standardReply(AgentRequest(AgentAction::purge)));
    ASSERT_TRUE(pumpUntil([&] { return !store.workspace().purging(); }));
    ASSERT_TRUE(agent.waitFor("reopenEmpty"));
    EXPECT_EQ(agent.count("purge"), 1u);
    EXPECT_TRUE(v.purgeButton()->isEnabled());
}

TEST_F(SettingsWindow, AnUnchangedPollRebuildsNothing) {
    auto& v = show();
    // The list holds pointers in order, so a child added, removed or moved by a poll makes it
    // differ, even if the window looks the same.
    auto before = v.findChildren<QWidget*>();
    auto status = shown(v.statusValue());
    for (int i = 0; i < 3; ++i) connected.advancePoll();
    EXPECT_EQ(v.findChildren<QWidget*>(), before);
    EXPECT_EQ(shown(v.statusValue()), status);
    EXPECT_EQ(shown(v.accountValue()), "未登录");
}

// ---------------------------------------------------------------- content search

class SettingsContentSearch : public SettingsWindow {
protected:
    fs::path folder(const std::string& name) {
        auto path = scratch.path() / name;
        fs::create_directories(path);
        return path;
    }
    TemporaryFolder scratch;
};

TEST_F(SettingsContentSearch, TheRealMeasurement) {
    auto empty = folder("empty");
    auto linked = scratch.path() / "linked";
    // The link points at the empty folder. If it were followed it would measure zero bytes like
    // its target; the expected text shows that a linked model folder counts as unreadable.
    fs::create_directory_symlink(empty, linked);
    struct Case {
        fs::path installed;
        std::string text;
    } cases[] = {
        {empty, L10n::byteCount(0)},
        {linked, "暂无法读取"},
    };
    auto& v = show(SettingsView::Parts::standard());
    EXPECT_FALSE(v.spaceRow()->isVisible()) << "nothing installed";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.installed.string());
        // The view is already open: a new folder shows the row at once and starts a measurement,
        // whose end the next wait looks for.
        connected.store->modelDownload().setInstalledURL(c.installed);
        EXPECT_TRUE(v.spaceRow()->isVisible());
        EXPECT_TRUE(pumpUntil([&] { return !v.measuringSpace(); }));
        EXPECT_EQ(shown(v.spaceValue()), c.text);
    }
}

TEST_F(SettingsContentSearch, TheOldFolderSizeIsNeverShown) {
    std::mutex lock;
    std::condition_variable opened;
    std::set<std::string> open;
    // Blocks until the test releases its path, so the test decides which run ends first. The
    // caller must run it away from the test's thread, or showing the view would never return. It
    // uses the test's locals by reference, so both paths have to be released before the test ends.
    auto measure = [&](const std::string& path) -> std::int64_t {
        std::unique_lock held(lock);
        // The condition is checked before sleeping, so a path released earlier passes straight
        // through.
        opened.wait(held, [&] { return open.contains(path); });
        return path.ends_with("old") ? 1'000 : 2'000'000;
    };
    auto release = [&](const fs::path& path) {
        std::lock_guard held(lock);
        // Changed under the same mutex the waiting run uses, so the wake-up cannot fall between
        // its check and its sleep.
        open.insert(path.string());
        opened.notify_all();
    };
    auto old = folder("old"), fresh = folder("new");
    auto& download = connected.store->modelDownload();
    download.setInstalledURL(old);
    auto& v = show({json::Value::object(), measure});
    EXPECT_EQ(shown(v.spaceValue()), "计算中…");
    download.setInstalledURL(fresh);
    // The old run ends only after the folder has changed. Its 1,000 bytes must not appear, and the
    // text keeps saying 计算中… until the new run brings 2,000,000.
    release(old);
    pumpFor(100ms);
    EXPECT_EQ(shown(v.spaceValue()), "计算中…") << "the old run's value is dropped";
    EXPECT_FALSE(v.modelBytes());
    release(fresh);
    EXPECT_TRUE(pumpUntil([&] { return !v.measuringSpace(); }));
    EXPECT_EQ(shown(v.spaceValue()), L10n::byteCount(2'000'000));
}

TEST_F(SettingsContentSearch, TheConverterWarning) {
    auto saved = qEnvironmentVariable("MV_OFFICE_EXECUTABLE");
    // An unset variable and an empty one read the same as text, so this flag decides whether to
    // restore the value or remove it.
    bool had = qEnvironmentVariableIsSet("MV_OFFICE_EXECUTABLE");
    for (bool present : {false, true}) {
        // The test's own program serves as the converter because its file surely exists. Each pass
        // builds its view after the variable is set.
        if (present) ::setenv("MV_OFFICE_EXECUTABLE", ownExecutable().c_str(), 1);
        else ::unsetenv("MV_OFFICE_EXECUTABLE");
        auto& v = show();
        EXPECT_EQ(v.converterWarning()->isVisible(), !present);
        EXPECT_EQ(v.statusValue()->isVisible(), true) << "the rest of the section stays";
    }
    if (had) ::setenv("MV_OFFICE_EXECUTABLE", saved.toUtf8().constData(), 1);
    else ::unsetenv("MV_OFFICE_EXECUTABLE");
}

TEST_F(SettingsContentSearch, PauseSendsOneUnloadAndShowsPausingMeanwhile) {
    auto& store = *connected.store;
    auto& agent = connected.agent;
    AccountSessionProbe(store.account()).signIn("u1", std::function<std::string()>([] { return "token"; }));
    store.modelDownload().setInstalledURL(folder("model"));
    // Ready has to come from the agent: its status is changed first, and the refresh below carries
    // it into the store before the view is built.
    auto ready = agent.statusNow();
    ready.semanticReady = true;
    agent.setStatus(ready);
    runTask(store, store.agent().refresh());
    auto& v = show();
    EXPECT_EQ(shown(v.statusValue()), "可用");
    ASSERT_TRUE(v.pauseButton()->isVisible());
    EXPECT_FALSE(v.preparation()->isVisible());

    // Holding unloadModel keeps the window in its pausing state until the reply is given below.
    agent.setScript([&](const AgentRequest& r) -> ScriptedReply {
        if (r.action == "unloadModel") return Hold{};
        return agent.standardReply(r);
    });
    v.pauseButton()->click();
    ASSERT_TRUE(agent.waitFor("unloadModel"));
    EXPECT_TRUE(v.pausingRow()->isVisible());
    EXPECT_FALSE(v.pauseButton()->isVisible());
    EXPECT_EQ(shown(v.statusValue()), "正在暂停");
    // click() also works on a hidden button, so hiding it is not enough; the count shows that a
    // second request is held back while the first is under way.
    v.pauseButton()->click();
    pumpFor(50ms);
    EXPECT_EQ(agent.count("unloadModel"), 1u);

    // The agent's status changes before the held reply goes out, so a status read after the reply
    // already says that the model is not loaded.
    auto paused = agent.statusNow();
    paused.semanticReady = false;
    agent.setStatus(paused);
    agent.setScript({});
    auto held = agent.held("unloadModel");
    ASSERT_EQ(held.size(), 1u);
    agent.reply(held.front(), agent.standardReply(AgentRequest(AgentAction::unloadModel)));
    ASSERT_TRUE(pumpUntil([&] { return !store.model().pausingModel(); }));
    // The model folder is still set, so the state is 已暂停 and not 未启用, and the panel offers to
    // resume.
    EXPECT_EQ(shown(v.statusValue()), "已暂停");
    EXPECT_FALSE(v.pausingRow()->isVisible());
    EXPECT_TRUE(v.preparation()->isVisible()) << "resumed from the preparation panel";
    EXPECT_EQ(v.preparation()->actionButton()->text(), "恢复内容搜索");
    EXPECT_FALSE(v.preparation()->titleLabel()->isVisible());
}

// For a person to look at: only under Xvfb with a folder for the pictures.
TEST_F(SettingsWindow, Screenshots) {
    const char* shots = std::getenv("MURNVALE_SCREENSHOT_DIR");
    // Unlike the screenshots of the main window, these have no fallback folder: without the
    // variable the test is skipped.
    if (QGuiApplication::platformName() != "xcb" || !shots) GTEST_SKIP() << "for a person to look at";
    OrlivoTheme::registerFonts();
    auto light = QApplication::palette();
    auto dark = darkPalette();
    AccountSessionProbe(connected.store->account())
        .signIn("u1", std::function<std::string()>([] { return "token"; }));
    TemporaryFolder model;
    connected.store->modelDownload().setInstalledURL(model.path());
    for (auto [language, name] : {std::pair{AppLanguage::simplifiedChinese, "zh"}, {AppLanguage::english, "en"},
                                  {AppLanguage::arabic, "ar"}}) {
        LocalizationSettings::shared().setLanguage(language);
        QGuiApplication::setLayoutDirection(language == AppLanguage::arabic ? Qt::RightToLeft : Qt::LeftToRight);
        for (auto [palette, appearance] : {std::pair{&light, "light"}, {&dark, "dark"}}) {
            QApplication::setPalette(*palette);
            // A fixed size stands in for the disk, so each picture shows the same 1,340,000,000
            // bytes, put in its own language.
            auto& v = show({json::Value{{"CFBundleShortVersionString", "0.1.0"}},
                            [](const std::string&) -> std::int64_t { return 1'340'000'000; }});
            pumpUntil([&] { return !v.measuringSpace(); });
            pumpFor(300ms);
            // The widget inside the scroll area is grabbed as well, so the second picture holds
            // the whole page, including what the window would only show after scrolling. Three
            // languages, two appearances and two parts make twelve files.
            auto* page = v.findChild<QScrollArea*>()->widget();
            for (auto [widget, part] : {std::pair<QWidget*, const char*>{&v, "window"}, {page, "page"}}) {
                auto path = fs::path(shots) / (std::string("settings-") + name + "-" + appearance + "-" + part + ".png");
                EXPECT_TRUE(widget->grab().save(QString::fromStdString(path.string())));
                std::printf("screenshot: %s\n", path.c_str());
            }
        }
    }
    // The fixture restores language and direction but not the palette, so it is put back here.
    QApplication::setPalette(light);
}

}  // namespace
}  // namespace murnvale::app::testing
