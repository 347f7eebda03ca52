// Mail: headers, the MIME walk and its limits, transfer encodings, encoded
// words and mailboxes.
#include <gtest/gtest.h>

#include "ExportTestSupport.h"

namespace murnvale {
namespace {

using testing::failureOf;
using testing::repeat;

// The body text of one message (what follows the four header lines).
std::string bodyOf(const std::string& message) {
    auto chunks = WorkExportParser::parseEmailData(message, "fallback");
    std::string text;
    for (const auto& c : chunks) text += c.text;
    // The first blank line ends the header lines. An empty field does not produce one earlier,
    // since its label still stands on the line. The offset of 2 skips both newlines.
    auto start = text.find("\n\n");
    return text.substr(start + 2);
}

// Each part brings its own header block, so a part that starts with a newline has no headers. The
// preamble and epilogue are there to show that text outside the parts never reaches the body.
// Without close, the final delimiter is left out and the message looks cut off.
std::string multipart(const std::string& type, const std::vector<std::string>& parts, bool close = true) {
    std::string m = "Content-Type: " + type + "; boundary=\"b1\"\n\npreamble\n";
    for (const auto& p : parts) m += "--b1\n" + p + "\n";
    if (close) m += "--b1--\nepilogue\n";
    return m;
}

TEST(EmailParser, ChoosesTheReadableBody) {
    const std::string plain = "Content-Type: text/plain\n\nplain text";
    const std::string html = "Content-Type: text/html\n\n<p>Hi</p><p>there</p>";
    // The disposition value after the colon is what the attachment note repeats; the content
    // "%PDF" must not appear in the body.
    const std::string pdf = "Content-Type: application/pdf\nContent-Disposition: attachment; filename=a.pdf\n\n%PDF";
    struct Case {
        const char* name;
        std::string message;
        std::string body;
    };
    // The plain version wins although the HTML part comes first. In quoted-printable, =C3=A9
    // becomes é, the invalid =ZZ stays as written, and = at a line end joins the lines. The GBK
    // sample decodes to the bytes C4 E3 BA C3, which are then read as UTF-8: C4 alone, the
    // unfinished pair E3 BA and the last C3 give one replacement character each. In the latin1
    // sample the line break inside the base64 is ignored and the byte E9 becomes é. With 7bit, =41
    // is plain text.
    const std::vector<Case> cases = {
        {"alternative prefers plain", multipart("multipart/alternative", {html, plain}), "plain text\n\n"},
        {"alternative with html only", multipart("multipart/alternative", {html}), "Hi\n there\n"},
        {"mixed with attachment", multipart("multipart/mixed", {plain, pdf}),
         "plain text\n\n\n[附件：attachment; filename=a.pdf；请将附件另存到已监听目录以索引内容]\n"},
        {"headerless part keeps its body", multipart("multipart/mixed", {"\nno headers here"}), "no headers here\n\n"},
        {"no parts", multipart("multipart/mixed", {}), "\n"},
        {"embedded message", "Content-Type: message/rfc822\n\nSubject: inner\n\ninner body", "inner body\n"},
        {"quoted-printable", "Content-Type: text/plain; charset=utf-8\nContent-Transfer-Encoding: Quoted-Printable\n\n"
                             "caf=C3=A9 =ZZ=\nsoft", "café =ZZsoft\n"},
        {"base64 in GBK becomes U+FFFD", "Content-Type: text/plain; charset=GBK\nContent-Transfer-Encoding: base64\n\n"
                                         "xOO6ww==", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\n"},
        {"base64 in latin1", "Content-Type: text/plain; charset=\"latin1\"\nContent-Transfer-Encoding: base64\n\n"
                             "Y2Fm\r\n6Q==", "café\n"},
        {"7bit is not converted", "Content-Type: text/plain; charset=latin1\nContent-Transfer-Encoding: 7bit\n\nx=41",
         "x=41\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(bodyOf(c.message), c.body);
    }
}

TEST(EmailParser, RefusesBrokenOrOversizedStructure) {
    // Wraps a text message in the given number of embedded messages, from the inside out. With 11
    // levels the text is still read; one more wrapper crosses the limit.
    auto nested = [](int levels) {
        std::string m = "Content-Type: text/plain\n\ndeep";
        for (int i = 0; i < levels; ++i) m = "Content-Type: message/rfc822\n\n" + m;
        return m;
    };
    std::vector<std::string> parts101(101, "Content-Type: text/plain\n\nx");
    struct Case {
        const char* name;
        std::string message;
        std::string failure;
    };
    // An empty failure means that the message parses. The boundary limit counts characters, not
    // bytes: é takes more than one byte in UTF-8, yet 200 of them pass and 201 fail. The message
    // with 201 has no delimiter line at all, so its error also shows that the length is checked
    // before the parts are looked for. A missing end and a 101st part share one error text.
    const std::vector<Case> cases = {
        {"depth 11 is read", nested(11), ""},
        {"depth 12 fails", nested(12), "邮件嵌套过深"},
        {"no boundary", "Content-Type: multipart/mixed\n\n--x\n", "邮件缺少 MIME 分隔符"},
        {"boundary of 200", "Content-Type: multipart/mixed; boundary=" + repeat("é", 200) + "\n\n--" +
                                repeat("é", 200) + "--\n", ""},
        {"boundary of 201", "Content-Type: multipart/mixed; boundary=" + repeat("é", 201) + "\n\n", "邮件 MIME 分隔符无效"},
        {"unclosed multipart", multipart("multipart/mixed", {"\nx"}, false), "邮件未完整导出或附件过多"},
        {"100 parts", multipart("multipart/mixed", std::vector<std::string>(100, "\nx")), ""},
        {"101 parts", multipart("multipart/mixed", parts101), "邮件未完整导出或附件过多"},
        {"bad base64", "Content-Type: text/plain\nContent-Transfer-Encoding: base64\n\nQQ=", "邮件编码损坏"},
        {"too large", std::string(WorkExportParser::kMaximumBytes + 1, 'x'), "邮件超过当前 4 MB 上限"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(failureOf([&] { WorkExportParser::parseEmailData(c.message, "f"); }), c.failure);
    }
}

TEST(EmailParser, Base64HasOneFailureRule) {
    using exports::Base64Mode;
    struct Case {
        std::string text;
        // An absent value means that decoding failed. It differs from an empty string, which is
        // the correct result for empty input.
        std::optional<std::string> lenient, strict;
    };
    // The modes differ only for characters outside the alphabet. Lenient drops them, so "Q
    // Q\r\n=*=" becomes "QQ==" and gives "A", while strict refuses the text. Both refuse missing
    // padding, three padding signs, and data that goes on after the padding.
    const std::vector<Case> cases = {
        {"", "", ""},
        {"QUJD", "ABC", "ABC"},
        {"QQ==", "A", "A"},
        {"Q Q\r\n=*=", "A", std::nullopt},
        {"QQ", std::nullopt, std::nullopt},
        {"Q===", std::nullopt, std::nullopt},
        {"QQ==QQ==", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(exports::base64(c.text, Base64Mode::lenient), c.lenient);
        EXPECT_EQ(exports::base64(c.text, Base64Mode::strict), c.strict);
    }
}

TEST(EmailParser, DecodesHeadersAndItemFields) {
    // Charset and encoding letters may be in either case. In the q form an underscore stands for a
    // space and =3F for a question mark. A word whose payload cannot be decoded stays exactly as
    // it was written, and so does text that merely contains "=?".
    const std::vector<std::pair<std::string, std::string>> words = {
        {"=?utf-8?B?5L2g?= =?UTF-8?q?a_b=3F?=", "你 a b?"},
        {"=?utf-8?b?bad*?= x", "=?utf-8?b?bad*?= x"},
        {"=?iso-8859-1?Q?caf=E9?=", "café"},
        {"plain =? text", "plain =? text"},
    };
    for (const auto& [in, out] : words) EXPECT_EQ(exports::decodeHeader(in), out) << in;

    // The folded subject comes back as one line with a single space at the fold, although the
    // source has two. Cc is given to show that it does not appear in the text, and In-Reply-To
    // supplies the thread ID.
    auto chunks = WorkExportParser::parseEmailData(
        "Subject: part one\n  continued\nFrom: =?utf-8?q?Ann?= <a@x>\nTo: b@x\nCc: c@x\nDate: Mon, 1 Jan 2024\n"
        "Message-ID: <m1>\nIn-Reply-To: <m0>\nX-Dup: 1\nX-Dup: 2\n\nbody",
        "fallback");
    ASSERT_EQ(chunks.size(), 1u);
    EXPECT_EQ(chunks[0].text, "主题：part one continued\n发件人：Ann <a@x>\n收件人：b@x\n日期：Mon, 1 Jan 2024\n\nbody\n");
    EXPECT_EQ(chunks[0].locator.itemID, "<m1>");
    EXPECT_EQ(chunks[0].locator.title, "part one continued");
    EXPECT_EQ(chunks[0].locator.author, "Ann <a@x>");
    EXPECT_EQ(chunks[0].locator.threadID, "<m0>");
    EXPECT_EQ(chunks[0].locator.kind, WorkContentKind::email);
    // Header names are stored in lower case, so lookups must use that form. A repeated field does
    // not overwrite the first one; the values are joined with a space.
    EXPECT_EQ(exports::headersAndBody("X-Dup: 1\nX-Dup: 2\n\n").first.at("x-dup"), "1 2");

    // Even an empty message gives one chunk with all four header lines. The fallback name stands
    // in for the subject, and the thread ID is absent rather than empty.
    auto bare = WorkExportParser::parseEmailData("", "名字.eml");
    ASSERT_EQ(bare.size(), 1u);
    EXPECT_EQ(bare[0].text, "主题：名字.eml\n发件人：\n收件人：\n日期：\n\n\n");
    EXPECT_FALSE(bare[0].locator.threadID);
}

TEST(EmailParser, HeaderBlockEndsAtTheFirstLineThatIsNoField) {
    // Each message read as if the blank line stood before the first line that is not a header field.
    struct Case {
        const char* name;
        std::string message;
        std::string withBlankLine;
        std::string subject;
    };
    // A colon alone does not make a field: in "Dear Ann, we meet at 10:30" the text before it
    // contains spaces. "Subject : x" does not end the block, but it does not supply the title
    // either, which comes from the next line. The envelope line is accepted in first place. With
    // no fields at all, everything is body and the title is the fallback.
    const std::vector<Case> cases = {
        {"body right after the fields", "Subject: Hi\nFrom: a@x\nHello there\nsecond line\n",
         "Subject: Hi\nFrom: a@x\n\nHello there\nsecond line\n", "Hi"},
        {"a colon later in the line", "Subject: Hi\nDear Ann, we meet at 10:30\n\nBye\n",
         "Subject: Hi\n\nDear Ann, we meet at 10:30\n\nBye\n", "Hi"},
        {"folded field, then body", "Subject: part\n one\nbody line", "Subject: part\n one\n\nbody line", "part one"},
        {"blank before the colon", "Subject : x\nSubject: y\nbody", "Subject : x\nSubject: y\n\nbody", "y"},
        {"envelope line first", "From a@x Mon Jan 1 00:00:00 2024\nSubject: s\nbody",
         "From a@x Mon Jan 1 00:00:00 2024\nSubject: s\n\nbody", "s"},
        {"no fields at all", "Just a note\nwith two lines\n", "\nJust a note\nwith two lines\n", "fallback"},
        {"part without its blank line",
         multipart("multipart/mixed", {"Content-Type: text/plain\nplain text", "Content-Type: text/plain\n\nsecond"}),
         multipart("multipart/mixed", {"Content-Type: text/plain\n\nplain text", "Content-Type: text/plain\n\nsecond"}),
         "fallback"},
    };
    // Both sides go through the same parser, so this proves only that the two forms agree. The
    // title and the body check after the loop compare with fixed values.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = WorkExportParser::parseEmailData(c.message, "fallback");
        auto want = WorkExportParser::parseEmailData(c.withBlankLine, "fallback");
        // The sizes must match before the loop, which uses one index for both lists.
        ASSERT_EQ(got.size(), want.size());
        for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].text, want[i].text);
        EXPECT_EQ(got[0].locator.title, c.subject);
    }
    EXPECT_EQ(bodyOf("Subject: Hi\nHello there\n"), "Hello there\n\n");
}

TEST(EmailParser, CapsItemFieldsRepeatedInEveryChunk) {
    // A 2 MiB References header copied into each of about 2,500 chunks would build gigabytes.
    std::string message = "References: " + repeat("r", 2 << 20) + "\n\n" + repeat("line\n", 200'000);
    EXPECT_EQ(failureOf([&] { WorkExportParser::parseEmailData(message, "f"); }), "文件内容超过当前处理上限");
}

TEST(EmailParser, SplitsMailboxes) {
    // A new message starts at a line beginning with "From ", even without a blank line before it.
    // Quoting is undone for exactly one sign: ">From the start" loses it, while ">>From kept"
    // stays unchanged.
    const std::string mbox =
        "From a@x Mon Jan 1 00:00:00 2024\nSubject: one\n\n>From the start\nline\n>>From kept\n"
        "From b@x Mon Jan 1 00:00:00 2024\nMessage-ID: <2>\n\nsecond\n"
        "From c@x Mon Jan 1 00:00:00 2024\n\n>From third\n";
    auto chunks = testing::parseFile("box.mbox", mbox);
    ASSERT_EQ(chunks.size(), 3u);
    EXPECT_EQ(chunks[0].locator.title, "one");
    // The substitute ID counts from 0 and the substitute title from 1, so the third message is
    // "mbox-2" but titled with a 3. A Message-ID in the mail takes precedence, as the second
    // message shows.
    EXPECT_EQ(chunks[0].locator.itemID, "mbox-0");
    EXPECT_EQ(chunks[0].text, "主题：one\n发件人：\n收件人：\n日期：\n\nFrom the start\nline\n>>From kept\n");
    EXPECT_EQ(chunks[1].locator.title, "邮件 2");
    EXPECT_EQ(chunks[1].locator.itemID, "<2>");
    EXPECT_EQ(chunks[2].locator.title, "邮件 3");
    EXPECT_EQ(chunks[2].locator.itemID, "mbox-2");
    // A headerless message: its body line is past the first line, so it is unquoted.
    EXPECT_NE(chunks[2].text.find("\n\nFrom third"), std::string::npos);

    // One bad message fails the whole mailbox, although the three before it can be read. Its
    // separator has no date and still starts a message; otherwise the multipart header would be
    // body text of the third one and nothing would fail.
    auto broken = mbox + "From d@x\nContent-Type: multipart/mixed\n\n";
    EXPECT_EQ(failureOf([&] { testing::parseFile("broken.mbox", broken); }), "邮件缺少 MIME 分隔符");
}

}  // namespace
}  // namespace murnvale
