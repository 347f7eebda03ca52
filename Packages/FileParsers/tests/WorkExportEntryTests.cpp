// The entry point: size limit, extension dispatch, decoding order, the link
// rule, character references, HTML to text, determinism.
#include <gtest/gtest.h>

#include "ExportTestSupport.h"
#include "murnvale/sharedprotocol/Json.h"

namespace murnvale {
namespace {

using testing::failureOf;
using testing::parseFile;
using testing::repeat;

// Export bytes go through parseFile under a chosen file name, and the chunks or the failure
// message are compared with literals. The helpers below that path, for decoding, links, character
// references and HTML, are also called directly, so their edge cases show without a whole file
// around them. Each test brings its own input and none depends on another having run.
TEST(WorkExportEntry, ReadsAtMostFourMebibytes) {
    // A TSV of one header line and blanks: exactly at the limit it reads, one byte more fails.
    std::string atLimit = "h\n" + std::string(WorkExportParser::kMaximumBytes - 2, ' ');
    // The header and its line break take two bytes, so the blanks bring the total to exactly
    // kMaximumBytes.
    EXPECT_EQ(failureOf([&] { parseFile("limit.tsv", atLimit); }), "");
    EXPECT_EQ(failureOf([&] { parseFile("limit.tsv", atLimit + " "); }), "导出文件超过当前 4 MB 上限，请拆分后导入");
    EXPECT_THROW(WorkExportParser::parse(testing::scratchFolder() / "missing.csv"), std::filesystem::filesystem_error);
}

TEST(WorkExportEntry, DispatchesByLowerCasedExtension) {
    auto upper = parseFile("Note.EML", "");
    ASSERT_EQ(upper.size(), 1u);
    EXPECT_EQ(upper[0].text, "主题：Note.EML\n发件人：\n收件人：\n日期：\n\n\n");
    EXPECT_EQ(upper[0].locator.itemID, "email");
    EXPECT_EQ(upper[0].locator.label, "邮件 · 行 1–6");
    // An extension outside the set gives no chunks rather than a failure.
    EXPECT_TRUE(parseFile("notes.txt", "hello").empty());
    EXPECT_EQ(WorkExportParser::extensions(),
              (std::set<std::string>{"eml", "mbox", "ics", "csv", "tsv", "json", "html", "htm", "vtt", "srt"}));
}

TEST(WorkExportEntry, DecodesUtf8ThenUtf16WithMarkThenLatin1) {
    struct Case {
        const char* name;
        std::string bytes;
        std::string firstCell;
    };
    // In the first case a lone E9 at the end is no valid UTF-8, and without a mark the bytes are
    // then read one per character. The UTF-16 strings pass their length, 20 and 14 bytes, because
    // a plain literal would stop at its first zero byte.
    const std::vector<Case> cases = {
        // Even length, no mark: read as Latin-1, not as UTF-16.
        {"cp1252 even length", "name\r\ncaf\xE9", "café"},
        {"utf-8 with mark", "\xEF\xBB\xBFname\ncaf\xC3\xA9", "café"},
        {"utf-16le with mark", std::string("\xFF\xFEn\0a\0m\0e\0\n\0c\0a\0f\0\xE9\0", 20), "café"},
        {"utf-16be with mark", std::string("\xFE\xFF\0n\0a\0m\0e\0\n\x4E\x2D", 14), "中"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto chunks = parseFile("enc.csv", c.bytes);
        ASSERT_EQ(chunks.size(), 1u);
        EXPECT_EQ(chunks[0].locator.title, c.firstCell);
        EXPECT_EQ(chunks[0].text, "name：" + c.firstCell + "\n");
    }
}

TEST(WorkExportEntry, TextDecodersKeepTheirContracts) {
    // The cut-off sequence E2 82 becomes a single U+FFFD, and the z after it survives.
    EXPECT_EQ(exports::utf8Lenient("a\xE2\x82z\xFF"), "a\xEF\xBF\xBDz\xEF\xBF\xBD");
    // 80 and 9F map to the euro sign and Ÿ; 81 has no character in the code page and passes
    // through as U+0081.
    EXPECT_EQ(exports::windows1252("\x80\x81\x9F"), "\xE2\x82\xAC\xC2\x81\xC5\xB8");
    EXPECT_FALSE(exports::utf16WithBom(std::string("\xFF\xFE\x00\xD8", 4)));  // unpaired surrogate
    EXPECT_FALSE(exports::utf8Strict("\xED\xA0\x80"));                        // encoded surrogate
}

TEST(WorkExportEntry, SafeLinkAcceptsOnlyPlainHttps) {
    // The scheme is matched as written, so capital HTTPS is turned down, and user info is refused
    // with or without a password.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"https://example.com/a?b#c", true}, {"http://example.com", false}, {"HTTPS://example.com", false},
        {"https://user@example.com", false}, {"https://user:pw@example.com", false}, {"ftp://example.com", false},
        {"https://exa mple.com", false},
    };
    for (const auto& [text, safe] : cases) {
        SCOPED_TRACE(text);
        auto link = exports::safeLink(std::optional<std::string>(text));
        EXPECT_EQ(link.has_value(), safe);
        if (link) EXPECT_EQ(link->absoluteString(), text);
    }
}

TEST(WorkExportEntry, DecodesCharacterReferencesInOnePass) {
    // A number that is no Unicode scalar value, such as a surrogate or one above 10FFFF, leaves
    // the reference as it stood. Zero is accepted and puts a real zero byte in the text, which is
    // why that expected string gives its length.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"&#x41;&#65;", "AA"},
        {"&#X41;", "&#X41;"},          // upper-case X is no reference
        {"&#xD800;&#55296;", "&#xD800;&#55296;"},
        {"&#x110000;&#99999999999;", "&#x110000;&#99999999999;"},
        {"&amp;lt;", "&lt;"},
        {"&#38;#60;", "&#60;"},        // decoded text is not read again
        {"&nbsp;&lt;&gt;&quot;&#39;&amp;", " <>\"'&"},
        {"&#x;&#;&", "&#x;&#;&"},
        {std::string("a&#0;b"), std::string("a\0b", 3)},
    };
    for (const auto& [in, out] : cases) {
        SCOPED_TRACE(in);
        EXPECT_EQ(exports::entities(in), out);
    }
}

TEST(WorkExportEntry, PlainHtmlFollowsTheTagRules) {
    // The ends are trimmed after tags are replaced, so the first case goes from a space, a, a
    // break, a space, b and a break to its expected text. Names must match whole: scripts is not
    // script, and h7 breaks no line as h1 does. A < with no > after it stays as text.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"<p>a</p><p>b</p>", "a\n b"},
        {"x<script type=a>var s='</p>';</script >y<STYLE>p{}</style>z", "xyz"},
        {"<scripts>k</scripts>", "k"},
        {"a<br/>b<BR >c<br", "a\nb\nc<br"},
        {"<h1>T</h1 ><h7>u</h7>", "T\n u"},
        {"  <div> &amp;lt; </div>\n", "&lt;"},
        {"<a<b>c", "c"},
        {"1 < 2", "1 < 2"},
    };
    for (const auto& [in, out] : cases) {
        SCOPED_TRACE(in);
        EXPECT_EQ(WorkExportParser::plainHTML(in), out);
    }
}

TEST(WorkExportEntry, SameBytesGiveTheSameChunks) {
    const std::string json = R"({"items":[{"b":1,"a":{"z":2,"é":3,"y":[true,null]},"id":"x"}]})";
    auto first = parseFile("same.json", json), second = parseFile("same.json", json);
    // Sizes must agree before the loop indexes both lists.
    ASSERT_EQ(first.size(), second.size());
    for (std::size_t i = 0; i < first.size(); ++i) EXPECT_EQ(json::encode(first[i]), json::encode(second[i]));
    // Object keys come out sorted at every depth, with é after z, while the array keeps its own
    // order.
    EXPECT_EQ(first[0].text,
              "{\n  \"a\" : {\n    \"y\" : [\n      true,\n      null\n    ],\n    \"z\" : 2,\n    \"é\" : 3\n  },\n"
              "  \"b\" : 1,\n  \"id\" : \"x\"\n}\n");
}

}  // namespace
}  // namespace murnvale
