// Audio windows on FFmpeg: the processing format is the stream's own rate and
// channels in planar float; a window seeks back, decodes and drops what lies
// before its first frame, then resamples to 16 kHz mono in one pass.
#include "murnvale/fileparsers/AudioReader.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include <algorithm>
#include <cmath>

#include "DetachedTask.h"
#include "MediaDecoding.h"
#include "murnvale/sharedprotocol/MurnvaleError.h"

namespace murnvale::AudioReader {

namespace {

using media::MediaInput;
using media::mediaLibraryError;

// swr_free takes the address of the pointer and clears it, which here touches only the deleter's
// own copy.
struct SwrDeleter {
    void operator()(SwrContext* s) const { swr_free(&s); }
};
using SwrPtr = std::unique_ptr<SwrContext, SwrDeleter>;

// A layout swresample can work with: an unspecified order becomes the default one.
AVChannelLayout usableLayout(const AVChannelLayout& layout) {
    // The caller owns the result and must release it with av_channel_layout_uninit, since a copied
    // custom layout may hold allocated memory. av_channel_layout_check gives 0 for an invalid
    // layout.
    AVChannelLayout out{};
    if (layout.order == AV_CHANNEL_ORDER_UNSPEC || av_channel_layout_check(&layout) == 0)
        av_channel_layout_default(&out, layout.nb_channels);
    else
        av_channel_layout_copy(&out, &layout);
    return out;
}

// What the file offers and what the windows are counted in.
struct Source {
    // Null when the file offers no audio stream. The rate and channel count then stay 0, so
    // callers test this first.
    std::unique_ptr<MediaInput> input;
    int rate = 0;
    int channels = 0;
};

Source openSource(const std::filesystem::path& file) {
    Source s;
    s.input = MediaInput::open(file, media::StreamKind::audio);
    if (s.input) {
        s.rate = s.input->stream()->codecpar->sample_rate;
        s.channels = s.input->stream()->codecpar->ch_layout.nb_channels;
    }
    return s;
}

bool rateAccepted(int rate) { return rate >= kLowestRate && rate <= kHighestRate; }

// PCM and FLAC headers state the exact length; other codecs are counted.
std::optional<std::int64_t> headerLength(const Source& s) {
    const AVStream* st = s.input->stream();
    const AVCodecID id = st->codecpar->codec_id;
    // FFmpeg numbers the PCM codecs in one block that begins at the first audio id and ends before
    // the ADPCM ones, so a range test covers them all.
    const bool pcm = id >= AV_CODEC_ID_FIRST_AUDIO && id < AV_CODEC_ID_ADPCM_IMA_QT;
    if (!pcm && id != AV_CODEC_ID_FLAC) return std::nullopt;
    if (st->duration == AV_NOPTS_VALUE || st->duration <= 0) return std::nullopt;
    // Converts from stream ticks to sample frames: 5,000 ticks of 1/1000 s at 44,100 Hz are
    // 220,500 frames.
    return av_rescale_q(st->duration, st->time_base, AVRational{1, s.rate});
}

// Decodes the whole stream, so the input stands at its end afterwards. Discarded frames are left
// out here just as in readInto, so that both count positions alike.
std::int64_t countedLength(Source& s) {
    std::int64_t frames = 0;
    s.input->decode([&](AVFrame& f) {
        if (!(f.flags & AV_FRAME_FLAG_DISCARD)) frames += f.nb_samples;
        return true;
    });
    return frames;
}

// Decoded frames in any sample format to planar float of the same rate and channels.
class PlanarConverter {
public:
    explicit PlanarConverter(int channels) : channels_(channels) {}

