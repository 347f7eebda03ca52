// Log-mel features against the worked sizes and a naive f64 reference.
#include <cmath>
#include <limits>
#include <random>

#include <gtest/gtest.h>

#include "murnvale/modelruntime/AudioFeatures.h"
#include "murnvale/sharedprotocol/MurnvaleError.h"

namespace murnvale::rt {
namespace {

// Compared as a whole with the thrown message, both for too few samples and for non-finite ones,
// so a change of wording in the library has to be made here too.
const char* const kRefusal = "音频需要至少 161 个有效 16 kHz PCM 样本";

// The generator starts from the given seed, so a test gets the same samples on each run; values
// lie in [-0.5, 0.5).
std::vector<float> noise(std::size_t n, unsigned seed) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> u(-0.5f, 0.5f);
    std::vector<float> s(n);
    for (auto& x : s) x = u(random);
    return s;
}

// Edge k in Hz of 130 edges evenly spaced on the mel scale: k = 0 gives 0 and k = 129 gives 8000.
// Triangle g uses edges g, g + 1 and g + 2, so 128 triangles need k up to 129.
double melEdge(int k) { return 700.0 * (std::pow(10.0, (k * 2840.023046708319 / 129) / 2595.0) - 1.0); }

// Frames, a plain DFT and the triangular bank, all in f64.
std::vector<double> reference(const std::vector<float>& samples, std::int64_t frames, std::int64_t valid) {
    const std::int64_t n = static_cast<std::int64_t>(std::min<std::size_t>(samples.size(), 480000));
    // Rows from valid onwards keep this 0.0, which differs from the log(0.001) of a silent frame.
    std::vector<double> out(static_cast<std::size_t>(frames) * 128, 0.0);
    for (std::int64_t k = 0; k < valid; ++k) {
        double frame[512] = {};
        for (int l = 0; l < 320; ++l) {
            // Frame k covers samples 160k - 160 to 160k + 159. Frame 0 therefore starts with 160
            // zeros, and positions 320 to 511 stay zero as padding for the DFT.
            std::int64_t s = 160 * k + l - 160;
            if (s >= 0 && s < n) frame[l] = samples[static_cast<std::size_t>(s)] * (0.5 - 0.5 * std::cos(2 * M_PI * l / 320));
        }
        double magnitude[257];
        for (int j = 0; j < 257; ++j) {
            double re = 0, im = 0;
            for (int t = 0; t < 512; ++t) {
                re += frame[t] * std::cos(2 * M_PI * j * t / 512);
                im -= frame[t] * std::sin(2 * M_PI * j * t / 512);
            }
            magnitude[j] = std::hypot(re, im);
        }
        for (int g = 0; g < 128; ++g) {
            double sum = 0;
            for (int j = 0; j < 257; ++j) {
                double nu = 31.25 * j;
                // The lower of the rising and falling slopes, cut at 0, gives a triangle that
                // peaks at 1 on edge g + 1.
                double w = std::max(0.0, std::min((nu - melEdge(g)) / (melEdge(g + 1) - melEdge(g)),
                                                  (melEdge(g + 2) - nu) / (melEdge(g + 2) - melEdge(g + 1))));
                sum += w * magnitude[j];
            }
            // The bank sums magnitudes, not powers; the 0.001 keeps the logarithm finite for
            // silence.
            out[static_cast<std::size_t>(k) * 128 + static_cast<std::size_t>(g)] = std::log(sum + 0.001);
        }
    }
    return out;
}

TEST(AudioFeatures, WorkedSizes) {
    struct Case {
        std::size_t given;
        // The valid counts equal (given - 161) / 160 + 1 in integer division, so 16000 samples
        // give 99 and one more gives 100. The placeholders are a quarter of that rounded up: (99 +
        // 3) / 4 = 25.
        std::int64_t frames, valid, placeholders;
    } cases[] = {{161, 1, 1, 1}, {257, 2, 1, 1}, {16000, 99, 99, 25}, {16001, 100, 100, 25}, {480000, 2999, 2999, 750}};
    for (const auto& c : cases) {
        auto p = AudioFeatures::prepare(noise(c.given, 1));
        EXPECT_EQ(p.mel.shape(), (Shape{1, c.frames, 128})) << c.given;
        EXPECT_EQ(p.mel.dtype(), DType::F32);
        EXPECT_EQ(p.validFrames, c.valid) << c.given;
        EXPECT_EQ((p.validFrames + 3) / 4, c.placeholders) << c.given;
    }
}

TEST(AudioFeatures, RefusesTooFewOrNonFiniteSamples) {
    auto refused = [](std::vector<float> s) {
        try {
            AudioFeatures::prepare(s);
        } catch (const MurnvaleError& e) {
            return e.message() == kRefusal;
        }
        return false;
    };
    EXPECT_TRUE(refused(std::vector<float>(160, 0.1f)));
    EXPECT_TRUE(refused({}));
    auto s = noise(1000, 2);
    s[0] = std::numeric_limits<float>::quiet_NaN();
    EXPECT_TRUE(refused(s));
    // Restoring the first sample leaves the infinity at the end as the sole reason for the next
    // refusal.
    s[0] = 0;
    s[999] = -std::numeric_limits<float>::infinity();
    EXPECT_TRUE(refused(s));

    auto longer = noise(480002, 3);
    // Index 480001 lies past the 480000 samples that are used, so a NaN there must not cause a
    // refusal.
    longer[480001] = std::numeric_limits<float>::quiet_NaN();
    EXPECT_EQ(AudioFeatures::prepare(longer).validFrames, 2999);
}

TEST(AudioFeatures, SamplesAfterThirtySecondsAreIgnored) {
    auto s = noise(600000, 4);
    auto all = AudioFeatures::prepare(s).mel.toFloats();
    s.resize(480000);
    EXPECT_EQ(all, AudioFeatures::prepare(s).mel.toFloats());
}

TEST(AudioFeatures, SilenceAndPaddedRows) {
    auto p = AudioFeatures::prepare(std::vector<float>(257, 0.0f));
    auto v = p.mel.toFloats();
    // Two rows of 128; the assertion also guards the indexing below.
    ASSERT_EQ(v.size(), 256u);
    for (int g = 0; g < 128; ++g) EXPECT_FLOAT_EQ(v[static_cast<std::size_t>(g)], std::log(0.001f));
    EXPECT_NEAR(v[0], -6.9078, 1e-4);
    for (int g = 128; g < 256; ++g) EXPECT_EQ(v[static_cast<std::size_t>(g)], 0.0f);  // exactly 0, not the floor
}

TEST(AudioFeatures, FirstFrameIsLeadingZerosThenTheFirst160Samples) {
    // Silent first 160 samples: frame 0 sees only zeros, frame 1 sees the sound.
    auto s = noise(1000, 5);
    std::fill(s.begin(), s.begin() + 160, 0.0f);
    auto v = AudioFeatures::prepare(s).mel.toFloats();
    for (int g = 0; g < 128; ++g) EXPECT_FLOAT_EQ(v[static_cast<std::size_t>(g)], std::log(0.001f)) << g;
    EXPECT_GT(v[128 + 64], std::log(0.001f) + 1);
    // A click at sample 100 lies in frame 0 (window position 260); one at sample 160 does not.
    std::vector<float> click(1000, 0.0f);
    click[100] = 1.0f;
    // Position 260 has window weight 0.5 - 0.5 cos(2 pi 260 / 320), about 0.31, and a lone click
    // spreads evenly over the frequency bins, so band 64 rises clearly above the floor.
    EXPECT_GT(AudioFeatures::prepare(click).mel.toFloats()[64], std::log(0.001f) + 0.1f);
    click[100] = 0.0f;
    click[160] = 1.0f;
    auto c = AudioFeatures::prepare(click).mel.toFloats();
    for (int g = 0; g < 128; ++g) EXPECT_FLOAT_EQ(c[static_cast<std::size_t>(g)], std::log(0.001f)) << g;
    EXPECT_GT(c[128 + 64], std::log(0.001f) + 0.1f);
}

TEST(AudioFeatures, MatchesANaiveDoubleReference) {
    for (std::size_t n : {161u, 257u, 16001u}) {
        auto s = noise(n, 6 + static_cast<unsigned>(n));
        auto p = AudioFeatures::prepare(s);
        auto got = p.mel.toFloats();
        // The frame counts come from the result itself, so this test checks the values and leaves
        // the counts to WorkedSizes.
        auto want = reference(s, p.mel.dim(1), p.validFrames);
        ASSERT_EQ(got.size(), want.size());
        double worst = 0;
        for (std::size_t i = 0; i < got.size(); ++i) worst = std::max(worst, std::abs(got[i] - want[i]));
        EXPECT_LT(worst, 1e-4) << n;
    }
}

TEST(AudioFeatures, SinePeaksInTheBandHoldingItsFrequency) {
    std::vector<float> s(16000);
    for (std::size_t i = 0; i < s.size(); ++i) s[i] = 0.5f * static_cast<float>(std::sin(2 * M_PI * 1000.0 * i / 16000.0));
    auto v = AudioFeatures::prepare(s).mel.toFloats();
    // Row 50 covers samples 7840 to 8159, well inside the tone and clear of the leading zeros.
    const std::size_t row = 50 * 128;
    int best = 0;
    for (int g = 1; g < 128; ++g)
        if (v[row + static_cast<std::size_t>(g)] > v[row + static_cast<std::size_t>(best)]) best = g;
    // Neighbouring triangles overlap, so the check asks that the winning band's outer edges
    // enclose 1000 Hz, not that its peak is the nearest.
    EXPECT_LT(melEdge(best), 1000.0);
    EXPECT_GT(melEdge(best + 2), 1000.0);
}

}  // namespace
}  // namespace murnvale::rt
