// Fusion, threshold and cosine on small hand-built hit lists.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "murnvale/searchcore/Ranking.h"

namespace murnvale {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Without a file the hit gets one named after its id, so hits with different ids fall into
// different groups unless a test gives them the same file.
SearchResult hit(const std::string& id, std::optional<std::string> file = std::nullopt,
                 const std::string& reason = "文件名匹配", std::optional<double> semantic = std::nullopt) {
    // The 0.25 is a score that fuse must overwrite; the tests that check score would notice if it
    // survived.
    SearchResult r(id, file.value_or("F-" + id), "/f/" + id, id, Modality::document, "excerpt " + id,
                   Locator("l"), 0.25, reason, semantic);
    return r;
}

std::vector<std::string> ids(const std::vector<SearchResult>& results) {
    std::vector<std::string> out;
    for (const auto& r : results) out.push_back(r.id);
    return out;
}

TEST(Fuse, EmptyInputs) {
    EXPECT_TRUE(Ranking::fuse({}, 50).empty());
    EXPECT_TRUE(Ranking::fuse({{}, {}, {}}, 50).empty());
    // A limit of 0 gives an empty answer even though there is a hit to return.
    EXPECT_TRUE(Ranking::fuse({{hit("A")}}, 0).empty());
}

TEST(Fuse, ReciprocalRanksAndOrder) {
    // A repeated id adds nothing but keeps its place.
    auto fused = Ranking::fuse({{hit("A"), hit("B"), hit("A"), hit("C")}}, 50);
    ASSERT_EQ(ids(fused), (std::vector<std::string>{"A", "B", "C"}));
    EXPECT_EQ(fused[0].score, 1.0 / 61);
    EXPECT_EQ(fused[1].score, 1.0 / 62);
    // The second A stands at index 2 and adds no score, but C keeps index 3 and so gets 1 / (60 +
    // 1 + 3) = 1/64, not 1/63.
    EXPECT_EQ(fused[2].score, 1.0 / 64);

    // Two first places beat one; equal scores fall back to the smaller id.
    fused = Ranking::fuse({{hit("b1"), hit("A")}, {hit("a1")}}, 50);
    // a1 and b1 both score 1/61 and are ordered by id. A scores 1/62 and comes last, although its
    // id is the smallest in byte order.
    EXPECT_EQ(ids(fused), (std::vector<std::string>{"a1", "b1", "A"}));
    fused = Ranking::fuse({{hit("B")}, {hit("A")}, {hit("A")}}, 50);
    EXPECT_EQ(ids(fused), (std::vector<std::string>{"A", "B"}));
    // Exact equality is possible because fuse adds the same two doubles, starting from zero.
    EXPECT_EQ(fused[0].score, 1.0 / 61 + 1.0 / 61);
}

TEST(Fuse, MergesReasonsAndSemanticScores) {
    struct Case {
        std::string firstReason, laterReason, mergedReason;
        std::optional<double> stored, entry, merged;
    };
    // Scores that are not finite count as absent: NaN with nothing gives nothing, and infinity
    // with 0.1 gives 0.1. A reason already contained in the stored text is not appended again.
    const std::vector<Case> cases = {
        {"文件名匹配", "文件名匹配", "文件名匹配", std::nullopt, 0.8, 0.8},
        {"文件名匹配", "内容语义匹配", "文件名匹配；内容语义匹配", 0.9, 0.8, 0.9},
        {"文件名匹配；内容语义匹配", "内容语义匹配", "文件名匹配；内容语义匹配", 0.7, 0.8, 0.8},
        {"标题匹配", "文件名匹配", "标题匹配；文件名匹配", kNaN, std::nullopt, std::nullopt},
        {"标题匹配", "标题匹配", "标题匹配", kInf, 0.1, 0.1},
        {"标题匹配", "标题匹配", "标题匹配", std::nullopt, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SearchResult first = hit("A", "F", c.firstReason, c.stored);
        SearchResult later = hit("A", "F", c.laterReason, c.entry);
        later.excerpt = "later excerpt";
        later.path = "/elsewhere";
        // A is first in one list and second in the other, 1/61 + 1/62, which beats the 1/61 of B.
        // That is why the merged record is at index 0.
        auto fused = Ranking::fuse({{first}, {hit("B"), later}}, 50);
        ASSERT_EQ(fused.size(), 2u);
        EXPECT_EQ(fused[0].reason, c.mergedReason);
        EXPECT_EQ(fused[0].semanticScore.has_value(), c.merged.has_value()) << c.mergedReason;
        if (c.merged && fused[0].semanticScore) {
            EXPECT_EQ(*fused[0].semanticScore, *c.merged);
        }
        // The first record met keeps every other field.
        EXPECT_EQ(fused[0].excerpt, "excerpt A");
        EXPECT_EQ(fused[0].path, "/f/A");
    }
}

TEST(Fuse, OneEntryPerFileOrObject) {
    // Two chunks of one file: only the better-ranked one, unmerged.
    auto fused = Ranking::fuse({{hit("c1", "F", "内容语义匹配", 0.4), hit("c2", "F", "标题匹配", 0.9)}}, 50);
    // Both chunks belong to group F, and c1 wins with 1/61 against 1/62. The higher semantic score
    // of c2 plays no part in the ranking and is not carried over.
    ASSERT_EQ(ids(fused), std::vector<std::string>{"c1"});
    EXPECT_EQ(fused[0].reason, "内容语义匹配");
    EXPECT_EQ(fused[0].semanticScore, 0.4);

    // Objects inside the file, named by item id, each count on their own.
    SearchResult m1 = hit("c1", "F"), m2 = hit("c2", "F"), plain = hit("c3", "F");
    // The item id gives m1 and m2 groups of their own, while plain stays in the group of its file,
    // so three hits from one file all remain.
    m1.locator.itemID = "m1";
    m2.locator.itemID = "m2";
    fused = Ranking::fuse({{m1, m2, plain}}, 50);
    EXPECT_EQ(ids(fused), (std::vector<std::string>{"c1", "c2", "c3"}));
}

TEST(Fuse, LimitCountsGroupsAndScoreIsFused) {
    std::vector<SearchResult> many;
    for (int i = 0; i < 80; ++i) {
        many.push_back(hit("id" + std::to_string(1000 + i)));
        // Shares the file of the hit before it but ranks one place lower, so it is dropped and
        // does not use up the limit.
        many.push_back(hit("dup" + std::to_string(1000 + i), "F-id" + std::to_string(1000 + i)));
    }
    auto fused = Ranking::fuse({many}, 50);
    ASSERT_EQ(fused.size(), 50u);
    for (std::size_t i = 0; i < fused.size(); ++i) {
        EXPECT_EQ(fused[i].id, "id" + std::to_string(1000 + i));
        // The i-th survivor stood at index 2 * i, as each pair takes two places: the last one, i =
        // 49, scores 1/159.
        EXPECT_EQ(fused[i].score, 1.0 / (61 + 2 * i));
    }
    many.resize(20);
    // 20 hits are 10 pairs and so 10 groups, fewer than the limit.
    EXPECT_EQ(Ranking::fuse({many}, 50).size(), 10u);
}

TEST(SemanticAbove, ThresholdIsStrictAndNeedsAFiniteScore) {
    std::vector<SearchResult> in = {hit("half", {}, "r", 0.5),   hit("nan", {}, "r", kNaN),
                                    hit("inf", {}, "r", kInf),   hit("none", {}, "r"),
                                    hit("above", {}, "r", 0.5000001), hit("low", {}, "r", -1)};
    // 0.5 itself is not above 0.5, and infinity is dropped although it is greater, because a score
    // must be finite.
    EXPECT_EQ(ids(Ranking::semanticAbove(in, 0.5)), std::vector<std::string>{"above"});
    // Without a threshold nothing is filtered, so the hits with NaN, infinite or missing scores
    // stay too.
    EXPECT_EQ(ids(Ranking::semanticAbove(in, std::nullopt)), ids(in));
    EXPECT_EQ(ids(Ranking::semanticAbove(in, 0.0)), (std::vector<std::string>{"half", "above"}));
}

TEST(Cosine, Cases) {
    using V = std::vector<float>;
    EXPECT_EQ(Ranking::cosine(V{1, 0}, V{0, 1}), 0.0);
    ASSERT_TRUE(Ranking::cosine(V{1, 2}, V{2, 4}));
    // The products are 5, 10 and 20, so the result is 10 / sqrt(20 * 5) = 1; the tolerance allows
    // for rounding in the root and the division.
    EXPECT_NEAR(*Ranking::cosine(V{1, 2}, V{2, 4}), 1.0, 1e-12);
    EXPECT_NEAR(*Ranking::cosine(V{1, 0}, V{-1, 0}), -1.0, 1e-12);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Each pair has no defined cosine: a zero vector on either side, unequal lengths, two empty
    // vectors, and NaN on either side.
    for (auto [a, b] : std::vector<std::pair<V, V>>{
             {{0, 0}, {1, 1}}, {{1, 1}, {0, 0}}, {{1, 2}, {1, 2, 3}}, {{}, {}}, {{1, nan}, {1, 1}}, {{1, 1}, {nan, 1}}})
        EXPECT_FALSE(Ranking::cosine(a, b)) << a.size() << "/" << b.size();
}

}  // namespace
}  // namespace murnvale
