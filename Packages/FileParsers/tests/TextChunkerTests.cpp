// The chunker's line rule: flush threshold, long-line pieces, labels, newline set.
#include <gtest/gtest.h>

#include "ExportTestSupport.h"
#include "murnvale/fileparsers/TextChunker.h"

namespace murnvale {
namespace {

using testing::repeat;

// Checks the chunker against a table of texts with the exact chunks and labels expected, then
// checks the page number and the absent embedding separately. Texts and labels run in parallel,
// one of each per chunk.
struct SplitCase {
    const char* name;
    std::string text;
    std::vector<std::string> texts;
    std::vector<std::string> labels;
};

TEST(TextChunker, SplitsByLinesAsSpecified) {
    const std::string a300 = repeat("a", 300), b300 = repeat("b", 300), c200 = repeat("c", 200);
    const std::string x1000 = repeat("x", 1000);
    // An emoji with a skin-tone modifier and a letter with two combining marks: one character each.
    const std::string emoji = "\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD", accented = "e\xCC\x81\xCC\x82";
    // A family joined by ZWJ and a regional-indicator flag.
    const std::string family = "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7",
                      flag = "\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7";
    // A chunk is flushed when its length, newlines included, plus the next line without its
    // newline exceeds 400. 200 + 1 + 199 = 400 stays together; 199 + 1 + 200 + 1 = 401 is already
    // over, so even an empty next line flushes it. A longer line is cut into pieces of 400: full
    // pieces are labelled "行 1", the remainder with a range "行 1–1".
    const std::vector<SplitCase> cases = {
        {"empty", "", {""}, {"正文"}},
        {"blank only", " \n\t\n", {""}, {"正文"}},
        {"two lines", "a\nb", {"a\nb\n"}, {"正文 · 行 1–2"}},
        {"trailing newline", "a\n", {"a\n\n"}, {"正文 · 行 1–2"}},
        {"CR LF is two breaks", "a\r\nb", {"a\n\nb\n"}, {"正文 · 行 1–3"}},
        {"other newlines", "a\xC2\x85" "b\xE2\x80\xA8" "c\xE2\x80\xA9" "d\x0B" "e\x0C" "f",
         {"a\nb\nc\nd\ne\nf\n"}, {"正文 · 行 1–6"}},
        {"long line", x1000, {repeat("x", 400), repeat("x", 400), repeat("x", 200) + "\n"},
         {"正文 · 行 1", "正文 · 行 1", "正文 · 行 1–1"}},
        {"two 300 lines", a300 + "\n" + b300, {a300 + "\n", b300 + "\n"}, {"正文 · 行 1–1", "正文 · 行 2–2"}},
        {"400 does not exceed", c200 + "\n" + repeat("d", 199), {c200 + "\n" + repeat("d", 199) + "\n"},
         {"正文 · 行 1–2"}},
        {"401 then flush on empty line", repeat("c", 199) + "\n" + repeat("d", 200) + "\n\nz",
         {repeat("c", 199) + "\n" + repeat("d", 200) + "\n", "\nz\n"}, {"正文 · 行 1–2", "正文 · 行 3–4"}},
        {"blank lines flushed in the middle", repeat("\n", 401) + "z",
         {repeat("\n", 401), "z\n"}, {"正文 · 行 1–401", "正文 · 行 402–402"}},
        {"graphemes count once", repeat(emoji, 400) + repeat(accented, 400),
         {repeat(emoji, 400), repeat(accented, 400) + "\n"}, {"正文 · 行 1", "正文 · 行 1–1"}},
        {"joined emoji and flags count once", repeat(family, 400) + repeat(flag, 400),
         {repeat(family, 400), repeat(flag, 400) + "\n"}, {"正文 · 行 1", "正文 · 行 1–1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto chunks = DocumentParser::split(c.text, "正文");
        // The grapheme rows fail if bytes are counted: the emoji with its modifier takes 8 bytes,
        // so one piece of 400 holds 3,200.
        EXPECT_EQ(testing::texts(chunks), c.texts);
        EXPECT_EQ(testing::labels(chunks), c.labels);
    }
}

TEST(TextChunker, EveryChunkCarriesThePageAndNothingElse) {
    // Covers blank text, a normal chunk and a long line cut into 400 + 400 + 100.
    for (const std::string& text : std::vector<std::string>{"", "a\nb", repeat("y", 900)}) {
        for (const auto& chunk : DocumentParser::split(text, "页", 7)) {
            // Built from the chunk's own label, so the comparison tests the page and the remaining
            // locator fields, not the label.
            Locator expected(chunk.locator.label, 7);
            EXPECT_EQ(chunk.locator, expected);
            EXPECT_FALSE(chunk.embedding);
        }
    }
}

}  // namespace
}  // namespace murnvale
