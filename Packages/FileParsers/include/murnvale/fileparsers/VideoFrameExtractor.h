// Single pictures of a video for embedding and previews: the frame at a time,
// either exactly the frame shown at that time or (the default, much cheaper)
// the nearest frame that decodes on its own, upright as players show it, at
// full size or shrunk to fit a box.
//
// One extractor per video keeps the file open between pictures. An extractor
// belongs to one thread at a time. Times are seconds from the video stream's
// start, the same clock as VideoShotAnalysis::frameTimestamps, and are asked
// for on a grid of 1/600 s (the nearest point; a frame time within half a
// step of it counts as at it, so asking for a frame's own time gives that
// frame).
//
// Exact pictures asked for in ascending order decode the video forward from
// where the last one stopped; the extractor seeks only backwards or when the
// time lies past the next key frame (or, without an index, far ahead).
#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include "murnvale/sharedprotocol/Cancellation.h"
#include "murnvale/sharedprotocol/DecodedImage.h"

namespace murnvale {

namespace media {
class MediaInput;
class FrameConverter;
}  // namespace media

class VideoFrameExtractor {
public:
    enum class Tolerance {
        nearestDecodable,  // the key frame at or before the time
        exact,             // the frame on screen at the time (the last one at or before it)
    };
    // Steps of a second on the grid that times are asked for on.
    static constexpr int kTimescale = 600;
    // Without a key frame index, a time this far past the decoder's position is reached by seeking.
    static constexpr double kFarAheadSeconds = 10;
    struct Box {
        int width = 0;
        int height = 0;
    };
    struct Options {
        Tolerance tolerance = Tolerance::nearestDecodable;
        std::optional<Box> maximumSize;  // aspect-fit, never enlarged; none: full size
    };

    // "视频没有可读取的画面" when the file holds no video stream; the media
    // libraries' failures as a MurnvaleError of kind mediaLibrary.
    explicit VideoFrameExtractor(const std::filesystem::path& video);
    ~VideoFrameExtractor();
    VideoFrameExtractor(const VideoFrameExtractor&) = delete;
    VideoFrameExtractor& operator=(const VideoFrameExtractor&) = delete;

    // The size of a full picture as shown (a quarter turn swaps the sides).
    int width() const { return width_; }
    int height() const { return height_; }

    // An RGB picture; "无法解码视频画面" when no frame decodes near the time.
    DecodedImage image(double seconds, const Options& options, const CancellationCheck& cancelled = {});
    DecodedImage image(double seconds) { return image(seconds, Options()); }

    // The time on the grid that a request for `seconds` asks for (never negative; 0 when not finite).
    static double requestTime(double seconds);

private:
    struct Decoded;
    void reopen();
    bool seekable(double t) const;
    void decodeUpTo(double t, bool fromStart, const CancellationCheck& cancelled);
    void position(double t, Tolerance tolerance, const CancellationCheck& cancelled);
    std::filesystem::path video_;
    std::unique_ptr<media::MediaInput> input_;
    std::unique_ptr<media::FrameConverter> converter_;
    std::unique_ptr<Decoded> decoded_;
    int width_ = 0, height_ = 0;
};

}  // namespace murnvale
