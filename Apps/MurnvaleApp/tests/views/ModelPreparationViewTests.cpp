// The preparation panel on screen (offscreen), one case per face: what is
// visible, what the buttons do, and the redraw when a store changes.
#include <gtest/gtest.h>

#include <QLabel>
#include <QProgressBar>
#include <QPushButton>

#include "App/PageParts.h"
#include "Stores/AccountSession.h"
#include "Stores/ModelDownloadStore.h"
#include "Views/ModelPreparationView.h"
#include "support/AccountSessionProbe.h"
#include "support/AppStoreProbe.h"
#include "support/ScriptedDownloader.h"
#include "support/StoreFixture.h"

namespace murnvale::app::testing {
namespace {

using namespace std::chrono_literals;
using P = ModelDownloadProgress;

// Runs the panel over a real AppStore whose agent and downloader are scripted. A test makes its
// views as locals, so they are gone before the fixture takes the store down.
class PreparationViewTest : public ::testing::Test {
protected:
    PreparationViewTest() {
        auto services = parts.services(agent.options());
        // The scripted downloader has to be in the services before the store is built from them.
        // The tests keep their own pointer to it, to set its script and count its calls.
        services.modelDownloader = downloader;
        store = std::make_unique<AppStore>(services);
    }
    // A script that waits for a stop would leave a download running, so the task is cancelled and
    // the event loop turned until the store is idle, all while the store and the downloader still
    // exist. A test that never started a download has no task, hence the check.
    ~PreparationViewTest() override {
        if (const auto& task = store->modelDownload().task()) task->cancel();
        pumpUntil([&] { return !store->modelDownload().isBusy(); });
    }
    std::unique_ptr<ModelPreparationView> show(bool showsTitle) {
        // The panel gets its parts from the store, so the store must outlive the returned view.
        auto view = std::make_unique<ModelPreparationView>(preparationParts(*store), showsTitle);
        view->resize(480, 200);
        view->show();
        return view;
    }
    void signIn() {
        // Puts the account into the signed-in state through the probe, with no sign-in flow.
        // Nothing here connects the agent, so the ready face that follows has a disabled button
        // until a test sets the connection.
        AccountSessionProbe(store->account()).signIn("user-1", std::function<std::string()>([] { return "token"; }));
    }
    // Visible children: title, line, bar, spinner, bytes with pause, sign-in, action.
    static std::string shown(const ModelPreparationView& v) {
        std::string s;
        // isVisible is false for a child whose window is not shown, so the letters mean something
        // only after show(). The order of this list fixes the order of the letters: a title, a bar
        // and a pause button always read "TBP". The bytes have no letter of their own; the pause
        // button stands for them.
        for (auto [widget, letter] : {std::pair<QWidget*, char>{v.titleLabel(), 'T'}, {v.lineLabel(), 'L'},
                                      {v.progressBar(), 'B'}, {v.spinner(), 'S'}, {v.pauseButton(), 'P'},
                                      {v.signInButton(), 'I'}, {v.actionButton(), 'A'}})
            if (widget->isVisible()) s += letter;
        return s;
    }

