// Per-frame boundary probabilities to shots. The merge of short shots takes
// the first shot under 0.5 s again and again; since every shot before it is
// long and stays long, one forward pass makes the same merges in O(n), which
// matters for long videos with many flickering frames.
#include <cmath>

#include "murnvale/fileparsers/VideoShots.h"
#include "murnvale/sharedprotocol/MurnvaleError.h"

namespace murnvale::VideoShots {

namespace {
constexpr float kBoundaryProbability = 0.5f;
constexpr double kShortestShot = 0.5;

double length(const VideoShot& s) { return s.end - s.start; }
bool isShort(const VideoShot& s) { return length(s) < kShortestShot; }
}  // namespace

std::vector<VideoShot> segments(const std::vector<float>& probabilities, const std::vector<double>& timestamps,
                                double duration) {
    const auto invalid = [] { return MurnvaleError("分镜时间数据无效"); };
    if (!std::isfinite(duration) || duration <= 0) throw invalid();
    if (timestamps.empty() || probabilities.size() != timestamps.size()) throw invalid();
    for (float p : probabilities)
        if (!std::isfinite(p) || p < 0 || p > 1) throw invalid();
    for (std::size_t i = 0; i < timestamps.size(); ++i) {
        const double t = timestamps[i];
        if (!std::isfinite(t) || t < 0 || t >= duration) throw invalid();
        if (i > 0 && !(t > timestamps[i - 1])) throw invalid();
    }

    // Boundaries: the peak of every run of frames above 0.5, unless it lies at 0.
    std::vector<double> cuts{0.0};
    constexpr std::size_t none = static_cast<std::size_t>(-1);
    std::size_t peak = none;
    const auto closeRun = [&] {
        if (peak != none && timestamps[peak] > 0) cuts.push_back(timestamps[peak]);
        peak = none;
    };
    for (std::size_t i = 0; i < probabilities.size(); ++i) {
        if (probabilities[i] > kBoundaryProbability) {
            if (peak == none || probabilities[i] > probabilities[peak]) peak = i;
        } else {
            closeRun();
        }
    }
    closeRun();
    cuts.push_back(duration);

    const std::size_t n = cuts.size() - 1;
    std::vector<VideoShot> out;
    out.reserve(n);
    VideoShot current{cuts[0], cuts[1]};
    std::size_t next = 1;  // index of the first shot not yet looked at
    const auto shotAt = [&](std::size_t i) { return VideoShot{cuts[i], cuts[i + 1]}; };
    while (true) {
        const std::size_t remaining = out.size() + 1 + (n - next);
        if (remaining < 2 || !isShort(current)) {
            out.push_back(current);
            if (next == n) break;
            current = shotAt(next++);
            continue;
        }
        // `current` is the first short shot.
        if (out.empty()) {
            current = VideoShot{current.start, shotAt(next++).end};
        } else if (next == n) {
            out.back().end = current.end;
            break;
        } else if (length(out.back()) <= length(shotAt(next))) {
            out.back().end = current.end;
            current = shotAt(next++);
        } else {
            current = VideoShot{current.start, shotAt(next++).end};
        }
    }
    return out;
}

}  // namespace murnvale::VideoShots