    // The frame's samples, one vector per channel.
    const std::vector<std::vector<float>>& convert(const AVFrame& frame) {
        // The first frame always builds the converter, and a later change of sample format or rate
        // builds a new one. Input and output rates are equal, so only the sample format changes.
        if (!swr_ || frame.format != format_ || frame.sample_rate != rate_) {
            format_ = frame.format;
            rate_ = frame.sample_rate;
            AVChannelLayout layout = usableLayout(frame.ch_layout);
            // The callers' buffers have one plane for each channel of the opened stream, so a
            // frame with another count can't be stored. The layout is a plain C struct and has to
            // be released by hand before the throw.
            if (layout.nb_channels != channels_) {
                av_channel_layout_uninit(&layout);
                throw mediaLibraryError("the audio stream changed its channel count");
            }
            SwrContext* raw = nullptr;
            const int rc = swr_alloc_set_opts2(&raw, &layout, AV_SAMPLE_FMT_FLTP, rate_, &layout,
                                               static_cast<AVSampleFormat>(format_), rate_, 0, nullptr);
            av_channel_layout_uninit(&layout);
            // Ownership is taken before the result is tested, so a half-built context is freed
            // when the next line throws.
            swr_.reset(raw);
            if (rc < 0 || swr_init(swr_.get()) < 0) throw MurnvaleError("无法转换音频格式");
        }
        // The planes are reused from frame to frame, so the reference returned is good only until
        // the next call.
        planes_.resize(static_cast<std::size_t>(channels_));
        std::vector<std::uint8_t*> out(static_cast<std::size_t>(channels_));
        for (int c = 0; c < channels_; ++c) {
            planes_[static_cast<std::size_t>(c)].resize(static_cast<std::size_t>(frame.nb_samples));
            out[static_cast<std::size_t>(c)] = reinterpret_cast<std::uint8_t*>(planes_[static_cast<std::size_t>(c)].data());
        }
        // Without a rate change nothing is held back, so as many samples must come out as went in.
        // A different number would shift everything after it in the window.
        const int got = swr_convert(swr_.get(), out.data(), frame.nb_samples,
                                    const_cast<const std::uint8_t**>(frame.extended_data), frame.nb_samples);
        if (got != frame.nb_samples) throw MurnvaleError("音频转换失败");
        return planes_;
    }

private:
    int channels_;
    int format_ = -1;
    int rate_ = 0;
    SwrPtr swr_;
    std::vector<std::vector<float>> planes_;
};

// Leaves readInto only when seeking was allowed, and before anything is written to the buffers.
// readWindow catches it, so it never reaches a caller outside.
struct SeekOvershoot {};

// Reads up to `want` frames from `startFrame` into `held` (planar, preallocated).
// Positions come from the first frame's timestamp after a seek, else from 0.
std::int64_t readInto(Source& s, std::int64_t startFrame, std::int64_t want, std::vector<std::vector<float>>& held,
                      const CancellationCheck& cancelled, bool allowSeek) {
    MediaInput& in = *s.input;
    bool seeked = false;
    if (allowSeek && startFrame > 0) {
        // One second early, so a decoder that needs run-in has it before the window.
        const std::int64_t early = std::max<std::int64_t>(0, startFrame - s.rate);
        // The seek target is in stream ticks and counts from the stream's own start. For frame
        // 480,000 at 48,000 Hz, early is 432,000, which is 9,000 ticks of 1/1000 s past that
        // start.
        const std::int64_t target = in.streamStart() + av_rescale_q(early, AVRational{1, s.rate}, in.timeBase());
        seeked = in.seekBackward(target);
        // A failed seek is treated like one that landed too late: the file is reopened and decoded
        // from the beginning.
        if (!seeked) throw SeekOvershoot{};
    }
    PlanarConverter converter(s.channels);
    // position is the stream frame at which the next decoded frame begins, with -1 until the first
    // one arrives; count is how many frames are already in held. After the first frame, position
    // advances by sample counts alone.
    std::int64_t position = -1, count = 0;
    in.decode(
        [&](AVFrame& frame) {
            if (frame.flags & AV_FRAME_FLAG_DISCARD) return true;
            const std::int64_t n = frame.nb_samples;
            if (position < 0) {
                position = 0;
                if (seeked) {
                    if (auto ts = media::frameTimestamp(frame))
                        position = av_rescale_q(*ts - in.streamStart(), in.timeBase(), AVRational{1, s.rate});
                    // Decoding only goes forward, so a start past the window's first frame can't
                    // be made good from here.
                    if (position > startFrame) throw SeekOvershoot{};
                }
            }
            // A frame that ends at or before the window is counted but not converted.
            if (position + n <= startFrame) {
                position += n;
                return true;
            }
            // Only the frame that straddles the start has an offset. With startFrame 480,000,
            // position 479,500 and 1,024 samples, the first 500 are dropped and up to 524 are
            // copied. The bound want - count keeps the copy inside held.
            const std::int64_t offset = std::max<std::int64_t>(0, startFrame - position);
            const std::int64_t take = std::min(n - offset, want - count);
            const auto& planes = converter.convert(frame);
            for (int c = 0; c < s.channels; ++c)
                std::copy_n(planes[static_cast<std::size_t>(c)].begin() + offset, take,
                            held[static_cast<std::size_t>(c)].begin() + count);
            count += take;
            position += n;
            // Returning false ends the decoding once the window is full. If the stream ends first,
            // the count returned is short and the caller decides what that means.
            return count < want;
        },
        cancelled);
    return count;
}

// Seeks when it can; a seek that lands past the window restarts from the beginning.
std::int64_t readWindow(const std::filesystem::path& file, Source& s, std::int64_t startFrame, std::int64_t want,
                        std::vector<std::vector<float>>& held, const CancellationCheck& cancelled) {
    try {
        return readInto(s, startFrame, want, held, cancelled, true);
    } catch (const SeekOvershoot&) {
        // s is the caller's own source, so the replacement is also what the caller uses
        // afterwards, for instance for the channel layout.
        s = openSource(file);
        if (!s.input) throw mediaLibraryError("the audio stream disappeared");
        // Without seeking, positions count from 0 and no overshoot can be thrown, so there is one
        // retry at most.
        return readInto(s, startFrame, want, held, cancelled, false);
    }
}

// Planar float at `rate` to 16 kHz mono in one call plus the converter's flush.
std::vector<float> toOutputFormat(const std::vector<std::vector<float>>& held, std::int64_t frames, int rate,
                                  int channels, const AVChannelLayout& sourceLayout) {
    AVChannelLayout in = usableLayout(sourceLayout);
    // swr_convert reads as many input planes as the layout has channels. A layout that disagrees
    // with held would make it read past the list of pointers, so the default one for the real
    // count replaces it.
    if (in.nb_channels != channels) {
        av_channel_layout_uninit(&in);
        av_channel_layout_default(&in, channels);
    }
    AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
    SwrContext* raw = nullptr;
    int rc = swr_alloc_set_opts2(&raw, &mono, AV_SAMPLE_FMT_FLT, kOutputRate, &in, AV_SAMPLE_FMT_FLTP, rate, 0, nullptr);
    av_channel_layout_uninit(&in);
    SwrPtr swr(raw);
    if (rc < 0 || !swr) throw MurnvaleError("无法转换音频格式");
    // Channels are averaged, so a mix of full-scale channels stays within [-1, 1].
    av_opt_set_double(swr.get(), "rematrix_maxval", 1.0, 0);
    // swr_init builds the mixing matrix from the options, so rematrix_maxval has to be set before
    // it.
    if (swr_init(swr.get()) < 0) throw MurnvaleError("无法转换音频格式");
    // Rounded up, with spare room for the converter's tail: 441,000 frames at 44,100 Hz need
    // 160,000 output samples plus the extra.
    const std::int64_t capacity =
        static_cast<std::int64_t>(std::ceil(static_cast<double>(frames) * kOutputRate / rate)) +
        static_cast<std::int64_t>(kExtraOutputFrames);
    std::vector<float> out(static_cast<std::size_t>(capacity));
    std::vector<const std::uint8_t*> inputs(static_cast<std::size_t>(channels));
    for (int c = 0; c < channels; ++c)
        inputs[static_cast<std::size_t>(c)] = reinterpret_cast<const std::uint8_t*>(held[static_cast<std::size_t>(c)].data());
    auto* dst = reinterpret_cast<std::uint8_t*>(out.data());
    // The resampling filter holds back its last samples until it is flushed. The second call, with
    // null input, fetches them and writes directly behind the first batch.
    const int first = swr_convert(swr.get(), &dst, static_cast<int>(capacity), inputs.data(), static_cast<int>(frames));
    if (first < 0) throw MurnvaleError("音频转换失败");
    dst = reinterpret_cast<std::uint8_t*>(out.data() + first);
    const int rest = swr_convert(swr.get(), &dst, static_cast<int>(capacity - first), nullptr, 0);
    if (rest < 0) throw MurnvaleError("音频转换失败");
    // Cuts the buffer from its estimated capacity to the samples really written.
    out.resize(static_cast<std::size_t>(first + rest));
    return out;
}

}  // namespace

std::vector<Segment> segments(const std::filesystem::path& file) {
    Source s = openSource(file);
    if (!s.input || !rateAccepted(s.rate)) throw MurnvaleError("音频为空或超过当前两小时处理上限");
    const std::optional<std::int64_t> header = headerLength(s);
    // Decoding just to count is the slow path, taken only when the header gives no usable length.
    const std::int64_t length = header ? *header : countedLength(s);
    const double seconds = static_cast<double>(length) / s.rate;
    if (!std::isfinite(seconds) || seconds <= 0 || seconds > kLongestFileSeconds)
        throw MurnvaleError("音频为空或超过当前两小时处理上限");
    // Boundaries are kept as whole frames and turned into seconds only on output, so neighbouring
    // segments meet without gap or overlap. A length of 100 with a window of 30 would give 0–30,
    // 30–60, 60–90 and a short 90–100.
    const std::int64_t window = static_cast<std::int64_t>(static_cast<double>(s.rate) * kWindowSeconds);
    std::vector<Segment> out;
    for (std::int64_t current = 0; current < length;) {
        const std::int64_t end = std::min(current + window, length);
        out.push_back({static_cast<double>(current) / s.rate, static_cast<double>(end) / s.rate});
        current = end;
    }
    return out;
}

std::vector<float> segmentSamples(const std::filesystem::path& file, const Segment& segment,
                                  const CancellationCheck& cancelled) {
    // The difference of two rounded times can come out a hair above the window length, which
    // samples() rejects, hence the min.
    std::vector<float> out = samples(file, segment.start, std::min(segment.end - segment.start, kWindowSeconds), cancelled);
    // A short last segment is filled up with silence to the smallest size.
    if (out.size() < kSmallestWindowSamples) out.resize(kSmallestWindowSamples, 0.0f);
    return out;
}

std::vector<float> samples(const std::filesystem::path& file, double start, double duration,
                           const CancellationCheck& cancelled) {
    Source s = openSource(file);
    if (!s.input) throw MurnvaleError("音频窗口为空");
    // Checked before any arithmetic, because rounding a value that is not finite has no defined
    // result. The limits on channels and duration also bound the buffers allocated below.
    if (!rateAccepted(s.rate) || s.channels < 1 || s.channels > kMostChannels || !std::isfinite(duration) ||
        duration <= 0 || duration > kWindowSeconds || !std::isfinite(start) || start < 0)
        throw MurnvaleError("音频采样率、声道数或窗口不支持");
    // A start computed as frame / rate may multiply back to just under the whole number, so it is
    // rounded and not truncated.
    const std::int64_t startFrame = std::llround(start * s.rate);
    const std::int64_t asked = std::llround(duration * s.rate);
    const std::optional<std::int64_t> length = headerLength(s);
    std::int64_t want = asked;
    // Limits the request to what is left: with a length of 441,000, a start of 430,000 and 44,100
    // asked for, 11,000 remain. The inner min turns a start past the end into 0, not a negative
    // number.
    if (length) want = std::min(*length - std::min(startFrame, *length), asked);
    if (want < 1) throw MurnvaleError("音频窗口为空");

    std::vector<std::vector<float>> held(static_cast<std::size_t>(s.channels),
                                         std::vector<float>(static_cast<std::size_t>(want)));
    const std::int64_t got = readWindow(file, s, startFrame, want, held, cancelled);
    // A header that promised more than the decoder gives is a damaged file.
    if (length && got < want) throw MurnvaleError(got == 0 ? "音频窗口为空" : "音频片段读取不完整");
    // Without a length from the header, a short read is simply the end of the file, and only an
    // empty one fails.
    if (got < 1) throw MurnvaleError("音频窗口为空");

    if (s.rate == kOutputRate && s.channels == 1) {
        held[0].resize(static_cast<std::size_t>(got));
        // An element of a vector is not moved out by a plain return, so std::move is needed to
        // avoid a copy.
        return std::move(held[0]);
    }
    std::vector<float> out = toOutputFormat(held, got, s.rate, s.channels, s.input->stream()->codecpar->ch_layout);
    // The converter's tail can exceed the requested time, so the result is cut to it: 2.5 s allows
    // 40,000 samples. A shorter result is not padded here.
    const auto n = static_cast<std::size_t>(std::llround(duration * kOutputRate));
    if (out.size() > n) out.resize(n);
    return out;
}

std::optional<std::vector<float>> videoSamples(const std::filesystem::path& video, double start, double duration,
                                               std::stop_token stop) {
    return media::runDetached(stop, [&](std::stop_token token) -> std::optional<std::vector<float>> {
        const CancellationCheck cancelled = cancellationCheck(token);
        throwIfCancelled(cancelled);
        // Unusable arguments give no sound here, where samples() throws.
        if (!std::isfinite(start) || start < 0 || !std::isfinite(duration) || duration <= 0) return std::nullopt;
        try {
            Source s = openSource(video);
            if (!s.input || s.rate <= 0 || s.channels < 1) return std::nullopt;
            const double span = std::min(duration, kWindowSeconds);
            const std::int64_t startFrame = std::llround(start * s.rate);
            const std::int64_t want = std::llround(span * s.rate);
            if (want < 1) return std::nullopt;
            std::vector<std::vector<float>> held(static_cast<std::size_t>(s.channels),
                                                 std::vector<float>(static_cast<std::size_t>(want)));
            // A window cut short by the end of the sound is kept as it is; only an empty one
            // counts as no sound.
            const std::int64_t got = readWindow(video, s, startFrame, want, held, cancelled);
            if (got < 1) return std::nullopt;
            std::vector<float> out;
            if (s.rate == kOutputRate && s.channels == 1) {
                out.assign(held[0].begin(), held[0].begin() + got);
            } else {
                out = toOutputFormat(held, got, s.rate, s.channels, s.input->stream()->codecpar->ch_layout);
            }
            if (out.size() > kMostVideoSamples) out.resize(kMostVideoSamples);
            if (out.empty()) return std::nullopt;
            return out;
        } catch (const OperationCancelled&) {
            // A stop must reach the caller and not be taken for missing sound. The catch-all below
            // checks the token again, because a stop may also surface as some other exception.
            throw;
        } catch (...) {
            // Unreadable sound in a video is not an error: the picture still indexes.
            throwIfCancelled(cancelled);
            return std::nullopt;
        }
    });
}

}  // namespace murnvale::AudioReader