    // Members are destroyed in reverse, so the store goes first and the agent, parts and
    // downloader it was built from go after it.
    ScriptedAgent agent;
    StoreParts parts;
    std::shared_ptr<ScriptedDownloader> downloader = std::make_shared<ScriptedDownloader>();
    std::unique_ptr<AppStore> store;
};

TEST_F(PreparationViewTest, SignInFaceOpensTheAccountAndStaysEnabledWhileBusy) {
    auto view = show(true);
    EXPECT_EQ(shown(*view), "TLI");
    EXPECT_EQ(view->signInButton()->text(), "登录与账户");
    view->signInButton()->click();
    EXPECT_TRUE(store->account().showAccount());

    // No event loop runs between this change and the checks, so the panel has to redraw within the
    // store's notification.
    AccountSessionProbe(store->account()).setBusy(true);
    EXPECT_EQ(view->signInButton()->text(), "正在确认登录…");
    EXPECT_TRUE(view->signInButton()->isEnabled());

    signIn();
    EXPECT_EQ(shown(*view), "TLA") << "redrawn when the account changes";
}

TEST_F(PreparationViewTest, LoadingFaceShowsTheSpinner) {
    signIn();
    // Two panels over one store: the same change has to reach both, and only the titled one may
    // show the title with the spinner.
    auto titled = show(true);
    auto bare = show(false);
    AppStoreProbe(*store).setLoadingModel(true);
    EXPECT_EQ(shown(*titled), "TS");
    EXPECT_EQ(titled->titleLabel()->text(), "正在准备内容搜索");
    EXPECT_EQ(shown(*bare), "S");
}

TEST_F(PreparationViewTest, DownloadingFaceShowsTheBytesAndPauses) {
    signIn();
    auto view = show(false);
    // The script is set before start, since the download may read it as soon as it begins. After
    // its single report the download stays busy, which keeps the bar on screen until the pause
    // below.
    downloader->setScript(reportThenWaitForStop({P::downloading(250'000, 1'000'000)}));
    store->modelDownload().start(store->account(), {});
    // Start makes the store busy at once, before any report. The panel was made without a title
    // and still shows one here, because the downloading face brings its own.
    EXPECT_EQ(shown(*view), "TS") << "before the first report";
    ASSERT_TRUE(pumpUntil([&] { return store->modelDownload().received() == 250'000; }));
    EXPECT_EQ(shown(*view), "TBP");
    EXPECT_EQ(view->titleLabel()->text(), "正在下载内容搜索所需资源");
    // 250'000 of 1'000'000 bytes is a quarter, whatever range the bar uses; the integer division
    // matches as long as the bar rounds down the same way or its maximum divides by 4.
    EXPECT_EQ(view->progressBar()->value(), view->progressBar()->maximum() / 4);
    EXPECT_EQ(view->byteLabel()->text(), "250 KB / 1 MB");

    view->pauseButton()->click();
    // The click only asks for the stop, and the download ends in a later turn of the event loop.
    // The 250'000 bytes stay counted, so the button then offers to continue.
    ASSERT_TRUE(pumpUntil([&] { return !store->modelDownload().isBusy(); }));
    EXPECT_EQ(shown(*view), "LA");
    EXPECT_EQ(view->lineLabel()->text(), "下载已暂停，继续时会保留已下载的部分。");
    EXPECT_EQ(view->actionButton()->text(), "继续下载");
}

TEST_F(PreparationViewTest, ReadyFaceStartsTheDownloadOnlyWhileConnected) {
    signIn();
    auto view = show(true);
    EXPECT_EQ(shown(*view), "TLA");
    // The button is visible but disabled: a missing connection does not change which face is
    // shown.
    EXPECT_FALSE(view->actionButton()->isEnabled()) << "not connected";
    AppStoreProbe(*store).setConnected(true);
    ASSERT_TRUE(view->actionButton()->isEnabled());
    EXPECT_EQ(view->actionButton()->text().toStdString(), "启用内容搜索 · 666.6 MB");

    // A script without reports: the download runs but never counts a byte, so the panel stays on
    // the spinner and does not go on to the bar.
    downloader->setScript(reportThenWaitForStop({}));
    view->actionButton()->click();
    ASSERT_TRUE(pumpUntil([&] { return downloader->calls() == 1; }));
    EXPECT_EQ(shown(*view), "TS");
}

// The panel's sentences take the panel's width and wrap there, in every
// language, instead of a narrow column with letters cut off.
TEST_F(PreparationViewTest, TheLineTakesTheWholeWidth) {
    auto& settings = LocalizationSettings::shared();
    // The language setting is shared by the whole process, so the old value is kept and put back
    // at the end for the tests that follow.
    const auto before = settings.language();
    for (bool title : {false, true}) {
        auto view = show(title);
        for (AppLanguage language : language::supported) {
            SCOPED_TRACE(std::string(language::rawValue(language)) + (title ? " with title" : ""));
            settings.setLanguage(language);
            // The new texts arrive through the event loop. The Chinese sentence is the lookup key,
            // so L10n::string gives the expected wording in whichever language was just set.
            ASSERT_TRUE(pumpUntil([&] {
                return view->lineLabel()->text().toStdString() == L10n::string("请先登录 Valdrune 账户，再准备内容搜索。");
            }));
            // The wrapped line takes its size with the next layout pass, which a busy machine may run late.
            pumpUntil(
                [&] {
                    // Measures the text wrapped at the label's present width, in a box 10'000 high
                    // so that the height does not limit it. The label is large enough when that
                    // height fits into its own.
                    auto* label = view->lineLabel();
                    return label->width() == view->contentsRect().width() &&
                           label->fontMetrics()
                                   .boundingRect(QRect(0, 0, label->width(), 10'000), Qt::TextWordWrap, label->text())
                                   .height() <= label->height();
                },
                30s);
            // The wait's result is not checked. The same two conditions are tested again here, so
            // that a failure prints the actual widths and heights instead of a bare timeout.
            auto* line = view->lineLabel();
            EXPECT_EQ(line->width(), view->contentsRect().width());
            const QRect needed = line->fontMetrics().boundingRect(QRect(0, 0, line->width(), 10'000),
                                                                  Qt::TextWordWrap, line->text());
            EXPECT_LE(needed.height(), line->height()) << "every line is shown";
        }
    }
    settings.setLanguage(before);
}

}  // namespace
}  // namespace murnvale::app::testing
