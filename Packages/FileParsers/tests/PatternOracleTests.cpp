// The hand-written scanners against ICU's regular expressions on random
// snippets (same results), and the inputs that made pattern scans quadratic
// (they now finish in one pass).
#include <random>

#include <gtest/gtest.h>
#include <unicode/regex.h>
#include <unicode/unistr.h>

#include "ExportTestSupport.h"
#include "murnvale/sharedprotocol/Text.h"

namespace murnvale {
namespace {

using testing::repeat;

// Length goes in explicitly, so a NUL inside the text does not end it. Offsets reported by the
// matchers count UTF-16 units of this string, not bytes of the UTF-8 input.
icu::UnicodeString u(std::string_view s) {
    return icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
}

std::string utf8(const icu::UnicodeString& s) {
    std::string out;
    s.toUTF8String(out);
    return out;
}

// The matcher refers to the text without copying it, so the string must outlive it; that is why
// each caller holds its converted text in a local.
std::unique_ptr<icu::RegexMatcher> matcher(const char* pattern, const icu::UnicodeString& text) {
    UErrorCode status = U_ZERO_ERROR;
    auto m = std::make_unique<icu::RegexMatcher>(icu::UnicodeString::fromUTF8(pattern), text, 0, status);
    EXPECT_TRUE(U_SUCCESS(status)) << pattern;
    // Zero lifts ICU's limit on the backtracking stack. With the limit, a long lazy match could
    // stop with an error, and find() would then look like "no match".
    m->setStackLimit(0, status);
    return m;
}

// ICU gives "$" and "\" a special meaning in the replacement; the strings passed here ("", a
// newline, a space) hold neither.
std::string replaceAllIcu(const char* pattern, const std::string& text, const char* replacement) {
    auto t = u(text);
    auto m = matcher(pattern, t);
    UErrorCode status = U_ZERO_ERROR;
    return utf8(m->replaceAll(icu::UnicodeString::fromUTF8(replacement), status));
}

// Makes a single pass from left to right and never rescans what it has written: "&amp;lt;" becomes
// "&lt;", not "<". A scanner that replaced one entity after another over the whole text would
// differ here.
std::string oracleEntities(const std::string& text) {
    auto t = u(text);
    auto m = matcher("&#(x[0-9a-fA-F]+|[0-9]+);|&nbsp;|&lt;|&gt;|&quot;|&#39;|&amp;", t);
    icu::UnicodeString out;
    int32_t copied = 0;
    UErrorCode status = U_ZERO_ERROR;
    while (m->find()) {
        int32_t s = m->start(status), e = m->end(status);
        icu::UnicodeString whole = m->group(status), number = m->group(1, status);
        // Starts as the reference itself, so a number that names no usable character stays in the
        // text as written.
        icu::UnicodeString replacement = whole;
        if (whole == u"&nbsp;") replacement = u" ";
        else if (whole == u"&lt;") replacement = u"<";
        else if (whole == u"&gt;") replacement = u">";
        else if (whole == u"&quot;") replacement = u"\"";
        else if (whole == u"&amp;") replacement = u"&";
        else {
            // "&#39;" also lands here with "39" in group 1, because the numeric alternative comes
            // first in the pattern. The group therefore has at least one digit.
            std::string digits = utf8(number);
            bool hex = digits[0] == 'x';
            unsigned long long v = 0;
            bool fits = true;
            for (char c : digits.substr(hex ? 1 : 0)) {
                // Worked example: "x41" gives 4 * 16 + 1 = 65, the letter A. Once the value passes
                // 32 bits the flag stays false, so later wrapping of v on a very long number has
                // no effect.
                v = v * (hex ? 16 : 10) + (std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (std::tolower(c) - 'a' + 10));
                if (v > 0xFFFFFFFFull) fits = false;
            }
            if (fits && !(v >= 0xD800 && v <= 0xDFFF) && v < 0x110000) replacement = icu::UnicodeString(static_cast<UChar32>(v));
        }
        out.append(t, copied, s - copied);
        out.append(replacement);
        copied = e;
    }
    out.append(t, copied, t.length() - copied);
    return utf8(out);
}

// Order matters. Script and style go first together with their bodies, or their code would survive
// as text; line-ending tags must become newlines before the general rule turns the remaining tags
// into spaces. Entities come last, so "&lt;b&gt;" ends as the visible text "<b>" and is not
// removed as a tag.
std::string oraclePlainHtml(const std::string& html) {
    std::string s = replaceAllIcu("(?is)<(script|style)\\b[^>]*>.*?</\\1\\s*>", html, "");
    s = replaceAllIcu("(?is)<(?:br\\b[^>]*|/p|/div|/li|/tr|/h[1-6])\\s*>", s, "\n");
    s = replaceAllIcu("(?s)<[^>]*>", s, " ");
    return text::trimmed(oracleEntities(s));
}

// An empty title element yields an empty string, while a missing or unclosed one yields nullopt.
// The content is returned raw, with entities and inner tags left in.
std::optional<std::string> oracleTitle(const std::string& html) {
    auto t = u(html);
    auto m = matcher("(?is)<title[^>]*>(.*?)</title>", t);
    UErrorCode status = U_ZERO_ERROR;
    if (!m->find()) return std::nullopt;
    return utf8(m->group(1, status));
}

std::vector<std::pair<std::string, std::string>> oracleAnchors(const std::string& html) {
    auto t = u(html);
    // The opening and closing quote need not be the same kind, and the address must not be empty.
    // Only a quote ends the address, so it may run across a ">".
    auto m = matcher("(?is)<a\\b[^>]*href\\s*=\\s*[\"']([^\"']+)[\"'][^>]*>(.*?)</a>", t);
    UErrorCode status = U_ZERO_ERROR;
    std::vector<std::pair<std::string, std::string>> out;
    while (m->find()) out.emplace_back(utf8(m->group(1, status)), utf8(m->group(2, status)));
    return out;
}

// A group that took no part in the match comes back as an empty string, whereas no match at all
// gives an empty vector. Callers rely on that difference.
std::vector<std::string> oracleGroups(const char* pattern, const std::string& text) {
    auto t = u(text);
    auto m = matcher(pattern, t);
    UErrorCode status = U_ZERO_ERROR;
    if (!m->find()) return {};
    std::vector<std::string> groups;
    for (int g = 1; g <= m->groupCount(); ++g) groups.push_back(utf8(m->group(g, status)));
    return groups;
}

// Tokens are fragments as well as whole tags, so joins produce near misses and split references
// such as "&#" + "x41" + ";". Keep each token a complete UTF-8 sequence, so that every snippet is
// valid text.
std::string randomSnippet(std::mt19937& random) {
    static const std::vector<std::string> tokens = {
        "<", ">", "</", "/", "a", "A", " ", "\n", "\t", "\xC2\xA0", "\x0B", "=", "\"", "'", "x", "é", "\xCC\x81",
        "script", "SCRIPT", "style", "br", "BR", "p", "div", "li", "tr", "h1", "h7", "title", "TITLE", "href", "HREF",
        "<a ", "<a href=\"u\">", "</a>", "</A >", "<script>", "</script>", "</style >", "<br/>", "</p>", "<title>",
        "</title>", "&", "#", "x41", "38", "60", ";", "amp;", "lt;", "&#", "&#x", "nbsp;", "&amp;", "_", "1", "s"};
    std::uniform_int_distribution<std::size_t> count(0, 24), pick(0, tokens.size() - 1);
    std::string s;
    for (std::size_t n = count(random); n > 0; --n) s += tokens[pick(random)];
    return s;
}

TEST(PatternOracle, ScannersMatchTheRegularExpressions) {
    // A fixed seed repeats the same snippets on each run with the same standard library, so a
    // reported mismatch can be reproduced.
    std::mt19937 random(20241215);
    for (int i = 0; i < 4000; ++i) {
        std::string s = randomSnippet(random);
        SCOPED_TRACE(s);
        ASSERT_EQ(exports::entities(s), oracleEntities(s));
        ASSERT_EQ(WorkExportParser::plainHTML(s), oraclePlainHtml(s));
        ASSERT_EQ(exports::titleElement(s), oracleTitle(s));
        std::vector<std::pair<std::string, std::string>> anchors;
        for (const auto& a : exports::anchors(s)) anchors.emplace_back(a.address, a.inner);
        ASSERT_EQ(anchors, oracleAnchors(s));
    }
}

// Unusual values follow the pattern literally: for boundary="" the quoted form needs a character,
// so the unquoted one takes both quote marks as the value. "xcharset=latin1" yields latin1, since
// no word boundary is asked for.
TEST(PatternOracle, MailParametersMatchTheRegularExpressions) {
    const std::vector<std::string> types = {
        "multipart/mixed; boundary=\"abc\"", "multipart/mixed; BOUNDARY = xyz; charset=utf-8", "boundary=\"\"",
        "boundary=\"open", "boundary=;x boundary=ok", "text/plain; charset = 'gbk'", "text/plain; charset=\"\"",
        "charset=;charset=utf-8", "text/plain; xcharset=latin1", "boundary=\xC2\xA0z", "boundary\n=\ta;b"};
    for (const auto& t : types) {
        SCOPED_TRACE(t);
        auto b = exports::boundaryParameter(t);
        auto expected = oracleGroups("(?i)boundary\\s*=\\s*(?:\"([^\"]+)\"|([^;\\s]+))", t);
        std::vector<std::string> got;
        if (b) got = {b->first, b->second};
        EXPECT_EQ(got, expected);
        auto c = exports::charsetParameter(t);
        auto expectedCharset = oracleGroups("(?i)charset\\s*=\\s*[\"']?([^;\\s\"']+)", t);
        std::vector<std::string> gotCharset;
        if (c) gotCharset = {*c};
        EXPECT_EQ(gotCharset, expectedCharset);
    }
}

// No clock is read: a scan that went quadratic would show as a test that hardly ends.
TEST(PatternOracle, AdversarialInputsFinishInOnePass) {
    const std::size_t size = WorkExportParser::kMaximumBytes;
    // The division rounds down, so the repeated text never exceeds the parser's size limit.
    auto fill = [&](std::string_view unit) { return repeat(unit, size / unit.size()); };
    for (const std::string& html : {fill("<a href=x>"), fill("<a href='x' "), fill("<script"), fill("<"),
                                     fill("<title>"), fill("<br"), fill("</p")}) {
        SCOPED_TRACE(html.substr(0, 12));
        WorkExportParser::plainHTML(html);
        exports::anchors(html);
        exports::titleElement(html);
    }
    std::string references;
    // The longest piece, "&#999999;", has 9 bytes, so stopping 16 short of the limit keeps the
    // whole text below it.
    for (std::size_t i = 0; references.size() < size - 16; ++i) references += "&#" + std::to_string(i % 1'000'000) + ";";
    EXPECT_GT(exports::entities(references).size(), 0u);
    std::string words;
    while (words.size() < size - 32) words += "=?utf-8?q?" + std::to_string(words.size()) + "?= ";
    EXPECT_GT(exports::decodeHeader(words).size(), 0u);
    // The prefix pushes the text past the limit, hence the cut. No anchor is ever closed, so no
    // bookmark may come out.
    auto bookmarks = testing::parseFile("open.html", ("NETSCAPE-Bookmark-file" + fill("<a href=\"x\">")).substr(0, size));
    EXPECT_TRUE(bookmarks.empty());
    // With one closer at the very end every opener's region has a matching href: one anchor spans it all.
    auto closed = exports::anchors(fill("<a href=\"x\">").substr(0, size - 4) + "</a>");
    EXPECT_EQ(closed.size(), 1u);
}

}  // namespace
}  // namespace murnvale
