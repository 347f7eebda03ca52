/* The JPEG decoder of the image-embedding path: 8-bit JPEG bytes in, packed
 * RGB out, nothing else. Kept in C so that libjpeg's error recovery (a long
 * jump back out of the library) never crosses C++ frames.
 *
 * Each call owns its whole state; any number may run at once. */
#ifndef MURNVALE_EMBEDDING_JPEG_H
#define MURNVALE_EMBEDDING_JPEG_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
    EG2_JPEG_OK = 0,
    EG2_JPEG_INVALID_CALL = 1,  /* missing pointer, no data, under 2 bytes, no FF D8 */
    EG2_JPEG_NOT_FOR_THIS = 2,  /* precision other than 8 bits, CMYK or YCCK */
    EG2_JPEG_TOO_LARGE = 3,     /* input over 256 MiB, a side 0 or over 65,535, over 100,000,000 pixels */
    EG2_JPEG_NO_MEMORY = 4,
    EG2_JPEG_FAILED = 5,        /* any library error or warning */
};

#define EG2_JPEG_MAXIMUM_INPUT ((size_t)268435456u)
#define EG2_JPEG_MAXIMUM_SIDE 65535u
#define EG2_JPEG_MAXIMUM_PIXELS 100000000ull

/* On 0, *out holds width * height * 3 bytes (red, green, blue; rows top to
 * bottom, no padding) that the caller releases with eg2_jpeg_free. */
int eg2_jpeg_decode(const unsigned char *data, size_t size, unsigned char **out, int *width, int *height);
void eg2_jpeg_free(unsigned char *pixels);

#ifdef __cplusplus
}
#endif

#endif
