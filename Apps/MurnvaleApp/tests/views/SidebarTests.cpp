// The sidebar: its rules as tables (the account title, the footer's
// background), then the real column offscreen over a real store connected
// to a scripted agent: the page list and AppStore::page following each other,
// the footer buttons, the account title following the session and a long
// name cut in its middle.
#include <gtest/gtest.h>

#include <QListWidget>
#include <QTest>

#include "AccountFixtures.h"
#include "FakeAccountService.h"
#include "SessionFakes.h"
#include "Stores/AccountSession.h"
#include "Stores/WorkspaceStore.h"
#include "Views/LocalizationEnvironment.h"
#include "Views/SidebarFace.h"
#include "Views/SidebarView.h"
#include "support/AccountSessionProbe.h"
#include "support/StoreFixture.h"

namespace murnvale::app::testing {
namespace {

using namespace std::chrono_literals;

AccountUser named(std::string name, std::string email = {}) { return {"user-1", std::move(name), std::move(email)}; }

// The flags are, in order, signed in, busy and needing reauthentication, followed by the user.
// Several rows set more than one of them, so the table fixes their precedence and not just the
// titles. With busy, reauthentication and a user all present, the title is "正在确认登录…"; take busy
// away and it is "需要重新登录"; take that away too and it is "等待联网确认".
TEST(SidebarFace, AccountTitle) {
    struct Case {
        const char* name;
        AccountTitleInputs in;
        std::string title;
    };
    const Case cases[] = {
        {"signed in: the name verbatim", {true, false, false, named("林晓")}, "林晓"},
        {"signed in, a name that is a table key stays as it is", {true, false, false, named("搜索")}, "搜索"},
        {"signed in, no name: the e-mail", {true, false, false, named("", "lin@example.com")}, "lin@example.com"},
        {"signed in, neither", {true, false, false, named("")}, "Valdrune 用户"},
        {"signed in without a user record", {true, false, false, std::nullopt}, "账户"},
        {"signed in beats busy", {true, true, true, named("林晓")}, "林晓"},
        {"busy beats reauthentication and the user", {false, true, true, named("林晓")}, "正在确认登录…"},
        {"busy alone", {false, true, false, std::nullopt}, "正在确认登录…"},
        {"reauthentication beats the user", {false, false, true, named("林晓")}, "需要重新登录"},
        {"a user record not yet confirmed", {false, false, false, named("林晓")}, "等待联网确认"},
        {"nobody", {}, "登录 Valdrune"},
    };
    for (const auto& c : cases) EXPECT_EQ(accountTitle(c.in), c.title) << c.name;
}

TEST(SidebarFace, FooterBackgroundAndRows) {
    // The first argument is the press and the second the pointer. A press wins outright: both
    // together give 0.12, not the sum 0.18.
    EXPECT_EQ(footerButtonOpacity(true, true), 0.12);
    EXPECT_EQ(footerButtonOpacity(true, false), 0.12);
    EXPECT_EQ(footerButtonOpacity(false, true), 0.06);
    EXPECT_EQ(footerButtonOpacity(false, false), 0);

    const std::vector<SidebarRow> rows{{WorkspacePage::search, "搜索", "magnifyingglass"},
                                       {WorkspacePage::library, "资料库", "folder"}};
    // Whole rows are compared, in order, because the position in this list is the index that
    // sidebarRowOf returns and the page list selects by.
    EXPECT_EQ(sidebarRows(), rows);
    // Having no page is an absent row, not row 0 or -1, so the view can clear its selection.
    EXPECT_EQ(sidebarRowOf(std::nullopt), std::nullopt);
    EXPECT_EQ(sidebarRowOf(WorkspacePage::search), 0);
    EXPECT_EQ(sidebarRowOf(WorkspacePage::library), 1);
}

// Gives each test a fresh sidebar, already shown and laid out, over its own connected store. The
// settings callback only counts its calls, so no window opens.
class SidebarViewTest : public ::testing::Test {
protected:
    SidebarViewTest()
        : view(connected.store->workspace(), connected.store->account(), [this] { ++settingsOpened; }) {
        view.resize(230, 640);
        view.show();
        pumpFor(20ms);
        QCoreApplication::sendPostedEvents();  // laid out, so labels cut to their width, however late the machine
    }
    AppStore& store() { return *connected.store; }
    // A new probe on each call, but over the same session. It sets the session's state directly,
    // so a test can reach busy or signed in without running a login.
    AccountSessionProbe account() { return AccountSessionProbe(store().account()); }
    QListWidget& list() { return *view.pageList(); }
    // Reads the selection and not the current row, because Qt keeps the two apart: a list can
    // still have a current item after its selection is cleared.
    std::optional<int> selectedRow() {
        auto selected = list().selectedItems();
        if (selected.isEmpty()) return std::nullopt;
        return list().row(selected.front());
    }
    void clickRow(int row) {
        // visualItemRect is in viewport coordinates and item views take their mouse events there,
        // so the click goes to the viewport and not to the list widget.
        QTest::mouseClick(list().viewport(), Qt::LeftButton, {}, list().visualItemRect(list().item(row)).center());
    }

