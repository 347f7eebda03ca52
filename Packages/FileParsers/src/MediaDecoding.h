// The thin layer over FFmpeg's libraries that the audio reader, the video
// frame reader and the frame extractor share: owning handles, opening a file
// with one chosen stream and its decoder, seeking, and a loop that hands out
// decoded frames in presentation order with their times.
//
// Everything here is private to the package. A MediaInput belongs to one
// thread at a time; separate objects are independent.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/frame.h>
}

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "murnvale/sharedprotocol/Cancellation.h"
#include "murnvale/sharedprotocol/MurnvaleError.h"

namespace murnvale::media {

// A failure of the media libraries themselves (read, decode). Its text
// names the step and FFmpeg's reason, never the file.
inline MurnvaleError mediaLibraryError(std::string what) {
    return MurnvaleError(ErrorKind::mediaLibrary, std::move(what));
}

std::string errorText(int code);

struct FrameDeleter {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
using FramePtr = std::unique_ptr<AVFrame, FrameDeleter>;
FramePtr makeFrame();

enum class StreamKind { audio, video };

// One open file with one stream (the first of its kind) and a decoder for it.
class MediaInput {
public:
    // Opens the file; none when it holds no stream of that kind. `threads` is
    // the decoder's thread count (0 = FFmpeg's choice).
    // A file that does not open is the product's "does not decode" failure, the libraries' reason logged.
    static std::unique_ptr<MediaInput> open(const std::filesystem::path& file, StreamKind kind, int threads = 1);
    ~MediaInput();
    MediaInput(const MediaInput&) = delete;
    MediaInput& operator=(const MediaInput&) = delete;

    AVFormatContext* format() const { return format_; }
    AVStream* stream() const { return format_->streams[index_]; }
    AVCodecContext* decoder() const { return decoder_; }
    int streamIndex() const { return index_; }
    AVRational timeBase() const { return stream()->time_base; }
    // The stream's first time in its time base (0 when unknown).
    std::int64_t streamStart() const;
    // Seconds of a timestamp, counted from the stream's start.
    double seconds(std::int64_t timestamp) const;

    // The stream's duration in seconds, else the container's; none when neither is known.
    std::optional<double> duration() const;

    // Seeks to the key frame at or before `timestamp` (stream time base) and
    // empties the decoder. False when the demuxer cannot seek.
    bool seekBackward(std::int64_t timestamp);

    // Decodes the stream in presentation order. `onFrame` sees each frame and
    // returns false to stop early. Returns true when the stream ended (EOF
    // reached and the decoder drained), false when `onFrame` stopped it.
    // Throws mediaLibraryError() on a read or decode failure, OperationCancelled
    // when `cancelled` says so between packets.
    bool decode(const std::function<bool(AVFrame&)>& onFrame, const CancellationCheck& cancelled = {});

private:
    MediaInput() = default;
    AVFormatContext* format_ = nullptr;
    AVCodecContext* decoder_ = nullptr;
    int index_ = -1;
};

// The timestamp of a decoded frame: best effort, else its pts; none when neither.
std::optional<std::int64_t> frameTimestamp(const AVFrame& frame);

// The display matrix of a video stream as a turn and a mirror: `quarterTurns`
// clockwise quarter turns (0 to 3) applied after a horizontal mirror when
// `mirrored`. Identity when the stream has no matrix.
struct DisplayOrientation {
    int quarterTurns = 0;
    bool mirrored = false;
    bool swapsSides() const { return quarterTurns % 2 == 1; }
};
DisplayOrientation displayOrientation(const AVStream& stream);

}  // namespace murnvale::media
