// The tokenizer reader and encoder on a small tokenizer.json in the real
// format: ids 0-3 for the framing tokens, byte fallback, a few hundred merges
// (half as "a b" strings, half as pairs) and the media markers as special
// added tokens. Variants are made by editing that file's JSON in the test.
#include <atomic>
#include <fstream>
#include <thread>
#include <functional>
#include <random>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "murnvale/modelruntime/Tokenizer.h"
#include "murnvale/sharedprotocol/MurnvaleError.h"
#include "TokenizerFixture.h"

namespace murnvale::rt {
namespace {

using nlohmann::json;

// Builds tokenizers from the fixture JSON, often after editing a copy, and checks the ids they
// produce, the input they refuse and their use from several threads. Table cases state expected
// tokens as text, and idsOf looks these up in the tokenizer under test; a token it lacks fails the
// test and becomes -1, so positions stay aligned. Because that lookup would follow a wrong id
// assignment, a separate test compares markers with literal ids. Merge order is checked on random
// text against naiveBpe, a second way of reaching the same result.
std::vector<std::int32_t> idsOf(const Tokenizer& t, const std::vector<std::string>& tokens) {
    std::vector<std::int32_t> ids;
    for (const auto& token : tokens) {
        auto id = t.tokenId(token);
        EXPECT_TRUE(id) << "fixture lacks token " << token;
        ids.push_back(id.value_or(-1));
    }
    return ids;
}

// A pre-tokenizer that cuts at U+2581, not at a space, because it sees text after the fixture's
// normalizer has replaced the spaces. With invert the roles swap: Removed then drops the words and
// keeps the separators.
json splitOn(const char* behavior, bool invert = false) {
    return {{"type", "Split"}, {"pattern", {{"String", "\u2581"}}}, {"behavior", behavior}, {"invert", invert}};
}

// The edit runs on a copy of the fixture JSON before the tokenizer is built. The expected tokens
// are spelled out, so a failing case can be read without an id table.
struct EncodeCase {
    const char* name;
    std::function<void(json&)> edit;
    std::string text;
    std::vector<std::string> expected;
};

TEST(Tokenizer, EncodesTableOfTexts) {
    auto none = [](json&) {};
    // The inner lambda captures the JSON by value because the parameter is gone by the time the
    // case runs. Passing nullptr stores a JSON null, which switches the component off.
    auto normalizer = [](json n) { return [n](json& j) { j["normalizer"] = n; }; };
    auto preTokenizer = [](json p) { return [p](json& j) { j["pre_tokenizer"] = p; }; };
    json replace = {{"type", "Replace"}, {"pattern", {{"String", " "}}}, {"content", "\u2581"}};
    // Merges do not cross a piece boundary, which is how the Split cases show where the cuts fall.
    // For MergedWithPrevious the pieces are "the▁", "cat▁", "▁" and "sat", and "cat▁" then merges
    // to "ca" and "t▁". An invalid byte first becomes U+FFFD, whose UTF-8 bytes EF BF BD then fall
    // back one by one. Literals such as "\x9F" "b" are written in two parts because a hex escape
    // would otherwise take the b as another digit.
    std::vector<EncodeCase> cases = {
        {"empty text", none, "", {}},
        {"lower rank merges first", none, "abc", {"a", "bc"}},
        {"merges chain in rank order", none, "xyz", {"xyz"}},
        {"words and spaces", none, "hello world", {"hello", "\u2581", "world"}},
        {"space becomes the metaspace", none, "the cat", {"the", "\u2581cat"}},
        {"unknown character falls back to bytes", none, "\xC3\x9F", {"<0xC3>", "<0x9F>"}},
        {"four-byte character falls back to bytes", none, "a\xF0\x9F\x98\x80", {"a", "<0xF0>", "<0x9F>", "<0x98>", "<0x80>"}},
        {"invalid UTF-8 reads as U+FFFD", none, "a\xFF", {"a", "<0xEF>", "<0xBF>", "<0xBD>"}},
        {"marker inside plain text", none, "photo<|image|>video", {"photo", "<|image|>", "video"}},
        {"all marker strings", none, "<|image><|video|><image|><|audio><|audio|><audio|>",
         {"<|image>", "<|video|>", "<image|>", "<|audio>", "<|audio|>", "<audio|>"}},
        {"framing tokens in text", none, "<bos>a<eos>", {"<bos>", "a", "<eos>"}},
        {"lstrip and rstrip take the spaces", none, "a <mask> b", {"a", "<mask>", "b"}},
        {"single word between spaces", none, "a <w> b", {"a", "\u2581", "<w>", "\u2581b"}},
        {"single word glued to letters stays text", none, "a<w>b", {"a", "<0x3C>", "w", "<0x3E>", "b"}},
        {"normalized token matches normalized text", none, "in new york", {"in", "\u2581", "new york"}},
        {"Prepend then Replace", normalizer({{"type", "Sequence"}, {"normalizers", {{{"type", "Prepend"}, {"prepend", "\u2581"}}, replace}}}),
         "the cat", {"\u2581", "the", "\u2581cat"}},
        {"Prepend applies per piece around a marker", normalizer({{"type", "Prepend"}, {"prepend", "\u2581"}}),
         "photo<|image|>video", {"\u2581", "photo", "<|image|>", "\u2581", "video"}},
        {"no normalizer keeps spaces", normalizer(nullptr), "a b", {"a", "<0x20>", "b"}},
        {"NFC composes", normalizer({{"type", "NFC"}}), "e\xCC\x81", {"\xC3\xA9"}},
        {"without NFC the accent falls back", normalizer(nullptr), "e\xCC\x81", {"e", "<0xCC>", "<0x81>"}},
        {"NFKC folds full-width letters", normalizer({{"type", "NFKC"}}), "\xEF\xBD\x83\xEF\xBD\x81\xEF\xBD\x94", {"cat"}},
        {"Regex Replace", normalizer({{"type", "Replace"}, {"pattern", {{"Regex", "\\s+"}}}, {"content", "\u2581"}}),
         "the \t\n cat", {"the", "\u2581cat"}},
        {"Split Removed", preTokenizer(splitOn("Removed")), "the cat  sat", {"the", "cat", "sat"}},
        {"Split Isolated", preTokenizer(splitOn("Isolated")), "the cat  sat", {"the", "\u2581", "cat", "\u2581", "\u2581", "sat"}},
        {"Split MergedWithPrevious", preTokenizer(splitOn("MergedWithPrevious")), "the cat  sat",
         {"the", "\u2581", "ca", "t\u2581", "\u2581", "sat"}},
        {"Split MergedWithNext", preTokenizer(splitOn("MergedWithNext")), "the cat  sat",
         {"the", "\u2581cat", "\u2581", "\u2581sat"}},
        {"Split Contiguous", preTokenizer(splitOn("Contiguous")), "the cat  sat", {"the", "\u2581", "cat", "\u2581\u2581", "sat"}},
        {"Split inverted", preTokenizer(splitOn("Removed", true)), "the cat  sat", {"\u2581", "\u2581", "\u2581"}},
        {"Regex Split keeps Han characters apart",
         preTokenizer({{"type", "Split"}, {"pattern", {{"Regex", "\\p{Han}"}}}, {"behavior", "Isolated"}, {"invert", false}}),
         "\xE4\xB8\xAD\xE6\x96\x87\xE6\x90\x9C\xE7\xB4\xA2", {"\xE4\xB8\xAD", "\xE6\x96\x87", "\xE6\x90\x9C", "\xE7\xB4\xA2"}},
        {"Han characters merge without a split", none, "\xE4\xB8\xAD\xE6\x96\x87\xE6\x90\x9C\xE7\xB4\xA2",
         {"\xE4\xB8\xAD\xE6\x96\x87", "\xE6\x90\x9C\xE7\xB4\xA2"}},
        {"Metaspace prepends and splits",
         [](json& j) {
             // The normalizer is off so that real spaces reach Metaspace, which replaces them
             // itself. "the cat" becomes "▁the▁cat", is cut into "▁the" and "▁cat", and the first
             // piece stays two tokens.
             j["normalizer"] = nullptr;
             j["pre_tokenizer"] = {{"type", "Metaspace"}, {"replacement", "\u2581"}, {"prepend_scheme", "always"}, {"split", true}};
         },
         "the cat", {"\u2581", "the", "\u2581cat"}},
        {"Sequence of pre-tokenizers",
         preTokenizer({{"type", "Sequence"}, {"pretokenizers", {splitOn("Removed"),
             {{"type", "Split"}, {"pattern", {{"Regex", "[a-z]"}}}, {"behavior", "Isolated"}, {"invert", false}}}}}),
         "the cat", {"t", "h", "e", "c", "a", "t"}},
        {"unknown tokens fuse",
         [](json& j) { j["model"]["byte_fallback"] = false; }, "a\xC3\x9F\xC3\x9F" "b", {"a", "<unk>", "b"}},
        {"unknown tokens without fusing",
         [](json& j) { j["model"]["byte_fallback"] = false; j["model"]["fuse_unk"] = false; }, "\xC3\x9F\xC3\x9F", {"<unk>", "<unk>"}},
        {"ignore_merges takes a whole vocabulary word",
         [](json& j) { j["model"]["ignore_merges"] = true; j["model"]["vocab"]["tch"] = 9000; }, "tch", {"tch"}},
    };
    // Each case edits a fresh copy of this, so one case's change cannot leak into the next.
    json base = fixture::tokenizerJson();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        json variant = base;
        c.edit(variant);
        auto tokenizer = Tokenizer::build(variant.dump(), fixture::configJson());
        // The ids come from the variant's own tokenizer, since a case may add tokens the plain
        // fixture lacks, such as "tch" with id 9000.
        EXPECT_EQ(tokenizer->encode(c.text), idsOf(*tokenizer, c.expected));
    }
}

// Literal ids here, unlike the table above, so a tokenizer that numbered its tokens consistently
// but wrongly would still fail.
TEST(Tokenizer, MarkersEncodeToTheirOneId) {
    auto t = fixture::tokenizer();
    for (auto [marker, id] : std::vector<std::pair<std::string, std::int32_t>>{
             {"<|image|>", 258880}, {"<|audio|>", 258881}, {"<|video|>", 258884}}) {
        // The braces matter: they make a vector holding the one id, while parentheses would make
        // 258880 zeros for the first marker.
        EXPECT_EQ(t->encode(marker), std::vector<std::int32_t>{id}) << marker;
    }
    EXPECT_EQ(t->encode("<bos>"), std::vector<std::int32_t>{2});
    EXPECT_EQ(t->encode("<eos>"), std::vector<std::int32_t>{1});
}

// Lowest rank first, leftmost among equals, until no pair merges: the plain
// quadratic form of what the heap does.
std::vector<std::int32_t> naiveBpe(const json& model, const std::vector<std::string>& chars) {
    // Maps a pair of symbols to its position in the merges list; that position is the rank, and a
    // lower one merges earlier.
    std::map<std::pair<std::string, std::string>, std::size_t> rank;
    const auto& merges = model["merges"];
    for (std::size_t r = 0; r < merges.size(); ++r) {
        std::string a, b;
        if (merges[r].is_string()) {
            std::string s = merges[r];
            auto space = s.find(' ');
            a = s.substr(0, space), b = s.substr(space + 1);
        } else {
            a = merges[r][0], b = merges[r][1];
        }
        // The position counts both spellings of a merge alike, so ranks run on without a break
        // where the list changes from strings to pairs.
        rank.emplace(std::pair{a, b}, r);
    }
    std::vector<std::string> symbols = chars;
    for (;;) {
        std::size_t best = SIZE_MAX, at = 0;
        for (std::size_t i = 0; i + 1 < symbols.size(); ++i) {
            auto it = rank.find({symbols[i], symbols[i + 1]});
            // The strict comparison keeps the leftmost of equal ranks. In "bcbc" both "b c" pairs
            // have one rank, so the pair at 0 is not replaced by the one at 2.
            if (it != rank.end() && it->second < best) best = it->second, at = i;
        }
        if (best == SIZE_MAX) break;
        // The right symbol is joined into the left and then erased, so the list shrinks by one
        // each round and the loop must end.
        symbols[at] += symbols[at + 1];
        symbols.erase(symbols.begin() + static_cast<std::ptrdiff_t>(at) + 1);
    }
    std::vector<std::int32_t> ids;
    // The model is const here, so looking up a key does not insert it and a missing one is
    // undefined behaviour. The characters passed in and the merge results must therefore all be in
    // the vocabulary.
    for (const auto& s : symbols) ids.push_back(model["vocab"][s].get<std::int32_t>());
    return ids;
}

TEST(Tokenizer, HeapMergesAgreeWithNaiveMerging) {
    json base = fixture::tokenizerJson();
    auto t = fixture::tokenizer();
    // Holds U+2581 itself and neither a space nor "<", because naiveBpe knows nothing of
    // normalizing or added tokens. A character from outside the vocabulary would also break its
    // final lookup.
    const std::vector<std::string> alphabet = {"a", "b", "c", "x", "y", "z", "t", "h", "e", "o", "s", "r", "\u2581"};
    // The seed is fixed and the numbers are reduced with % instead of a library distribution,
    // whose results may differ between standard libraries, so the texts are the same everywhere.
    std::mt19937 random(7);
    for (int round = 0; round < 200; ++round) {
        // The characters are kept apart from the text because U+2581 takes three bytes, and
        // naiveBpe must start from whole characters.
        std::vector<std::string> chars;
        std::string text;
        int n = 1 + static_cast<int>(random() % 40);
        for (int i = 0; i < n; ++i) {
            chars.push_back(alphabet[random() % alphabet.size()]);
            text += chars.back();
        }
        ASSERT_EQ(t->encode(text), naiveBpe(base["model"], chars)) << text;
    }
}

TEST(Tokenizer, RefusesWhatItDoesNotSupport) {
    struct Refusal {
        const char* name;
        std::function<std::string()> tokenizerJson;
        // Used by the cases that give no configuration, so that the tokenizer JSON is the only
        // thing wrong with them.
        std::string config = fixture::configJson();
    };
    auto edited = [](std::function<void(json&)> edit) {
        return [edit] {
            json j = fixture::tokenizerJson();
            edit(j);
            return j.dump();
        };
    };
    // For bytes a json value cannot hold or dump: repeated keys, cut-off text, invalid UTF-8. It
    // also passes the good text through when the configuration is the bad part.
    auto text = [](std::string s) { return [s] { return s; }; };
    // The dump has no whitespace and ends in the closing brace. The cases that search in this text
    // or cut off its last character rely on both.
    std::string good = fixture::tokenizerJson().dump();
    std::vector<Refusal> cases = {
        {"normalizer type", edited([](json& j) { j["normalizer"] = {{"type", "BertNormalizer"}}; })},
        {"normalizer in a sequence", edited([](json& j) { j["normalizer"] = {{"type", "Sequence"}, {"normalizers", {{{"type", "Lowercase"}}}}}; })},
        {"pre-tokenizer type", edited([](json& j) { j["pre_tokenizer"] = {{"type", "ByteLevel"}}; })},
        {"split behaviour", edited([](json& j) { j["pre_tokenizer"] = splitOn("Sideways"); })},
        {"regex that does not compile", edited([](json& j) {
             j["pre_tokenizer"] = {{"type", "Split"}, {"pattern", {{"Regex", "(a"}}}, {"behavior", "Isolated"}};
         })},
        {"pattern of neither kind", edited([](json& j) { j["normalizer"] = {{"type", "Replace"}, {"pattern", {{"Glob", "*"}}}, {"content", ""}}; })},
        {"model type", edited([](json& j) { j["model"]["type"] = "Unigram"; })},
        {"WordPiece model", edited([](json& j) { j["model"]["type"] = "WordPiece"; })},
        {"dropout", edited([](json& j) { j["model"]["dropout"] = 0.1; })},
        {"subword prefix", edited([](json& j) { j["model"]["continuing_subword_prefix"] = "##"; })},
        {"word suffix", edited([](json& j) { j["model"]["end_of_word_suffix"] = "</w>"; })},
        {"decoder that is not an object", edited([](json& j) { j["decoder"] = "Fuse"; })},
        {"post-processor that is not an object", edited([](json& j) { j["post_processor"] = json::array(); })},
        {"truncation", edited([](json& j) { j["truncation"] = {{"max_length", 512}}; })},
        {"padding", edited([](json& j) { j["padding"] = {{"strategy", "BatchLongest"}}; })},
        {"merge outside the vocabulary", edited([](json& j) { j["model"]["merges"].push_back("q z"); })},
        {"merge result outside the vocabulary", edited([](json& j) { j["model"]["merges"].push_back(json::array({"a", "c"})); })},
        {"merge with three parts", edited([](json& j) { j["model"]["merges"].push_back("a b c"); })},
        {"merge pair of three", edited([](json& j) { j["model"]["merges"].push_back(json::array({"a", "b", "c"})); })},
        {"merge twice", edited([](json& j) { j["model"]["merges"].push_back("b c"); })},
        {"duplicate id", edited([](json& j) { j["model"]["vocab"]["duplicate"] = 5; })},
        {"duplicate token", [good] {
             // A json object holds a key only once, so the repeated token has to be written into
             // the text. The new entry has another id, 7000, which leaves the name as the repeated
             // part. If the search found nothing, insert would throw std::out_of_range, and the
             // test would fail instead of passing unnoticed.
             std::string s = good;
             auto at = s.find("\"<pad>\":0");
             return s.insert(at, "\"<pad>\":7000,");
         }},
        {"duplicate key elsewhere", text(good.substr(0, good.size() - 1) + ",\"padding\":null,\"padding\":null}")},
        {"id too large", edited([](json& j) { j["model"]["vocab"]["big"] = 2147483648LL; })},
        {"negative id", edited([](json& j) { j["model"]["vocab"]["negative"] = -1; })},
        {"fractional id", edited([](json& j) { j["model"]["vocab"]["half"] = 1.5; })},
        {"string id", edited([](json& j) { j["model"]["vocab"]["word"] = "7"; })},
        {"added token id that another token owns", edited([](json& j) {
             j["added_tokens"].push_back({{"id", 4}, {"content", "<extra>"}, {"special", true}});
         })},
        {"added token twice", edited([](json& j) { j["added_tokens"].push_back(j["added_tokens"][0]); })},
        {"added token id too large", edited([](json& j) {
             // 4294967296 is 2^32, which cut to 32 bits would become 0, the id of "<pad>". The
             // vocabulary case uses 2147483648, one more than a signed 32-bit id can hold.
             j["added_tokens"].push_back({{"id", 4294967296LL}, {"content", "<huge>"}});
         })},
        {"unknown token not in the vocabulary", edited([](json& j) { j["model"]["unk_token"] = "<nothing>"; })},
        {"missing model", edited([](json& j) { j.erase("model"); })},
        {"missing vocabulary", edited([](json& j) { j["model"].erase("vocab"); })},
        {"top level not an object", text("[1,2]")},
        {"malformed JSON", text(good.substr(0, good.size() / 2))},
        {"empty file", text("")},
        {"invalid UTF-8 in a token", text("{\"model\":{\"type\":\"BPE\",\"vocab\":{\"\xFF\":0},\"merges\":[]}}")},
        {"configuration that is an array", text(good), "[]"},
        {"configuration missing", text(good), ""},
        {"configuration malformed", text(good), "{\"a\":"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Made outside the try, so that only build can satisfy the catch below. An exception of
        // another type is not caught and fails the test, which means that parser errors must also
        // arrive as MurnvaleError.
        std::string bytes = c.tokenizerJson();
        try {
            Tokenizer::build(bytes, c.config);
            // Not fatal, so the remaining cases still run after one is accepted.
            ADD_FAILURE() << "accepted";
        } catch (const MurnvaleError& e) {
            EXPECT_FALSE(e.message().empty());
        }
    }
}

// The unsupported type sits inside a sequence, so the message must give the path with its
// zero-based index and not just the outer component.
TEST(Tokenizer, RefusalNamesTheComponentAndItsType) {
    json j = fixture::tokenizerJson();
    j["pre_tokenizer"] = {{"type", "Sequence"}, {"pretokenizers", {{{"type", "Whitespace"}}}}};
    try {
        Tokenizer::build(j.dump(), fixture::configJson());
        FAIL();
    } catch (const MurnvaleError& e) {
        EXPECT_NE(e.message().find("pre_tokenizer.pretokenizers[0]"), std::string::npos) << e.message();
        EXPECT_NE(e.message().find("\"Whitespace\""), std::string::npos) << e.message();
    }
}

// One built tokenizer serves every thread: regex matchers and scratch are per call.
TEST(Tokenizer, EncodesFromSeveralThreadsAtOnce) {
    json j = fixture::tokenizerJson();
    // A regex split makes the threads share a compiled pattern, which a plain String pattern would
    // not exercise.
    j["pre_tokenizer"] = {{"type", "Split"}, {"pattern", {{"Regex", "\\p{Han}+|[a-z]+"}}}, {"behavior", "Isolated"}, {"invert", false}};
    auto t = Tokenizer::build(j.dump(), fixture::configJson());
    std::string text;
    for (int i = 0; i < 50; ++i) text += "the cat <mask> \xE4\xB8\xAD\xE6\x96\x87 photo<|image|>xyz ";
    // Computed before any thread starts, as the single-threaded answer the 20 concurrent encodes
    // must repeat.
    const auto expected = t->encode(text);
    std::vector<std::thread> threads;
    // The threads only count mismatches, and the one assertion runs on the main thread. The
    // counter is atomic because all four may raise it; the text, the tokenizer and the expected
    // ids are only read.
    std::atomic<int> mismatches{0};
    for (int k = 0; k < 4; ++k)
        threads.emplace_back([&] {
            for (int r = 0; r < 5; ++r)
                if (t->encode(text) != expected) ++mismatches;
        });
    // Joining comes before the count is read, and before the locals that the threads hold by
    // reference go away.
    for (auto& th : threads) th.join();
    EXPECT_EQ(mismatches.load(), 0);
}

TEST(Tokenizer, SizeCountsAddedTokensOutsideTheVocabulary) {
    json j = fixture::tokenizerJson();
    std::size_t vocab = j["model"]["vocab"].size();
    // The id lies far above the others, so a size worked out as highest id plus one would fail.
    // The expected vocab + 1 also means that the fixture's own added tokens are already in the
    // vocabulary and are not counted twice.
    j["added_tokens"].push_back({{"id", 300000}, {"content", "<new>"}, {"special", true}, {"normalized", false}});
    auto t = Tokenizer::build(j.dump(), fixture::configJson());
    EXPECT_EQ(t->size(), vocab + 1);
    // The extra parentheses keep the macro from splitting its arguments at the comma inside the
    // braces.
    EXPECT_EQ(t->encode("a<new>"), (std::vector<std::int32_t>{*t->tokenId("a"), 300000}));
}

}  // namespace
}  // namespace murnvale::rt
