// The About window: the version line, the reason online updates do not work
// (shown in the chosen language, gone while they work), the check button, the
// site link only for an absolute https address, and the right-to-left layout.
#include <QAbstractButton>
#include <QGuiApplication>
#include <QLabel>
#include <QLayout>
#include <QPushButton>

#include <gtest/gtest.h>

#include "Services/DesktopServices.h"
#include "Views/AboutView.h"
#include "Views/OrlivoBrand.h"
#include "Views/OrlivoSurface.h"
#include "support/FakeUpdateStatus.h"
#include "support/StoreFixture.h"

namespace murnvale::app::testing {
namespace {

// Keeps each opened address in order and reports success, so a click can be checked without
// starting a browser. The test holds a shared pointer to the same object as the view, which lets
// it read opened afterwards.
struct RecordingOpener final : UrlOpener {
    std::vector<QUrl> opened;
    bool open(const QUrl& url) override {
        opened.push_back(url);
        return true;
    }
    bool reveal(const std::string&) override { return true; }
    bool revealFolder(const std::string&) override { return true; }
};

class AboutTest : public ::testing::Test {
protected:
    // The language and the layout direction belong to the whole process, so both are put back
    // here. Otherwise a test running later would start in English or right to left.
    void TearDown() override {
        LocalizationSettings::shared().setLanguage(before_);
        QGuiApplication::setLayoutDirection(Qt::LeftToRight);
    }
    // Setting the language is followed by a LanguageChange event sent to view by hand. sendEvent
    // delivers it before returning, so the texts can be compared at once. Other views made by a
    // test do not receive it.
    void choose(AppLanguage language) {
        LocalizationSettings::shared().setLanguage(language);
        QEvent change(QEvent::LanguageChange);
        QCoreApplication::sendEvent(&view, &change);
    }
    // The next visible widget after `widget` in the window's column.
    QWidget* visibleAfter(QWidget* widget) {
        // Layout items that hold no widget, such as spacing, are skipped. The result is null when
        // the widget is not in the column or nothing unhidden follows it.
        auto* column = view.layout();
        bool found = false;
        for (int i = 0; i < column->count(); ++i) {
            auto* item = column->itemAt(i)->widget();
            if (!item) continue;
            // This comes before the match below, so the widget itself is never returned.
            // isHidden() looks at the widget's own state, not at whether the window is on screen.
            if (found && !item->isHidden()) return item;
            if (item == widget) found = true;
        }
        return nullptr;
    }

    // Members are initialised in this order: the language is saved before a test can change it,
    // and the status and opener exist before the view that receives them. The view is also
    // destroyed first.
    AppLanguage before_ = LocalizationSettings::shared().language();
    FakeUpdateStatus updates;
    std::shared_ptr<RecordingOpener> opener = std::make_shared<RecordingOpener>();
    AboutView view{updates, json::Value{{"CFBundleShortVersionString", "0.1.0"}}, opener};
};

// Only a JSON string counts as a version; the number 2 gives the dash and is not converted to
// text.
TEST(AboutVersion, TheStringValueElseADash) {
    struct Case {
        const char* what;
        json::Value info;
        const char* version;
    } cases[] = {
        {"a string", {{"CFBundleShortVersionString", "2.4.1"}}, "2.4.1"},
        {"missing", json::Value::object(), "—"},
        {"a number", {{"CFBundleShortVersionString", 2}}, "—"},
        {"no Info.json", json::Value(), "—"},
    };
    FakeUpdateStatus updates;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(AboutView::version(c.info), c.version);
        AboutView view(updates, c.info, nullptr);
        // The expected line goes through the same translation lookup, so the check does not depend
        // on the current language. For the first row the placeholder becomes 2.4.1.
        EXPECT_EQ(view.versionLine()->text().toStdString(), L10n::string("版本 %@ · 预览版", {c.version}));
    }
}

TEST_F(AboutTest, EachReasonInTheChosenLanguageAndNoneWhileUpdatesWork) {
    choose(AppLanguage::english);
    struct Case {
        const char* reason;
        const char* english;
    } cases[] = {
        {"在线更新需要从已安装的 Orlivo 应用中使用。", "Online updates work only in an installed copy of Orlivo."},
        {"在线更新配置不完整，请重新安装 Orlivo。", "Online updates are not fully configured. Please reinstall Orlivo."},
        {"无法启动在线更新，请重新启动应用后再试。",
         "Online updates could not start. Please restart the app and try again."},
    };
    view.show();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.english);
        // The status gives the reason as its Chinese source text, and the view has to translate it
        // for display.
        updates.set(c.reason, false);
        EXPECT_TRUE(view.reasonLine()->isVisible());
        EXPECT_EQ(view.reasonLine()->text().toStdString(), c.english);
        EXPECT_EQ(visibleAfter(view.checkButton()), view.reasonLine());
    }
    // Measured with the last reason still shown, to compare with the height once it is gone.
    int withReason = view.height();
    updates.set(std::nullopt, true);
    EXPECT_FALSE(view.reasonLine()->isVisible());
    EXPECT_NE(dynamic_cast<OrlivoRule*>(visibleAfter(view.checkButton())), nullptr)
        << "the divider follows the check button";
    EXPECT_LT(view.height(), withReason) << "the window follows its content";
    EXPECT_EQ(view.width(), AboutView::kWidth);
}

