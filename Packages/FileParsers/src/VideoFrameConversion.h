// Decoded video frames to upright 8-bit RGB of a chosen size: the shot
// detector's 48 x 27 records and the frame extractor's pictures both come
// through here, so both show a frame the way players do (display matrix applied).
//
// One converter belongs to one thread; it keeps its scaler between frames.
#pragma once

extern "C" {
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

#include <cstdint>
#include <vector>

#include "MediaDecoding.h"

namespace murnvale::media {

class FrameConverter {
public:
    explicit FrameConverter(DisplayOrientation orientation) : orientation_(orientation) {}
    ~FrameConverter();
    FrameConverter(const FrameConverter&) = delete;
    FrameConverter& operator=(const FrameConverter&) = delete;

    // The frame's size as shown (sides swapped by a quarter turn).
    static void displaySize(const AVFrame& frame, DisplayOrientation o, int& width, int& height);

    // Writes width x height x 3 bytes, rows top first, of the upright frame
    // scaled to exactly that size. False when the frame has no picture.
    bool convert(const AVFrame& frame, int width, int height, std::uint8_t* out);

    DisplayOrientation orientation() const { return orientation_; }

private:
    DisplayOrientation orientation_;
    SwsContext* sws_ = nullptr;
    int srcW_ = 0, srcH_ = 0, srcFormat_ = -1, dstW_ = 0, dstH_ = 0;
    int colorspace_ = -1, range_ = -1;
    std::vector<std::uint8_t> upright_;
};

}  // namespace murnvale::media
