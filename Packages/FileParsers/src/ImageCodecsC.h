/* The readers of the image-source layer that sit on libraries reporting
 * errors by long jumps (libjpeg, libpng). They are C so no jump crosses a
 * C++ frame; the C++ side sees status codes and a malloc'd raster. */
#ifndef MURNVALE_IMAGE_CODECS_C_H
#define MURNVALE_IMAGE_CODECS_C_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
    MV_IMAGE_OK = 0,
    MV_IMAGE_TOO_LARGE = 1, /* a side 0 or over 65,535, or over 100,000,000 pixels */
    MV_IMAGE_FAILED = 2,    /* not this format, damaged, truncated or out of memory */
};

typedef struct {
    unsigned width, height;
    unsigned channels;      /* 1 gray, 2 gray + alpha, 3 RGB, 4 RGB + straight alpha */
    unsigned char *pixels;  /* rows of width * channels bytes, top to bottom, no padding */
    unsigned char *icc;     /* the embedded colour profile, or NULL */
    size_t icc_size;
    unsigned char *exif;    /* PNG only: the eXIf chunk (a TIFF structure), or NULL */
    size_t exif_size;
} mv_raster;

/* Size as stored, read from the header alone. */
int mv_jpeg_size(const unsigned char *data, size_t size, unsigned *width, unsigned *height);
/* min_longer_side > 0 lets the decoder scale down by 2, 4 or 8 while the
 * longer side stays at least that long; 0 decodes at full size. CMYK and
 * YCCK files come out as RGB. */
int mv_jpeg_read(const unsigned char *data, size_t size, unsigned min_longer_side, mv_raster *out);

int mv_png_size(const unsigned char *data, size_t size, unsigned *width, unsigned *height);
int mv_png_read(const unsigned char *data, size_t size, mv_raster *out);

void mv_raster_release(mv_raster *raster);

#ifdef __cplusplus
}
#endif

#endif
