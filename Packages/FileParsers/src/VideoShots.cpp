// Shot detection: every frame decoded, shrunk to a 48 x 27 record, scored in
// windows of 100 that advance by 50 by the model the caller hands in, then
// cut into shots.
#include "murnvale/fileparsers/VideoShots.h"

#include <cmath>

#include "DetachedTask.h"
#include "MediaDecoding.h"
#include "VideoFrameConversion.h"
#include "VideoShotDuration.h"
#include "murnvale/sharedprotocol/MurnvaleError.h"

namespace murnvale::VideoShots {

namespace {

namespace fs = std::filesystem;

// The first window holds 25 copies of the first frame; each window scores the
// 50 frames from position 25 and then advances by 50.
constexpr int kLeadIn = 25;
// With 25 frames before and 25 after, the 50 scored positions of a 100-frame window (25 to 74)
// have context on both sides.
constexpr int kAdvance = 50;
constexpr int kDecoderThreads = 2;

// Checks a frame time against the previous one and the rules of a frame record.
double acceptedTime(const media::MediaInput& input, const AVFrame& frame, const std::vector<double>& times) {
    const auto ts = media::frameTimestamp(frame);
    if (!ts) throw MurnvaleError("视频帧或时间戳无效");
    const double t = input.seconds(*ts);
    if (!std::isfinite(t) || t < 0) throw MurnvaleError("视频帧或时间戳无效");
    // segments() demands strictly ascending times too; checking here stops at the offending frame
    // instead of after the whole video is decoded and scored.
    if (!times.empty() && !(t > times.back())) throw MurnvaleError("视频时间戳不连续");
    return t;
}

// The window of frame records and the probabilities it produced.
class Windowing {
public:
    // The model and the cancellation check are kept as references, so both must outlive this
    // object. The input array is sized once and overwritten for each window.
    Windowing(const ShotBoundaryModel& model, const CancellationCheck& cancelled)
        : model_(model), cancelled_(cancelled) {
        input_.shape = {1, ShotBoundaryModel::kWindowFrames, ShotBoundaryModel::kRows, ShotBoundaryModel::kColumns,
                        ShotBoundaryModel::kChannels};
        input_.values.resize(static_cast<std::size_t>(ShotBoundaryModel::kWindowFrames) * ShotBoundaryModel::kFrameBytes);
    }

    // The lead-in makes the first window full at the 75th frame (25 + 75 = 100), which scores
    // frames 0 to 49. The 50 records that stay put frame 50 at position 25, so the next window
    // continues without a gap after 50 more frames.
    void accept(const std::uint8_t* record) {
        if (window_.empty())
            for (int i = 0; i < kLeadIn; ++i) window_.emplace_back(record, record + ShotBoundaryModel::kFrameBytes);
        window_.emplace_back(record, record + ShotBoundaryModel::kFrameBytes);
        ++accepted_;
        if (window_.size() == static_cast<std::size_t>(ShotBoundaryModel::kWindowFrames)) {
            infer();
            window_.erase(window_.begin(), window_.begin() + kAdvance);
        }
    }

    // Scores the frames still waiting once decoding has ended, padding with copies of the last
    // record. After 60 frames the window holds 85 records: 15 copies fill it and score 50 frames,
    // then 50 copies score the last 10. With no frame accepted the loop is skipped, so back() is
    // never called on an empty window.
    void flush() {
        while (scored_ < accepted_) {
            while (window_.size() < static_cast<std::size_t>(ShotBoundaryModel::kWindowFrames)) window_.push_back(window_.back());
            infer();
            window_.erase(window_.begin(), window_.begin() + kAdvance);
        }
    }

    const std::vector<float>& probabilities() const { return probabilities_; }

private:
    // Callers must fill the window to kWindowFrames first, since the copy covers just the records
    // present and would leave older values behind them.
    void infer() {
        throwIfCancelled(cancelled_);
        for (std::size_t i = 0; i < window_.size(); ++i)
            std::copy(window_[i].begin(), window_[i].end(), input_.values.begin() + static_cast<std::ptrdiff_t>(i * ShotBoundaryModel::kFrameBytes));
        const ShotModelArray out = model_.predict(input_);
        if (out.shape != std::vector<std::int64_t>{1, ShotBoundaryModel::kWindowFrames, 1} ||
            out.values.size() != static_cast<std::size_t>(ShotBoundaryModel::kWindowFrames))
            throw MurnvaleError("分镜模型输出不兼容");
        // In the last window the scored positions can reach into the padding. The cap drops those,
        // so there is one probability for each accepted frame.
        const std::int64_t k = std::min<std::int64_t>(kAdvance, accepted_ - scored_);
        for (std::int64_t j = 0; j < k; ++j) {
            const float x = out.values[static_cast<std::size_t>(kLeadIn + j)];
            if (!std::isfinite(x)) throw MurnvaleError("分镜模型返回无效结果");
            // The logistic function turns the model's raw score into a probability: 0 becomes 0.5,
            // so it takes a positive score to pass the threshold in segments().
            probabilities_.push_back(1.0f / (1.0f + std::exp(-x)));
        }
        scored_ += k;
    }