TEST_F(AboutTest, TheCheckFollowsTheStatus) {
    view.show();
    EXPECT_FALSE(view.checkButton()->isEnabled());
    // Qt ignores click() on a disabled button, so the count must stay at zero.
    view.checkButton()->click();
    EXPECT_EQ(updates.checks, 0);
    updates.set(std::nullopt, true);
    EXPECT_TRUE(view.checkButton()->isEnabled());
    view.checkButton()->click();
    EXPECT_EQ(updates.checks, 1);
}

TEST(AboutSite, OnlyAnAbsoluteHttpsAddressIsLinked) {
    struct Case {
        const char* what;
        json::Value address;
        bool linked;
    } cases[] = {
        {"https with a path", "https://orlivo.example/about?from=app", true},
        {"http", "http://orlivo.example/", false},
        {"no scheme", "orlivo.example/about", false},
        {"relative", "/about", false},
        {"empty host", "https:///about", false},
        {"a user", "https://someone@orlivo.example/", false},
        {"not a URL", "https://orlivo example", false},
        {"not a string", 7, false},
        {"missing", nullptr, false},
    };
    FakeUpdateStatus updates;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto info = json::Value::object();
        // A null address in the table stands for a missing key, so nothing is written to the info.
        if (!c.address.is_null()) info["MVProductWebsiteURL"] = c.address;
        auto opener = std::make_shared<RecordingOpener>();
        AboutView view(updates, info, opener);
        // Stops the test on a mismatch, because the click below would otherwise go through a null
        // link.
        ASSERT_EQ(view.siteLink() != nullptr, c.linked);
        if (!c.linked) continue;
        view.siteLink()->click();
        ASSERT_EQ(opener->opened.size(), 1u);
        // The whole address must reach the opener, including the path and the query ?from=app of
        // the first row.
        EXPECT_EQ(opener->opened.front().toString().toStdString(), c.address.get<std::string>());
    }
}

TEST_F(AboutTest, ArabicLaysTheWindowOutRightToLeft) {
    auto site = std::make_shared<RecordingOpener>();
    // A view of its own is needed, since the fixture's info has no site address and therefore no
    // link.
    AboutView linked(updates, json::Value{{"MVProductWebsiteURL", "https://orlivo.example/"}}, site);
    QGuiApplication::setLayoutDirection(Qt::RightToLeft);
    linked.show();
    // Lets pending layout work finish before positions are read.
    QCoreApplication::processEvents();
    auto* logo = linked.findChild<OrlivoLogo*>();
    auto* wordmark = linked.findChild<OrlivoWordmark*>();
    ASSERT_TRUE(logo && wordmark);
    EXPECT_GT(logo->x(), wordmark->x()) << "the logo leads, on the right";
    // QRect::right() is the last pixel inside, one less than left plus width, hence the -1. With a
    // width of 400 and a padding of 20, for example, it would be 379.
    EXPECT_EQ(logo->geometry().right(), AboutView::kWidth - AboutView::kPadding - 1);
    EXPECT_EQ(linked.siteLink()->geometry().right(), AboutView::kWidth - AboutView::kPadding - 1);
    EXPECT_EQ(linked.checkButton()->geometry().right(), AboutView::kWidth - AboutView::kPadding - 1);
}

}  // namespace
}  // namespace murnvale::app::testing