    ConnectedStore connected;
    int settingsOpened = 0;
    // Declared last on purpose. Members are built in order of declaration, and the view needs the
    // store's parts and a callback that touches settingsOpened; it is also destroyed first, while
    // both still exist.
    SidebarView view;
};

TEST_F(SidebarViewTest, PageListAndStoreFollowEachOther) {
    // An ASSERT, since the lines below dereference items 0 and 1.
    ASSERT_EQ(list().count(), 2);
    EXPECT_EQ(list().item(0)->text(), "搜索");
    EXPECT_EQ(list().item(1)->text(), "资料库");
    EXPECT_EQ(selectedRow(), 0) << "search at launch";

    store().workspace().setPage(std::nullopt);
    EXPECT_EQ(selectedRow(), std::nullopt);
    // Read once here and compared at the end, so neither the two clicks nor the page changes made
    // through the store in between may alter it.
    const int focus = store().workspace().focusRequest();

    clickRow(1);
    EXPECT_EQ(store().workspace().page(), WorkspacePage::library);
    EXPECT_EQ(selectedRow(), 1);

    // Chosen from the search page's button, a menu or the tray panel.
    store().workspace().setPage(WorkspacePage::search);
    EXPECT_EQ(selectedRow(), 0);
    store().workspace().setPage(WorkspacePage::library);
    EXPECT_EQ(selectedRow(), 1);

    clickRow(0);
    EXPECT_EQ(store().workspace().page(), WorkspacePage::search);
    EXPECT_EQ(store().workspace().focusRequest(), focus) << "choosing a row never asks for the search field's focus";
}

TEST_F(SidebarViewTest, FooterButtonsOpenTheAccountAndTheSettings) {
    view.accountButton()->click();
    EXPECT_TRUE(store().account().showAccount());
    EXPECT_EQ(settingsOpened, 0);
    // Put back to false so that the check after the settings click means something; otherwise it
    // would still be true from the account click.
    store().account().setShowAccount(false);

    view.settingsButton()->click();
    EXPECT_EQ(settingsOpened, 1);
    EXPECT_FALSE(store().account().showAccount());
    EXPECT_EQ(view.settingsButton()->toolTip(), "设置");
    EXPECT_EQ(view.settingsButton()->accessibleName(), "设置");
    EXPECT_EQ(view.accountButton()->toolTip(), "登录与账户");
}

TEST_F(SidebarViewTest, FooterBackgroundFollowsPointerAndPress) {
    // The accessor's type does not offer backgroundOpacity. The cast is not checked at run time,
    // so the account button must really be a SidebarFooterButton.
    auto& button = static_cast<SidebarFooterButton&>(*view.accountButton());
    EXPECT_EQ(button.backgroundOpacity(), 0);
    // The enter and leave events are sent by hand, as no real pointer moves over an offscreen
    // window. The opacity should go 0, 0.06, 0.12, 0.06 and back to 0.
    QEnterEvent enter(QPointF(10, 10), QPointF(10, 10), button.mapToGlobal(QPointF(10, 10)));
    QCoreApplication::sendEvent(&button, &enter);
    EXPECT_EQ(button.backgroundOpacity(), 0.06);
    QTest::mousePress(&button, Qt::LeftButton, {}, QPoint(10, 10));
    EXPECT_EQ(button.backgroundOpacity(), 0.12);
    // Released inside the button, so press and release together also count as a click, which is
    // why the account is showing below.
    QTest::mouseRelease(&button, Qt::LeftButton, {}, QPoint(10, 10));
    EXPECT_EQ(button.backgroundOpacity(), 0.06) << "released with the pointer still over it";
    EXPECT_TRUE(store().account().showAccount());
    QEvent leave(QEvent::Leave);
    QCoreApplication::sendEvent(&button, &leave);
    EXPECT_EQ(button.backgroundOpacity(), 0);
}

// No events are pumped between a change and its check, so the label has to be updated while the
// setter runs.
TEST_F(SidebarViewTest, AccountTitleFollowsTheSession) {
    auto* title = view.accountTitleLabel();
    EXPECT_EQ(title->text(), "登录 Valdrune");
    account().setBusy(true);
    EXPECT_EQ(title->text(), "正在确认登录…");
    account().setNeedsReauthentication(true);
    // Reauthentication is now needed as well, but busy still wins. The title changes only when
    // busy is cleared on the next line.
    EXPECT_EQ(title->text(), "正在确认登录…");
    account().setBusy(false);
    EXPECT_EQ(title->text(), "需要重新登录");
    account().setNeedsReauthentication(false);
    account().setUser(named("", "lin@example.com"));
    // The address and not "等待联网确认": a user set through the probe is expected to count as signed
    // in.
    EXPECT_EQ(title->text(), "lin@example.com");
    EXPECT_EQ(view.accountButton()->accessibleName(), "lin@example.com");
    account().setUser(std::nullopt);
    EXPECT_EQ(title->text(), "登录 Valdrune");
}

TEST_F(SidebarViewTest, ALongNameIsCutInItsMiddleAndReCutOnResize) {
    const QString name = "Maximiliane Alexandrina von Hohenberg-Waldstein-Lichtenau";
    account().setUser(named(name.toStdString()));
    // The cut depends on the label's laid-out width, so the test waits for the ellipsis, U+2026,
    // and goes on as soon as it appears. The 30 seconds are only an upper limit for a slow
    // machine.
    pumpUntil([&] { return view.accountTitleLabel()->text().contains(QChar(0x2026)); }, 30s);
    auto* title = view.accountTitleLabel();
    // fullText keeps the whole name while text holds what is drawn. The button's accessible name
    // must be the whole one, so that a screen reader does not read the cut form.
    EXPECT_EQ(title->fullText(), name);
    EXPECT_EQ(view.accountButton()->accessibleName(), name);
    ASSERT_TRUE(title->text().contains(QChar(0x2026))) << title->text().toStdString();
    EXPECT_TRUE(title->text().startsWith("Max"));
    EXPECT_TRUE(title->text().endsWith("nau"));
    EXPECT_LE(title->fontMetrics().horizontalAdvance(title->text()), title->contentsRect().width());
    EXPECT_LT(title->height(), 2 * title->fontMetrics().lineSpacing()) << "one line";

    view.resize(900, 640);
    pumpUntil([&] { return title->text() == name; }, 30s);  // the resize reaches the label through the layout
    EXPECT_EQ(title->text(), name) << "the whole name once it fits";
}

// A real restore over the keyring and a scripted service: the user record
// comes first, its confirmation online last. The title follows the
// confirmation, not only the record.
TEST(SidebarAccount, TheTitleFollowsARestoreConfirmedOnline) {
    AccountSettings::install(murnvale::accounttest::fakeSettings());
    ScriptedAgent agent;
    StoreParts parts;
    murnvale::accounttest::FakeAPI api;
    auto services = parts.services(agent.options());
    // A shared_ptr with no owner that merely points at the local api, so releasing it deletes
    // nothing. The api must therefore outlive the store, which holds because it is declared
    // earlier and destroyed later.
    services.accountAPI = std::shared_ptr<AccountAPI>(std::shared_ptr<AccountAPI>(), &api);
    auto issued = murnvale::accounttest::tokens("s1");
    const AccountUser lin{"u1", "lin@example.com", std::string("林小满")};
    // The saved account goes into the secrets and defaults of parts before the store exists, so
    // that start() has something to restore. The date in it lies an hour ahead.
    issued.user = lin;
    KeychainAccountVault(parts.secrets, *parts.defaults)
        .write(Bytes(json::encode(SavedAccount{issued, lin, Date::now().addingSeconds(3600), false})));
    // The online answer is the same user as the saved one, so confirmation changes the signed-in
    // state but not the record. A title that listened only for a new record would stay at
    // "等待联网确认".
    api.onUser = [lin](const std::string&) { return lin; };
    AppStore store(std::move(services));
    SidebarView view(store.workspace(), store.account(), [] {});
    view.show();
    runTask(store, store.account().start());
    ASSERT_TRUE(store.account().isAuthenticated());
    // Compares fullText, so the result does not depend on whether the name fits the label.
    EXPECT_EQ(view.accountTitleLabel()->fullText().toStdString(), "林小满")
        << "still waiting to confirm online after the confirmation";
    // The reply is scripted before the logout starts. Waiting until the session is no longer busy
    // lets it finish while the store and the api still exist.
    api.onLogout = [](const std::string&) {};
    spawn(store.executor(), store.account().logout());
    EXPECT_TRUE(pumpUntil([&] { return !store.account().isBusy(); }));
}

// "Sign in to Valdrune" in Arabic or French is wider than the sidebar: it
// takes a second line instead of losing its middle.
TEST_F(SidebarViewTest, ASignInLineWiderThanTheSidebarWrapsWhole) {
    auto& settings = LocalizationSettings::shared();
    const auto before = settings.language();
    LocalizationEnvironment environment(settings);
    auto* title = view.accountTitleLabel();
    for (AppLanguage language : {AppLanguage::arabic, AppLanguage::french, AppLanguage::english}) {
        SCOPED_TRACE(std::string(language::rawValue(language)));
        settings.setLanguage(language);
        const QString full = QString::fromStdString(L10n::string("登录 Valdrune"));
        // Measures how high the full line is when wrapped at the label's present width. It is
        // worked out anew on each call, since layout can change that width; the 10'000 is just a
        // height too large to limit the result.
        const auto needed = [&] {
            return title->fontMetrics()
                .boundingRect(QRect(0, 0, title->contentsRect().width(), 10'000), Qt::TextWordWrap, full)
                .height();
        };
        // The second line comes with the next layout pass, which a busy machine may run late.
        pumpUntil([&] { return title->text() == full && needed() <= title->contentsRect().height(); }, 30s);
        EXPECT_EQ(title->fullText(), full);
        EXPECT_EQ(title->text(), full) << "nothing cut";
        EXPECT_LE(needed(), title->contentsRect().height()) << "every line it needs is shown";
    }
    settings.setLanguage(before);
    // Lets the change back to the old language be delivered while the view and the environment are
    // still alive.
    pumpFor(20ms);
}

TEST_F(SidebarViewTest, FollowsALanguageChange) {
    auto& settings = LocalizationSettings::shared();
    const auto before = settings.language();
    {
        // Lives only in this block. The language is restored and the view seen to follow it before
        // the block ends, so the last check shows that the texts stay right once the environment
        // is gone.
        LocalizationEnvironment environment(settings);
        settings.setLanguage(AppLanguage::english);
        // Windows hear of the change through a posted event, which a busy machine may deliver late.
        pumpUntil(
            [&] {
                return list().item(0)->text() == "Search" && list().item(1)->text() == "Library" &&
                       view.accountTitleLabel()->text() == "Sign In to Valdrune" && view.settingsButton()->toolTip() == "Settings";
            },
            30s);
        // The wait above gives up silently after its limit. These repeat its four conditions one
        // by one, so a failure names the text that did not change.
        EXPECT_EQ(list().item(0)->text(), "Search");
        EXPECT_EQ(list().item(1)->text(), "Library");
        EXPECT_EQ(view.accountTitleLabel()->text(), "Sign In to Valdrune");
        EXPECT_EQ(view.settingsButton()->toolTip(), "Settings");
        settings.setLanguage(before);
        pumpUntil([&] { return list().item(0)->text() == "搜索"; }, 30s);
    }
    EXPECT_EQ(list().item(0)->text(), "搜索");
}

}  // namespace
}  // namespace murnvale::app::testing
