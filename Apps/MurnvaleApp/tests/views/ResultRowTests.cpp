// The rules of a result row and of the list around it, as tables: the icon
// kind and place of cloud, enhanced local and plain hits, the excerpt, the
// reason and kind texts, the count and the hit a command acts on.
#include <gtest/gtest.h>

#include "Views/ResultRowFace.h"
#include "murnvale/sharedprotocol/Localization.h"
#include "murnvale/sharedprotocol/WorkCatalog.h"

namespace murnvale::app {
namespace {

// The expected texts are Chinese and the language is shared by the whole process, so each test
// starts in simplified Chinese and puts the earlier setting back. TearDown runs after a failed
// test too, so tests may change the language freely.
class ResultRowFaceTest : public ::testing::Test {
protected:
    void SetUp() override {
        before_ = LocalizationSettings::shared().language();
        LocalizationSettings::shared().setLanguage(AppLanguage::simplifiedChinese);
    }
    void TearDown() override { LocalizationSettings::shared().setLanguage(before_); }

private:
    AppLanguage before_ = AppLanguage::system;
};

// A hit with every text filled in: excerpt, page locator and a file name reason. Tests overwrite
// just the field they are about. The file name stays a.pdf whatever the path is.
SearchResult hit(std::string path, Modality modality = Modality::document) {
    SearchResult result("id", "file", path, "a.pdf", modality, "excerpt", Locator("第 2 页"), 1, "文件名匹配");
    return result;
}

TEST_F(ResultRowFaceTest, IconAndPlace) {
    struct Case {
        const char* what;
        std::optional<WorkResultSource> source;
        RowIcon icon;
        std::string location;
    };
    // The flag in the source decides the icon: true gives the cloud, while a named provider with
    // false still gets the file icon. The place is the provider's name when there is one; a local
    // hit with an empty provider or no source falls back to the folder of /x/Docs/a.pdf, that is
    // "Docs".
    const Case cases[] = {
        {"cloud", WorkResultSource("s", "notion", true), RowIcon::cloud, WorkProvider::name("notion")},
        {"cloud without provider", WorkResultSource("s", "", true), RowIcon::cloud, WorkProvider::name("")},
        {"enhanced local", WorkResultSource("s", "chrome", false), RowIcon::file, "Chrome"},
        {"local root", WorkResultSource("s", "", false), RowIcon::file, "Docs"},
        {"no source", std::nullopt, RowIcon::file, "Docs"},
    };
    for (const auto& c : cases) {
        auto result = hit("/x/Docs/a.pdf");
        result.source = c.source;
        auto face = rowFace(result);
        EXPECT_EQ(face.icon, c.icon) << c.what;
        EXPECT_EQ(face.location, c.location) << c.what;
        EXPECT_EQ(face.path, "/x/Docs/a.pdf") << c.what;
    }
    // Pins one provider name as a literal, because the table takes its expected name from the same
    // function that the row may use.
    EXPECT_EQ(WorkProvider::name("notion"), "Notion");
}

TEST_F(ResultRowFaceTest, ExcerptReasonAndKind) {
    struct Excerpt {
        const char* excerpt;
        std::string shown;
    };
    // An excerpt that is empty or all white space gives way to the locator's text. Otherwise each
    // line feed becomes one space and nothing else is touched: " a\t\r\nb\n" turns into " a\t\r b
    // ", keeping the leading space, the tab and the carriage return.
    for (const auto& [excerpt, shown] : {Excerpt{" \n ", L10n::display("第 2 页")}, Excerpt{"", L10n::display("第 2 页")},
                                         Excerpt{"a\nb", "a b"}, Excerpt{" a\t\r\nb\n", " a\t\r b "}}) {
        auto result = hit("/a.pdf");
        result.excerpt = excerpt;
        EXPECT_EQ(rowFace(result).excerpt, shown) << excerpt;
    }

    struct Reason {
        const char* reason;
        std::optional<double> semanticScore;
        std::string text;
        const char* symbol;
    };
    // All rows with a score read as semantic, including the score of 0.0 and the reason that also
    // names a file name match. The row without a score keeps its own reason text and gets the
    // document symbol.
    for (const auto& [reason, semanticScore, text, symbol] :
         {Reason{"语义相似", 0.61, L10n::string("语义相似"), "sparkles"},
          Reason{"内容语义匹配", 0.0, L10n::string("语义相似"), "sparkles"},
          Reason{"文件名匹配；内容语义匹配", 0.52, L10n::string("语义相似"), "sparkles"},
          Reason{"文件名匹配", std::nullopt, L10n::display("文件名匹配"), "doc.text.magnifyingglass"}}) {
        auto result = hit("/a.pdf");
        result.reason = reason;
        result.semanticScore = semanticScore;
        auto face = rowFace(result);
        EXPECT_EQ(face.reason, text) << reason;
        EXPECT_EQ(face.reasonSymbol, symbol) << reason;
    }

    struct Kind {
        Modality modality;
        std::optional<WorkContentKind> kind;
        std::string text;
    };
    // The content kind in the locator names an audio hit that is an email, but a video stays a
    // video even when its kind is meeting. Without a kind the modality gives the title.
    for (const auto& [modality, kind, text] :
         {Kind{Modality::video, WorkContentKind::meeting, L10n::string("视频")},
          Kind{Modality::audio, WorkContentKind::email, title(WorkContentKind::email)},
          Kind{Modality::image, std::nullopt, modality::title(Modality::image)}}) {
        auto result = hit("/a.pdf", modality);
        result.locator.kind = kind;
        EXPECT_EQ(rowFace(result).kind, text) << text;
    }
    EXPECT_EQ(L10n::string("视频"), "视频");
    // Guards the email row above: if both titles were the same word, it would pass no matter which
    // of the two was shown.
    EXPECT_NE(title(WorkContentKind::email), modality::title(Modality::audio));
}

// An image found by its name has no excerpt and the label "图片画面", which
// English, French and Arabic word as the kind itself: the row says "Image"
// once and shows the folder instead.
TEST_F(ResultRowFaceTest, TheKindIsShownOncePerRow) {
    // Goes through all supported languages, because the clash depends on the translation alone.
    for (AppLanguage language : language::supported) {
        LocalizationSettings::shared().setLanguage(language);
        auto result = hit("/home/lin/Pictures/Trips/dusk.jpg", Modality::image);
        result.excerpt = "";
        result.locator = Locator("图片画面");
        const auto face = rowFace(result);
        EXPECT_NE(face.excerpt, face.kind) << language::rawValue(language);
        // The expected value follows the wording: where label and kind are the same word, the
        // excerpt must be the folder without the file name; elsewhere the label itself stays.
        if (L10n::display("图片画面") == modality::title(Modality::image))
            EXPECT_EQ(face.excerpt, "/home/lin/Pictures/Trips") << language::rawValue(language);
        else
            EXPECT_EQ(face.excerpt, L10n::display("图片画面")) << language::rawValue(language);
    }
    auto cloud = hit("/cache/x.png", Modality::image);
    cloud.excerpt = "";
    // With neither excerpt nor locator, a local hit could fall back to its folder. For a cloud hit
    // the path is only a cache place, so the excerpt stays empty.
    cloud.locator = Locator("");
    cloud.source = WorkResultSource("s", "notion", true);
    EXPECT_EQ(rowFace(cloud).excerpt, "") << "no cache path of a cloud item";
}

TEST_F(ResultRowFaceTest, CountIsAPlainNumberInEveryLanguage) {
    EXPECT_EQ(countText(1), "1 个结果");
    // Five digits would show a separator if the number were grouped by locale, as in 12,345; the
    // count of 1 could not reveal that.
    EXPECT_EQ(countText(12345), "12345 个结果");
    LocalizationSettings::shared().setLanguage(AppLanguage::english);
    EXPECT_EQ(countText(12345), "Results: 12345");
    LocalizationSettings::shared().setLanguage(AppLanguage::arabic);
    const auto arabic = countText(12345);
    // Only the separators are checked, because Arabic text may use other digits than 0 to 9. The
    // bytes D9 AC below are U+066C in UTF-8.
    EXPECT_EQ(arabic.find(','), std::string::npos) << arabic;
    EXPECT_EQ(arabic.find("\xD9\xAC"), std::string::npos) << "no Arabic thousands separator: " << arabic;
}

TEST(ResultCommandTarget, FirstInDisplayOrderAmongTheIDs) {
    std::vector<SearchResult> shown;
    for (const char* id : {"a", "b", "c"}) {
        SearchResult result;
        // Position and id are all these rules look at, so the other fields stay at their defaults.
        result.id = id;
        shown.push_back(result);
    }
    struct Case {
        std::set<std::string> ids;
        std::optional<std::size_t> target;
    };
    // The result is a position in the shown list. For {"c", "a"} it is 0, since "a" stands first
    // on screen; for {"b", "c"} it is 1. An empty set or an id that is not shown gives no target,
    // not position 0.
    for (const auto& [ids, target] : {Case{{"b", "c"}, 1}, Case{{"c", "a"}, 0}, Case{{"c"}, 2}, Case{{}, std::nullopt},
                                      Case{{"z"}, std::nullopt}})
        EXPECT_EQ(commandTarget(shown, ids), target) << ids.size();
    EXPECT_EQ(selectedPosition(shown, std::nullopt), std::nullopt);
    // A selection whose hit has left the list has no position, the same as having no selection.
    EXPECT_EQ(selectedPosition(shown, "z"), std::nullopt);
    EXPECT_EQ(selectedPosition(shown, "b"), 1u);
}

}  // namespace
}  // namespace murnvale::app
