// Web pages, bookmark files and subtitle cues.
#include <cmath>

#include <gtest/gtest.h>

#include "ExportTestSupport.h"

namespace murnvale {
namespace {

using testing::parseFile;

// Small pages, bookmark exports and subtitle files written as literals go through parseFile, and
// the chunks that come back are compared by text and by locator. The file name counts as well as
// the bytes, since an untitled page takes it as its title. Subtitle times are checked twice, first
// on subtitleTime alone and then as the start and end of whole cues.
TEST(WebExport, ReadsPages) {
    auto empty = parseFile("blank.html", "<html><body></body></html>");
    ASSERT_EQ(empty.size(), 1u);
    EXPECT_EQ(empty[0].text, "");
    EXPECT_EQ(empty[0].locator.label, "页面");
    EXPECT_EQ(empty[0].locator.itemID, "page");
    EXPECT_EQ(empty[0].locator.title, "blank.html");

    // Most tags turn into one space, while style and script vanish with their content. The five
    // spaces before One stand for </b>, </title>, </head>, <body> and <p>, and </p> gives the line
    // break.
    auto page = parseFile("p.htm",
                          "<head><TITLE lang=en>A &amp; <b>B</b></title><style>body{x}</style>"
                          "<script>alert(1)</script></head><body><p>One</p>Two<a href='https://x.test'>l</a></body>");
    ASSERT_EQ(page.size(), 1u);
    EXPECT_EQ(page[0].locator.title, "A &  B");
    EXPECT_EQ(page[0].text, "A &  B     One\nTwo l\n");
    EXPECT_EQ(page[0].locator.kind, WorkContentKind::page);
    EXPECT_FALSE(page[0].locator.originalURL);
}

TEST(WebExport, ReadsBookmarkFiles) {
    // The netscape-bookmark marker, matched in either case, yields one chunk per link instead of
    // one per page.
    const std::string file =
        "<!DOCTYPE netscape-bookmark-file-1>\n<DL><DT><H3>Folder</H3>\n"
        "<DT><A HREF=\"https://a.test/?x=1&amp;y=2\" ADD_DATE=\"1\">Tom &amp; Jerry</A>\n"
        "<DT><a href='http://b.test/'>Plain</a>\n<DD>description\n"
        "<DT><A HREF=\"https://u:p@c.test/\">Secret</A>\n</DL>";
    auto chunks = parseFile("bookmarks.html", file);
    ASSERT_EQ(chunks.size(), 3u);
    EXPECT_EQ(chunks[0].text, "Tom & Jerry\nhttps://a.test/?x=1&y=2\n");
    EXPECT_EQ(chunks[0].locator.title, "Tom & Jerry");
    EXPECT_EQ(chunks[0].locator.itemID, "bookmark-0");
    EXPECT_EQ(chunks[0].locator.originalURL->absoluteString(), "https://a.test/?x=1&y=2");
    EXPECT_EQ(chunks[0].locator.label, "书签 · 行 1–2");
    // A plain http address or one with user info loses only its URL; the bookmark still gives a
    // chunk and takes a number.
    EXPECT_FALSE(chunks[1].locator.originalURL);
    EXPECT_FALSE(chunks[2].locator.originalURL);
    EXPECT_EQ(chunks[2].locator.itemID, "bookmark-2");
    EXPECT_TRUE(parseFile("none.html", "<!-- NETSCAPE-Bookmark-file-1 --><DL></DL>").empty());
}

TEST(SubtitleExport, ReadsTimes) {
    // Two or three parts make a time, so 1e1:0 is 10 * 60 = 600. Empty parts drop out, leaving 1:2
    // or 62 from ::1::2, and nan or inf adds nothing.
    const std::vector<std::pair<std::string, std::optional<double>>> cases = {
        {"00:01:02,500", 62.5}, {"01:02.5", 62.5}, {"1:00:00", 3600.0}, {"5", std::nullopt}, {"1:2:3:4", std::nullopt},
        {"nan:00:01,000", 1.0}, {"inf:00:04", 4.0}, {"0x1p3:00", std::nullopt}, {"1e400:00", std::nullopt},
        {"+1:-30", 30.0}, {"1e1:0", 600.0}, {"::1::2", 62.0}, {"1.2.3:4", std::nullopt}, {" 1:2", std::nullopt},
    };
    for (const auto& [text, seconds] : cases) {
        SCOPED_TRACE(text);
        auto t = exports::subtitleTime(text);
        EXPECT_EQ(t, seconds);
        if (t) EXPECT_TRUE(std::isfinite(*t));
    }
}

TEST(SubtitleExport, EmitsCuesWithTheirTimes) {
    // The expected texts and times run in parallel, one of each per chunk.
    struct Case {
        const char* name;
        std::string file;
        std::vector<std::string> texts;
        std::vector<std::pair<double, double>> times;
    };
    // A cue ends at a blank line or at the next line of times, and the settings after its end time
    // are ignored.
    const std::vector<Case> cases = {
        {"srt", "1\r\n00:01:02,500 --> 00:01:04,000\r\nHello\r\nthere\r\n\r\n2\r\n00:01:05,000 --> 00:01:06,000\r\nbye\r\n",
         {"Hello\nthere\n", "bye\n"}, {{62.5, 64.0}, {65.0, 66.0}}},
        {"vtt with settings and tags", "WEBVTT\n\nNOTE x\n\nid1\n01:02.500 --> 01:04.000 align:start line:0\n"
                                       "<v Ann>Hi</v> <i>you</i>\n",
         {"Hi   you\n"}, {{62.5, 64.0}}},
        {"bare seconds give nothing", "1 --> 2\ntext\n", {}, {}},
        {"equal times are kept, reversed dropped", "00:01 --> 00:01\na\n\n00:03 --> 00:02\nb\n", {"a\n"}, {{1, 1}}},
        {"no blank line between cues", "00:01 --> 00:02\na\n00:03 --> 00:04\nb\n", {"a\n", "b\n"}, {{1, 2}, {3, 4}}},
        {"tags only", "00:01 --> 00:02\n<b></b>\n", {""}, {{1, 2}}},
        {"non-numbers skipped", "nan:00:01,000 --> inf:00:04,000\nx\n", {"x\n"}, {{1, 4}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The WebVTT case also goes in under an .srt name, so the extension does not decide which
        // syntax is accepted.
        auto chunks = parseFile("cues.srt", c.file);
        std::vector<std::pair<double, double>> times;
        for (const auto& chunk : chunks) {
            times.emplace_back(*chunk.locator.start, *chunk.locator.end);
            EXPECT_FALSE(chunk.locator.itemID);
            EXPECT_FALSE(chunk.locator.kind);
        }
        EXPECT_EQ(testing::texts(chunks), c.texts);
        EXPECT_EQ(times, c.times);
    }
    // A cue left with no text still makes a chunk, and its label then has no line range.
    auto empty = parseFile("tags.vtt", "00:01 --> 00:02\n<b></b>\n");
    ASSERT_EQ(empty.size(), 1u);
    EXPECT_EQ(empty[0].locator.label, "转写");
}

}  // namespace
}  // namespace murnvale
