// The account window: its pure choices (identity title, countdown, message
// actions), the window over a real session on scripted parts offscreen (each
// state whole inside the window in three languages), and under Xvfb its
// states saved as PNGs for a person to look at.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QLabel>
#include <QLayout>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QToolButton>

#include "AccountFixtures.h"
#include "FakeAccountService.h"
#include "SessionFakes.h"
#include "Services/QtExecutor.h"
#include "Views/AccountFace.h"
#include "Views/AccountView.h"
#include "support/StoreFixture.h"
#include "views/ScreenshotSupport.h"

namespace murnvale::app::testing {
namespace {

using namespace std::chrono_literals;
using murnvale::accounttest::tokens;

// Checks the account window at three levels: pure functions fed from tables, a live window that
// follows a session, and saved pictures. The live tests share a rig that joins a real session to a
// scripted service, vault, browser and clock, and whose helpers bring the session to a wanted
// state by pumping the loop until it gets there. A common geometry check then measures whatever
// the window shows. The same table of error states serves both the layout test and the pictures.
// Language is shared by the whole process, so tests that change it set it again at their end.
TEST(AccountFace, IdentityTitles) {
    struct Case {
        AccountUser user;
        std::string title;
        std::optional<std::string> email;
        std::string avatar;
    };
    // Email and name are trimmed first. In the second row they differ only in case and spaces, so
    // the address becomes the title and is not shown again below it. Blank values count as missing
    // and lead to the general title, whose first letter gives the avatar.
    const Case cases[] = {
        {{"u", " lin@example.com ", "lin"}, "lin", "lin@example.com", "L"},
        {{"u", "Lin@Example.com", " lin@example.com\n"}, "Lin@Example.com", std::nullopt, "L"},
        {{"u", "", std::nullopt}, "Valdrune 用户", std::nullopt, "V"},
        {{"u", "  ", std::string(" ")}, "Valdrune 用户", std::nullopt, "V"},
        {{"u", "", "林小满"}, "林小满", std::nullopt, "林"},
    };
    for (const auto& c : cases) {
        auto id = identityTitle(c.user);
        EXPECT_EQ(id.title, c.title) << c.title;
        EXPECT_EQ(id.email, c.email) << c.title;
        EXPECT_EQ(id.avatar, c.avatar) << c.title;
    }
}

TEST(AccountFace, Countdown) {
    const Date deadline{1000};
    // 125 seconds left make 2 minutes and 5 seconds, with the seconds padded to two digits. Next,
    // 9.7 seconds round down to 0:09, and a time 5 seconds past the deadline stays at 0:00 instead
    // of going negative.
    EXPECT_EQ(countdownText(deadline, Date{1000 - 125}), "剩余 2:05");
    EXPECT_EQ(countdownText(deadline, Date{1000 - 9.7}), "剩余 0:09");
    EXPECT_EQ(countdownText(deadline, Date{1005}), "剩余 0:00");
    // Right to left, minutes still come before seconds.
    LocalizationSettings::shared().setLanguage(AppLanguage::arabic);
    // The outer isolate U+2066 forces left-to-right order for the whole time, and each number sits
    // in its own U+2068 isolate. U+2069 closes each of them.
    EXPECT_EQ(countdownText(deadline, Date{1000 - 125}), "المتبقي \u2066\u20682\u2069:\u206805\u2069\u2069");
    // The setting is shared by the process, and later tests compare Chinese text.
    LocalizationSettings::shared().setLanguage(AppLanguage::simplifiedChinese);
}

TEST(AccountFace, MessageActions) {
    const std::string storage = AccountError(AccountError::storage).errorDescription();
    const std::string clear = "本机密钥环清理未完成，请重试清理。";
    const std::string revoke = "已退出本机登录，但未能确认服务端会话撤销。";
    const AccountUser u{"u", "e@x", std::nullopt};
    struct Case {
        const char* what;
        AccountFaceInputs in;
        MessageActions expected;
    };
    // Being busy in any form removes the actions. A signed-in session with a message offers a
    // retry, while a stored user who is not signed in gets nothing. Without a user the message
    // text decides: the storage error offers a restore and more, and the failed clear offers more,
    // even with the revoke text after it. The revoke text alone offers nothing.
    const Case cases[] = {
        {"no message", {Phase::idle, true, u, std::nullopt, false, false}, MessageActions::none},
        {"signed in", {Phase::idle, true, u, "x", false, false}, MessageActions::retry},
        {"signed in, refreshing", {Phase::idle, true, u, "x", true, false}, MessageActions::none},
        {"stored user", {Phase::idle, false, u, storage, false, false}, MessageActions::none},
        {"keychain unreadable", {Phase::idle, false, std::nullopt, storage, false, false},
         MessageActions::restoreAndMore},
        {"keychain unreadable, busy", {Phase::restoring, false, std::nullopt, storage, false, false},
         MessageActions::none},
        {"clear failed", {Phase::idle, false, std::nullopt, clear, false, false}, MessageActions::more},
        {"clear and revoke failed", {Phase::idle, false, std::nullopt, clear + " " + revoke, false, false},
         MessageActions::more},
        {"clear failed, refreshing", {Phase::idle, false, std::nullopt, clear, true, false}, MessageActions::none},
        {"clear failed, signing out", {Phase::cancelling, false, std::nullopt, clear, false, false},
         MessageActions::none},
        {"revoke failed only", {Phase::idle, false, std::nullopt, revoke, false, false}, MessageActions::none},
    };
    for (const auto& c : cases) EXPECT_EQ(messageActions(c.in), c.expected) << c.what;
}

// A real session on the GUI loop over the scripted service, vault and browser.
struct Rig {
    // Must stay before the sleeper, which is initialised from it. Tests move time by assigning to
    // this field.
    Date now = Date::now();
    murnvale::accounttest::FakeAPI api;
    std::shared_ptr<murnvale::accounttest::GateVault> vault = std::make_shared<murnvale::accounttest::GateVault>();
    std::shared_ptr<murnvale::accounttest::FakeBrowser> browser = std::make_shared<murnvale::accounttest::FakeBrowser>();
    murnvale::accounttest::FakeSleeper sleeper{now};
    // Declared after the api it points to, so it is destroyed first.
    std::unique_ptr<AccountSession> session;
    std::vector<std::string> events;

