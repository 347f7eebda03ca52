// The preparation panel's face as a function of what it reads: which of the
// four faces wins, its title, line, indicator and button, the action's
// title rules and the bar's divisor.
#include <gtest/gtest.h>

#include <sstream>

#include "Views/ModelPreparationFace.h"

namespace murnvale::app {
namespace {


using Face = PreparationFace;
using P = ModelDownloadProgress;

// Flattens a face into one line for the failure messages of the table below. A missing title, line
// or button prints as "-", so it can be told from an empty string, and the marks for stars, pause
// and disabled appear only when they apply. The kind and indicator print as their enum numbers.
// The comparison itself is the face's own ==, so a new field should be added here too, or a
// mismatch in it prints two equal lines.
std::string describe(const Face& f) {
    std::ostringstream out;
    out << "kind " << static_cast<int>(f.kind) << ", title " << f.title.value_or("-") << (f.titleSymbol ? " (stars)" : "")
        << ", line " << f.line.value_or("-") << ", indicator " << static_cast<int>(f.indicator) << ", fraction "
        << f.fraction << ", bytes '" << f.byteText << "'" << (f.pause ? ", pause" : "") << ", button "
        << f.button.value_or("-") << (f.buttonEnabled ? "" : " (disabled)");
    return out.str();
}

// Signed in, connected, nothing downloaded, nothing installed.
PreparationInputs ready() {
    PreparationInputs in;
    in.signedIn = true;
    in.connected = true;
    // The counters' total and the release size start out equal. A test that must show which of the
    // two is read has to set them apart, as the last test here does.
    in.total = 666'642'144;
    in.releaseSize = 666'642'144;
    return in;
}

// Lets a table row name only what differs from the ready state. The change runs on a fresh copy,
// so rows cannot affect each other, and the template parameter takes the rows' generic lambdas
// without a std::function.
template <class F>
PreparationInputs with(F change) {
    auto in = ready();
    change(in);
    return in;
}

// Builds an expected face from the four parts that nearly every row sets. Indicator, fraction,
// byte text, pause, stars and the enabled flag keep the defaults of Face; the wrappers in the test
// below change them where a row needs it.
Face face(Face::Kind kind, std::optional<std::string> title, std::optional<std::string> line,
          std::optional<std::string> button) {
    Face f;
    f.kind = kind;
    f.title = std::move(title);
    f.line = std::move(line);
    f.button = std::move(button);
    return f;
}

constexpr const char* kSignInLine = "请先登录 Valdrune 账户，再准备内容搜索。";
constexpr const char* kFirstUse = "首次使用时会下载内容搜索所需的资源，文件内容只在这台电脑上处理。";
constexpr const char* kPausedLine = "下载已暂停，继续时会保留已下载的部分。";
constexpr const char* kEnable = "启用内容搜索 · 666.6 MB";

TEST(ModelPreparationFace, FacesTitlesLinesAndButtons) {
    using K = Face::Kind;
    using I = Face::Indicator;
    // Takes the face by value and hands it back, so that it can wrap a face(...) call inside the
    // table. The same holds for disabled.
    auto spinner = [](Face f) {
        f.indicator = I::spinner;
        return f;
    };
    auto disabled = [](Face f) {
        f.buttonEnabled = false;
        return f;
    };
    auto loading = spinner(face(K::loadingModel, "正在准备内容搜索", std::nullopt, std::nullopt));
    // The stars belong to the title: the loading row without a title expects the plain spinner
    // face, with no symbol.
    loading.titleSymbol = true;
    // The face once bytes are counted. Its title is fixed here because it shows even when the
    // caller asks for none, as the row with a quarter of the bytes does.
    auto bar = [](double fraction, std::string bytes) {
        auto f = face(K::downloading, "正在下载内容搜索所需资源", std::nullopt, std::nullopt);
        f.indicator = I::bar;
        f.fraction = fraction;
        f.byteText = std::move(bytes);
        f.pause = true;
        return f;
    };
    struct Case {
        const char* name;
        PreparationInputs in;
        // The second argument of preparationFace. Without it the sign-in, loading and ready faces
        // lose their title, while the downloading face keeps its own.
        bool showsTitle;
        Face expected;
    };
    // Several rows set more than one state to pin the precedence: signed out beats loading and
    // downloading, and loading beats a busy download. In the row with a total of 0, the report
    // says 0 bytes but the counter says 1, and the expected fraction is 1 / 1 = 1.0; so the bar
    // reads the counters and not the report, while the text still names the zero total. On the
    // ready face an error replaces the paused line, and the button says continue when there is a
    // pause or at least one received byte, else retry.
    const std::vector<Case> cases{
        {"signed out", with([](auto& in) { in.signedIn = false; }), true,
         face(K::signIn, "准备内容搜索", kSignInLine, "登录与账户")},
        {"signed out, confirming the sign-in: the button stays enabled",
         with([](auto& in) { in.signedIn = false; in.accountBusy = true; }), false,
         face(K::signIn, std::nullopt, "正在确认 Valdrune 账户的登录状态…", "正在确认登录…")},
        {"signed out wins over a running download",
         with([](auto& in) { in.signedIn = false; in.downloadBusy = true; in.loadingModel = true; }), false,
         face(K::signIn, std::nullopt, kSignInLine, "登录与账户")},
        {"loading", with([](auto& in) { in.loadingModel = true; in.downloadBusy = true; }), true, loading},
        {"loading without title: the spinner alone", with([](auto& in) { in.loadingModel = true; }), false,
         spinner(face(K::loadingModel, std::nullopt, std::nullopt, std::nullopt))},
        {"downloading, no report yet: its title even without title",
         with([](auto& in) { in.downloadBusy = true; in.progress = P::authorizing(); }), false,
         spinner(face(K::downloading, "正在准备内容搜索", std::nullopt, std::nullopt))},
        {"verifying", with([](auto& in) { in.downloadBusy = true; in.progress = P::verifying(); }), true,
         spinner(face(K::downloading, "正在准备内容搜索", std::nullopt, std::nullopt))},
        {"downloading a quarter",
         with([](auto& in) { in.downloadBusy = true; in.progress = P::downloading(250, 1000); in.received = 250; in.total = 1000; }),
         false, bar(0.25, "250 字节 / 1 KB")},
        {"downloading with a total of 0 divides by 1",
         with([](auto& in) { in.downloadBusy = true; in.progress = P::downloading(0, 0); in.received = 1; in.total = 0; }),
         true, bar(1.0, "1 字节 / 零 KB")},
        {"ready, nothing yet", ready(), true, face(K::ready, "准备内容搜索", kFirstUse, kEnable)},
        {"ready without title", ready(), false, face(K::ready, std::nullopt, kFirstUse, kEnable)},
        {"paused", with([](auto& in) { in.paused = true; in.received = 40; }), true,
         face(K::ready, "准备内容搜索", kPausedLine, "继续下载")},
        {"an error with a pause shows the error and continues",
         with([](auto& in) { in.paused = true; in.error = "下载服务暂时不可用，请稍后重试。"; }), true,
         face(K::ready, "准备内容搜索", "下载服务暂时不可用，请稍后重试。", "继续下载")},
        {"an error with no byte retries", with([](auto& in) { in.error = "下载的资源不完整，请重新下载。"; }), true,
         face(K::ready, "准备内容搜索", "下载的资源不完整，请重新下载。", "重试下载")},
        {"an error after a partial download continues",
         with([](auto& in) { in.error = "下载暂时中断，已保留下载进度，请重试。"; in.received = 1; }), false,
         face(K::ready, std::nullopt, "下载暂时中断，已保留下载进度，请重试。", "继续下载")},
        {"an error kept in another language is shown in this one",
         with([](auto& in) { in.error = "The disk is full. Please free up space and try again."; }), false,
         face(K::ready, std::nullopt, "磁盘空间不足，请释放空间后重试。", "重试下载")},
        {"installed, not loaded", with([](auto& in) { in.installed = true; in.paused = true; in.received = 9; }), true,
         face(K::ready, "内容搜索已暂停", std::nullopt, "恢复内容搜索")},
        {"installed with an error", with([](auto& in) { in.installed = true; in.error = "下载服务暂时不可用，请稍后重试。"; }),
         true, face(K::ready, "内容搜索已暂停", "下载服务暂时不可用，请稍后重试。", "恢复内容搜索")},
        {"disconnected: disabled, not hidden", with([](auto& in) { in.connected = false; }), false,
         disabled(face(K::ready, std::nullopt, kFirstUse, kEnable))},
        {"pausing content search: disabled", with([](auto& in) { in.installed = true; in.pausingModel = true; }), false,
         disabled(face(K::ready, std::nullopt, std::nullopt, "恢复内容搜索"))},
    };
    for (const auto& c : cases) {
        auto got = preparationFace(c.in, c.showsTitle);
        // Compares with == inside EXPECT_TRUE so that the message can print both faces through
        // describe. A failing row does not stop the rows after it.
        EXPECT_TRUE(got == c.expected) << c.name << "\n  got      " << describe(got) << "\n  expected "
                                       << describe(c.expected);
    }
}

TEST(ModelPreparationFace, TheEnableTitleNamesTheReleaseSize) {
    auto in = ready();
    // 958'936'540 / 1'000'000 = 958.94, shown as 958.9 MB. With a total of 5 beside it, a title
    // built from the counters could not pass.
    in.releaseSize = 958'936'540;
    in.total = 5;  // the counters do not name the size
    EXPECT_EQ(actionTitle(in), "启用内容搜索 · 958.9 MB");
}

}  // namespace
}  // namespace murnvale::app