    const ShotBoundaryModel& model_;
    const CancellationCheck& cancelled_;
    ShotModelArray input_;
    std::vector<std::vector<std::uint8_t>> window_;
    std::vector<float> probabilities_;
    // scored_ equals the size of probabilities_ and catches up with accepted_ in flush().
    std::int64_t accepted_ = 0, scored_ = 0;
};

// Duration and model are checked before any frame is decoded, so a video that is too long or a
// missing model fails early.
VideoShotAnalysis detectLocally(const fs::path& video, const CancellationCheck& cancelled, const DetectionOptions& options) {
    throwIfCancelled(cancelled);
    auto input = media::MediaInput::open(video, media::StreamKind::video, kDecoderThreads);
    if (!input) throw MurnvaleError("视频没有可读取的画面");
    const double duration = checkedVideoDuration(input->duration());
    AVRational rate = input->stream()->avg_frame_rate;
    // The average rate can be unknown (0/0), so the stream's base rate is tried next. The
    // denominator is tested before av_q2d divides by it.
    if (rate.num <= 0 || rate.den <= 0) rate = input->stream()->r_frame_rate;
    const double nominal = rate.den > 0 ? av_q2d(rate) : 0;
    const double fps = std::isfinite(nominal) && nominal > 0 ? nominal : VideoShotAnalysis::kDefaultFPS;

    std::shared_ptr<const ShotBoundaryModel> model = options.model ? options.model() : nullptr;
    if (!model) throw MurnvaleError(kShotModelMissing);

    media::FrameConverter converter(media::displayOrientation(*input->stream()));
    Windowing windowing(*model, cancelled);
    std::vector<double> times;
    std::vector<std::uint8_t> record(ShotBoundaryModel::kFrameBytes);
    input->decode(
        [&](AVFrame& frame) {
            if (frame.flags & AV_FRAME_FLAG_DISCARD) return true;
            const double t = acceptedTime(*input, frame, times);
            // The buffer is shared by all frames; clearing it keeps the previous picture's bytes
            // out of this record.
            std::fill(record.begin(), record.end(), 0);
            if (!converter.convert(frame, ShotBoundaryModel::kColumns, ShotBoundaryModel::kRows, record.data()))
                throw MurnvaleError("视频帧或时间戳无效");
            // Time and record are added as a pair after the conversion succeeded, because
            // segments() rejects lists of different lengths.
            times.push_back(t);
            windowing.accept(record.data());
            throwIfCancelled(cancelled);
            return true;
        },
        cancelled);
    if (times.empty()) throw MurnvaleError("视频没有可读取的画面");
    windowing.flush();
    throwIfCancelled(cancelled);
    // A container duration shorter than the frames it holds still covers the last frame.
    const double covered = std::max(duration, times.back() + 1.0 / fps);
    // segments() requires each time to lie below the duration. For a 10 s container whose last
    // frame is at 10.0, 25 fps gives 10.04. It also has to read times before the next line moves
    // them away.
    auto shots = segments(windowing.probabilities(), times, covered);
    return VideoShotAnalysis(std::move(shots), std::move(times), fps);
}

}  // namespace

double checkedVideoDuration(std::optional<double> seconds) {
    if (!seconds || !std::isfinite(*seconds) || *seconds <= 0 || *seconds > kLongestVideoSeconds)
        throw MurnvaleError("视频时长无效或超过当前两小时处理上限");
    return *seconds;
}

VideoShotAnalysis analyze(const fs::path& video, std::stop_token stop, const DetectionOptions& options) {
    return media::runDetached(stop, [&](std::stop_token token) {
        return detectLocally(video, cancellationCheck(token), options);
    });
}

// Runs the full analysis and drops the frame times and rate; a caller that also needs samples
// should use analyze().
std::vector<VideoShot> detect(const fs::path& video, std::stop_token stop, const DetectionOptions& options) {
    return analyze(video, stop, options).shots();
}

}  // namespace murnvale::VideoShots
