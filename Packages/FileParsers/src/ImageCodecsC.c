/* JPEG and PNG for the image-source layer (thumbnails, and the embedding
 * path's files that the plain JPEG decoder leaves alone). Each call owns its
 * context; every library error or JPEG warning jumps back into it and the
 * call fails with nothing half-built left behind. */
#include "ImageCodecsC.h"

#include <setjmp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <jpeglib.h>
#include <png.h>

#define MV_MAXIMUM_SIDE 65535u
/* The side limit alone is not enough: 65,535 × 65,535 would be over four billion pixels. 12,000 ×
   8,000 (96 million) passes, while 12,000 × 9,000 (108 million) does not. */
#define MV_MAXIMUM_PIXELS 100000000ull

/* The product is formed in 64 bits and only after both sides have passed, so it cannot wrap. */
static int mv_size_allowed(unsigned long w, unsigned long h) {
    return w >= 1 && h >= 1 && w <= MV_MAXIMUM_SIDE && h <= MV_MAXIMUM_SIDE &&
           (unsigned long long)w * h <= MV_MAXIMUM_PIXELS;
}

/* Clearing the struct means a second release only frees null pointers, which does nothing. It also
   makes an all-zero raster a valid argument. */
void mv_raster_release(mv_raster *raster) {
    if (!raster) return;
    free(raster->pixels);
    free(raster->icc);
    free(raster->exif);
    memset(raster, 0, sizeof *raster);
}

/* ---- JPEG ---- */

typedef struct {
    /* Everything a call allocates hangs off this one heap block, so the code after a jump can find
       it and free it. */
    struct jpeg_decompress_struct cinfo;
    struct jpeg_error_mgr err;
    jmp_buf recovery;
    unsigned char *row;  /* one CMYK row before conversion */
    mv_raster raster;
} mv_jpeg_context;

/* libjpeg requires that error_exit does not return. The context is found through client_data,
   which mv_jpeg_begin sets. */
static void mv_jpeg_error_exit(j_common_ptr cinfo) { longjmp(((mv_jpeg_context *)cinfo->client_data)->recovery, 1); }

static void mv_jpeg_emit_message(j_common_ptr cinfo, int level) {
    /* Negative levels are libjpeg's warnings; zero and above are trace messages and are dropped. */
    if (level < 0) mv_jpeg_error_exit(cinfo);  /* corrupt or truncated: no partial image */
}

/* The zeroed memory matters: mv_jpeg_end may run before libjpeg has set anything up, and then
   meets null pointers. jpeg_create_decompress clears the struct but keeps err and client_data, so
   both can be set here. */
static mv_jpeg_context *mv_jpeg_begin(void) {
    mv_jpeg_context *c = (mv_jpeg_context *)calloc(1, sizeof *c);
    if (!c) return NULL;
    c->cinfo.err = jpeg_std_error(&c->err);
    c->err.error_exit = mv_jpeg_error_exit;
    c->err.emit_message = mv_jpeg_emit_message;
    c->cinfo.client_data = c;
    return c;
}

/* The common end of both decoders, once their library has let go: the raster
   goes to the caller only on success, and the rows and context are freed. */
static int mv_decode_end(void *context, void *rows, mv_raster *raster, int status, mv_raster *out) {
    free(rows);
    /* Copying the struct hands over the pixel, ICC and EXIF buffers; from then on the caller frees
       them with mv_raster_release. With out null, as in the size calls, the raster is released
       even on success. */
    if (status == MV_IMAGE_OK && out)
        *out = *raster;
    else
        mv_raster_release(raster);
    free(context);
    return status;
}

/* libjpeg's state lies inside the context, so it has to be destroyed before the context is freed.
   The pointer c is invalid after this call. */
static int mv_jpeg_end(mv_jpeg_context *c, int status, mv_raster *out) {
    jpeg_destroy_decompress(&c->cinfo);
    return mv_decode_end(c, c->row, &c->raster, status, out);
}

/* The upper bound of 256 MiB also keeps the size within the unsigned long that jpeg_mem_src takes,
   even where that type has 32 bits. */
static int mv_jpeg_is_jpeg(const unsigned char *data, size_t size) {
    return data && size >= 2 && size <= 268435456u && data[0] == 0xFF && data[1] == 0xD8;
}

/* Width and height are written only when the header was read; on failure the caller's values stay
   as they were. */