    Rig() {
        AccountSettings::install(murnvale::accounttest::fakeSettings());
        // Waits are not ended by themselves, so a state such as waiting for the sign-in holds
        // while a test looks at it. The destructor fails the ones left over.
        sleeper.automatic = false;
        AccountSession::Parts parts;
        // An empty owner with a bare pointer makes a shared_ptr that never deletes, because the
        // api is a plain member of the rig.
        parts.api = std::shared_ptr<AccountAPI>(std::shared_ptr<AccountAPI>(), &api);
        parts.persistence = std::make_shared<AccountPersistence>(vault);
        parts.browser = browser;
        // Captures this, so a rig must stay where it was built.
        parts.now = [this] { return now; };
        parts.sleep = sleeper.sleep();
        session = std::make_unique<AccountSession>(std::move(parts));
    }
    // Ends what the case left running: the monitor, waits and open requests.
    ~Rig() {
        vault->release();
        // Replaces whatever a test had set, so that the logout below gets an ordinary answer.
        api.onLogout = [](const std::string&) {};
        spawn(session->executor(), session->logout());
        auto cancelled = std::make_exception_ptr(OperationCancelled());
        // Failing one wait can wake code that opens another request or wait. Each round fails what
        // is there and then lets the loop run, so later rounds catch what the earlier ones set
        // off.
        for (int round = 0; round < 3; ++round) {
            for (auto& s : sleeper.sleeps) s.done.fail(cancelled);
            for (auto& c : api.exchanges) c.result.fail(cancelled);
            for (auto& c : api.users) c.result.fail(cancelled);
            pumpFor(30ms);
        }
    }
    // The user is placed both in the tokens and in the saved account, and the tokens last an hour
    // by the rig's clock, so a restore finds them still valid.
    SavedAccount stored(AccountUser user) {
        auto t = tokens("s1");
        t.user = user;
        return {t, user, now.addingSeconds(3600), false};
    }
    // Signs in by restoring a stored account, without a browser page. The vault is filled before
    // the restore starts, and the service answers with the same user.
    void signIn(AccountUser user = {"u1", "lin@example.com", std::string("林小满")}) {
        vault->store(stored(user));
        api.onUser = [user](const std::string&) { return user; };
        spawn(session->executor(), session->restore(false));
        ASSERT_TRUE(pumpUntil([&] { return session->isAuthenticated(); }));
    }
    // The session lasts 600 seconds. As the rig's clock stands still, the countdown begins at
    // exactly 10:00.
    void startWaiting() {
        api.onSession = [](const std::string&) {
            return DesktopSession{"d1", *Url::parse("https://login.valdrune.test/desktop?session_id=d1"), 600};
        };
        session->login();
        ASSERT_TRUE(pumpUntil([&] { return session->phase() == Phase::waiting; }));
    }
    // The service fails at the very first request, before there is a page to open. Waiting for
    // idle as well as for the message makes sure the attempt is over.
    void failSignIn() {
        api.onSession = [](const std::string&) -> DesktopSession { throw AccountError(AccountError::network); };
        session->login();
        ASSERT_TRUE(pumpUntil([&] { return session->message().has_value() && !session->isBusy(); }));
    }
    // An item is present but reading it fails, which differs from an empty vault, where there
    // would be nothing to report.
    void keychainError() {
        vault->failRead = true;
        vault->bytes = Bytes("x");
        spawn(session->executor(), session->start());
        ASSERT_TRUE(pumpUntil([&] { return session->message().has_value() && !session->isBusy(); }));
    }
};

// Every shown part lies inside the window and no wrapped text is cut short.
void expectWhole(AccountView& view, const std::string& what) {
    // Delivers layout requests already queued, so that the sizes measured below are the settled
    // ones.
    QCoreApplication::sendPostedEvents();
    pumpFor(30ms);
    ASSERT_TRUE(view.isVisible()) << what;
    EXPECT_GE(view.width(), 480) << what;
    const auto* layout = view.layout();
    // When text wraps, the height needed depends on the width, so it is asked for at the present
    // width. Otherwise the plain size hint serves.
    EXPECT_GE(view.height(), layout->hasHeightForWidth() ? layout->totalHeightForWidth(view.width())
                                                         : layout->totalSizeHint().height())
        << what;
    int shown = 0;
    for (auto* part : view.findChildren<QWidget*>()) {
        // Dialogs and menus can be children of the view yet are windows of their own, with a place
        // on the screen that has nothing to do with the view's area.
        if (!part->isVisible() || part->isWindow()) continue;
        // A part's own position is relative to its direct parent. Mapping it to the view makes
        // nested parts comparable with the view's rectangle.
        const QRect where(part->mapTo(&view, QPoint(0, 0)), part->size());
        // The text serves only to name the part in a failure: a label's or button's words when it
        // is one, else the object name.
        std::string text = part->objectName().toStdString();
        if (auto* l = qobject_cast<QLabel*>(part)) text = l->text().toStdString();
        if (auto* b = qobject_cast<QAbstractButton*>(part)) text = b->text().toStdString();
        EXPECT_TRUE(view.rect().contains(where)) << what << ": " << text << " lies outside the window";
        // A wrapped label given less height than its text needs at this width would lose its last
        // lines, although its rectangle lies inside the window.
        if (auto* l = qobject_cast<QLabel*>(part); l && l->wordWrap() && !l->text().isEmpty())
            EXPECT_GE(l->height(), l->heightForWidth(l->width())) << what << ": " << text << " is cut";
        ++shown;
    }
    // Guards against a window whose body is missing: the few parts left would pass every check
    // above.
    EXPECT_GT(shown, 3) << what << ": only the header is shown";
}

// The states with a message, each reached from a fresh window that is shown.
const std::pair<const char*, void (Rig::*)()> kErrorStates[] = {
    {"sign-in-failed", &Rig::failSignIn},
    {"keyring-error", &Rig::keychainError},
};

// Counts the layout requests a window receives.
struct LayoutRequests final : QObject {
    int count = 0;
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::LayoutRequest) ++count;
        // False passes the event on, so counting does not disturb the layout being observed.
        return false;
    }
};

