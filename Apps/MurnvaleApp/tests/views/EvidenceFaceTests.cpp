// The evidence pane's rules as tables: titles, the original's location
// without user information, the score text, protected previews and the
// media row's times.
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "Views/EvidenceFace.h"
#include "murnvale/sharedprotocol/Localization.h"

namespace murnvale::app {
namespace {

// The name stays a.pdf and the modality stays document whatever path is given, so a test that
// needs another type must change those fields itself. The excerpt is empty and no similarity is
// set.
SearchResult hit(std::string path = "/x/Docs/a.pdf") {
    SearchResult r("id-1", "file-1", std::move(path), "a.pdf", Modality::document, "", Locator("第 1 页"), 0.5,
                   "文件名匹配");
    return r;
}
// Works on its own copy of the hit, so one base hit can serve several rows. The locator's kind is
// overwritten even when the argument is left out; a kind set before the call is lost.
SearchResult withSource(SearchResult r, std::string provider, bool cloud, std::optional<std::string> url,
                        std::optional<WorkContentKind> kind = std::nullopt) {
    r.source = WorkResultSource("s", std::move(provider), cloud, std::nullopt,
                                url ? Url::parse(*url) : std::nullopt);
    r.locator.kind = kind;
    return r;
}

// Each row runs one hit with default preview inputs and compares the whole button and location
// block. A browser hit with a file: address or a password is expected to be disabled, while the
// cloud hit with a user name keeps its buttons and just shows the address without "u@".
TEST(EvidenceFace, TitlesLocationAndMissingOriginalByKindOfHit) {
    SearchResult notes = withSource(hit("/p/NoteStore.sqlite"), "apple-notes", false, std::nullopt);
    struct Case {
        const char* what;
        SearchResult result;
        std::string open, copy, location, heading;
        // `missing` is the negated expectation for both the open and the copy button. `reveal` is
        // independent of it: the browser rows with a missing original still offer it, and the
        // enabled cloud rows do not.
        bool missing, reveal;
    } cases[] = {
        {"local file", hit(), "打开文件", "复制路径", "/x/Docs/a.pdf", "文件位置", false, true},
        {"browser https", withSource(hit(), "chrome", false, "https://h/x", WorkContentKind::page), "打开网页",
         "复制链接", "https://h/x", "原始出处", false, true},
        {"browser file:", withSource(hit(), "chrome", false, "file:///etc/x", WorkContentKind::page), "打开网页",
         "复制链接", "file:///etc/x", "原始出处", true, true},
        {"browser with password", withSource(hit(), "firefox", false, "https://u:p@h/x", WorkContentKind::bookmark),
         "打开网页", "复制链接", "https://h/x", "原始出处", true, true},
        {"Notes", notes, "打开备忘录", "复制内容", "备忘录 · 本机已保存的内容", "原始出处", false, false},
        {"cloud https", withSource(hit(), "feishu", true, "https://u@h:8/x?q#f"), "打开原内容", "复制链接",
         "https://h:8/x?q#f", "原始出处", false, false},
        {"cloud http", withSource(hit(), "feishu", true, "http://h/x"), "打开原内容", "复制链接", "http://h/x",
         "原始出处", false, false},
        {"cloud without link", withSource(hit(), "feishu", true, std::nullopt), "打开原内容", "复制链接",
         "/x/Docs/a.pdf", "原始出处", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const EvidenceFace face = evidenceFace(c.result, {});
        EXPECT_EQ(face.openTitle, c.open);
        EXPECT_EQ(face.copyTitle, c.copy);
        EXPECT_EQ(face.location, c.location);
        EXPECT_EQ(face.locationHeading, c.heading);
        EXPECT_EQ(face.openEnabled, !c.missing);
        EXPECT_EQ(face.copyEnabled, !c.missing);
        EXPECT_EQ(face.reveal, c.reveal);
    }
}

// The text comes from the similarity and not from the ranking score, with three decimals: 0.5 and
// 0.1 give 0.500. An absent or NaN similarity gives no text at all, even when the ranking score is
// a usable number.
TEST(EvidenceFace, ScoreTextInTheLanguagesLocale) {
    auto scored = [](std::optional<double> semantic, double fused) {
        SearchResult r = hit();
        r.semanticScore = semantic;
        r.score = fused;
        return r;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(scoreText(scored(0.5, 0.1))->text, "相似度 0.500");
    // The fused ranking score is internal: a hit without a similarity shows no score.
    EXPECT_FALSE(scoreText(scored(std::nullopt, 0.01639)));
    EXPECT_FALSE(scoreText(scored(nan, 0.01639)));
    EXPECT_FALSE(scoreText(scored(nan, std::numeric_limits<double>::infinity())));
    EXPECT_EQ(scoreText(scored(0.5, 0))->tooltip, "余弦相似度，越高表示内容越接近查询；不是置信度或百分比。");

    // The language is shared by the whole process, so the same hit is formatted again without
    // being rebuilt. French changes the decimal sign, Arabic the digits too.
    LocalizationSettings::shared().setLanguage(AppLanguage::french);
    EXPECT_EQ(scoreText(scored(0.5, 0))->text, "Similarité 0,500");
    LocalizationSettings::shared().setLanguage(AppLanguage::arabic);
    // U+2068 and U+2069 open and close a directional isolate, which keeps the number's own order
    // inside right-to-left text.
    EXPECT_EQ(scoreText(scored(0.5, 0))->text, "التشابه \u2068٠٫٥٠٠\u2069") << "Arabic digits, isolated";
    // Put back because the other tests in this program compare Chinese texts and would fail under
    // the language left behind.
    LocalizationSettings::shared().setLanguage(AppLanguage::simplifiedChinese);
}

// A file needs the protected preview when it lies inside a root that has a source ID, with the
// downloads source excepted. A root without a source ID does not count.
TEST(EvidenceFace, ProtectedPreviewOnlyInsideNonStandardEnhancedRoots) {
    auto root = [](std::string path, std::optional<std::string> source) {
        RootRecord r("R", std::move(path));
        r.enhancedSourceID = std::move(source);
        return r;
    };
    // The root /a/b is there for the comparison by whole path components: /a/b/c/file.txt is
    // inside it, /a/bc/file.txt just shares its first characters. The row with ".." expects the
    // path to be normalised before it is compared.
    const std::vector<RootRecord> roots{root("/home/u/Mail", "apple-mail"), root("/home/u/Downloads", "downloads"),
                                        root("/a/b", "wechat"), root("/plain", std::nullopt)};
    struct Case {
        std::string path;
        bool expected;
    } cases[] = {{"/home/u/Mail/V10/x.emlx", true}, {"/home/u/Mail/../Mail/y.pdf", true},
                 {"/home/u/Downloads/z.pdf", false}, {"/a/bc/file.txt", false}, {"/a/b/c/file.txt", true},
                 {"/plain/p.pdf", false}};
    for (const auto& c : cases) EXPECT_EQ(needsProtectedPreview(hit(c.path), roots), c.expected) << c.path;
    // The path lies in a protected root, but a cloud source takes the hit out of the rule.
    EXPECT_FALSE(needsProtectedPreview(withSource(hit("/home/u/Mail/x"), "feishu", true, std::nullopt), roots));
}

// Goes from the bare hit to the loaded state for each kind of preview, changing one input at a
// time so that a failure points at the input that caused it.
TEST(EvidenceFace, PreviewElementsFollowTheStateAndTheHit) {
    SearchResult docx = hit("/d/report.docx");
    // The helper named the file a.pdf; name and path have to agree before the hit can stand for a
    // Word file.
    docx.name = "report.docx";
    docx.locator.page = 3;
    EXPECT_EQ(evidenceFace(docx, {}).page, EvidenceFace::Page::spinner);
    auto pages = evidenceFace(docx, {.documentPages = true});
    EXPECT_EQ(pages.page, EvidenceFace::Page::pages);
    EXPECT_EQ(pages.pageNumber, 3);
    EXPECT_TRUE(pages.pageNote);
    EXPECT_FALSE(evidenceFace(hit(), {.documentPages = true}).pageNote) << "a PDF has no page note";
    EXPECT_EQ(evidenceFace(docx, {.documentError = "x"}).pageError, "x");

    SearchResult metadata = withSource(hit(), "feishu", true, "https://h/x");
    metadata.source->availability = WorkContentAvailability::metadataOnly;
    // With metadata alone no page is going to arrive, so the pane must not show the spinner that
    // other documents start with.
    EXPECT_EQ(evidenceFace(metadata, {}).page, EvidenceFace::Page::none);
    EXPECT_TRUE(evidenceFace(metadata, {}).metadataNote);

    SearchResult image = hit("/p/a.png");
    image.modality = Modality::image;
    EXPECT_EQ(evidenceFace(image, {.loadingPreview = true}).image, EvidenceFace::Image::spinner);
    EXPECT_EQ(evidenceFace(image, {}).image, EvidenceFace::Image::unavailable);

    SearchResult video = hit("/v/a.mp4");
    video.modality = Modality::video;
    // The meeting kind is set to show that a video hit is still labelled by its modality.
    video.locator.kind = WorkContentKind::meeting;
    EXPECT_EQ(evidenceFace(video, {}).kindText, "视频");
    EXPECT_FALSE(evidenceFace(video, {}).seekButton);
    // A start time makes the seek button appear; a player is what enables it. The three checks
    // around this line take the two conditions apart.
    video.locator.start = 12.5;
    EXPECT_TRUE(evidenceFace(video, {}).seekButton);
    EXPECT_FALSE(evidenceFace(video, {}).seekEnabled);
    EXPECT_TRUE(evidenceFace(video, {.player = true}).seekEnabled);
    video.source = WorkResultSource("s", "feishu", true);
    video.source->videoOnDemand = true;
    EXPECT_EQ(evidenceFace(video, {}).media, EvidenceFace::Media::cloudVideo);

    SearchResult semantic = hit();
    semantic.reason = "语义相似";
    semantic.semanticScore = 0.61;
    // Confirms the precondition for the next line: the heading of a semantic hit is chosen
    // although there is no excerpt.
    EXPECT_EQ(semantic.excerpt, "");
    EXPECT_EQ(evidenceFace(semantic, {}).passageHeading, "匹配片段");
    EXPECT_EQ(evidenceFace(semantic, {}).reasonSymbol, "sparkles");
    EXPECT_EQ(evidenceFace(hit(), {}).passage, "暂无可预览的文字，可打开原文件查看。");
    EXPECT_EQ(evidenceFace(hit(), {}).reasonSymbol, "doc.text.magnifyingglass");
}

// Without a sound device the player would play silently: the media group says so.
TEST(EvidenceFace, NoSoundDeviceIsSaid) {
    const std::string silent = "没有可用的音频输出设备，播放时不会有声音。";
    SearchResult audio = hit("/a/talk.m4a");
    audio.modality = Modality::audio;
    SearchResult video = hit("/v/a.mp4");
    video.modality = Modality::video;
    SearchResult document = hit("/d/a.pdf");
    struct Case {
        const char* what;
        // A reference, so the hits must outlive the table; they are locals declared before it.
        const SearchResult& hit;
        // The first row leaves `soundOutput` out and expects no message, so the default has to
        // count as a device being present.
        PreviewInputs in;
        std::optional<std::string> message;
    } cases[] = {
        {"audio with a device", audio, {.player = true}, std::nullopt},
        {"audio without one", audio, {.player = true, .soundOutput = false}, silent},
        {"video without one", video, {.player = true, .soundOutput = false}, silent},
        {"a preparation failure says its own", audio, {.soundOutput = false, .documentError = "文件不可访问"},
         "文件不可访问"},
        {"a document has no media group", document, {.soundOutput = false}, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(evidenceFace(c.hit, c.in).mediaError, c.message) << c.what;
}

// Turns a page number counted from 1 into an index counted from 0: page 2 of 3 is index 1. Numbers
// below 1 go to the first page, while a number past the end gives no index, which lets the caller
// leave the view where it is.
TEST(EvidenceFace, PageIndexOfAPageNumber) {
    EXPECT_EQ(pageIndex(2, 3), 1);
    EXPECT_EQ(pageIndex(0, 3), 0);
    EXPECT_EQ(pageIndex(-1, 3), 0);
    EXPECT_EQ(pageIndex(9, 3), std::nullopt);
}

// Seconds are cut, not rounded, so 75.9 reads 01:15. Minutes run past 59 without an hours field:
// 3725 is 62 × 60 + 5, shown as 62:05.
TEST(MediaControlsTimes, TextsDurationsAndRange) {
    struct Case {
        double seconds;
        const char* text;
    } times[] = {{0, "00:00"}, {75.9, "01:15"}, {3725, "62:05"}};
    for (const auto& c : times) EXPECT_EQ(MediaTimes::time(c.seconds), c.text);
    // NaN, infinity and negative values are lengths a player may report before it knows better;
    // they become 0 so that later arithmetic stays finite.
    for (double bad : {std::nan(""), std::numeric_limits<double>::infinity(), -1.0})
        EXPECT_EQ(MediaTimes::duration(bad), 0) << bad;
    // The slider's range is at least one second, which keeps it from collapsing for very short or
    // unknown lengths.
    EXPECT_EQ(MediaTimes::sliderMaximum(0.4), 1);
    EXPECT_EQ(MediaTimes::position(5, 0), 0) << "no duration shows the start";
    EXPECT_EQ(MediaTimes::position(std::nan(""), 10), 0);
    // A position is held between 0 and the duration, so 12 of 10 seconds shows 10.
    EXPECT_EQ(MediaTimes::position(12, 10), 10);
}

}  // namespace
}  // namespace murnvale::app
