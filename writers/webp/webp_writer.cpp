#include "writers/webp/webp_writer.h"

#include <webp/encode.h>

#include <cstdint>

#include "core/pixel_fills.h"
#include "platform/atomic_file.h"
#include "platform/failure_reason.h"
#include "writers/quality.h"
#include "writers/webp/encode_ext.h"

namespace {

// Lossless effort by compression level ("-nodeflate" 0, default 1, "-s1"
// to "-s4" 2 to 5).
struct lossless_effort {
    int method;
    float quality;
};

lossless_effort effort_for_level(unsigned level) {
    static const lossless_effort table[] = {{0, 0}, {4, 50}, {4, 99}, {5, 99}, {5, 100}, {6, 100}};
    return table[level < 5 ? level : 5];
}

// Re-encodes the image with the palette ordering that was asked for and
// decodes it back: the codec state then holds the palette in that order,
// and the pixels are those of that PNG. False when either step fails; the
// image and its size are then left as they were.
bool reencode_with_ordering(std::vector<unsigned char>& png, std::vector<unsigned char>& rgba, unsigned& w,
                            unsigned& h, lodepng::State* state, const SortParams* sort) {
    state->encoder.zlibsettings.btype = 0;  // only the palette matters here
    png.clear();
    if (lodepng::encode(png, rgba, w, h, *state, *sort) != 0) return false;
    std::vector<unsigned char> decoded;
    unsigned dw = 0, dh = 0;
    if (lodepng::decode(decoded, dw, dh, *state, png) != 0) return false;
    if (dw == 0 || dh == 0 || decoded.size() / 4 / dw != dh) return false;
    rgba.swap(decoded);
    w = dw;
    h = dh;
    return true;
}

// 1 when any scanline of the PNG is filtered: its palette order was then
// chosen for a predictor, and the WebP encoder should use one too. -1 when
// the filter types cannot be read: the PNG decoded already, so only lack of
// memory stops them, and a guess would give another WebP.
int png_uses_filters(const std::vector<unsigned char>& png, unsigned h) {
    std::vector<unsigned char> types;
    if (lodepng::getFilterTypes(types, png, h) != 0) return -1;
    for (unsigned char t : types) {
        if (t != 0) return 1;
    }
    return 0;
}

// The PNG palette as ARGB words; a fully transparent entry becomes 0, as
// the transparent pixels do.
uint16_t palette_words(const LodePNGColorMode& color, uint32_t* words) {
    const size_t n = color.palettesize <= 256 ? color.palettesize : 256;
    for (size_t i = 0; i < n; ++i) {
        const unsigned char* e = color.palette + 4 * i;
        words[i] = e[3] == 0 ? 0u
                             : (uint32_t{e[3]} << 24) | (uint32_t{e[0]} << 16) | (uint32_t{e[1]} << 8) | e[2];
    }
    return static_cast<uint16_t>(n);
}

}  // namespace

