// Item text: required fields, chunk cuts by user-perceived characters, and
// HTML to text, checked against the patterns themselves run by ICU.
#include <gtest/gtest.h>
#include <unicode/uregex.h>
#include <unicode/ustring.h>

#include "ConnectorTestSupport.h"
#include "murnvale/connectorcore/NativeText.h"

using namespace murnvale;
using namespace connectortest;
using NK = NativeConnectorError::Kind;

namespace {

// UTF-8 text never becomes more UTF-16 units than it has bytes, so size plus one is room enough
// with the terminator. The final resize cuts the buffer to the n units ICU reports.
std::u16string utf16(std::string_view s) {
    std::u16string out(s.size() + 1, u'\0');
    int32_t n = 0;
    UErrorCode status = U_ZERO_ERROR;
    u_strFromUTF8(reinterpret_cast<UChar*>(out.data()), static_cast<int32_t>(out.size()), &n, s.data(),
                  static_cast<int32_t>(s.size()), &status);
    out.resize(static_cast<std::size_t>(n));
    return out;
}

// Three bytes per unit is the worst case: a unit outside a surrogate pair takes up to three, and a
// pair takes four bytes for its two units.
std::string utf8(const std::u16string& s) {
    std::string out(s.size() * 3 + 1, '\0');
    int32_t n = 0;
    UErrorCode status = U_ZERO_ERROR;
    u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &n, reinterpret_cast<const UChar*>(s.data()),
                static_cast<int32_t>(s.size()), &status);
    out.resize(static_cast<std::size_t>(n));
    return out;
}

// ICU calls return at once when status already holds a failure, so the one check after closing
// covers the opening, the text and the replacement. The output buffer must hold the whole result;
// the replacements used here are never longer than what they match.
std::string regexReplace(const std::string& text, const char16_t* pattern, const char16_t* with) {
    UErrorCode status = U_ZERO_ERROR;
    URegularExpression* re = uregex_open(reinterpret_cast<const UChar*>(pattern), -1, 0, nullptr, &status);
    auto in = utf16(text);
    // ICU keeps a pointer to this text and does not copy it, so the converted string has to
    // outlive the replacement below.
    uregex_setText(re, reinterpret_cast<const UChar*>(in.data()), static_cast<int32_t>(in.size()), &status);
    std::u16string out(in.size() * 2 + 16, u'\0');
    int32_t n = uregex_replaceAll(re, reinterpret_cast<const UChar*>(with), -1, reinterpret_cast<UChar*>(out.data()),
                                  static_cast<int32_t>(out.size()), &status);
    uregex_close(re);
    EXPECT_TRUE(U_SUCCESS(status)) << u_errorName(status);
    out.resize(static_cast<std::size_t>(n));
    return utf8(out);
}

// The search resumes after the inserted text, so a replacement is not scanned again within the
// same call. The searched text must not be empty, or the loop would not end.
std::string replaceAll(std::string s, const std::string& from, const std::string& to) {
    for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
    return s;
}

