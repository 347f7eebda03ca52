// Scaling first, then the quarter turns on the small picture: turning a
// 48 x 27 record costs nothing, turning a full frame would.
#include "VideoFrameConversion.h"

extern "C" {
#include <libavutil/pixdesc.h>
}

#include <cstring>

namespace murnvale::media {

namespace {
int swsColorspace(int avColorspace) {
    switch (avColorspace) {
    case AVCOL_SPC_BT709: return SWS_CS_ITU709;
    case AVCOL_SPC_FCC: return SWS_CS_FCC;
    case AVCOL_SPC_SMPTE240M: return SWS_CS_SMPTE240M;
    case AVCOL_SPC_BT2020_NCL:
    case AVCOL_SPC_BT2020_CL: return SWS_CS_BT2020;
    // BT.601 material has no case of its own and shares the default with unknown values.
    default: return SWS_CS_DEFAULT;
    }
}

// These pixel formats imply full range by themselves, even when the frame's color_range is not
// set.
bool isFullRangeFormat(int format) {
    return format == AV_PIX_FMT_YUVJ420P || format == AV_PIX_FMT_YUVJ422P || format == AV_PIX_FMT_YUVJ444P ||
           format == AV_PIX_FMT_YUVJ440P || format == AV_PIX_FMT_YUVJ411P;
}
}  // namespace

// Freeing a null context does nothing, so a converter that never converted is fine. Copying is
// deleted, so no second object frees the same context.
FrameConverter::~FrameConverter() { sws_freeContext(sws_); }

// A 1920 x 1080 frame whose sides swap is reported as 1080 x 1920.
void FrameConverter::displaySize(const AVFrame& frame, DisplayOrientation o, int& width, int& height) {
    width = o.swapsSides() ? frame.height : frame.width;
    height = o.swapsSides() ? frame.width : frame.height;
}

bool FrameConverter::convert(const AVFrame& frame, int width, int height, std::uint8_t* out) {
    // `out` must have room for width * height * 3 bytes; its size cannot be checked here.
    if (frame.width <= 0 || frame.height <= 0 || !frame.data[0] || width <= 0 || height <= 0) return false;
    // The size before the turn.
    const int pw = orientation_.swapsSides() ? height : width;
    const int ph = orientation_.swapsSides() ? width : height;
    const int range = frame.color_range == AVCOL_RANGE_JPEG || isFullRangeFormat(frame.format) ? 1 : 0;
    // The scaler is bound to the sizes, format and colour details it was made with, so a change in
    // one of them, even in mid-stream, needs a new one.
    if (!sws_ || frame.width != srcW_ || frame.height != srcH_ || frame.format != srcFormat_ || pw != dstW_ ||
        ph != dstH_ || frame.colorspace != colorspace_ || range != range_) {
        sws_freeContext(sws_);
        // Area averaging is used only when both sides shrink, as from 1920 x 1080 to 48 x 27;
        // otherwise bicubic interpolates.
        const bool shrinking = pw < frame.width && ph < frame.height;
        sws_ = sws_getContext(frame.width, frame.height, static_cast<AVPixelFormat>(frame.format), pw, ph, AV_PIX_FMT_RGB24,
                              shrinking ? SWS_AREA : SWS_BICUBIC, nullptr, nullptr, nullptr);
        // After a failure sws_ is null, so the destructor does not free the old context twice and
        // the next call tries again, whatever sizes are still recorded.
        if (!sws_) throw mediaLibraryError("no scaler for the video's pixel format");
        // Unknown colour details give the libraries' default (BT.601), as players assume.
        const int* coefficients = sws_getCoefficients(swsColorspace(frame.colorspace));
        (void)sws_setColorspaceDetails(sws_, coefficients, range, sws_getCoefficients(SWS_CS_DEFAULT), 1, 0, 1 << 16,
                                       1 << 16);
        srcW_ = frame.width;
        srcH_ = frame.height;
        srcFormat_ = frame.format;
        dstW_ = pw;
        dstH_ = ph;
        colorspace_ = frame.colorspace;
        range_ = range;
    }
    const bool identity = orientation_.quarterTurns == 0 && !orientation_.mirrored;
    std::uint8_t* target = out;
    // Without a turn or mirroring the scaler writes straight into `out`. Otherwise it fills
    // upright_, which keeps its memory from frame to frame.
    if (!identity) {
        upright_.resize(static_cast<std::size_t>(pw) * ph * 3);
        target = upright_.data();
    }
    std::uint8_t* planes[4] = {target, nullptr, nullptr, nullptr};
    // Rows are packed without padding, which the offset arithmetic below relies on.
    int strides[4] = {pw * 3, 0, 0, 0};
    const int rows = sws_scale(sws_, frame.data, frame.linesize, 0, frame.height, planes, strides);
    if (rows != ph) throw mediaLibraryError("video frame scaling failed");
    if (identity) return true;

    // out(dx, dy) from the scaled picture P (pw x ph), mirrored first when asked.
    const auto source = [&](int sx, int sy) -> const std::uint8_t* {
        // Mirroring happens before the turn, so it uses the scaled width pw, not the output width.
        if (orientation_.mirrored) sx = pw - 1 - sx;
        return upright_.data() + (static_cast<std::size_t>(sy) * pw + sx) * 3;
    };
    // Walking the output and looking up each source pixel fills every output pixel exactly once.
    for (int dy = 0; dy < height; ++dy) {
        for (int dx = 0; dx < width; ++dx) {
            int sx = dx, sy = dy;
            switch (orientation_.quarterTurns) {
            // With pw 48 and ph 27 the output is 27 x 48. Its pixel (0, 0) comes from (0, 26), the
            // bottom left, and (26, 0) from (0, 0), so the top left moves to the top right.
            case 1: sx = dy; sy = ph - 1 - dx; break;           // clockwise
            case 2: sx = pw - 1 - dx; sy = ph - 1 - dy; break;  // half turn
            // With the same sizes, output (0, 0) comes from (47, 0): the top right moves to the
            // top left.
            case 3: sx = pw - 1 - dy; sy = dx; break;           // counter-clockwise
            default: break;
            }
            std::memcpy(out + (static_cast<std::size_t>(dy) * width + dx) * 3, source(sx, sy), 3);
        }
    }
    return true;
}

}  // namespace murnvale::media