TEST(AccountView, EachStateIsShownWholeInEachLanguage) {
    const auto before = LocalizationSettings::shared().language();
    for (auto language : {AppLanguage::simplifiedChinese, AppLanguage::english, AppLanguage::arabic}) {
        setLanguage(language);
        const std::string in(language::localeID(language));
        {
            Rig rig;
            AccountView view(*rig.session, {});
            view.show();
            expectWhole(view, in + " signed out");
            // The window is shown when the state changes: the new body must be shown too.
            rig.startWaiting();
            ASSERT_TRUE(view.countdown());
            expectWhole(view, in + " waiting");
            // Hiding the window gives up the waiting sign-in. The session must be idle again
            // before the restore in signIn can start.
            view.hide();
            ASSERT_TRUE(pumpUntil([&] { return rig.session->phase() == Phase::idle; }));
            view.show();
            rig.signIn();
            ASSERT_TRUE(view.signOutButton());
            expectWhole(view, in + " signed in");
            // Fitting the content asks for no new layout: nothing keeps the loop busy.
            LayoutRequests requests;
            view.installEventFilter(&requests);
            pumpFor(100ms);
            // The view has settled in the check before, so one late request is accepted. A fit
            // that caused its own next layout would count far higher within the 100 ms.
            EXPECT_LE(requests.count, 1) << in;
        }
        for (const auto& [name, reach] : kErrorStates) {
            // Each state gets its own session, so no message or stored item carries over from the
            // state before.
            Rig rig;
            AccountView view(*rig.session, {});
            view.show();
            (rig.*reach)();
            ASSERT_TRUE(view.messageLabel());
            expectWhole(view, in + " " + name);
        }
    }
    setLanguage(before);
}

