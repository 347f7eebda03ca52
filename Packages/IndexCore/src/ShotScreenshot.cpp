// Shot screenshots through TurboJPEG; see ShotScreenshot.h.
#include "ShotScreenshot.h"

#include <turbojpeg.h>

#include <algorithm>
#include <climits>

#include "murnvale/sharedprotocol/MurnvaleError.h"

namespace murnvale::indexcore {

// Picks the moment of a shot's still and turns a decoded picture into JPEG bytes held in memory. A
// shot from 4 to 10 gives 7, while one from 10 to 4 has its negative length raised to 0 and gives
// 10.
double screenshotTime(double start, double end) { return start + std::max(end - start, 0.0) * 0.5; }

Bytes encodeScreenshot(const DecodedImage& image, int quality) {
    tjhandle handle = tjInitCompress();
    if (!handle) throw MurnvaleError("无法生成镜头截图");
    struct Release {
        tjhandle handle;
        unsigned char* jpeg = nullptr;
        ~Release() {
            if (jpeg) tjFree(jpeg);
            tjDestroy(handle);
        }
    } release{handle};

    // Stays -1 for grayAlpha, which is refused below. JPEG holds no alpha, so both RGBA layouts go
    // in with their stored colours and the alpha is dropped.
    int format = -1;
    switch (image.layout) {
    case PixelLayout::gray: format = TJPF_GRAY; break;
    case PixelLayout::rgb: format = TJPF_RGB; break;
    case PixelLayout::rgbaStraight:
    case PixelLayout::rgbaPremultiplied: format = TJPF_RGBA; break;
    case PixelLayout::grayAlpha: break;
    }
    // TurboJPEG takes int sizes, so larger values must be refused before the casts.
    if (format < 0 || !image.isConsistent() || image.width > INT_MAX || image.height > INT_MAX ||
        image.rowStride > INT_MAX)
        throw MurnvaleError("镜头截图保存失败");

    // With a null buffer and size 0, TurboJPEG allocates the output itself, hence tjFree in
    // Release.
    unsigned long size = 0;
    int subsampling = format == TJPF_GRAY ? TJSAMP_GRAY : TJSAMP_420;
    if (tjCompress2(handle, image.pixels.data(), static_cast<int>(image.width), static_cast<int>(image.rowStride),
                    static_cast<int>(image.height), format, &release.jpeg, &size, subsampling, quality,
                    0) != 0 ||
        !release.jpeg || size == 0)
        throw MurnvaleError("镜头截图保存失败");
    return Bytes(release.jpeg, release.jpeg + size);
}

}  // namespace murnvale::indexcore
