// The int8 scan may pass over a row only when its error bound proves the row
// cannot be among the exact best: rows that differ below the int8 step, equal
// rows, rows with one outsized value and queries of any magnitude.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <map>
#include <set>

#include "murnvale/storage/testing/RandomVector.h"
#include "VectorScan.h"

namespace murnvale::storage::testing {
namespace {

using Vector = std::vector<float>;

// Takes a copy, so the caller's vector keeps its size. The direction, and with it the cosine
// distance, stays the same up to rounding.
Vector scaled(Vector v, float by) {
    for (float& x : v) x *= by;
    return v;
}

// `base` moved by noise of size `amount` in every value.
Vector nudged(const Vector& base, std::mt19937& rng, float amount) {
    // Mean 0 and deviation 1 by default, so `amount` is the standard deviation of the noise. The
    // result is not brought back to unit length.
    std::normal_distribution<float> d;
    Vector v = base;
    for (float& x : v) x += amount * d(rng);
    return v;
}

// Every form the CPU runs gives the portable sum, at the extremes of both
// ranges too, where a lane that overflowed would show.
TEST(VectorScan, EveryIntegerDotFormGivesTheExactSum) {
    constexpr std::size_t n = EmbeddingProfile::dimension;
    std::mt19937 rng(11);
    // Both ranges are symmetric: -32768 and -128 are left out. The distributions draw int because
    // the standard does not allow them for int8_t.
    std::uniform_int_distribution<int> anyQuery(-32767, 32767), anyRow(-127, 127);
    struct Case {
        const char* what;
        std::function<std::int16_t(std::size_t)> query;
        std::function<std::int8_t(std::size_t)> row;
    };
    // With alternating signs the products go +, +, -, -, -, + and cancel over every six values, so
    // partial sums differ much from the total. The single value at the end catches a form that
    // drops its last elements.
    const Case cases[] = {
        {"both at the top", [](std::size_t) { return std::int16_t(32767); }, [](std::size_t) { return std::int8_t(127); }},
        {"both at the bottom", [](std::size_t) { return std::int16_t(-32767); }, [](std::size_t) { return std::int8_t(-127); }},
        {"opposite extremes", [](std::size_t) { return std::int16_t(32767); }, [](std::size_t) { return std::int8_t(-127); }},
        {"signs alternating", [](std::size_t i) { return std::int16_t(i % 2 ? 32767 : -32767); },
         [](std::size_t i) { return std::int8_t(i % 3 ? 127 : -127); }},
        {"one value at the end", [](std::size_t i) { return std::int16_t(i == n - 1 ? 32767 : 0); },
         [](std::size_t) { return std::int8_t(-127); }},
        {"random", [&](std::size_t) { return std::int16_t(anyQuery(rng)); }, [&](std::size_t) { return std::int8_t(anyRow(rng)); }},
    };
    const std::vector<IntegerDot> forms = integerDotForms();
    for (const Case& c : cases) {
        alignas(64) std::int16_t q[n];
        alignas(64) std::int8_t r[n];
        for (std::size_t i = 0; i < n; ++i) {
            q[i] = c.query(i);
            r[i] = c.row(i);
        }
        // Summed in 64 bits: a product at the extremes is 32767 * 127 = 4161409, and 517 of them
        // already exceed a signed 32-bit integer.
        std::int64_t expected = 0;
        for (std::size_t i = 0; i < n; ++i) expected += std::int64_t(q[i]) * r[i];
        for (std::size_t f = 0; f < forms.size(); ++f) EXPECT_EQ(forms[f](q, r), expected) << c.what << ", form " << f;
    }
}

TEST(VectorScan, CandidatesHoldTheExactBestOfEachGroup) {
    std::mt19937 rng(7);
    const Vector target = randomUnitVector(rng);
    Vector spike = randomUnitVector(rng);
    spike[3] = 40;  // one value sets the scale, the others get coarse codes

    std::vector<Vector> rows;
    for (int i = 0; i < 1500; ++i) rows.push_back(randomUnitVector(rng));
    // Neighbours of the target closer together than one int8 step, and equal ones.
    for (int i = 0; i < 200; ++i) rows.push_back(nudged(target, rng, i % 2 ? 1e-5f : 1e-3f));
    // Equal rows tie at the limit-th distance, and a tie must not cost any of them its place among
    // the candidates.
    for (int i = 0; i < 20; ++i) rows.push_back(target);
    for (int i = 0; i < 100; ++i) rows.push_back(nudged(spike, rng, 0.01f));
    // The factors put about 1e-30 or 1e30 into the squared length, which a float still holds, so
    // these rows count as well formed.
    for (int i = 0; i < 100; ++i) rows.push_back(scaled(nudged(target, rng, 0.02f), i % 2 ? 1e-15f : 1e15f));
    // Spreads the close rows over all groups and over the whole matrix, instead of leaving them
    // side by side.
    std::shuffle(rows.begin(), rows.end(), rng);

    ScanMatrix matrix;
    for (const Vector& r : rows) EXPECT_EQ(matrix.append(r), ScanMatrix::wellFormed);
    Vector nan(kWidth, 0.1f);
    nan[5] = std::numeric_limits<float>::quiet_NaN();
    // A zero vector has no direction and a NaN spoils every sum, yet both have the right length.
    // Such rows are kept as degenerate, while a wrong length is a kind of its own.
    EXPECT_EQ(matrix.append(Vector(kWidth, 0)), ScanMatrix::degenerate);
    EXPECT_EQ(matrix.append(nan), ScanMatrix::degenerate);
    EXPECT_EQ(matrix.append(Vector(kWidth - 1, 0.1f)), ScanMatrix::wrongLength);
    // Rows that were not well formed take a row number too: 1920 + 3 = 1923.
    const std::size_t n = matrix.size();

    // Three groups, and every seventh row skipped.
    std::vector<std::uint8_t> group(n);
    // The three odd rows, 1920 to 1922, leave remainders 2, 3 and 4 by seven, so none of them is
    // skipped and the checks on their kinds do apply.
    for (std::size_t i = 0; i < n; ++i) group[i] = i % 7 == 0 ? ScanMatrix::skip : static_cast<std::uint8_t>(i % 3);

    struct Query {
        const char* name;
        Vector vector;
    };
    const std::vector<Query> queries{
        {"random", randomUnitVector(rng)},
        {"the target", target},
        {"near the target", nudged(target, rng, 1e-4f)},
        {"the spike", spike},
        {"tiny", scaled(target, 1e-15f)},
        {"huge", scaled(nudged(target, rng, 0.01f), 1e15f)},
    };
    for (const Query& q : queries)
        for (std::size_t limit : {1u, 10u, 100u}) {
            SCOPED_TRACE(std::string(q.name) + " limit " + std::to_string(limit));
            const auto candidates = matrix.candidates(q.vector.data(), group.data(), 3, limit, 3);
            std::map<std::uint32_t, double> got;
            for (std::size_t k = 0; k < candidates.size(); ++k) {
                const auto& c = candidates[k];
                got[c.row] = c.lower;
                if (k > 0) {
                    EXPECT_LE(candidates[k - 1].lower, c.lower) << "not in bound order at " << k;
                }
            }
            // The map keeps one entry a row, so a row returned twice makes it smaller than the
            // list.
            EXPECT_EQ(got.size(), candidates.size()) << "a row twice";
            // The limit-th exact distance of each group and of all groups together.
            std::vector<std::vector<float>> exact(4);
            // Exact distances by brute force, with index 3 collecting all groups together. Skipped
            // rows and those of the wrong length must be absent, whereas degenerate ones must be
            // present, as no bound can rule them out.
            for (std::uint32_t i = 0; i < n; ++i) {
                if (group[i] == ScanMatrix::skip || matrix.kind(i) == ScanMatrix::wrongLength) {
                    EXPECT_FALSE(got.count(i)) << i;
                    continue;
                }
                if (matrix.kind(i) == ScanMatrix::degenerate) {
                    EXPECT_TRUE(got.count(i)) << i;
                    continue;
                }
                const float d = extensionCosineDistance(q.vector.data(), matrix.row(i), kWidth);
                if (got.count(i)) {
                    EXPECT_LE(got[i], d) << "a lower bound above the distance of " << i;
                }
                exact[group[i]].push_back(d);
                exact[3].push_back(d);
            }
            std::vector<float> cut(4);
            for (std::size_t g = 0; g < 4; ++g) {
                std::sort(exact[g].begin(), exact[g].end());
                // Needs at least `limit` distances in each group. About 1920 * 6/7 / 3, or 548,
                // are there, well above the largest limit of 100.
                cut[g] = exact[g][limit - 1];
            }
            // Every row at most as far as the limit-th of its group and of all, ties included.
            std::size_t wellFormed = 0;
            for (std::uint32_t i = 0; i < n; ++i) {
                if (group[i] == ScanMatrix::skip || matrix.kind(i) != ScanMatrix::wellFormed) continue;
                ++wellFormed;
                const float d = extensionCosineDistance(q.vector.data(), matrix.row(i), kWidth);
                // The cut over all groups is never beyond that of a single group, since it is
                // taken from a superset of its rows.
                if (d <= cut[group[i]] && d <= cut[3]) {
                    EXPECT_TRUE(got.count(i)) << "row " << i << " at " << d;
                }
            }
            if (std::string(q.name) == "random" && limit == 10) {
                // A scan that returned every allowed row would pass all the checks above; this one
                // fails it. Of 1920 rows 275 are skipped, so fewer than 1645 / 8 = 205 may come
                // back.
                EXPECT_LT(got.size(), wellFormed / 8);  // the bound is tight enough to leave most rows out
            }
        }
}

TEST(VectorScan, ExactDistancesAreTheExtensionsToTheBit) {
    std::mt19937 rng(11);
    // The same rows with their floats kept and without, given from outside.
    ScanMatrix matrix, codesOnly(false);
    std::vector<Vector> stored;
    // Every third row is shrunk, from 9e-7 at i = 3 to about 1e-5 at i = 36; at i = 0 the factor
    // is 0 and gives a zero vector.
    for (int i = 0; i < 37; ++i) stored.push_back(scaled(randomUnitVector(rng), i % 3 ? 1.0f : 3e-7f * i));
    stored.push_back(Vector(kWidth, 0));
    Vector inf(kWidth, 0.5f);
    inf[9] = std::numeric_limits<float>::infinity();
    stored.push_back(inf);
    for (const Vector& v : stored) EXPECT_EQ(matrix.append(v), codesOnly.append(v));
    // A value takes four bytes as a float and one as a code, so five against one. Asking only for
    // a factor of four leaves room for what is kept per row.
    EXPECT_LT(codesOnly.bytes() * 4, matrix.bytes());
    std::vector<std::uint32_t> rows;
    for (std::uint32_t i = 0; i < matrix.size(); ++i) rows.push_back(i);
    // Results must follow the order asked for, not the order of the rows.
    std::shuffle(rows.begin(), rows.end(), rng);
    rows.push_back(rows.front());  // a row asked twice
    std::vector<const float*> values;
    // The pointers run parallel to `rows`, not to row numbers, and stay valid because `stored` no
    // longer changes.
    for (std::uint32_t r : rows) values.push_back(stored[r].data());
    for (const Vector& q : {randomUnitVector(rng), scaled(randomUnitVector(rng), 1e8f)}) {
        const auto got = matrix.exactDistances(q.data(), rows);
        ASSERT_EQ(got.size(), rows.size());
        const auto given = codesOnly.exactDistances(q.data(), rows, values.data());
        ASSERT_EQ(given.size(), rows.size());
        for (std::size_t k = 0; k < rows.size(); ++k) {
            const float want = extensionCosineDistance(q.data(), matrix.row(rows[k]), kWidth);
            if (!std::isnan(want)) {
                // Comparing bits also tells 0.0 from -0.0, which == takes as equal.
                EXPECT_EQ(std::bit_cast<std::uint32_t>(given[k]), std::bit_cast<std::uint32_t>(want));
            }
            if (std::isnan(want)) {
                // A NaN has many bit patterns, so here it only has to be one.
                EXPECT_TRUE(std::isnan(got[k])) << rows[k];
            } else {
                EXPECT_EQ(std::bit_cast<std::uint32_t>(got[k]), std::bit_cast<std::uint32_t>(want)) << rows[k];
            }
        }
    }
}

TEST(VectorScan, QueriesWithoutDirectionRescoreEveryRow) {
    std::mt19937 rng(3);
    ScanMatrix matrix;
    for (int i = 0; i < 50; ++i) matrix.append(randomUnitVector(rng));
    // Takes row 50 with only three values.
    matrix.append(Vector(3, 1));
    const std::vector<std::uint8_t> group(matrix.size(), 0);
    Vector inf(kWidth, 0.01f);
    inf[0] = std::numeric_limits<float>::infinity();
    // A zero query has no length, and the other two have none that is finite: 1e30 squared is
    // 1e60, far beyond a float. No row can be ruled out by a bound then, so a limit of 5 still
    // returns all 50.
    for (const Vector& q : {Vector(kWidth, 0), inf, Vector(kWidth, 1e30f)}) {
        EXPECT_EQ(matrix.candidates(q.data(), group.data(), 1, 5, 1).size(), 50u);  // all but the wrong length
    }
    EXPECT_TRUE(matrix.candidates(inf.data(), group.data(), 1, 0, 1).empty());
    EXPECT_GT(matrix.bytes(), 1000u * kWidth * 5);  // room for more rows
    // A copy rather than a pointer, because shrinking and growing may move the rows.
    const Vector first(matrix.row(0), matrix.row(0) + kWidth);
    matrix.shrinkToFit();
    // Five bytes a value for 51 rows, with less than one further row's worth for everything else.
    EXPECT_LT(matrix.bytes(), 52u * kWidth * 5);
    EXPECT_EQ(Vector(matrix.row(0), matrix.row(0) + kWidth), first);
    for (int i = 0; i < 2000; ++i) matrix.append(randomUnitVector(rng));  // grows again, rows kept
    EXPECT_EQ(Vector(matrix.row(0), matrix.row(0) + kWidth), first);
    // The kinds of the rows must survive the moves as well as their values.
    EXPECT_EQ(matrix.kind(50), ScanMatrix::wrongLength);
    matrix.clear();
    EXPECT_EQ(matrix.size(), 0u);
    // Clearing gives the memory back, not just the rows.
    EXPECT_EQ(matrix.bytes(), 0u);
}

}  // namespace
}  // namespace murnvale::storage::testing