// The key is translated into the current language, so that must be the one the box was built in.
// No match gives nullptr.
QPushButton* button(QMessageBox& box, const char* key) {
    for (auto* b : box.buttons())
        if (b->text().toStdString() == L10n::string(key)) return static_cast<QPushButton*>(b);
    return nullptr;
}

TEST(AccountView, SectionsFollowTheSession) {
    Rig rig;
    AccountView view(*rig.session, {});
    // The window has not been shown yet: its sections are built and kept up to date while it is
    // hidden.
    ASSERT_TRUE(view.primaryButton());
    EXPECT_EQ(view.primaryButton()->text().toStdString(), "登录");
    EXPECT_FALSE(view.signOutButton());

    rig.startWaiting();
    EXPECT_EQ(view.stateLine()->text().toStdString(), "等待登录");
    ASSERT_TRUE(view.countdown());
    EXPECT_EQ(view.countdown()->text().toStdString(), "剩余 10:00");
    EXPECT_TRUE(view.cancelLoginButton());
    // Closing the window abandons the sign-in.
    view.show();
    view.reject();
    // The phase has to change during the reject call itself, before the loop runs. Reaching idle
    // and dropping the session may take until later.
    EXPECT_NE(rig.session->phase(), Phase::waiting);
    ASSERT_TRUE(pumpUntil([&] { return rig.session->phase() == Phase::idle; }));
    EXPECT_FALSE(rig.session->core().activeSession());

    rig.signIn();
    ASSERT_TRUE(view.identityTitleLabel());
    EXPECT_EQ(view.identityTitleLabel()->text().toStdString(), "林小满");
    // The avatar is the first character of the name, here a whole Chinese character and not a
    // single byte.
    EXPECT_EQ(view.avatar()->text().toStdString(), "林");
    EXPECT_TRUE(view.signOutButton());
    EXPECT_FALSE(view.primaryButton());
    // Hiding while idle changes nothing.
    view.show();
    // Contrast with the waiting state, where closing the window cancels: a finished sign-in
    // survives it.
    view.hide();
    EXPECT_TRUE(rig.session->isAuthenticated());
}

TEST(AccountView, SignOutRunsWillLogOutOnceBeforeTheSignOut) {
    Rig rig;
    rig.signIn();
    rig.api.onLogout = [](const std::string&) {};
    int before = 0;
    // The callback counts its calls and checks that the account is still there when it runs, which
    // fixes the order as well as the number.
    AccountView view(*rig.session, [&] {
        ++before;
        EXPECT_TRUE(rig.session->isAuthenticated()) << "willLogOut runs before the sign-out starts";
    });
    view.show();
    ASSERT_TRUE(view.signOutButton());
    view.signOutButton()->click();
    ASSERT_TRUE(view.confirmation());
    EXPECT_EQ(view.confirmation()->text().toStdString(), "退出当前账户？");
    // Cancelling must call neither the callback nor the sign-out. The pause gives a wrongly
    // started one time to show.
    button(*view.confirmation(), "取消")->click();
    pumpFor(50ms);
    EXPECT_EQ(before, 0);
    EXPECT_TRUE(rig.session->isAuthenticated());

    view.signOutButton()->click();
    // A cancelled question must not keep a second one from opening.
    ASSERT_TRUE(pumpUntil([&] { return view.confirmation() != nullptr; }));
    button(*view.confirmation(), "退出登录")->click();
    ASSERT_TRUE(pumpUntil([&] { return !rig.session->user() && !rig.session->isBusy(); }));
    EXPECT_EQ(before, 1);
    // One confirmed sign-out sends a single request to the service.
    EXPECT_EQ(rig.api.logouts.size(), 1u);
}