int mv_jpeg_size(const unsigned char *data, size_t size, unsigned *width, unsigned *height) {
    if (!mv_jpeg_is_jpeg(data, size)) return MV_IMAGE_FAILED;
    mv_jpeg_context *c = mv_jpeg_begin();
    if (!c) return MV_IMAGE_FAILED;
    /* Must be armed before the first libjpeg call, as any of them may jump. c is not assigned
       after this point, so its value is still defined when a jump lands here. */
    if (setjmp(c->recovery)) return mv_jpeg_end(c, MV_IMAGE_FAILED, NULL);
    jpeg_create_decompress(&c->cinfo);
    jpeg_mem_src(&c->cinfo, data, (unsigned long)size);
    if (jpeg_read_header(&c->cinfo, TRUE) != JPEG_HEADER_OK) return mv_jpeg_end(c, MV_IMAGE_FAILED, NULL);
    *width = c->cinfo.image_width;
    *height = c->cinfo.image_height;
    return mv_jpeg_end(c, MV_IMAGE_OK, NULL);
}

int mv_jpeg_read(const unsigned char *data, size_t size, unsigned min_longer_side, mv_raster *out) {
    /* Cleared before the first return, so after a failure out is an empty raster that can still be
       released. */
    memset(out, 0, sizeof *out);
    if (!mv_jpeg_is_jpeg(data, size)) return MV_IMAGE_FAILED;
    mv_jpeg_context *c = mv_jpeg_begin();
    if (!c) return MV_IMAGE_FAILED;
    if (setjmp(c->recovery)) return mv_jpeg_end(c, MV_IMAGE_FAILED, NULL);
    jpeg_create_decompress(&c->cinfo);
    jpeg_mem_src(&c->cinfo, data, (unsigned long)size);
    /* Must come before jpeg_read_header: markers not asked for are skipped, and
       jpeg_read_icc_profile would find nothing. */
    jpeg_save_markers(&c->cinfo, JPEG_APP0 + 2, 0xFFFF);  /* ICC profile chunks */
    if (jpeg_read_header(&c->cinfo, TRUE) != JPEG_HEADER_OK) return mv_jpeg_end(c, MV_IMAGE_FAILED, NULL);
    JDIMENSION w = c->cinfo.image_width, h = c->cinfo.image_height;
    if (!mv_size_allowed(w, h)) return mv_jpeg_end(c, MV_IMAGE_TOO_LARGE, NULL);

    /* libjpeg turns YCCK into CMYK but does not convert CMYK to RGB, so both take the CMYK output
       and the loop below does the rest. */
    int cmyk = c->cinfo.jpeg_color_space == JCS_CMYK || c->cinfo.jpeg_color_space == JCS_YCCK;
    if (cmyk)
        c->cinfo.out_color_space = JCS_CMYK;
    else if (c->cinfo.jpeg_color_space == JCS_GRAYSCALE)
        c->cinfo.out_color_space = JCS_GRAYSCALE;
    else
        c->cinfo.out_color_space = JCS_RGB;
    c->cinfo.dct_method = JDCT_ISLOW;
    c->cinfo.do_fancy_upsampling = TRUE;
    if (min_longer_side > 0) {
        unsigned longer = w > h ? w : h;
        /* Starts at the strongest reduction and backs off until the longer side, rounded up as
           libjpeg does, is long enough. For 4000 pixels and a minimum of 1000, 1/8 gives 500 and
           1/4 gives 1000, so 1/4 is used. At denom 1 the picture keeps its size, even if it is
           shorter than asked. */
        unsigned denom = 8;
        while (denom > 1 && (longer + denom - 1) / denom < min_longer_side) denom /= 2;
        c->cinfo.scale_num = 1;
        c->cinfo.scale_denom = denom;
    }
    unsigned char *icc = NULL;
    unsigned int icc_size = 0;
    /* The library returns a malloc'd buffer. Storing it in the raster at once lets the common end
       free it if a later step fails. */
    if (jpeg_read_icc_profile(&c->cinfo, &icc, &icc_size)) {
        c->raster.icc = icc;
        c->raster.icc_size = icc_size;
    }
    if (!jpeg_start_decompress(&c->cinfo)) return mv_jpeg_end(c, MV_IMAGE_FAILED, NULL);
    JDIMENSION ow = c->cinfo.output_width, oh = c->cinfo.output_height;
    int components = c->cinfo.output_components;
    /* The buffers below are sized from these values, so the component count has to be the expected
       one. An output no larger than the header's size also keeps the limit checked above in force. */
    if (ow < 1 || oh < 1 || ow > w || oh > h || components != (cmyk ? 4 : c->cinfo.out_color_space == JCS_GRAYSCALE ? 1 : 3))
        return mv_jpeg_end(c, MV_IMAGE_FAILED, NULL);
    unsigned channels = cmyk ? 3 : (unsigned)components;
    size_t stride = (size_t)ow * channels;
    /* Both buffers go straight into the context rather than into locals, so a jump out of the read
       loop still frees them. */
    c->raster.pixels = (unsigned char *)malloc(stride * oh);
    if (cmyk) c->row = (unsigned char *)malloc((size_t)ow * 4);
    if (!c->raster.pixels || (cmyk && !c->row)) return mv_jpeg_end(c, MV_IMAGE_FAILED, NULL);
    /* Adobe's writers store CMYK inverted (0 = full ink); others do not. */
    int inverted = c->cinfo.saw_Adobe_marker;
    /* libjpeg advances output_scanline itself with each row read, so the target has to be computed
       before the read. */
    while (c->cinfo.output_scanline < oh) {
        unsigned char *target = c->raster.pixels + stride * c->cinfo.output_scanline;
        /* Gray and RGB rows are decoded straight into the raster; CMYK goes through the side row
           because it has four bytes per pixel and the target has three. */
        JSAMPROW row = cmyk ? c->row : target;
        if (jpeg_read_scanlines(&c->cinfo, &row, 1) != 1) return mv_jpeg_end(c, MV_IMAGE_FAILED, NULL);
        if (!cmyk) continue;
        for (JDIMENSION x = 0; x < ow; ++x) {
            const unsigned char *s = c->row + (size_t)x * 4;
            /* k and v hold the light left over, 255 for no ink, whichever way the file stores it.
               Adding 127 rounds the division: ink 55 and black 127 in a file that is not inverted
               give v = 200, k = 128 and (25600 + 127) / 255 = 100. */
            unsigned k = inverted ? s[3] : 255u - s[3];
            for (int i = 0; i < 3; ++i) {
                unsigned v = inverted ? s[i] : 255u - s[i];
                target[(size_t)x * 3 + i] = (unsigned char)((v * k + 127) / 255);
            }
        }
    }
    if (!jpeg_finish_decompress(&c->cinfo)) return mv_jpeg_end(c, MV_IMAGE_FAILED, NULL);
    c->raster.width = ow;
    c->raster.height = oh;
    c->raster.channels = channels;
    return mv_jpeg_end(c, MV_IMAGE_OK, out);
}

