// Pictures of a video at given times. The extractor remembers the frame it
// gave last and the one decoded after it, so that a run of exact requests in
// ascending order (the frames of one shot, the shots of one video) decodes
// the video once, forward. It seeks to the key frame before the time only
// when the time lies behind the decoder or a key frame lies between the
// decoder and the time; a seek that lands past the time retries from the start.
#include "murnvale/fileparsers/VideoFrameExtractor.h"

#include <algorithm>
#include <cmath>

#include "MediaDecoding.h"
#include "VideoFrameConversion.h"
#include "murnvale/sharedprotocol/MurnvaleError.h"

namespace murnvale {

namespace {
constexpr int kDecoderThreads = 2;
// A frame up to half a grid step past the asked time is the frame at that time.
constexpr double kHalfStep = 0.5 / VideoFrameExtractor::kTimescale;

void keep(media::FramePtr& slot, AVFrame& frame) {
    av_frame_unref(slot.get());
    if (av_frame_ref(slot.get(), &frame) < 0) throw std::bad_alloc();
}
}  // namespace

// Where the decoder stands: the frame given last and the one decoded after it.
struct VideoFrameExtractor::Decoded {
    media::FramePtr current = media::makeFrame();
    double currentTime = 0;
    bool hasCurrent = false;
    media::FramePtr next = media::makeFrame();
    double nextTime = 0;
    bool hasNext = false;
    bool ended = false;  // the decoder has given its last frame

    void clear() {
        av_frame_unref(current.get());
        av_frame_unref(next.get());
        hasCurrent = hasNext = ended = false;
    }
    double position() const { return hasNext ? nextTime : currentTime; }
};

VideoFrameExtractor::VideoFrameExtractor(const std::filesystem::path& video)
    : video_(video), decoded_(std::make_unique<Decoded>()) {
    reopen();
    // The size as shown: the stream's coded size with the display matrix applied.
    const AVCodecParameters* par = input_->stream()->codecpar;
    const bool swap = converter_->orientation().swapsSides();
    width_ = swap ? par->height : par->width;
    height_ = swap ? par->width : par->height;
}

VideoFrameExtractor::~VideoFrameExtractor() = default;

double VideoFrameExtractor::requestTime(double seconds) {
    if (!std::isfinite(seconds) || seconds <= 0) return 0;
    return std::round(seconds * kTimescale) / kTimescale;
}

void VideoFrameExtractor::reopen() {
    decoded_->clear();
    input_ = media::MediaInput::open(video_, media::StreamKind::video, kDecoderThreads);
    if (!input_) throw MurnvaleError("视频没有可读取的画面");
    converter_ = std::make_unique<media::FrameConverter>(media::displayOrientation(*input_->stream()));
}

bool VideoFrameExtractor::seekable(double t) const {
    const Decoded& d = *decoded_;
    if (!d.hasCurrent || d.currentTime > t + kHalfStep) return true;  // behind the decoder, or nothing decoded
    const double position = d.position();
    if (t <= position + kHalfStep) return false;  // the frame is decoded already
    AVStream* stream = input_->stream();
    if (avformat_index_get_entries_count(stream) > 0) {
        const auto target = input_->streamStart() + static_cast<std::int64_t>(std::floor(t / av_q2d(input_->timeBase())));
        const AVIndexEntry* key = avformat_index_get_entry_from_timestamp(stream, target, AVSEEK_FLAG_BACKWARD);
        return key && input_->seconds(key->timestamp) > position + kHalfStep;
    }
    return t - position > kFarAheadSeconds;
}

void VideoFrameExtractor::decodeUpTo(double t, bool fromStart, const CancellationCheck& cancelled) {
    Decoded& d = *decoded_;
    if (d.hasNext) {
        if (d.nextTime > t + kHalfStep) return;
        std::swap(d.current, d.next);
        av_frame_unref(d.next.get());
        d.currentTime = d.nextTime;
        d.hasCurrent = true;
        d.hasNext = false;
    }
    if (d.ended) return;
    bool late = false;
    const bool ended = input_->decode(
        [&](AVFrame& frame) {
            if (frame.flags & AV_FRAME_FLAG_DISCARD) return true;
            const auto ts = media::frameTimestamp(frame);
            // A frame without a time is shown at the time of the one before it.
            const double time = ts ? input_->seconds(*ts) : (d.hasCurrent ? d.currentTime : 0);
            const bool after = time > t + kHalfStep;
            if (after && d.hasCurrent) {
                keep(d.next, frame);
                d.nextTime = time;
                d.hasNext = true;
                return false;  // the current frame is the one on screen at t
            }
            if (after && !fromStart) {
                late = true;
                return false;
            }
            keep(d.current, frame);  // a time before the first frame gives the first frame
            d.currentTime = time;
            d.hasCurrent = true;
            return !after;
        },
        cancelled);
    if (ended) d.ended = true;
    if (late) {
        reopen();
        decodeUpTo(t, true, cancelled);
    }
}

void VideoFrameExtractor::position(double t, Tolerance tolerance, const CancellationCheck& cancelled) {
    if (!input_) reopen();  // an earlier reopen found the file changed
    Decoded& d = *decoded_;
    const auto seekTarget = [&] {
        return input_->streamStart() + static_cast<std::int64_t>(std::floor(t / av_q2d(input_->timeBase())));
    };
    if (tolerance == Tolerance::nearestDecodable) {
        // The first frame that decodes after the seek: the key frame at or before t.
        const auto first = [&] {
            input_->decode(
                [&](AVFrame& frame) {
                    if (frame.flags & AV_FRAME_FLAG_DISCARD) return true;
                    keep(d.current, frame);
                    const auto ts = media::frameTimestamp(frame);
                    d.currentTime = ts ? input_->seconds(*ts) : t;
                    d.hasCurrent = true;
                    return false;
                },
                cancelled);
        };
        d.clear();
        if (input_->seekBackward(seekTarget())) first();
        if (!d.hasCurrent) {
            reopen();
            first();
        }
    } else if (seekable(t)) {
        d.clear();
        if (input_->seekBackward(seekTarget())) decodeUpTo(t, false, cancelled);
        else {
            reopen();
            decodeUpTo(t, true, cancelled);
        }
    } else {
        decodeUpTo(t, false, cancelled);
    }
}

DecodedImage VideoFrameExtractor::image(double seconds, const Options& options, const CancellationCheck& cancelled) {
    const double t = requestTime(seconds);
    Decoded& d = *decoded_;

    try {
        position(t, options.tolerance, cancelled);
    } catch (...) {
        d.clear();  // where the decoder stands is unknown: the next picture seeks
        throw;
    }
    if (!d.hasCurrent) throw MurnvaleError("无法解码视频画面");
    const AVFrame& held = *d.current;

    int dw = 0, dh = 0;
    media::FrameConverter::displaySize(held, converter_->orientation(), dw, dh);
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
    if (!converter_->convert(held, w, h, out.pixels.data())) throw MurnvaleError("无法解码视频画面");
    return out;
}

}  // namespace murnvale
