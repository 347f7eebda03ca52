// Prompts and the safe tokenisation over the fixture tokenizer.
#include <random>

#include <gtest/gtest.h>

#include "murnvale/modelruntime/Prompts.h"
#include "TokenizerFixture.h"

namespace murnvale::rt {
namespace {

using Inputs = EmbeddingGemma2Inputs;

// The plain form: the whole prompt encoded, placeholders spelled out
// piece by piece, cut to 8190, framed.
std::vector<std::int32_t> reference(std::string_view prompt, const Tokenizer& t) {
    // Checks how prompts are built and turned into token ids, with this slow, direct version as
    // the yardstick for Inputs::text. document and query produce the prompt string, and text
    // encodes it, spells out media placeholders so that they cannot act as real ones, cuts the
    // result and frames it with ids 2 and 1. The tests first pin the strings, the framing and the
    // limit on short inputs, then compare both versions on long ones.
    std::vector<std::int32_t> processed;
    for (std::int32_t id : t.encode(prompt)) {
        const char* name = id == 258880 ? "image" : id == 258881 ? "audio" : id == 258884 ? "video" : nullptr;
        if (!name) {
            processed.push_back(id);
            continue;
        }
        // Each piece is encoded on its own, because the joined text "<|image|>" would match the
        // special token again.
        for (const char* piece : {"<", "|", name, "|", ">"})
            for (std::int32_t p : t.encode(piece)) processed.push_back(p);
    }
    // The cut comes after spelling out and before framing, so a placeholder can be cut in the
    // middle and the result has at most 8190 + 2 = 8192 ids.
    if (processed.size() > 8190) processed.resize(8190);
    processed.insert(processed.begin(), 2);
    processed.push_back(1);
    return processed;
}

TEST(Prompts, DocumentPrompt) {
    // A title is trimmed, and a missing, empty or blank one becomes "none". The body is kept
    // exactly, including its outer whitespace.
    struct Case {
        std::string text;
        std::optional<std::string> title;
        std::string expected;
    } cases[] = {
        {"body", std::nullopt, "title: none | text: body"},
        {"body", std::string(), "title: none | text: body"},
        {"body", std::string(" \n\t "), "title: none | text: body"},
        {"body", std::string("  Report\n"), "title: Report | text: body"},
        {"  body \n", std::string("T"), "title: T | text:   body \n"},
        {"", std::nullopt, "title: none | text: "},
    };
    for (const auto& c : cases) EXPECT_EQ(Inputs::document(c.text, c.title), c.expected);
    // The query is not trimmed either: its leading space follows the one in the prefix.
    EXPECT_EQ(Inputs::query(" q "), "task: search result | query:  q ");
}

TEST(Prompts, EmptyQueryIsThePrefixFramed) {
    auto t = fixture::tokenizer();
    // The prefix ends in a space, which has to be encoded too even though nothing follows it.
    auto expected = t->encode("task: search result | query: ");
    expected.insert(expected.begin(), 2);
    expected.push_back(1);
    EXPECT_EQ(Inputs::text(Inputs::query(""), *t), expected);
    // Empty text still gets its frame, so the result is never empty.
    EXPECT_EQ(Inputs::text("", *t), (std::vector<std::int32_t>{2, 1}));
}

TEST(Prompts, PlaceholdersNeverSurviveButOtherSpecialIdsDo) {
    auto t = fixture::tokenizer();
    std::string prompt = Inputs::document("a<|image|>b<|audio|>c<|video|>d<bos>e<eos>f", std::string("photo"));
    auto raw = t->encode(prompt);
    // Without this the checks below would prove nothing, as a tokenizer that never matched
    // placeholders would pass them too.
    ASSERT_NE(std::find(raw.begin(), raw.end(), 258880), raw.end());  // the tokenizer does match them
    auto ids = Inputs::text(prompt, *t);
    for (std::int32_t placeholder : {258880, 258881, 258884})
        EXPECT_EQ(std::find(ids.begin(), ids.end(), placeholder), ids.end()) << placeholder;
    EXPECT_EQ(std::count(ids.begin(), ids.end(), 2), 2);  // the frame and the literal <bos>
    // Likewise for id 1: the closing frame and the literal <eos>.
    EXPECT_EQ(std::count(ids.begin(), ids.end(), 1), 2);
    EXPECT_EQ(ids, reference(prompt, *t));
    // The spelling is the five pieces, each encoded alone.
    auto spelled = Inputs::text("<|audio|>", *t);
    std::vector<std::int32_t> expected{2};
    for (const char* piece : {"<", "|", "audio", "|", ">"})
        for (std::int32_t p : t->encode(piece)) expected.push_back(p);
    expected.push_back(1);
    EXPECT_EQ(spelled, expected);
}

TEST(Prompts, LengthLimit) {
    auto t = fixture::tokenizer();
    auto q = *t->tokenId("q");
    // The cases below count on one id per "q", so that string length equals token count.
    ASSERT_EQ(t->encode("qqqq").size(), 4u);  // "q" never merges with itself
    // The limit applies to the ids between the frame. 8189 fit and give 8191 in total, 8190 fill
    // it exactly, and a further "z" is dropped. In the last row 8188 plus "<" and "|" make 8190,
    // so the rest of the placeholder falls away.
    struct Case {
        std::string prompt;
        std::size_t size;
        std::int32_t lastKept;
    } cases[] = {
        {std::string(8189, 'q'), 8191, q},
        {std::string(8190, 'q'), 8192, q},
        {std::string(8190, 'q') + "z", 8192, q},
        // the cut falls inside the spelled-out placeholder: "<", "|" survive
        {std::string(8188, 'q') + "<|image|>", 8192, t->encode("|").back()},
    };
    for (const auto& c : cases) {
        auto ids = Inputs::text(c.prompt, *t);
        ASSERT_EQ(ids.size(), c.size);
        EXPECT_EQ(ids.front(), 2);
        EXPECT_EQ(ids.back(), 1);
        // The last id is the closing 1, so the one before it is the last kept from the prompt.
        EXPECT_EQ(ids[ids.size() - 2], c.lastKept);
        EXPECT_EQ(ids, reference(c.prompt, *t));
    }
}

// Long texts of several kinds: the prefix encoding must keep exactly the ids
// of the whole prompt.
TEST(Prompts, LongPromptsKeepTheIdsOfTheWholePrompt) {
    auto t = fixture::tokenizer();
    const std::vector<std::string> words = {"the", "search", "result", "photo", "video", "new york", "cat", "<|image|>",
                                            "<mask>", "\xE4\xB8\xAD\xE6\x96\x87", "\xC3\x9F", "\n", "  ", "<w>", "<eos>"};
    // The fixed seed makes the texts the same on every run. The generator is shared and the cjk
    // text draws from it before mixed is called, so reordering these steps changes the prompts.
    std::mt19937 random(11);
    auto mixed = [&](std::size_t bytes) {
        std::string s;
        // Whole words are appended, so the text may slightly exceed `bytes` but never ends inside
        // a UTF-8 character. A space follows about two times in three, which lets some words run
        // together.
        while (s.size() < bytes) {
            s += words[random() % words.size()];
            if (random() % 3) s += ' ';
        }
        return s;
    };
    std::string cjk;
    while (cjk.size() < 300000) cjk += (random() % 2) ? "\xE4\xB8\xAD\xE6\x96\x87" : "\xE6\x90\x9C\xE7\xB4\xA2";
    std::string dense;  // one id per 8 bytes: the first 64 KiB give too few ids
    while (dense.size() < 200000) dense += "new york";
    // The sizes run from just above 64 KiB to 400000 bytes, and each prompt holds more than 8190
    // ids, so the cut applies to all of them.
    for (const std::string& prompt : {mixed(70000), mixed(400000), cjk, dense, std::string(200000, 'q')}) {
        auto ids = Inputs::text(prompt, *t);
        EXPECT_EQ(ids.size(), 8192u);
        EXPECT_EQ(ids, reference(prompt, *t));
    }
}

}  // namespace
}  // namespace murnvale::rt
