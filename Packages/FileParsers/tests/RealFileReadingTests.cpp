// Small files of the kinds that real suites of encodings, mail and media
// throw at the parsers: pages and XML in the encoding they declare, MIME
// defaults and RFC 2231 parameters, and media that does not open. Each gives
// its text or the product's message.
#include <gtest/gtest.h>

#include "ExportTestSupport.h"
#include "murnvale/fileparsers/AudioReader.h"
#include "murnvale/fileparsers/DocumentParser.h"

namespace murnvale {
namespace {

using testing::failureOf;
using testing::writeFile;

std::string allText(const std::vector<ParsedChunk>& chunks) {
    std::string text;
    for (const auto& c : chunks) text += c.text + "\n";
    return text;
}

std::string page(const std::string& head, const std::string& body) {
    return "<html><head>" + head + "<title>t</title></head><body><p>" + body + "</p></body></html>";
}

TEST(RealFileReading, DeclaredEncodingsComeBeforeLatin1) {
    struct Case {
        const char* name;
        std::string bytes;
        const char* text;  // expected in the chunks, as UTF-8
    };
    const Case cases[] = {
        {"big5.html", page("<meta charset=\"big5\">", "\xA4\xA4\xA4\xE5\xB4\xFA\xB8\xD5"), "中文測試"},
        {"koi8.htm", page("<META CHARSET=koi8-r>", "\xF0\xD2\xC9\xD7\xC5\xD4\x20\xCD\xC9\xD2"), "Привет мир"},
        {"sjis.html",
         page("<meta http-equiv=\"Content-Type\" content=\"text/html; charset=Shift_JIS\">",
              "\x93\xFA\x96\x7B\x8C\xEA\x82\xCC\x95\xB6\x8F\xCD"),
         "日本語の文章"},
        {"hebrew.html", page("<meta charset='iso-8859-8'>", "\xF9\xEC\xE5\xED\x20\xF2\xE5\xEC\xED"), "שלום עולם"},
        {"xhtml-1251.html",
         "<?xml version=\"1.0\" encoding=\"windows-1251\"?>\n" +
             page("", "\xCF\xF0\xE8\xE2\xE5\xF2\x20\xE8\xE7\x20\xCC\xEE\xF1\xEA\xE2\xFB"),
         "Привет из Москвы"},
        // An XML file is plain text: its declaration is its only chance.
        {"letter.xml",
         "<?xml version='1.0' encoding='windows-1251'?>\n<letter>"
         "\xCF\xF0\xE8\xE2\xE5\xF2\x20\xE8\xE7\x20\xCC\xEE\xF1\xEA\xE2\xFB"
         "</letter>",
         "Привет из Москвы"},
        // No declaration, or one the bytes do not fit: the fallback order stays.
        {"undeclared.html", page("", "Gr\xFC\xDF" "e aus K\xF6ln"), "Grüße aus Köln"},
        {"wrong-claim.html", page("<meta charset=\"utf-8\">", "Gr\xFC\xDF" "e"), "Grüße"},
        {"unknown-claim.html", page("<meta charset=\"x-no-such-set\">", "K\xF6ln"), "Köln"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto text = allText(DocumentParser::parse(writeFile(c.name, c.bytes)));
        EXPECT_NE(text.find(c.text), std::string::npos) << text;
    }
    // A declaration is never believed over valid UTF-8.
    auto utf8 = allText(DocumentParser::parse(writeFile("utf8.html", page("<meta charset=\"koi8-r\">", "Привет"))));
    EXPECT_NE(utf8.find("Привет"), std::string::npos) << utf8;
    // Plain text without a declaration keeps its one rule.
    EXPECT_EQ(failureOf([] { DocumentParser::parse(writeFile("latin.xml", "<a>K\xF6ln</a>")); }),
              "文本编码无效或包含二进制内容");
}

TEST(RealFileReading, MimeDefaultsAndSplitParameters) {
    struct Case {
        const char* name;
        std::string message;
        const char* body;
    };
    const Case cases[] = {
        {"text without a subtype", "Subject: s\nContent-Type: text\n\nhello there", "hello there"},
        {"text without a subtype, with a charset",
         "Subject: s\nContent-Type: TEXT ; charset=iso-8859-1\nContent-Transfer-Encoding: quoted-printable\n\nK=F6ln",
         "Köln"},
        {"alternative choosing bare text",
         "Content-Type: multipart/alternative; boundary=b\n\n--b\nContent-Type: text/html\n\n<p>rich</p>\n"
         "--b\nContent-Type: text\n\nplain one\n--b--\n",
         "plain one"},
        {"boundary in sections",
         "Content-Type: multipart/mixed; boundary*0=\"part\"; boundary*1=\"-one\"\n\n--part-one\n"
         "Content-Type: text/plain\n\nfirst\n--part-one--\n",
         "first"},
        {"boundary extended", "Content-Type: multipart/mixed; boundary*=us-ascii'en'a%20b\n\n--a b\n\nsecond\n--a b--\n",
         "second"},
        {"charset extended",
         "Content-Type: text/plain; charset*=''iso-8859-1\nContent-Transfer-Encoding: quoted-printable\n\nGr=FC=DFe",
         "Grüße"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto text = allText(WorkExportParser::parseEmailData(c.message, "fallback"));
        EXPECT_NE(text.find(c.body), std::string::npos) << text;
        EXPECT_EQ(text.find("[附件"), std::string::npos) << text;
    }
    // Still a failure of the whole file: a multipart without any boundary.
    EXPECT_EQ(failureOf([] { WorkExportParser::parseEmailData("Content-Type: multipart/mixed\n\nx", "f"); }),
              "邮件缺少 MIME 分隔符");
}

TEST(RealFileReading, MediaThatDoesNotOpenSaysSo) {
    for (const char* name : {"noise.mp3", "noise.m4a", "empty.wav"}) {
        SCOPED_TRACE(name);
        auto file = writeFile(name, std::string_view(name).rfind("empty", 0) == 0 ? "" : "not really a sound file");
        EXPECT_EQ(failureOf([&] { AudioReader::segments(file); }), "媒体编码不支持或文件损坏，无法完整解码");
    }
}

}  // namespace
}  // namespace murnvale