/* ---- PNG ---- */

typedef struct {
    png_structp png;
    png_infop info;
    jmp_buf recovery;
    const unsigned char *data;
    /* offset never passes size, so size - offset cannot wrap. */
    size_t size, offset;
    png_bytep *rows;
    int pixels_done;  /* a failure after the pixels (a damaged trailer) still gives the image */
    mv_raster raster;
} mv_png_context;

/* libpng requires that the error function does not return; without the jump it would abort. */
static void mv_png_error(png_structp png, png_const_charp message) {
    (void)message;
    longjmp(((mv_png_context *)png_get_error_ptr(png))->recovery, 1);
}

/* Warnings are ignored and the read goes on, unlike in the JPEG reader, where they fail the call. */
static void mv_png_warning(png_structp png, png_const_charp message) {
    (void)png;
    (void)message;
}

static void mv_png_read_data(png_structp png, png_bytep target, size_t length) {
    mv_png_context *c = (mv_png_context *)png_get_io_ptr(png);
    /* Compares against what is left instead of adding to the offset, which could overflow.
       png_error jumps away, so the copy does not run on a short buffer. */
    if (length > c->size - c->offset) png_error(png, "truncated");
    memcpy(target, c->data + c->offset, length);
    c->offset += length;
}

/* Called before and after the pixels; the first chunk found is kept. The data belongs to libpng
   and dies with its structs, hence the copy. If memory runs out, the image simply has no EXIF. */
static void mv_png_take_exif(mv_png_context *c) {
    png_uint_32 exif_size = 0;
    png_bytep exif = NULL;
    if (c->raster.exif || !png_get_eXIf_1(c->png, c->info, &exif_size, &exif) || !exif || exif_size == 0) return;
    c->raster.exif = (unsigned char *)malloc(exif_size);
    if (!c->raster.exif) return;
    memcpy(c->raster.exif, exif, exif_size);
    c->raster.exif_size = exif_size;
}

/* Returns a context ready for png_read_info, or null with nothing left allocated. The caller must
   arm setjmp before its next libpng call, since errors jump to c->recovery. */
static mv_png_context *mv_png_begin(const unsigned char *data, size_t size) {
    if (!data || size < 8 || png_sig_cmp(data, 0, 8) != 0) return NULL;
    mv_png_context *c = (mv_png_context *)calloc(1, sizeof *c);
    if (!c) return NULL;
    c->data = data;
    c->size = size;
    c->png = png_create_read_struct(PNG_LIBPNG_VER_STRING, c, mv_png_error, mv_png_warning);
    if (c->png) c->info = png_create_info_struct(c->png);
    if (!c->png || !c->info) {
        png_destroy_read_struct(c->png ? &c->png : NULL, NULL, NULL);
        free(c);
        return NULL;
    }
    png_set_read_fn(c->png, c, mv_png_read_data);
    /* Makes libpng itself reject a header with longer sides while parsing it. */
    png_set_user_limits(c->png, MV_MAXIMUM_SIDE, MV_MAXIMUM_SIDE);
    return c;
}

