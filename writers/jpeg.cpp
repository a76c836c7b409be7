#include "writers/jpeg.h"

#include <cstddef>

#include "core/pixel_fills.h"
#include "platform/atomic_file.h"
#include "platform/failure_reason.h"
#include "writers/jpeg_progressive.h"
#include "writers/quality.h"

SjpegYUVMode jpeg_sample_mode(uint8_t jsample) {
    switch (jsample) {
        case 1: return SJPEG_YUV_SHARP;
        case 2: return SJPEG_YUV_420;
        case 3: return SJPEG_YUV_400;
        default: return SJPEG_YUV_444;
    }
}

sjpeg::EncoderParam writer_jpeg_param(SjpegYUVMode yuv_mode, uint8_t quality) {
    sjpeg::EncoderParam param;
    param.yuv_mode = yuv_mode;
    param.Huffman_compress = true;
    param.adaptive_quantization = true;
    param.adaptive_bias = true;
    param.use_trellis = true;
    param.SetQuality(quality);
    return param;
}

void write_jpeg(const platform::file_place& out, std::vector<unsigned char>& rgba, unsigned w, unsigned h, uint64_t limit,
                file_flags* opts) {
    // A larger image cannot become the JPEG asked for: the file fails, and
    // says why rather than leaving it to the encoder's failure.
    if (w == 0 || h == 0 || w > jpeg_max_side || h > jpeg_max_side || rgba.size() / 4 / w < h) {
        platform::note_failure("%u x %u pixels are more than a JPEG holds (%u a side)", w, h, jpeg_max_side);
        opts->status = 1;
        return;
    }
    const size_t pixels = static_cast<size_t>(w) * h;

    // Flattening onto the transform colour.
    flatten_onto(rgba, pixels, opts->rgb);

    std::vector<unsigned char> packed(pixels * 3);
    for (size_t i = 0; i < pixels; ++i) {
        packed[i * 3] = rgba[i * 4];
        packed[i * 3 + 1] = rgba[i * 4 + 1];
        packed[i * 3 + 2] = rgba[i * 4 + 2];
    }
    std::vector<unsigned char>().swap(rgba);

    opts->jpeg = writer_quality(opts->jpeg);
    const sjpeg::EncoderParam param = writer_jpeg_param(jpeg_sample_mode(opts->jsample), opts->jpeg);

    std::string jpeg;
    if (!sjpeg::Encode(packed.data(), static_cast<int>(w), static_cast<int>(h), static_cast<int>(w) * 3, param,
                       &jpeg)) {
        // No JPEG (the library failed, out of memory): the file fails.
        platform::note_failure("the JPEG encoder failed (%u x %u pixels; out of memory?)", w, h);
        opts->status = 1;
        return;
    }
    std::vector<unsigned char>().swap(packed);

    // Keep or drop, judged by the baseline JPEG.
    if (!(jpeg.size() < limit || opts->force)) return;

    // The progressive form of this very JPEG, still in memory; on any
    // library failure the baseline one is written.
    const std::string* chosen = &jpeg;
    std::string progressive;
    if ((opts->jprogressive == 1 || opts->jprogressive == 2) &&
        jpeg_progressive(jpeg, opts->jprogressive, &progressive) &&
        (progressive.size() < jpeg.size() || opts->force)) {
        chosen = &progressive;
    }
    if (!platform::write_file_atomic(out, reinterpret_cast<const unsigned char*>(chosen->data()), chosen->size())) {
        opts->status = 1;
    }
}