void write_webp(const platform::file_place& out, const std::vector<unsigned char>& input, std::vector<unsigned char>& rgba,
                unsigned w, unsigned h, uint64_t limit, lodepng::State* state, SortParams* sort,
                file_flags* opts) {
    const bool lossless = opts->webpl != 0;
    // WebP holds at most 16383 pixels across and down. The file fails: the
    // output the user asked for cannot exist, and nothing is written.
    if (w > WEBP_MAX_DIMENSION || h > WEBP_MAX_DIMENSION) {
        platform::note_failure("%u x %u pixels are more than a WebP holds (16383 a side)", w, h);
        opts->status = 1;
        rgba.clear();
        return;
    }

    // The palette path: the PNG's palette, in the order of the PNG that
    // `png` holds.
    std::vector<unsigned char> reencoded;
    const std::vector<unsigned char>* png = &input;
    if (lossless && opts->wpal) {
        if (opts->psorting != 255 || opts->psortb != 0) {
            if (reencode_with_ordering(reencoded, rgba, w, h, state, sort)) {
                png = &reencoded;
            } else {
                opts->wpal = 0;  // plain lossless from the image as it is
            }
        }
        if (state->info_png.color.colortype != LCT_PALETTE) opts->wpal = 0;
    }

    // From here on every step the WebP needs either succeeds or fails the
    // file: the output asked for cannot be made, and nothing is written.
    const int png_filtered = lossless && opts->wpal ? png_uses_filters(*png, h) : 0;
    if (png_filtered < 0) {
        platform::note_failure("the line filters of its PNG could not be read");
        opts->status = 1;
        rgba.clear();
        return;
    }
    WebPPicture picture;
    WebPConfigExt config;
    if (!WebPPictureInitInternal(&picture, webp_abi_version) ||
        !WebPConfigExtInit(&config, WEBP_PRESET_DEFAULT, 75.f, webp_abi_version)) {
        platform::note_failure("the WebP encoder could not be set up");
        opts->status = 1;
        return;
    }
    // Nothing to import: no WebP.
    if (w == 0 || h == 0 || rgba.size() / 4 / w < h) {
        platform::note_failure("an empty image makes no WebP");
        opts->status = 1;
        rgba.clear();
        return;
    }
    picture.use_argb = 1;
    picture.width = static_cast<int>(w);
    picture.height = static_cast<int>(h);

    // Invisible colours: 0 for the lossless coder; for the lossy one the
    // colour of a visible neighbour in the row, so that blocks at the edge
    // of the visible area do not bleed black.
    if (lossless) {
        clear_transparent_colours(rgba);
    } else {
        fill_transparent_rows(rgba, w, h);
    }

    WebPMemoryWriter memory;
    WebPMemoryWriterInit(&memory);
    if (!WebPPictureImportRGBA(&picture, rgba.data(), static_cast<int>(4 * w))) {
        platform::note_failure("out of memory for the WebP picture");
        opts->status = 1;
        WebPPictureFree(&picture);
        rgba.clear();
        return;
    }
    picture.writer = WebPMemoryWrite;
    picture.custom_ptr = &memory;

    uint32_t palette[256];
    uint16_t palette_size = 0;
    if (lossless && opts->wpal) {
        config.force_predictor = png_filtered;
        palette_size = palette_words(state->info_png.color, palette);
        config.base.exact = 1;
        config.force_palette = 1;
        config.palette_sorting = webp_sort_caller_palette;
    }

    if (lossless) {
        const lossless_effort effort = effort_for_level(opts->level);
        config.base.lossless = 1;
        config.base.method = effort.method;
        config.base.quality = effort.quality;
    } else {
        opts->webp = writer_quality(opts->webp);
        config.base.lossless = 0;
        config.base.method = 4;
        config.base.quality = opts->webp;
        config.base.use_sharp_yuv = opts->wsample != 0 ? 1 : 0;
    }

    if (!WebPEncodeExt(&config, &picture, palette_size ? palette : nullptr, palette_size) ||
        memory.size == 0) {
        // Out of memory, or the encoder's own refusal.
        // The image and the settings are sound by now: what is left to fail
        // is memory, also where the encoder reports it as a failed write.
        if (picture.error_code == VP8_ENC_ERROR_OUT_OF_MEMORY ||
            picture.error_code == VP8_ENC_ERROR_BITSTREAM_OUT_OF_MEMORY ||
            picture.error_code == VP8_ENC_ERROR_BAD_WRITE) {
            platform::note_failure("out of memory for the WebP");
        } else {
            platform::note_failure("the WebP encoder failed (error %d; out of memory?)",
                                   static_cast<int>(picture.error_code));
        }
        opts->status = 1;
    } else if (memory.size < limit || opts->force) {
        if (!platform::write_file_atomic(out, memory.mem, memory.size)) opts->status = 1;
    }

    WebPMemoryWriterClear(&memory);
    WebPPictureFree(&picture);
    rgba.clear();
}
