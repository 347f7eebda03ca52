// The in-process checks of media preparation on libavformat and libavcodec.
// Only local files are opened (protocol whitelist "file"), and the "plays"
// test forces the mov/mp4 demuxer, so a file only plays when a player that
// reads mov/mp4 would read it.
#include "MediaProbe.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/log.h>
}

#include <cmath>
#include <memory>
#include <mutex>

namespace murnvale::media {

namespace {

// Each question opens the file anew: a public function puts an Input on the stack, openInput fills
// it, and only then are streams or the duration read. For the play test the stream indexes go on
// to decodesFirstFrames, which reads packets in file order and feeds them to one decoder per
// wanted stream. The small structs release what the libraries allocated on each return path, so a
// failing step just returns false.
constexpr int kMaximumPackets = 2'000;

// The log level is global to libavutil. MediaInput::open sets it too, to AV_LOG_FATAL, so
// whichever of the two makes its first call later decides it.
void quiet() {
    static std::once_flag once;
    std::call_once(once, [] { av_log_set_level(AV_LOG_QUIET); });
}

// avformat_open_input frees the context and nulls the pointer on failure, so the destructor closes
// only an input that did open, also when the stream probe then fails.
struct Input {
    AVFormatContext* context = nullptr;
    ~Input() {
        if (context) avformat_close_input(&context);
    }
};

struct Codec {
    AVCodecContext* context = nullptr;
    ~Codec() {
        if (context) avcodec_free_context(&context);
    }
};

struct Packet {
    AVPacket* packet = av_packet_alloc();
    ~Packet() { av_packet_free(&packet); }
};

struct Frame {
    AVFrame* frame = av_frame_alloc();
    ~Frame() { av_frame_free(&frame); }
};

bool openInput(Input& input, const std::filesystem::path& file, const char* format) {
    quiet();
    const AVInputFormat* forced = format ? av_find_input_format(format) : nullptr;
    // To avformat_open_input a null format means probing, so without this test a missing demuxer
    // would let other containers through.
    if (format && !forced) return false;
    AVDictionary* options = nullptr;
    av_dict_set(&options, "protocol_whitelist", "file", 0);
    int rc = avformat_open_input(&input.context, file.c_str(), forced, &options);
    av_dict_free(&options);
    if (rc < 0) return false;
    return avformat_find_stream_info(input.context, nullptr) >= 0;
}

bool openDecoder(Codec& codec, const AVStream* stream) {
    const AVCodec* decoder = avcodec_find_decoder(stream->codecpar->codec_id);
    if (!decoder) return false;
    codec.context = avcodec_alloc_context3(decoder);
    if (!codec.context || avcodec_parameters_to_context(codec.context, stream->codecpar) < 0) return false;
    codec.context->thread_count = 1;
    return avcodec_open2(codec.context, decoder, nullptr) >= 0;
}

// Decodes until each wanted stream has given one frame.
bool decodesFirstFrames(AVFormatContext* context, int video, int audio) {
    Codec videoCodec, audioCodec;
    if (video >= 0 && !openDecoder(videoCodec, context->streams[video])) return false;
    if (audio >= 0 && !openDecoder(audioCodec, context->streams[audio])) return false;
    // An index of -1 marks an unwanted stream: it counts as done from the start, and its codec
    // context stays null, which the flush below skips.
    bool videoDone = video < 0, audioDone = audio < 0;
    Packet packet;
    Frame frame;
    if (!packet.packet || !frame.frame) return false;
    // EAGAIN only means that the decoder wants more packets, so it is no failure; done stays false
    // and reading goes on.
    auto drain = [&](AVCodecContext* codec, bool& done) {
        int rc = avcodec_receive_frame(codec, frame.frame);
        if (rc == 0) done = true;
        av_frame_unref(frame.frame);
        return rc == 0 || rc == AVERROR(EAGAIN) || rc == AVERROR_EOF;
    };
    // The limit counts packets of all streams, also those dropped because their stream is done or
    // unwanted.
    for (int n = 0; n < kMaximumPackets && !(videoDone && audioDone); ++n) {
        int rc = av_read_frame(context, packet.packet);
        // End of file and a read error both just end the loop; the frames seen so far and the
        // flush decide the answer.
        if (rc < 0) break;
        AVCodecContext* codec = nullptr;
        bool* done = nullptr;
        if (packet.packet->stream_index == video && !videoDone) {
            codec = videoCodec.context;
            done = &videoDone;
        } else if (packet.packet->stream_index == audio && !audioDone) {
            codec = audioCodec.context;
            done = &audioDone;
        }
        if (codec) {
            int sent = avcodec_send_packet(codec, packet.packet);
            // Stricter than MediaInput::decode: a packet refused as invalid data fails the check
            // at once.
            if (sent < 0 && sent != AVERROR(EAGAIN)) {
                av_packet_unref(packet.packet);
                return false;
            }
            if (!drain(codec, *done)) {
                av_packet_unref(packet.packet);
                return false;
            }
        }
        av_packet_unref(packet.packet);
    }
    // Flush what the decoders still hold (a decoder with frame delay).
    for (auto [codec, done] : {std::pair{videoCodec.context, &videoDone}, std::pair{audioCodec.context, &audioDone}}) {
        if (!codec || *done) continue;
        avcodec_send_packet(codec, nullptr);
        while (!*done) {
            int rc = avcodec_receive_frame(codec, frame.frame);
            av_frame_unref(frame.frame);
            if (rc == 0) *done = true;
            else break;
        }
    }
    return videoDone && audioDone;
}

std::optional<double> durationOf(const AVFormatContext* context) {
    if (context->duration == AV_NOPTS_VALUE || context->duration <= 0) return std::nullopt;
    // AV_TIME_BASE is 1,000,000, so 90,500,000 becomes 90.5 seconds.
    return static_cast<double>(context->duration) / AV_TIME_BASE;
}

}  // namespace

bool videoPlays(const std::filesystem::path& file) {
    Input input;
    if (!openInput(input, file, "mov")) return false;
    int video = av_find_best_stream(input.context, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (video < 0) return false;
    // Stays -1 when there is no audio stream, so a silent video is judged by its picture alone.
    int audio = -1;
    for (unsigned i = 0; i < input.context->nb_streams; ++i)
        if (input.context->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) {
            audio = static_cast<int>(i);
            break;
        }
    return decodesFirstFrames(input.context, video, audio);
}

std::optional<double> duration(const std::filesystem::path& file) {
    Input input;
    if (!openInput(input, file, nullptr)) return std::nullopt;
    return durationOf(input.context);
}

}  // namespace murnvale::media
