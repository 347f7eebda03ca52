// Frame choice per shot and the cut of probabilities into shots: the rules'
// tables, their edges, and the one-pass merge against the merge as stated
// (restart from the first shot after each merge).
#include <random>

#include "ExportTestSupport.h"
#include "murnvale/fileparsers/VideoSampling.h"
#include "murnvale/fileparsers/VideoShots.h"

namespace murnvale {
namespace {

using testing::failureOf;

// Turns whole seconds into frame indices: second 3 at 30 frames a second is frame 90. The vector
// is taken by value, so it can be scaled in place.
std::vector<std::int64_t> times(std::vector<std::int64_t> seconds, std::int64_t factor) {
    for (auto& s : seconds) s *= factor;
    return seconds;
}

TEST(GemmaVideoSampling, ChoosesOneFrameASecondAtMostThirtyTwo) {
    // In the first row 100 seconds are more than 32 picks can cover, so pick i falls on second i *
    // 99 / 31 rounded down: pick 6 gives 19.16, hence 19, and pick 31 gives 99. Where no rate is
    // given, the results fit frames divided by duration: 10 frames over 20 s is 0.5, so second 3
    // lands on 1.5 and gives frame 1, and frames repeat.
    struct Case {
        std::int64_t frames;
        double duration;
        std::optional<double> fps;
        std::vector<std::int64_t> expected;
    } cases[] = {
        {3000, 100, 30, times({0, 3, 6, 9, 12, 15, 19, 22, 25, 28, 31, 35, 38, 41, 44, 47, 51, 54, 57, 60, 63, 67, 70, 73, 76, 79, 83, 86, 89, 92, 95, 99}, 30)},
        {250, 10, 25, times({0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, 25)},
        {12, 0.5, std::nullopt, {0}},
        {10, 20, std::nullopt, {0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8, 9, 9}},
    };
    for (const auto& c : cases) EXPECT_EQ(GemmaVideoSampling::indices(c.frames, c.duration, c.fps), c.expected) << c.frames;

    // Exactly 32 seconds still fit, one frame for each, ending at second 31.
    auto thirtyTwo = GemmaVideoSampling::indices(32 * 24, 32, 24);
    ASSERT_EQ(thirtyTwo.size(), 32u);
    EXPECT_EQ(thirtyTwo.back(), 31 * 24);
    // One second more passes the limit: the count stays at 32 while the last pick still reaches
    // the final second, 32, so a second in between is skipped.
    auto thirtyThree = GemmaVideoSampling::indices(33 * 24, 33, 24);
    ASSERT_EQ(thirtyThree.size(), 32u);
    EXPECT_EQ(thirtyThree.back(), 32 * 24);
}

TEST(GemmaVideoSampling, RefusesBadMetadata) {
    const std::string meta = "视频采样元数据无效", rate = "视频采样帧率无效";
    // Each row spoils one value and keeps the others good, so the message shows which check
    // refused it. NAN has rows of its own because it compares false with everything and slips
    // through a plain range test.
    struct Case {
        std::int64_t frames;
        double duration;
        std::optional<double> fps;
        std::string message;
    } cases[] = {
        {0, 1, 25, meta},  {10, 0, 25, meta},   {10, 7200.5, 25, meta},  {10, NAN, 25, meta},
        {10, 1, 0, rate},  {10, 1, -1, rate},   {10, 1, INFINITY, rate}, {10, 1, NAN, rate},
    };
    for (const auto& c : cases)
        EXPECT_EQ(failureOf([&] { GemmaVideoSampling::indices(c.frames, c.duration, c.fps); }), c.message) << c.frames;
}

TEST(VideoShotAnalysis, SamplesTheFramesOfOneShot) {
    std::vector<double> stamps;
    for (int i = 0; i < 100; ++i) stamps.push_back(i * 0.1);  // 10 fps over 10 s
    // The second shot starts at frame 40, yet the indices below begin at 0: they count from the
    // shot's first frame, not from the clip's.
    VideoShotAnalysis a({{0, 4}, {4, 10}}, stamps, 10);
    auto second = a.samples({4, 10});
    EXPECT_EQ(second.frameIndices, (std::vector<std::int64_t>{0, 10, 20, 30, 40, 50}));
    ASSERT_EQ(second.sourceTimes.size(), 6u);
    EXPECT_DOUBLE_EQ(second.sourceTimes[0], stamps[40]);  // a frame at `start` belongs to this shot
    // Model timestamps also count from the start of the shot, so frame 10 at 10 fps is 1.0, while
    // its source time stays on the clip's clock.
    EXPECT_DOUBLE_EQ(second.modelTimestamps[1], 1.0);
    // A frame at `end` belongs to the next shot: 40 frames in [0, 4).
    EXPECT_EQ(a.samples({0, 4}).frameIndices.size(), 4u);
    // The stamps end at 9.9 s, so this range holds no frame at all.
    EXPECT_EQ(failureOf([&] { a.samples({20, 30}); }), "视频采样元数据无效");

    // A useless rate is replaced by 24 here, not refused as in the sampling function. The casts
    // give the list one element type, since INFINITY and NAN are floats.
    for (double bad : {0.0, -1.0, double(INFINITY), double(NAN)}) EXPECT_EQ(VideoShotAnalysis({}, {}, bad).sourceFPS(), 24) << bad;
}

TEST(VideoShot, CodesAsStartAndEnd) {
    EXPECT_EQ(json::encode(VideoShot{1.5, 3}), R"({"start":1.5,"end":3})");
    // Key order does not matter and unknown keys are ignored, but a missing end throws.
    EXPECT_EQ(json::decode<VideoShot>(R"({"end":2,"start":1,"other":true})"), (VideoShot{1, 2}));
    EXPECT_ANY_THROW(json::decode<VideoShot>(R"({"start":1})"));
}

std::vector<double> stepTimes(std::size_t n, double step = 1) {
    std::vector<double> t;
    for (std::size_t i = 0; i < n; ++i) t.push_back(static_cast<double>(i) * step);
    return t;
}

TEST(VideoShotSegments, FindsBoundariesAtRunPeaks) {
    // In the second row the run at frame 0 peaks at time 0 and makes no cut, frames 3 and 4 peak
    // at 4, and the equal frames 6 and 7 cut at the first of them, 6. The last row is shorter than
    // half a second but has no neighbour to merge with.
    struct Case {
        std::vector<float> p;
        double duration;
        std::vector<VideoShot> expected;
    } cases[] = {
        {{0.1f, 0.2f, 0.3f}, 3, {{0, 3}}},
        {{0.9f, 0.1f, 0.2f, 0.7f, 0.8f, 0.3f, 0.6f, 0.6f, 0.1f, 0.2f}, 10, {{0, 4}, {4, 6}, {6, 10}}},
        // Exactly 0.5 splits two runs.
        {{0.1f, 0.9f, 0.5f, 0.8f, 0.1f}, 5, {{0, 1}, {1, 3}, {3, 5}}},
        {{0.1f}, 0.3, {{0, 0.3}}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(VideoShots::segments(c.p, stepTimes(c.p.size(), c.duration < 1 ? 0.1 : 1), c.duration), c.expected);
}

// The merge as the rule states it, restarting from the first shot each time.
std::vector<VideoShot> mergeAsStated(std::vector<VideoShot> shots) {
    // Every pass erases one shot, so the loop ends; a single shot left over may still be short.
    while (shots.size() >= 2) {
        std::size_t i = 0;
        while (i < shots.size() && !(shots[i].end - shots[i].start < 0.5)) ++i;
        if (i == shots.size()) break;
        // The first shot can only go to the next and the last only to the previous. Any other goes
        // to the shorter neighbour, or to the previous one on a tie.
        if (i == 0) shots[1].start = shots[0].start;
        else if (i + 1 == shots.size()) shots[i - 1].end = shots[i].end;
        else if (shots[i - 1].end - shots[i - 1].start <= shots[i + 1].end - shots[i + 1].start) shots[i - 1].end = shots[i].end;
        else shots[i + 1].start = shots[i].start;
        // Erased only after a neighbour has taken over its span, so the shots still cover the clip
        // without a gap.
        shots.erase(shots.begin() + static_cast<std::ptrdiff_t>(i));
    }
    return shots;
}

// Probabilities that put boundaries exactly at the given frame times.
std::vector<VideoShot> segmentAt(const std::vector<double>& stamps, const std::vector<std::size_t>& peaks, double duration) {
    std::vector<float> p(stamps.size(), 0.1f);
    // Each index forms a run of its own only if a frame at 0.1 separates it from the next;
    // adjacent peaks would count as one run.
    for (auto i : peaks) p[i] = 0.9f;
    return VideoShots::segments(p, stamps, duration);
}

TEST(VideoShotSegments, MergesShortShotsIntoTheirNeighbours) {
    // 0-0.3, 0.3-5, 5-5.2, 5.2-10 -> 0-5, 5-10.
    std::vector<double> stamps{0, 0.3, 1, 5, 5.1, 5.2, 6};
    // After the first merge, 5-5.2 lies between shots of 5 s and 4.8 s, so the shorter one after
    // it takes it.
    EXPECT_EQ(segmentAt(stamps, {1, 3, 5}, 10), (std::vector<VideoShot>{{0, 5}, {5, 10}}));
    // 0-2, 2-2.4, 2.4-4.4: equal neighbours, the previous one takes it.
    std::vector<double> even{0, 2, 2.2, 2.4, 3};
    EXPECT_EQ(segmentAt(even, {1, 3}, 4.4), (std::vector<VideoShot>{{0, 2.4}, {2.4, 4.4}}));

    // A fixed seed and plain remainders give the same rounds with every standard library, which
    // the library's distributions do not promise.
    std::mt19937 rng(7);
    for (int round = 0; round < 300; ++round) {
        const std::size_t n = 2 + rng() % 60;
        std::vector<double> t;
        double now = 0;
        for (std::size_t i = 0; i < n; ++i) {
            t.push_back(now);
            // Steps run from 0.05 to 1.04 s, on both sides of the half-second limit, and keep the
            // stamps strictly rising.
            now += 0.05 + (rng() % 100) / 100.0;
        }
        std::vector<float> p(n);
        // Dividing by 99 gives values from 0 to 1 inclusive, never above the 1 that segments
        // accepts. With only 100 possible values, equal peaks do occur.
        for (auto& v : p) v = (rng() % 100) / 99.0f;
        const double duration = now;
        // The unmerged cut, for the reference: boundaries from a merge-free call are
        // not observable, so rebuild them from the same run rule here.
        std::vector<double> cuts{0};
        std::optional<std::size_t> peak;
        // The extra step at i == n closes a run that reaches the last frame.
        for (std::size_t i = 0; i <= n; ++i) {
            if (i < n && p[i] > 0.5f) {
                // Strictly greater, so the first of equal peaks stays.
                if (!peak || p[i] > p[*peak]) peak = i;
                continue;
            }
            // A peak at time 0 would cut off an empty shot.
            if (peak && t[*peak] > 0) cuts.push_back(t[*peak]);
            peak.reset();
        }
        cuts.push_back(duration);
        std::vector<VideoShot> raw;
        for (std::size_t i = 0; i + 1 < cuts.size(); ++i) raw.push_back({cuts[i], cuts[i + 1]});
        EXPECT_EQ(VideoShots::segments(p, t, duration), mergeAsStated(raw)) << round;
    }
}

TEST(VideoShotSegments, RefusesInvalidInput) {
    const std::string invalid = "分镜时间数据无效";
    // The rows cover a bad duration, no frames, counts that differ, probabilities outside 0 to 1,
    // and stamps that repeat, are negative or are not before the end.
    struct Case {
        std::vector<float> p;
        std::vector<double> t;
        double duration;
    } cases[] = {
        {{0.1f}, {0}, 0},          {{0.1f}, {0}, NAN},           {{}, {}, 1},
        {{0.1f}, {0, 0.5}, 1},     {{1.01f}, {0}, 1},            {{NAN}, {0}, 1},
        {{0.1f}, {1}, 1},          {{0.1f, 0.1f}, {0.5, 0.5}, 1}, {{0.1f}, {-0.1}, 1},
    };
    for (const auto& c : cases) EXPECT_EQ(failureOf([&] { VideoShots::segments(c.p, c.t, c.duration); }), invalid);
}

}  // namespace
}  // namespace murnvale
