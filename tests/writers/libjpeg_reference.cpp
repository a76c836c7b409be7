/*
 * Wraps libjpeg for the writer tests. reference_encode and reference_decode zero a libjpeg struct
 * and pass it to a guarded helper, which installs the silent error manager and a setjmp point
 * before any other libjpeg call, so an error that jumps through err->jump ends in cleanup and a
 * false result. Encoding writes into a memory destination whose buffer the caller frees
 * afterwards. Decoding reads the string in place. smooth_picture makes input pixels, and
 * jpeg_segments lists the marker segments of an encoded file.
 */
#include "tests/writers/libjpeg_reference.h"

#include <cmath>
#include <csetjmp>
#include <cstdlib>
#include <cstring>

#include "platform/sjpeg/libjpeg_glue.h"

namespace {

bool encode_guarded(jpeg_compress_struct* c, platform::jpeg_silent_error* err, platform::jpeg_memory_destination* dest,
                    const unsigned char* pixels, int w, int h, const reference_jpeg_settings* s) {
    c->err = platform::jpeg_silent_errors(err);
    // A non-zero return means libjpeg jumped back from an error, so the struct is destroyed here
    // and failure is returned.
    if (setjmp(err->jump)) {
        jpeg_destroy_compress(c);
        return false;
    }
    jpeg_create_compress(c);
    platform::jpeg_memory_dest(c, dest);
    c->image_width = static_cast<JDIMENSION>(w);
    c->image_height = static_cast<JDIMENSION>(h);
    c->input_components = s->components;
    // One component is grey input, four is CMYK, and any other count is taken as RGB;
    // jpeg_set_defaults then picks the stored colour space from this, YCbCr for RGB.
    c->in_color_space = s->components == 1 ? JCS_GRAYSCALE : s->components == 4 ? JCS_CMYK : JCS_RGB;
    jpeg_set_defaults(c);
    // Replaces the default YCbCr so the three components are stored as R, G, B.
    if (s->rgb) jpeg_set_colorspace(c, JCS_RGB);
    // TRUE forces baseline-compatible quantisation tables, with entries clamped to 255.
    jpeg_set_quality(c, s->quality, TRUE);
    c->dct_method = JDCT_ISLOW;
    c->optimize_coding = TRUE;
    c->restart_interval = static_cast<unsigned>(s->restart_interval);
    // Only the first component's factors come from the settings, and the loop sets every other
    // component to 1 x 1, so luma 2 x 2 gives 4:2:0 chroma.
    c->comp_info[0].h_samp_factor = s->luma_h;
    c->comp_info[0].v_samp_factor = s->luma_v;
    for (int i = 1; i < s->components; ++i) c->comp_info[i].h_samp_factor = c->comp_info[i].v_samp_factor = 1;
    if (s->progressive) jpeg_simple_progression(c);
    jpeg_start_compress(c, TRUE);
    while (c->next_scanline < c->image_height) {
        // Rows are packed with no padding, so row y starts at y * w * components bytes; the
        // const_cast only fits JSAMPROW's non-const type.
        JSAMPROW row = const_cast<JSAMPROW>(pixels + size_t{c->next_scanline} * w * s->components);
        jpeg_write_scanlines(c, &row, 1);
    }
    jpeg_finish_compress(c);
    jpeg_destroy_compress(c);
    return true;
}

bool decode_guarded(jpeg_decompress_struct* d, platform::jpeg_silent_error* err, const unsigned char* data,
                    size_t size, std::vector<unsigned char>* out, int* w, int* h, int* components) {
    // Same guard pattern as encode_guarded; output is grey for a one-component file and RGB for
    // any other.
    d->err = platform::jpeg_silent_errors(err);
    if (setjmp(err->jump)) {
        jpeg_destroy_decompress(d);
        return false;
    }
    jpeg_create_decompress(d);
    jpeg_mem_src(d, data, static_cast<unsigned long>(size));
    jpeg_read_header(d, TRUE);
    d->dct_method = JDCT_ISLOW;
    d->out_color_space = d->num_components == 1 ? JCS_GRAYSCALE : JCS_RGB;
    // The output dimensions and component count are only set once jpeg_start_decompress has run,
    // so they are read after it.
    jpeg_start_decompress(d);
    *w = static_cast<int>(d->output_width);
    *h = static_cast<int>(d->output_height);
    *components = d->output_components;
    out->resize(size_t{d->output_width} * d->output_height * d->output_components);
    while (d->output_scanline < d->output_height) {
        JSAMPROW row = out->data() + size_t{d->output_scanline} * d->output_width * d->output_components;
        jpeg_read_scanlines(d, &row, 1);
    }
    jpeg_finish_decompress(d);
    jpeg_destroy_decompress(d);
    // A file that decodes but made libjpeg warn still counts as a failure.
    return err->pub.num_warnings == 0;
}

}  // namespace