// The nine steps as the patterns state them.
std::string reference(const std::string& html) {
    // Elements go first, while their tags still mark where the contents begin and end. The s flag
    // lets the dot cross line breaks, and the back reference ties a closing tag to the name that
    // opened it, in either case.
    std::string s = regexReplace(html, u"(?is)<(script|style)[^>]*>.*?</\\1>", u"");
    // Line-ending tags have to become newlines before the next step, which would otherwise delete
    // them like other tags.
    s = regexReplace(s, u"(?i)<(?:br\\s*/?|/p|/div|/li)>", u"\n");
    s = regexReplace(s, u"<[^>]+>", u"");
    // The ampersand entity is decoded last, so "&amp;lt;" ends as "&lt;". Decoded first, it would
    // turn into "<" in a later round.
    for (auto [from, to] : std::vector<std::pair<std::string, std::string>>{
             {"&nbsp;", " "}, {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&#39;", "'"}, {"&amp;", "&"}})
        s = replaceAll(s, from, to);
    return s;
}

std::string repeat(std::string_view unit, std::size_t n) {
    std::string s;
    s.reserve(unit.size() * n);
    for (std::size_t i = 0; i < n; ++i) s += unit;
    return s;
}

}  // namespace

TEST(NativeText, RequiredStrings) {
    json::Value v = json::parse(R"({"n":42,"e":"","b":"  ","s":"x","z":null})");
    EXPECT_EQ(nativeString(v, "s"), "x");
    EXPECT_EQ(nativeString(v, "b"), "  ");
    // A number, an empty string, null and an absent key are all refused with the same kind, while
    // a string of blanks passes above.
    for (const char* key : {"n", "e", "z", "missing"})
        EXPECT_EQ(errorOf<NativeConnectorError>([&] { nativeString(v, key); })->kind(), NK::invalidResponse) << key;
}

TEST(NativeText, ChunksCutAtCharacters) {
    // Three emoji of four bytes joined by two joiners of three bytes: 18 bytes and five code
    // points that must stay in one piece.
    const std::string family = "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7";  // one cluster
    const std::string combining = "e\xCC\x81\xCC\xA3";                                                      // one cluster
    struct Case {
        std::string name, text;
        // Expected length of each chunk in bytes, though the limit counts 8,000 characters. For
        // CJK, 20,000 characters of three bytes give 24,000, 24,000 and 12,000.
        std::vector<std::size_t> pieceBytes;
    };
    const std::vector<Case> cases{
        {"empty", "", {}},
        {"8,000 letters", std::string(8000, 'a'), {8000}},
        {"8,001 letters", std::string(8001, 'a'), {8000, 1}},
        {"8,000 emoji", repeat(family, 8000), {8000 * family.size()}},
        {"8,001 emoji", repeat(family, 8001), {8000 * family.size(), family.size()}},
        {"combining marks", repeat(combining, 16001), {8000 * combining.size(), 8000 * combining.size(), 5}},
        {"CJK", repeat("中", 20000), {24000, 24000, 12000}},
        {"blanks kept", "  \n" + std::string(7997, 'b') + "\n\n ", {8000, 3}},
    };
    for (const auto& c : cases) {
        auto chunks = nativeChunks(c.text);
        std::vector<std::size_t> sizes;
        std::string joined;
        for (const auto& ch : chunks) {
            sizes.push_back(ch.text.size());
            joined += ch.text;
            EXPECT_EQ(ch.locator, Locator("正文")) << c.name;
            EXPECT_FALSE(ch.embedding) << c.name;
        }
        EXPECT_EQ(sizes, c.pieceBytes) << c.name;
        EXPECT_EQ(joined, c.text) << c.name;
    }
    // 2,097,152 / 8,000 is 262.144, hence 263 chunks. That size is still accepted, and the next
    // byte is refused with the limit error.
    EXPECT_EQ(nativeChunks(std::string(2'097'152, 'x')).size(), 263u);
    EXPECT_EQ(errorOf<NativeConnectorError>([] { nativeChunks(std::string(2'097'153, 'x')); })->kind(), NK::limit);
}

TEST(NativeText, HTMLToText) {
    // The last two cases rest on Unicode rules in the patterns: the long s folds to "s" when case
    // is ignored, and an em space counts as white space. "</script >" with a blank does not close
    // an element, so its case drops text up to "</Script>".
    const std::vector<std::pair<std::string, std::string>> cases{
        {"<p>a</p><p>b</p>", "a\nb\n"},
        {"a<BR/>b<br />c<br>d", "a\nb\nc\nd"},
        {"<script>x</script>y", "y"},
        {"<SCRIPT type=\"t\">x\n<b>y</b></script >z</Script>w", "w"},
        {"<style>p{}</STYLE>q", "q"},
        {"&#x41; &amp;lt; &lt;b&gt; &quot;q&quot; &#39;s&#39;&nbsp;.", "&#x41; &lt; <b> \"q\" 's' ."},
        {"a</div >b</div>c</li>d<p>e<div>f", "ab\nc\ndef"},
        {"<script>unclosed <b>bold</b>", "unclosed bold"},
        {"1 < 2 and 3 > 2 <>", "1  2 <>"},
        {"<\xC5\xBF" "cript>x</script>y", "y"},
        {"<br\xE2\x80\x83/>x", "\nx"},
    };
    // Each input is held against a written answer and against the patterns, so an error shared by
    // nativeText and the reference still shows.
    for (const auto& [html, want] : cases) {
        EXPECT_EQ(nativeText(html), want) << html;
        EXPECT_EQ(nativeText(html), reference(html)) << html;
    }
    // Mixed, nested and unclosed pieces, against the patterns.
    const std::vector<std::string> pieces{"<script>", "</script>", "<style a>", "</style>", "<br>", "</p>", "<i>",
                                          "x", "&amp;", "<", ">", "\n", "</SCRIPT>", "<Style>", "</div >", "中"};
    // The fixed seed makes the 200 documents the same in each run. Unsigned overflow wraps by
    // definition, and the pick uses the upper bits because the low four of such a generator repeat
    // after 16 steps.
    std::uint32_t seed = 7;
    for (int round = 0; round < 200; ++round) {
        std::string html;
        for (int i = 0; i < 30; ++i) {
            seed = seed * 1103515245u + 12345u;
            html += pieces[(seed >> 16) % pieces.size()];
        }
        ASSERT_EQ(nativeText(html), reference(html)) << html;
    }
}

TEST(NativeText, UnclosedScriptsStayLinear) {
    // Many unclosed elements: the same result as the patterns on a prefix the
    // reference can take, and the whole 2 MiB in one linear pass.
    const std::string prefix = repeat("<script>x", 1500);
    EXPECT_EQ(nativeText(prefix), reference(prefix));
    // The unit is nine bytes long, so this is 233,016 units, just under 2 MiB. No element closes,
    // so the tags alone are dropped and one x is left per unit.
    const std::string big = repeat("<script>x", 2 * 1024 * 1024 / 9);
    EXPECT_EQ(nativeText(big), std::string(big.size() / 9, 'x'));
}
