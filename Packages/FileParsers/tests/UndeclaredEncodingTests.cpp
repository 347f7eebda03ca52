// Pages, subtitles and mail in the encodings real files come in when nothing
// declares them: legacy code pages, UTF-16 and UTF-32 with and without a
// byte-order mark, 7-bit ISO-2022. The fixtures are written by iconv from
// text in each language, and what the readers make of them must equal what
// they make of iconv's own decoding.
#include <gtest/gtest.h>
#include <iconv.h>

#include <cerrno>

#include "ExportTestSupport.h"
#include "murnvale/fileparsers/DocumentParser.h"
#include "murnvale/sharedprotocol/Base64.h"

namespace murnvale {
namespace {

using testing::failureOf;
using testing::parseFile;

// The text in `to`, converted by the C library's iconv from `from`.
std::string iconvText(const std::string& text, const char* from, const char* to) {
    // iconv_open takes the target encoding first and the source second, the reverse of this
    // function's own parameters.
    iconv_t cd = ::iconv_open(to, from);
    // Failure comes back as the value -1 cast to the handle type, not as null. ADD_FAILURE marks
    // the test failed but lets it run on, so the caller gets an empty string.
    if (cd == reinterpret_cast<iconv_t>(-1)) {
        ADD_FAILURE() << "iconv knows no " << from << " to " << to;
        return {};
    }
    // Four output bytes for each input byte cover the widest growth here: an ASCII letter is one
    // byte in UTF-8 and four in UTF-32. The extra 16 leave room for the escape and shift bytes of
    // the ISO-2022 encodings, even around a short text.
    std::string out(text.size() * 4 + 16, '\0');
    // iconv wants a pointer to non-const input although it only reads the bytes, hence the cast.
    char* in = const_cast<char*>(text.data());
    std::size_t inLeft = text.size();
    char* outPtr = out.data();
    std::size_t outLeft = out.size();
    // The second call, with no input, writes whatever returns a stateful encoding to its initial
    // state. Without it ISO-2022-JP text ending in Japanese would lack its closing escape to
    // ASCII, and bytes appended later would be read as kanji. It runs only if the conversion
    // itself succeeded.
    const bool ok = ::iconv(cd, &in, &inLeft, &outPtr, &outLeft) != static_cast<std::size_t>(-1) &&
                    ::iconv(cd, nullptr, nullptr, &outPtr, &outLeft) != static_cast<std::size_t>(-1);
    ::iconv_close(cd);
    EXPECT_TRUE(ok) << from << " to " << to << ": " << std::strerror(errno);
    // iconv lowers outLeft by what it writes, so the difference is the length of the result; the
    // zero filling after it is cut off.
    out.resize(out.size() - outLeft);
    return out;
}

// Flattens a parse to its text, with a newline after each chunk. Comparing two results checks text
// and order, but not the locators.
std::string joined(const std::vector<ParsedChunk>& chunks) {
    std::string text;
    for (const auto& c : chunks) text += c.text + "\n";
    return text;
}

// The markup is pure ASCII and has no charset declaration, so the encoding has to come from the
// bytes of the body.
std::string page(const std::string& body) {
    return "<html><head><title>Notice</title></head><body><h1>Notice</h1><p>" + body + "</p></body></html>\n";
}

// A single cue from 1 s to 4.5 s; the test with byte-order marks relies on that start time.
std::string subtitle(const std::string& body) { return "1\n00:00:01,000 --> 00:00:04,500\n" + body + "\n"; }

struct Sample {
    const char* charset;  // as iconv names it
    const char* text;
};

// Sentences of the kind a notice page or a subtitle holds, in the languages
// each encoding was made for. No "~" or "\": vendors map those differently.
const Sample kDetected[] = {
    {"BIG5", "台北看守所今天上午舉行記者會，說明收容人的醫療照顧與家屬探視的新規定。法務部表示，相關措施將在下個月正式實施。"},
    {"GB2312", "北京市政府今天发布通知，要求各区加强冬季供暖保障工作。有关部门表示，全市居民的暖气将在本周内全部开通。"},
    {"EUC-JP", "東京都は今日、新しい図書館の開館時間を発表しました。平日は午前九時から午後八時まで利用できます。"},
    {"SHIFT_JIS", "東京都は今日、新しい図書館の開館時間を発表しました。平日は午前九時から午後八時まで利用できます。"},
    {"EUC-KR", "서울시는 오늘 새로운 도서관의 운영 시간을 발표했습니다. 평일에는 오전 아홉 시부터 오후 여덟 시까지 이용할 수 있습니다."},
    {"KOI8-R", "Московская городская библиотека сообщила сегодня о новом расписании работы. В будние дни читальные залы открыты с девяти утра."},
    {"WINDOWS-1251", "Московская городская библиотека сообщила сегодня о новом расписании работы. В будние дни читальные залы открыты с девяти утра."},
    {"ISO-8859-5", "Московская городская библиотека сообщила сегодня о новом расписании работы. В будние дни читальные залы открыты с девяти утра."},
    {"WINDOWS-1250", "Městská knihovna v Brně dnes oznámila nový provozní řád. Ve všední dny jsou studovny otevřeny od devíti hodin ráno, o víkendu jen do pěti."},
    {"ISO-8859-2", "Biblioteka miejska w Krakowie ogłosiła dziś nowe godziny otwarcia. W dni powszednie czytelnie są czynne od dziewiątej rano do ósmej wieczorem."},
    {"ISO-8859-7", "Η δημοτική βιβλιοθήκη της πόλης ανακοίνωσε σήμερα το νέο ωράριο λειτουργίας. Τις καθημερινές τα αναγνωστήρια είναι ανοιχτά από τις εννέα το πρωί."},
    {"ISO-8859-9", "İstanbul Belediyesi bugün şehir kütüphanesinin yeni çalışma saatlerini açıkladı. Hafta içi okuma salonları sabah dokuzdan akşam sekize kadar açık olacak."},
    {"ISO-8859-8", "הספרייה העירונית הודיעה היום על שעות הפתיחה החדשות. בימי חול אולמות הקריאה פתוחים משעה תשע בבוקר עד שמונה בערב."},
    {"WINDOWS-1256", "أعلنت المكتبة العامة في المدينة اليوم عن مواعيد العمل الجديدة. تفتح قاعات القراءة في أيام الأسبوع من الساعة التاسعة صباحا حتى الثامنة مساء."},
    {"WINDOWS-1252", "Die Stadtbibliothek hat heute die neuen Öffnungszeiten bekannt gegeben. „Wir öffnen werktags von neun bis zwanzig Uhr“, sagte die Leiterin – am Wochenende bis siebzehn Uhr."},
    {"ISO-8859-1", "La bibliothèque municipale a annoncé aujourd'hui ses nouveaux horaires. En semaine, les salles de lecture sont ouvertes de neuf heures à vingt heures."},
    {"UTF-16LE", "Московская городская библиотека сообщила сегодня о новом расписании работы."},
    {"UTF-16BE", "東京都は今日、新しい図書館の開館時間を発表しました。Open from 9 to 20."},
    {"UTF-32LE", "La bibliothèque municipale a annoncé aujourd'hui ses nouveaux horaires."},
    {"UTF-32BE", "서울시는 오늘 새로운 도서관의 운영 시간을 발표했습니다."},
    {"ISO-2022-JP", "東京都は今日、新しい図書館の開館時間を発表しました。平日は午前九時から午後八時まで利用できます。"},
    {"ISO-2022-KR", "서울시는 오늘 새로운 도서관의 운영 시간을 발표했습니다. 평일에는 오전 아홉 시부터 이용할 수 있습니다."},
};

// Each sample goes through two readers, as a web page and as a subtitle, because the share of
// ASCII around the sentence differs between them.
TEST(UndeclaredEncoding, PagesAndSubtitlesReadAsIconvDecodesThem) {
    for (const auto& sample : kDetected) {
        for (bool web : {true, false}) {
            SCOPED_TRACE(std::string(sample.charset) + (web ? " page" : " subtitle"));
            const std::string utf8 = web ? page(sample.text) : subtitle(sample.text);
            const std::string bytes = iconvText(utf8, "UTF-8", sample.charset);
            // The expected text comes from decoding the same bytes again, so the comparison is
            // with iconv's reading of them and not with the source literal.
            const std::string decoded = iconvText(bytes, sample.charset, "UTF-8");
            const std::string ext = web ? ".html" : ".srt";
            auto got = parseFile("legacy" + ext, bytes);
            auto want = parseFile("iconv" + ext, decoded);
            // Equality alone would also hold if both parses lost the sentence in the same way, so
            // the next check looks for the original text in the result.
            EXPECT_EQ(joined(got), joined(want));
            EXPECT_NE(joined(got).find(sample.text), std::string::npos);
        }
    }
}

TEST(UndeclaredEncoding, WhatTheDetectorCannotTellKeepsTheFallbackOrder) {
    // ICU knows no Thai, Baltic or Vietnamese code page: such bytes stay Latin-1, as before.
    const Sample undetected[] = {
        {"TIS-620", "หอสมุดเมืองประกาศเวลาเปิดทำการใหม่ในวันนี้ ห้องอ่านหนังสือเปิดตั้งแต่เก้าโมงเช้าถึงสองทุ่ม"},
        {"WINDOWS-1257", "Miesto biblioteka šiandien paskelbė naują darbo laiką. Darbo dienomis skaityklos dirba nuo devintos ryto."},
        {"WINDOWS-1258", "Thư viện thành phố hôm nay công bố giờ mở cửa mới."},
    };
    for (const auto& sample : undetected) {
        SCOPED_TRACE(sample.charset);
        const std::string bytes = iconvText(subtitle(sample.text), "UTF-8", sample.charset);
        auto got = parseFile("other.srt", bytes);
        // The expected side passes the very same bytes through the Latin-1 helper first, so the
        // garbled text need not be spelled out here.
        auto want = parseFile("latin.srt", exports::latin1(bytes));
        EXPECT_EQ(joined(got), joined(want));
    }
    // A few letters are too little to go by: "Ångström" alone could be two UTF-16 characters.
    auto few = parseFile("few.srt", subtitle("\xC5ngstr\xF6m"));
    // ASSERT leaves the test on a wrong count, so the index below cannot reach into an empty
    // vector.
    ASSERT_EQ(few.size(), 1u);
    EXPECT_EQ(few[0].text, "Ångström\n");
}

// The same marked text goes through the subtitle reader and the plain text reader, since both have
// to honour the mark.
TEST(UndeclaredEncoding, UnicodeWithAMarkIsReadWhereverUtf16Is) {
    // Cyrillic, Japanese and accented Latin in one string: no single-byte code page could hold it,
    // so a fallback to one would show.
    const std::string text = "Московская библиотека, 東京の図書館, café";
    struct Case {
        const char* charset;
        std::string mark;
    };
    // The UTF-32 marks contain zero bytes, so they need an explicit length; built from a plain
    // literal, the big-endian one would be empty. The little-endian one also begins with the whole
    // UTF-16LE mark, FF FE, so a reader that tests for UTF-16 first would take it for that.
    const std::vector<Case> cases = {
        {"UTF-32LE", std::string("\xFF\xFE\0\0", 4)},
        {"UTF-32BE", std::string("\0\0\xFE\xFF", 4)},
        {"UTF-16LE", "\xFF\xFE"},
        {"UTF-16BE", "\xFE\xFF"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.charset);
        // With the byte order named in the charset iconv writes no mark of its own, so the one put
        // in front is the only one.
        auto cues = parseFile("marked.srt", c.mark + iconvText(subtitle(text), "UTF-8", c.charset));
        ASSERT_EQ(cues.size(), 1u);
        EXPECT_NE(cues[0].text.find(text), std::string::npos) << cues[0].text;
        // The start time shows that the cue's timing line was parsed too, not merely that the text
        // survived.
        EXPECT_EQ(cues[0].locator.start, 1.0);
        auto plain = DocumentParser::parse(testing::writeFile("marked.txt", c.mark + iconvText(text, "UTF-8", c.charset)));
        ASSERT_EQ(plain.size(), 1u);
        EXPECT_NE(plain[0].text.find(text), std::string::npos) << plain[0].text;
    }
    // A mark over bytes that are not what it claims: the refusal, never an empty file that counts as read.
    std::string broken = std::string("\xFF\xFE\0\0", 4) + iconvText(subtitle("text"), "UTF-8", "UTF-32LE") +
                         std::string("\0\0\x11\0", 4);
    // The last four bytes are 0x00110000 in little-endian order, one past the highest code point,
    // 0x10FFFF. Everything before them is valid UTF-32LE, so a reader must check to the end to
    // refuse the file. The two readers refuse with different messages.
    EXPECT_EQ(failureOf([&] { parseFile("broken.srt", broken); }), "导出文件编码不支持");
    EXPECT_EQ(failureOf([&] { DocumentParser::parse(testing::writeFile("broken.txt", broken)); }),
              "文本编码无效或包含二进制内容");
}

TEST(UndeclaredEncoding, MailInSevenBitIso2022IsDecoded) {
    const std::string japanese = "東京都は今日、新しい図書館の開館時間を発表しました。";
    const std::string korean = "서울시는 오늘 새로운 도서관의 운영 시간을 발표했습니다.";
    const std::string jis = iconvText(japanese, "UTF-8", "ISO-2022-JP");
    // An encoded word: charset, B for base64, then the ISO-2022-JP bytes in base64, so no raw
    // escape byte stands in the header.
    const std::string subjectWord = "=?ISO-2022-JP?B?" + base64Encode(Bytes(iconvText("お知らせ", "UTF-8", "ISO-2022-JP"))) + "?=";
    struct Case {
        const char* name;
        std::string message;
        std::string subject;
        std::string body;
    };
    // Between them the cases cover a raw 7-bit body, a base64 part inside a multipart message with
    // the charset in lower case, and Korean with its shift codes. The Korean newline is converted
    // together with the text, so the return to ASCII comes before it. The last case declares no
    // charset, and its escape bytes must come through unchanged.
    const std::vector<Case> cases = {
        {"7bit japanese",
         "Subject: " + subjectWord + "\nContent-Type: text/plain; charset=ISO-2022-JP\nContent-Transfer-Encoding: 7bit\n\n" +
             jis + "\n",
         "お知らせ", japanese},
        {"base64 japanese part",
         "Subject: s\nContent-Type: multipart/mixed; boundary=b\n\n--b\nContent-Type: text/plain; charset=iso-2022-jp\n"
         "Content-Transfer-Encoding: base64\n\n" +
             base64Encode(Bytes(jis)) + "\n--b--\n",
         "s", japanese},
        {"7bit korean", "Subject: k\nContent-Type: text/plain; charset=ISO-2022-KR\n\n" +
                            iconvText(korean + "\n", "UTF-8", "ISO-2022-KR"),
         "k", korean},
        // An escape that starts no ISO-2022 sequence is text like any other.
        {"terminal colours", "Subject: log\n\n\x1B[31mred\x1B[0m\n", "log", "\x1B[31mred\x1B[0m"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each message has a Subject of its own, so the title checked below must be that subject
        // and not this fallback.
        auto chunks = WorkExportParser::parseEmailData(c.message, "fallback");
        ASSERT_EQ(chunks.size(), 1u);
        EXPECT_EQ(chunks[0].locator.title, c.subject);
        // A search rather than an equality, so line ends or other text around the body do not
        // matter.
        EXPECT_NE(chunks[0].text.find(c.body), std::string::npos) << chunks[0].text;
    }
}

}  // namespace
}  // namespace murnvale