TEST(AccountView, AFailedClearOffersTheClearAgain) {
    Rig rig;
    rig.signIn();
    // The clear fails, so the sign-out ends with a message and the item stays in the vault. The
    // user is gone by then, hence no sign-out button, and the more menu is the way to try again.
    rig.vault->failClear = true;
    rig.api.onLogout = [](const std::string&) {};
    AccountView view(*rig.session, {});
    spawn(rig.session->executor(), rig.session->logout());
    ASSERT_TRUE(pumpUntil([&] { return !rig.session->isBusy() && rig.session->message(); }));
    ASSERT_TRUE(view.moreButton()) << "no way to clear the tokens left in the keyring";
    EXPECT_FALSE(view.restoreButton());
    EXPECT_FALSE(view.signOutButton());

    int before = 0;
    // A second window over the same session has to find the leftover state when it is built, not
    // by hearing the change.
    AccountView again(*rig.session, [&] { ++before; });
    again.show();
    rig.vault->failClear = false;
    // The first menu entry opens the same question as the sign-out button, and confirming it runs
    // the callback too.
    again.moreButton()->menu()->actions().front()->trigger();
    ASSERT_TRUE(again.confirmation());
    button(*again.confirmation(), "退出登录")->click();
    ASSERT_TRUE(pumpUntil([&] { return !rig.session->message() && !rig.session->isBusy(); }));
    EXPECT_EQ(before, 1);
    EXPECT_FALSE(rig.vault->bytes) << "the item is gone after the second clear";
}

TEST(AccountView, KeychainErrorOffersRestoreAndMore) {
    Rig rig;
    rig.keychainError();
    AccountView view(*rig.session, {});
    // Both are offered because the item may be readable on another try or may have to be removed.
    EXPECT_TRUE(view.restoreButton());
    EXPECT_TRUE(view.moreButton());
    EXPECT_EQ(view.messageLabel()->text().toStdString(), AccountError(AccountError::storage).errorDescription());
}

// Under Xvfb: the states in Chinese, English and Arabic, each reached while
// the window is shown, saved for a person to look at.
TEST(AccountScreenshot, StatesInThreeLanguages) {
    if (QGuiApplication::platformName() != "xcb") GTEST_SKIP() << "runs under xvfb-run (its own ctest entry)";
    ScreenshotRun run;
    auto save = [&](AccountView& view, const std::string& name) {
        // Longer than one second, so at least one redraw has taken place and the picture shows the
        // time of the moved clock.
        pumpFor(1200ms);  // the countdown redraws once a second
        expectWhole(view, name);
        auto path = run.folder / (name + ".png");
        EXPECT_TRUE(view.grab().toImage().save(QString::fromStdString(path.string())));
        std::printf("screenshot: %s\n", path.c_str());
    };
    // The first pair is spelled out because the element type of the list is deduced from it. The
    // braces after it only have to convert.
    for (auto [language, code] : {std::pair{AppLanguage::simplifiedChinese, "zh"}, {AppLanguage::english, "en"},
                                  {AppLanguage::arabic, "ar"}}) {
        setLanguage(language);
        QGuiApplication::setLayoutDirection(language == AppLanguage::arabic ? Qt::RightToLeft : Qt::LeftToRight);
        const std::string prefix = std::string("account-") + code + "-";
        {
            Rig rig;
            AccountView view(*rig.session, {});
            view.show();
            save(view, prefix + "1-signed-out");
            rig.startWaiting();
            // Of the 600 seconds 475 have passed, so the picture shows 125 seconds left, which is
            // 2:05.
            rig.now = rig.now.addingSeconds(475);
            save(view, prefix + "2-waiting");
            // Gives up the sign-in before the view and its session are destroyed.
            view.hide();
        }
        {
            Rig rig;
            AccountView view(*rig.session, {});
            view.show();
            rig.signIn();
            save(view, prefix + "3-signed-in");
        }
        // Continues after the three states above, so the error pictures are numbered 4 and 5 and
        // sort in the order they were taken.
        int number = 4;
        for (const auto& [name, reach] : kErrorStates) {
            Rig rig;
            AccountView view(*rig.session, {});
            view.show();
            (rig.*reach)();
            save(view, prefix + std::to_string(number++) + "-" + name);
        }
    }
    // Direction is a setting of the whole application, and the last language in the loop left it
    // right to left.
    QGuiApplication::setLayoutDirection(Qt::LeftToRight);
    setLanguage(run.language);
}

}  // namespace
}  // namespace murnvale::app::testing