std::string reference_encode(const std::vector<unsigned char>& pixels, int w, int h,
                             const reference_jpeg_settings& settings) {
    jpeg_compress_struct c;
    // Zeroing leaves mem null, so jpeg_destroy_compress does nothing if an error hits before the
    // struct is created.
    std::memset(&c, 0, sizeof c);
    platform::jpeg_silent_error err;
    platform::jpeg_memory_destination dest;
    std::memset(&dest, 0, sizeof dest);
    std::string out;
    if (encode_guarded(&c, &err, &dest, pixels.data(), w, h, &settings)) {
        // The output is copied out only on success; dest.data is freed on both paths, and the
        // memset keeps it null when nothing was allocated.
        out.assign(reinterpret_cast<const char*>(dest.data), dest.size);
    }
    std::free(dest.data);
    return out;
}

bool reference_decode(const std::string& jpeg, std::vector<unsigned char>* pixels, int* w, int* h, int* components) {
    jpeg_decompress_struct d;
    std::memset(&d, 0, sizeof d);
    platform::jpeg_silent_error err;
    return decode_guarded(&d, &err, reinterpret_cast<const unsigned char*>(jpeg.data()), jpeg.size(), pixels, w, h,
                          components);
}

std::vector<unsigned char> smooth_picture(int w, int h, int components) {
    std::vector<unsigned char> p(size_t(w) * h * components);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            // fx and fy run from 0 to 1 across the picture; a width or height of 1 divides by 1,
            // so the single column or row sits at 0.
            const double fx = double(x) / (w > 1 ? w - 1 : 1), fy = double(y) / (h > 1 ? h - 1 : 1);
            // A soft bump centred at (0.6, 0.4): blob is 1 at the centre and exp(-0.52 * 6), about
            // 0.044, at the corner (0, 0).
            const double blob = std::exp(-((fx - 0.6) * (fx - 0.6) + (fy - 0.4) * (fy - 0.4)) * 6.0);
            // Each channel stays within the byte range: v[0] lies in 40..250, v[1] in 30..240 and
            // v[2] in 80..240.
            const double v[3] = {40 + 180 * fx * (1 - blob) + 30 * blob, 30 + 150 * fy + 60 * blob,
                                 200 - 120 * fx * fy + 40 * std::sin(fx * 3.0)};
            for (int c = 0; c < components; ++c) {
                // Grey mixes the channels with weights that sum to 1, so the mix stays in range;
                // with 3 components, c picks v[c].
                const double value = components == 1 ? 0.3 * v[0] + 0.6 * v[1] + 0.1 * v[2] : v[c];
                p[(size_t(y) * w + x) * components + c] = static_cast<unsigned char>(std::lround(value));
            }
        }
    }
    return p;
}

// Records SOI at offset 0 with length 0, without checking the first two bytes. It then follows
// each big-endian 16-bit length, which counts itself but not the marker, so the next marker lies 2
// + length further on. It stops after recording SOS (0xDA), at a byte that is not 0xFF, or when
// fewer than 4 bytes remain.
std::vector<jpeg_segment> jpeg_segments(const std::string& jpeg) {
    std::vector<jpeg_segment> list;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(jpeg.data());
    size_t pos = 2;
    if (jpeg.size() < 2) return list;
    list.push_back({0xD8, 0, 0});
    while (pos + 4 <= jpeg.size() && p[pos] == 0xFF) {
        const int marker = p[pos + 1];
        const size_t length = (size_t{p[pos + 2]} << 8) | p[pos + 3];
        list.push_back({marker, pos, length});
        if (marker == 0xDA) break;
        pos += 2 + length;
    }
    return list;
}
