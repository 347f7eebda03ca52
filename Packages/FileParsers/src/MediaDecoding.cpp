// FFmpeg handles and the decode loop shared by the audio and video readers.
#include "MediaDecoding.h"

extern "C" {
#include <libavutil/display.h>
#include <libavutil/error.h>
}

#include <cmath>
#include <mutex>

#include "murnvale/sharedprotocol/Logging.h"

namespace murnvale::media {

std::string errorText(int code) {
    char buffer[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, buffer, sizeof buffer);
    return buffer;
}

FramePtr makeFrame() {
    FramePtr frame(av_frame_alloc());
    if (!frame) throw std::bad_alloc();
    return frame;
}

namespace {
constexpr const char* kUndecodable = "媒体编码不支持或文件损坏，无法完整解码";
constexpr const char* kContainerWhitelist =
    "mov,mp4,m4a,3gp,3g2,mj2,matroska,webm,avi,asf,mpegts,mxf,ogg,flac,aac,aiff,wav,mp3";  // not-localized

struct PacketDeleter {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};
}  // namespace

std::unique_ptr<MediaInput> MediaInput::open(const std::filesystem::path& file, StreamKind kind, int threads) {
    // The libraries' own log lines would reach stderr unfiltered; failures are
    // reported through our errors instead.
    static std::once_flag quiet;
    std::call_once(quiet, [] { av_log_set_level(AV_LOG_FATAL); });
    std::unique_ptr<MediaInput> input(new MediaInput());
    // A file is outside input: only the file protocol, and only the containers
    // media preparation hands on, so no playlist or concat list can make the
    // demuxer open other paths.
    AVDictionary* options = nullptr;
    av_dict_set(&options, "protocol_whitelist", "file", 0);             // not-localized
    av_dict_set(&options, "format_whitelist", kContainerWhitelist, 0);  // not-localized
    int rc = avformat_open_input(&input->format_, file.c_str(), nullptr, &options);
    av_dict_free(&options);
    // A file the libraries cannot open is, to the user, a file that does not decode;
    // their reason is for the log.
    if (rc < 0) {
        logging::category("MediaDecoding")->debug("media open failed: {}", errorText(rc));
        throw MurnvaleError(kUndecodable);
    }
    rc = avformat_find_stream_info(input->format_, nullptr);
    if (rc < 0) {
        logging::category("MediaDecoding")->debug("media stream probe failed: {}", errorText(rc));
        throw MurnvaleError(kUndecodable);
    }
    const AVMediaType type = kind == StreamKind::audio ? AVMEDIA_TYPE_AUDIO : AVMEDIA_TYPE_VIDEO;
    int index = -1;
    for (unsigned i = 0; i < input->format_->nb_streams; ++i) {
        const AVStream* st = input->format_->streams[i];
        if (st->codecpar->codec_type != type) continue;
        if (type == AVMEDIA_TYPE_VIDEO && (st->disposition & AV_DISPOSITION_ATTACHED_PIC)) continue;  // cover art
        index = static_cast<int>(i);
        break;
    }
    if (index < 0) return nullptr;
    input->index_ = index;
    for (unsigned i = 0; i < input->format_->nb_streams; ++i)
        if (static_cast<int>(i) != index) input->format_->streams[i]->discard = AVDISCARD_ALL;
    AVStream* st = input->format_->streams[index];
    const AVCodec* codec = avcodec_find_decoder(st->codecpar->codec_id);
    if (!codec) throw mediaLibraryError("no decoder for the media stream");
    input->decoder_ = avcodec_alloc_context3(codec);
    if (!input->decoder_) throw std::bad_alloc();
    rc = avcodec_parameters_to_context(input->decoder_, st->codecpar);
    if (rc < 0) throw mediaLibraryError("decoder set-up failed: " + errorText(rc));
    input->decoder_->pkt_timebase = st->time_base;
    input->decoder_->thread_count = threads;
    rc = avcodec_open2(input->decoder_, codec, nullptr);
    if (rc < 0) throw mediaLibraryError("decoder open failed: " + errorText(rc));
    return input;
}

MediaInput::~MediaInput() {
    avcodec_free_context(&decoder_);
    avformat_close_input(&format_);
}

std::int64_t MediaInput::streamStart() const {
    const std::int64_t start = stream()->start_time;
    return start == AV_NOPTS_VALUE ? 0 : start;
}

double MediaInput::seconds(std::int64_t timestamp) const {
    return static_cast<double>(timestamp - streamStart()) * av_q2d(timeBase());
}

std::optional<double> MediaInput::duration() const {
    const AVStream* st = stream();
    if (st->duration != AV_NOPTS_VALUE && st->duration > 0) return static_cast<double>(st->duration) * av_q2d(st->time_base);
    if (format_->duration != AV_NOPTS_VALUE && format_->duration > 0)
        return static_cast<double>(format_->duration) / AV_TIME_BASE;
    return std::nullopt;
}

bool MediaInput::seekBackward(std::int64_t timestamp) {
    const int rc = av_seek_frame(format_, index_, timestamp, AVSEEK_FLAG_BACKWARD);
    avcodec_flush_buffers(decoder_);
    return rc >= 0;
}

bool MediaInput::decode(const std::function<bool(AVFrame&)>& onFrame, const CancellationCheck& cancelled) {
    std::unique_ptr<AVPacket, PacketDeleter> packet(av_packet_alloc());
    if (!packet) throw std::bad_alloc();
    FramePtr frame = makeFrame();
    bool draining = false;
    // Hands out every frame the decoder holds; false when onFrame stopped.
    auto receive = [&]() -> int {
        while (true) {
            int rc = avcodec_receive_frame(decoder_, frame.get());
            if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return rc;
            if (rc < 0) throw mediaLibraryError("media decode failed: " + errorText(rc));
            const bool keep = onFrame(*frame);
            av_frame_unref(frame.get());
            if (!keep) return 1;
        }
    };
    // Frames left in the decoder by an earlier call that stopped early come first;
    // a packet sent before them would be refused.
    if (const int rc = receive(); rc == 1) return false;
    else if (rc == AVERROR_EOF) return true;
    while (true) {
        throwIfCancelled(cancelled);
        if (!draining) {
            int rc = av_read_frame(format_, packet.get());
            if (rc == AVERROR_EOF) {
                draining = true;
                rc = avcodec_send_packet(decoder_, nullptr);
                if (rc < 0 && rc != AVERROR_EOF) throw mediaLibraryError("media decode failed: " + errorText(rc));
            } else if (rc < 0) {
                throw mediaLibraryError("media read failed: " + errorText(rc));
            } else {
                if (packet->stream_index != index_) {
                    av_packet_unref(packet.get());
                    continue;
                }
                rc = avcodec_send_packet(decoder_, packet.get());
                av_packet_unref(packet.get());
                // A damaged packet is skipped as players do; the frame count shows what was lost.
                if (rc < 0 && rc != AVERROR(EAGAIN) && rc != AVERROR_INVALIDDATA)
                    throw mediaLibraryError("media decode failed: " + errorText(rc));
            }
        }
        const int rc = receive();
        if (rc == 1) return false;
        if (rc == AVERROR_EOF) return true;
    }
}

std::optional<std::int64_t> frameTimestamp(const AVFrame& frame) {
    if (frame.best_effort_timestamp != AV_NOPTS_VALUE) return frame.best_effort_timestamp;
    if (frame.pts != AV_NOPTS_VALUE) return frame.pts;
    return std::nullopt;
}

DisplayOrientation displayOrientation(const AVStream& stream) {
    DisplayOrientation out;
    const auto* side = av_stream_get_side_data(&stream, AV_PKT_DATA_DISPLAYMATRIX, nullptr);
    if (!side) return out;
    std::int32_t m[9];
    std::copy(reinterpret_cast<const std::int32_t*>(side), reinterpret_cast<const std::int32_t*>(side) + 9, m);
    const double det = static_cast<double>(m[0]) * m[4] - static_cast<double>(m[1]) * m[3];
    if (det < 0) {
        // A mirror first, then a turn: take the mirror out of the first row.
        out.mirrored = true;
        m[0] = -m[0];
        m[1] = -m[1];
    }
    const double counterClockwise = av_display_rotation_get(m);
    if (!std::isfinite(counterClockwise)) return out;
    // The picture is shown turned clockwise by the negated angle.
    long turns = std::lround(-counterClockwise / 90.0) % 4;
    if (turns < 0) turns += 4;
    out.quarterTurns = static_cast<int>(turns);
    return out;
}

}  // namespace murnvale::media