static int mv_png_end(mv_png_context *c, int status, mv_raster *out) {
    png_destroy_read_struct(&c->png, &c->info, NULL);
    return mv_decode_end(c, c->rows, &c->raster, status, out);
}

int mv_png_size(const unsigned char *data, size_t size, unsigned *width, unsigned *height) {
    mv_png_context *c = mv_png_begin(data, size);
    if (!c) return MV_IMAGE_FAILED;
    if (setjmp(c->recovery)) return mv_png_end(c, MV_IMAGE_FAILED, NULL);
    png_read_info(c->png, c->info);
    *width = png_get_image_width(c->png, c->info);
    *height = png_get_image_height(c->png, c->info);
    return mv_png_end(c, MV_IMAGE_OK, NULL);
}

int mv_png_read(const unsigned char *data, size_t size, mv_raster *out) {
    memset(out, 0, sizeof *out);
    mv_png_context *c = mv_png_begin(data, size);
    if (!c) return MV_IMAGE_FAILED;
    /* A jump after the pixels still hands out the image. pixels_done lives on the heap, so its
       value is reliable here, which a changed local's would not be. */
    if (setjmp(c->recovery)) return mv_png_end(c, c->pixels_done ? MV_IMAGE_OK : MV_IMAGE_FAILED, out);
    png_read_info(c->png, c->info);
    png_uint_32 w = png_get_image_width(c->png, c->info), h = png_get_image_height(c->png, c->info);
    if (!mv_size_allowed(w, h)) return mv_png_end(c, MV_IMAGE_TOO_LARGE, NULL);

    int type = png_get_color_type(c->png, c->info);
    /* These requests bring each colour type to 8 bits per sample and must precede
       png_read_update_info, after which the getters report the converted layout. A palette file
       with tRNS ends up with 4 channels, a gray one with 2. */
    if (type == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(c->png);
    /* Scales as well as widens: a 1-bit sample of 1 becomes 255, not 1. */
    if (type == PNG_COLOR_TYPE_GRAY && png_get_bit_depth(c->png, c->info) < 8) png_set_expand_gray_1_2_4_to_8(c->png);
    if (png_get_valid(c->png, c->info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(c->png);
    png_set_strip_16(c->png);
    png_set_packing(c->png);
    /* Lets png_read_image run all passes of an interlaced file and deliver complete rows. */
    png_set_interlace_handling(c->png);
    png_read_update_info(c->png, c->info);
    unsigned channels = png_get_channels(c->png, c->info);
    size_t stride = png_get_rowbytes(c->png, c->info);
    /* Confirms that the conversions gave one byte per sample: 10 RGB pixels must take 30 bytes,
       while 16-bit samples would take 60. */
    if (channels < 1 || channels > 4 || stride != (size_t)w * channels) return mv_png_end(c, MV_IMAGE_FAILED, NULL);

    png_charp name = NULL;
    int compression = 0;
    png_bytep profile = NULL;
    png_uint_32 profile_size = 0;
    /* The profile is owned by libpng and is copied. A failed allocation leaves the image without a
       profile and does not fail the read. */
    if (png_get_iCCP(c->png, c->info, &name, &compression, &profile, &profile_size) && profile && profile_size > 0) {
        c->raster.icc = (unsigned char *)malloc(profile_size);
        if (c->raster.icc) {
            memcpy(c->raster.icc, profile, profile_size);
            c->raster.icc_size = profile_size;
        }
    }
    mv_png_take_exif(c);
    c->raster.pixels = (unsigned char *)malloc(stride * h);
    c->rows = (png_bytep *)malloc(sizeof(png_bytep) * h);
    if (!c->raster.pixels || !c->rows) return mv_png_end(c, MV_IMAGE_FAILED, NULL);
    /* The row pointers all lead into the one pixel block, so the rows come out packed, top to
       bottom. */
    for (png_uint_32 y = 0; y < h; ++y) c->rows[y] = c->raster.pixels + stride * y;
    /* Filled in before the pixels are read, because a jump during png_read_end hands out the
       raster as it stands. */
    c->raster.width = w;
    c->raster.height = h;
    c->raster.channels = channels;
    png_read_image(c->png, c->rows);
    /* Must stand between the pixels and the trailer: set earlier, a damaged picture would be
       returned as good. */
    c->pixels_done = 1;

    png_read_end(c->png, c->info);  /* an eXIf chunk may also follow the pixels */
    mv_png_take_exif(c);
    return mv_png_end(c, MV_IMAGE_OK, out);
}
