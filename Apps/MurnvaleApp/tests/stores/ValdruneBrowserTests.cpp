// The sign-in page opener: the real QDesktopServices call caught by a URL
// handler (no browser starts), a refusal thrown as the browser error, a
// completion that never runs and a cancel that never does anything; and the
// store handing one opener to its account session.
#include <gtest/gtest.h>

#include <QDesktopServices>

#include "Services/ValdruneBrowser.h"
#include "murnvale/sharedprotocol/Url.h"
#include "support/StoreFixture.h"

namespace murnvale::app::testing {
namespace {

using namespace std::chrono_literals;

// Takes the scheme's addresses instead of the desktop while it lives.
class CaughtAddresses final : public QObject {
    Q_OBJECT
public:
    explicit CaughtAddresses(QString scheme) : scheme_(std::move(scheme)) {
        QDesktopServices::setUrlHandler(scheme_, this, "take");
    }
    ~CaughtAddresses() override { QDesktopServices::unsetUrlHandler(scheme_); }
    std::vector<QUrl> addresses;

public Q_SLOTS:
    void take(const QUrl& url) { addresses.push_back(url); }

private:
    QString scheme_;
};

const QUrl kSignInPage("https://account.valdrune.example/desktop/sign-in?session=abc123");
const Url kSignInAddress = *Url::parse("https://account.valdrune.example/desktop/sign-in?session=abc123");

TEST(ValdruneBrowser, OpensThroughTheDesktopAndNeverCompletes) {
    CaughtAddresses caught("https");
    ValdruneBrowser browser;
    int completions = 0;
    browser.open(kSignInAddress, [&](auto) { ++completions; });
    ASSERT_EQ(caught.addresses.size(), 1u);
    EXPECT_EQ(caught.addresses.front(), kSignInPage);
    pumpFor(50ms);
    EXPECT_EQ(completions, 0) << "a sign-in completes through the callback or polling";
    browser.cancel();
    EXPECT_EQ(caught.addresses.size(), 1u);
}

TEST(ValdruneBrowser, ARefusalThrowsTheBrowserErrorWithoutCompleting) {
    std::vector<QUrl> asked;
    ValdruneBrowser browser([&](const QUrl& url) {
        asked.push_back(url);
        return false;
    });
    int completions = 0;
    try {
        browser.open(kSignInAddress, [&](auto) { ++completions; });
        FAIL() << "a refused open must throw";
    } catch (const AccountError& error) {
        EXPECT_EQ(error.kind(), AccountError::browserUnavailable);
        EXPECT_EQ(error.errorDescription(), "无法打开默认浏览器，请重试。");
    }
    EXPECT_EQ(asked, std::vector<QUrl>{kSignInPage});
    pumpFor(50ms);
    EXPECT_EQ(completions, 0);
    // The session cancels after a failure; that, and cancelling again, is harmless.
    browser.cancel();
    browser.cancel();
}

TEST(ValdruneBrowser, CancelWithoutAnyOpenDoesNothing) {
    int opens = 0;
    ValdruneBrowser browser([&](const QUrl&) {
        ++opens;
        return true;
    });
    browser.cancel();
    browser.cancel();
    EXPECT_EQ(opens, 0);
    browser.open(kSignInAddress, {});
    browser.cancel();
    EXPECT_EQ(opens, 1);
}

TEST(ValdruneBrowser, TheStoreGivesItsSessionOne) {
    ScriptedAgent agent;
    StoreParts parts;
    AppStore store(parts.services(agent.options()));
    EXPECT_NE(dynamic_cast<ValdruneBrowser*>(store.account().browser().get()), nullptr);
}

}  // namespace
}  // namespace murnvale::app::testing

#include "Stores/AccountSession.h"
#include "ValdruneBrowserTests.moc"
