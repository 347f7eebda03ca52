// Seek to the key frame before the time, then decode forward as far as the
// tolerance asks; a seek that lands past the time retries from the start.
#include "murnvale/fileparsers/VideoFrameExtractor.h"

#include <algorithm>
#include <cmath>

#include "MediaDecoding.h"
#include "VideoFrameConversion.h"
#include "murnvale/sharedprotocol/MurnvaleError.h"

namespace murnvale {

namespace {
constexpr int kDecoderThreads = 2;
// Times closer than this are the same frame time (timestamps are rational).
constexpr double kSameTime = 1e-9;
}

VideoFrameExtractor::VideoFrameExtractor(const std::filesystem::path& video) : video_(video) {
    reopen();
    // The size as shown: the stream's coded size with the display matrix applied.
    const AVCodecParameters* par = input_->stream()->codecpar;
    const bool swap = converter_->orientation().swapsSides();
    width_ = swap ? par->height : par->width;
    height_ = swap ? par->width : par->height;
}

VideoFrameExtractor::~VideoFrameExtractor() = default;

void VideoFrameExtractor::reopen() {
    input_ = media::MediaInput::open(video_, media::StreamKind::video, kDecoderThreads);
    if (!input_) throw MurnvaleError("视频没有可读取的画面");
    converter_ = std::make_unique<media::FrameConverter>(media::displayOrientation(*input_->stream()));
}

DecodedImage VideoFrameExtractor::image(double seconds, const Options& options, const CancellationCheck& cancelled) {
    const double t = std::isfinite(seconds) ? std::max(0.0, seconds) : 0.0;
    media::FramePtr held = media::makeFrame();
    bool have = false;

    // One pass from the key frame at or before `t` (or from the start).
    const auto pass = [&](bool fromStart) -> bool {
        if (fromStart) {
            reopen();
        } else {
            const auto target = input_->streamStart() + static_cast<std::int64_t>(std::floor(t / av_q2d(input_->timeBase())));
            if (!input_->seekBackward(target)) return false;
        }
        bool landedLate = false;
        const auto hold = [&](AVFrame& frame) {
            av_frame_unref(held.get());
            if (av_frame_ref(held.get(), &frame) < 0) throw std::bad_alloc();
            have = true;
        };
        input_->decode(
            [&](AVFrame& frame) {
                if (frame.flags & AV_FRAME_FLAG_DISCARD) return true;
                if (options.tolerance == Tolerance::nearestDecodable) {
                    hold(frame);
                    return false;
                }
                const auto ts = media::frameTimestamp(frame);
                const bool after = ts && input_->seconds(*ts) > t + kSameTime;
                if (have) {
                    if (after) return false;  // the held frame is the one on screen at t
                    hold(frame);
                    return true;
                }
                if (after && !fromStart) {
                    landedLate = true;
                    return false;
                }
                hold(frame);  // a time before the first frame gives the first frame
                return !after;
            },
            cancelled);
        return !landedLate;
    };
    if (!pass(false)) {
        have = false;
        pass(true);
    }
    if (!have) throw MurnvaleError("无法解码视频画面");

    int dw = 0, dh = 0;
    media::FrameConverter::displaySize(*held, converter_->orientation(), dw, dh);
    int w = dw, h = dh;
    if (options.maximumSize && options.maximumSize->width > 0 && options.maximumSize->height > 0) {
        const double scale = std::min({1.0, static_cast<double>(options.maximumSize->width) / dw,
                                       static_cast<double>(options.maximumSize->height) / dh});
        w = std::max(1, static_cast<int>(std::lround(dw * scale)));
        h = std::max(1, static_cast<int>(std::lround(dh * scale)));
    }
    DecodedImage out;
    out.width = static_cast<std::uint32_t>(w);
    out.height = static_cast<std::uint32_t>(h);
    out.layout = PixelLayout::rgb;
    out.rowStride = static_cast<std::size_t>(w) * 3;
    out.pixels.resize(out.rowStride * static_cast<std::size_t>(h));
    if (!converter_->convert(*held, w, h, out.pixels.data())) throw MurnvaleError("无法解码视频画面");
    return out;
}

}  // namespace murnvale
