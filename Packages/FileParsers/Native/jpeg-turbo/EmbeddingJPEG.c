/* libjpeg-turbo behind one call for the image-embedding path. The library
 * reports errors by calling a hook that must not return, so each call keeps
 * a jump buffer in its own context and every error or warning lands there;
 * a damaged file never ends the process and never yields a partial image. */
#include "EmbeddingJPEG.h"

#include <setjmp.h>
#include <stdio.h> /* jpeglib.h needs FILE */
#include <stdlib.h>

#include <jpeglib.h>

typedef struct {
    struct jpeg_decompress_struct cinfo;
    struct jpeg_error_mgr err;
    jmp_buf recovery;
    int created;
    unsigned char *pixels;
} eg2_jpeg_context;

static void eg2_jpeg_error_exit(j_common_ptr cinfo) {
    eg2_jpeg_context *context = (eg2_jpeg_context *)cinfo->client_data;
    longjmp(context->recovery, 1);
}

/* Warnings (level < 0) mean corrupt or truncated data: treated as errors.
 * Trace messages are dropped, nothing is printed. */
static void eg2_jpeg_emit_message(j_common_ptr cinfo, int msg_level) {
    if (msg_level < 0) eg2_jpeg_error_exit(cinfo);
}

static int eg2_jpeg_destroy(eg2_jpeg_context *context, int status) {
    if (context->created) jpeg_destroy_decompress(&context->cinfo);
    free(context->pixels);
    free(context);
    return status;
}

int eg2_jpeg_decode(const unsigned char *data, size_t size, unsigned char **out, int *width, int *height) {
    if (out) *out = NULL;
    if (width) *width = 0;
    if (height) *height = 0;
    if (!height) return EG2_JPEG_INVALID_CALL;
    if (!data || size < 2 || !out || !width || data[0] != 0xFF || data[1] != 0xD8) return EG2_JPEG_INVALID_CALL;
    if (size > EG2_JPEG_MAXIMUM_INPUT) return EG2_JPEG_TOO_LARGE;

    eg2_jpeg_context *context = (eg2_jpeg_context *)calloc(1, sizeof(eg2_jpeg_context));
    if (!context) return EG2_JPEG_NO_MEMORY;

    context->cinfo.err = jpeg_std_error(&context->err);
    context->err.error_exit = eg2_jpeg_error_exit;
    context->err.emit_message = eg2_jpeg_emit_message;
    /* Everything read after a jump lives in the heap context, so nothing
     * needs to be volatile. */
    if (setjmp(context->recovery)) return eg2_jpeg_destroy(context, EG2_JPEG_FAILED);

    /* Set before creation: creation keeps client_data, and destroying a
     * half-created (zero-filled) decompressor is harmless. */
    context->cinfo.client_data = context;
    context->created = 1;
    jpeg_create_decompress(&context->cinfo);
    jpeg_mem_src(&context->cinfo, data, (unsigned long)size);
    if (jpeg_read_header(&context->cinfo, TRUE) != JPEG_HEADER_OK) return eg2_jpeg_destroy(context, EG2_JPEG_FAILED);

    JDIMENSION w = context->cinfo.image_width, h = context->cinfo.image_height;
    if (w < 1 || w > EG2_JPEG_MAXIMUM_SIDE || h < 1 || h > EG2_JPEG_MAXIMUM_SIDE ||
        (unsigned long long)w * h > EG2_JPEG_MAXIMUM_PIXELS)
        return eg2_jpeg_destroy(context, EG2_JPEG_TOO_LARGE);
    if (context->cinfo.data_precision != 8 || context->cinfo.jpeg_color_space == JCS_CMYK ||
        context->cinfo.jpeg_color_space == JCS_YCCK)
        return eg2_jpeg_destroy(context, EG2_JPEG_NOT_FOR_THIS);

    context->cinfo.out_color_space = JCS_RGB;
    context->cinfo.dct_method = JDCT_ISLOW;
    context->cinfo.do_fancy_upsampling = TRUE;
    if (!jpeg_start_decompress(&context->cinfo) || context->cinfo.output_width != w ||
        context->cinfo.output_height != h || context->cinfo.output_components != 3)
        return eg2_jpeg_destroy(context, EG2_JPEG_FAILED);

    size_t stride = (size_t)w * 3;
    context->pixels = (unsigned char *)malloc(stride * h);
    if (!context->pixels) return eg2_jpeg_destroy(context, EG2_JPEG_NO_MEMORY);

    while (context->cinfo.output_scanline < h) {
        JSAMPROW row = context->pixels + stride * context->cinfo.output_scanline;
        if (jpeg_read_scanlines(&context->cinfo, &row, 1) != 1) return eg2_jpeg_destroy(context, EG2_JPEG_FAILED);
    }
    if (!jpeg_finish_decompress(&context->cinfo)) return eg2_jpeg_destroy(context, EG2_JPEG_FAILED);

    *out = context->pixels;
    context->pixels = NULL;
    *width = (int)w;
    *height = (int)h;
    return eg2_jpeg_destroy(context, EG2_JPEG_OK);
}

void eg2_jpeg_free(unsigned char *pixels) { free(pixels); }
