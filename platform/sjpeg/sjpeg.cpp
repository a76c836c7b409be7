#include "platform/sjpeg/sjpeg.h"

#include <cmath>
#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/sjpeg/libjpeg_glue.h"
#include "platform/sjpeg/sharp_yuv.h"

namespace sjpeg {

EncoderParam::EncoderParam()
    : yuv_mode(SJPEG_YUV_AUTO),
      Huffman_compress(true),
      adaptive_quantization(true),
      adaptive_bias(true),
      use_trellis(false),
      quality_(75.f) {}

void EncoderParam::SetQuality(float quality) {
    if (!(quality >= 0.f)) quality = 0.f;  // also NaN
    if (quality > 100.f) quality = 100.f;
    quality_ = quality;
}

namespace {

// What one encode needs, as plain data for the guarded library calls.
struct encode_job {
    int width, height;
    int quality;        // libjpeg's 1..100
    bool optimize;      // optimised Huffman tables
    SjpegYUVMode mode;  // 444, 420, 400, or SHARP (raw planes below)
    // Interleaved RGB input (every mode but SHARP).
    const uint8_t* rgb;
    size_t stride;
    // SHARP: Y, Cb, Cr planes already downsampled and padded to whole MCUs
    // (Y 16 x 16, chroma 8 x 8), each `plane_stride` bytes per row.
    unsigned char* planes[3];
    size_t plane_stride[3];
};

// The library calls of one encode. Holds no C++ object with a destructor:
// a library error jumps back to the setjmp below. The records it changes
// live in the caller.
bool compress_guarded(jpeg_compress_struct* cinfo, platform::jpeg_silent_error* err,
                      platform::jpeg_memory_destination* dest, const encode_job* job) {
    cinfo->err = platform::jpeg_silent_errors(err);
    if (setjmp(err->jump)) {
        jpeg_destroy_compress(cinfo);
        return false;
    }
    jpeg_create_compress(cinfo);
    platform::jpeg_memory_dest(cinfo, dest);
    cinfo->image_width = static_cast<JDIMENSION>(job->width);
    cinfo->image_height = static_cast<JDIMENSION>(job->height);
    cinfo->input_components = 3;
    cinfo->in_color_space = JCS_RGB;
    jpeg_set_defaults(cinfo);
    jpeg_set_colorspace(cinfo, job->mode == SJPEG_YUV_400 ? JCS_GRAYSCALE : JCS_YCbCr);
    jpeg_set_quality(cinfo, job->quality, TRUE);
    cinfo->optimize_coding = job->optimize ? TRUE : FALSE;
    cinfo->dct_method = JDCT_ISLOW;
    if (job->mode != SJPEG_YUV_400) {
        const int luma_factor = job->mode == SJPEG_YUV_444 ? 1 : 2;
        cinfo->comp_info[0].h_samp_factor = cinfo->comp_info[0].v_samp_factor = luma_factor;
        for (int c = 1; c < 3; ++c) cinfo->comp_info[c].h_samp_factor = cinfo->comp_info[c].v_samp_factor = 1;
    }
    // The sharp layout hands over its own downsampled planes.
    if (job->mode == SJPEG_YUV_SHARP) cinfo->raw_data_in = TRUE;
    jpeg_start_compress(cinfo, TRUE);
    if (job->mode == SJPEG_YUV_SHARP) {
        // One MCU row per call: 16 rows of luma, 8 of each chroma plane.
        JSAMPROW luma[16], blue[8], red[8];
        JSAMPARRAY image[3] = {luma, blue, red};
        while (cinfo->next_scanline < cinfo->image_height) {
            const size_t y = cinfo->next_scanline;
            for (size_t i = 0; i < 16; ++i) luma[i] = job->planes[0] + (y + i) * job->plane_stride[0];
            for (size_t i = 0; i < 8; ++i) {
                blue[i] = job->planes[1] + (y / 2 + i) * job->plane_stride[1];
                red[i] = job->planes[2] + (y / 2 + i) * job->plane_stride[2];
            }
            if (jpeg_write_raw_data(cinfo, image, 16) == 0) break;
        }
    } else {
        JSAMPROW rows[16];
        while (cinfo->next_scanline < cinfo->image_height) {
            const JDIMENSION first = cinfo->next_scanline;
            JDIMENSION count = cinfo->image_height - first;
            if (count > 16) count = 16;
            for (JDIMENSION i = 0; i < count; ++i) {
                rows[i] = const_cast<JSAMPROW>(job->rgb + (first + i) * job->stride);
            }
            if (jpeg_write_scanlines(cinfo, rows, count) == 0) break;
        }
    }
    jpeg_finish_compress(cinfo);
    const bool clean = cinfo->err->num_warnings == 0;
    jpeg_destroy_compress(cinfo);
    return clean;
}

}  // namespace

bool Encode(const uint8_t* rgb, int W, int H, int stride, const EncoderParam& param, std::string* output) {
    output->clear();
    if (rgb == nullptr || W < 1 || H < 1 || W > 65535 || H > 65535 || stride < 3 * W) return false;
    encode_job job = {};
    job.width = W;
    job.height = H;
    job.quality = static_cast<int>(std::lround(param.quality()));
    if (job.quality < 1) job.quality = 1;
    job.optimize = param.Huffman_compress;
    job.mode = param.yuv_mode;
    if (job.mode != SJPEG_YUV_444 && job.mode != SJPEG_YUV_SHARP && job.mode != SJPEG_YUV_400) {
        job.mode = SJPEG_YUV_420;
    }
    job.rgb = rgb;
    job.stride = static_cast<size_t>(stride);

    sharp_yuv_planes planes;
    if (job.mode == SJPEG_YUV_SHARP) {
        make_sharp_yuv(rgb, static_cast<unsigned>(W), static_cast<unsigned>(H), job.stride, &planes);
        for (int c = 0; c < 3; ++c) {
            job.planes[c] = planes.plane[c].data();
            job.plane_stride[c] = planes.stride[c];
        }
    }

    jpeg_compress_struct cinfo;
    std::memset(&cinfo, 0, sizeof cinfo);
    platform::jpeg_silent_error err;
    platform::jpeg_memory_destination dest;
    std::memset(&dest, 0, sizeof dest);
    const bool ok = compress_guarded(&cinfo, &err, &dest, &job);
    if (ok && dest.size > 0) output->assign(reinterpret_cast<const char*>(dest.data), dest.size);
    std::free(dest.data);
    return !output->empty();
}

}  // namespace sjpeg
