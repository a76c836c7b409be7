// The PNG encoder: colour choice from the pixels, palette ordering,
// conversion, scanline layout (Adam7 when asked), filtering, the zlib
// wrapping of the DEFLATE stream and the chunks of the file.
//
// The encoder never compresses by itself: with btype 0 it writes stored
// blocks, with btype 1 or 2 it calls the custom_deflate callback that the
// caller installed. It writes only IHDR, PLTE, tRNS, kept chunks, one IDAT
// and IEND: no text, time or size chunk and nothing naming the encoder.
#include <zlib.h>

#include <cstdlib>
#include <cstring>

#include "libs/data/lodepng/codec_internal.h"
#include "libs/data/lodepng/filter.h"
#include "libs/data/lodepng/lodepng.h"
#include "libs/data/lodepng/sort_palette.h"

// ---------------------------------------------------------------------------
// Stored blocks

unsigned lodepng_deflate(unsigned char** out, size_t* outsize, const unsigned char* in,
                         size_t insize, const LodePNGCompressSettings*) {
    // Blocks of 65,535 bytes (the most a stored block holds), the last one
    // shorter; an empty input is one final empty block.
    const size_t blocks = insize ? (insize - 1) / 65535 + 1 : 1;
    if (blocks > (SIZE_MAX - insize) / 5) return 83;
    const size_t total = insize + 5 * blocks;
    unsigned char* data = static_cast<unsigned char*>(malloc(total));
    if (!data) return 83;
    unsigned char* p = data;
    size_t pos = 0;
    for (size_t i = 0; i < blocks; ++i) {
        const size_t len = insize - pos < 65535 ? insize - pos : 65535;
        const unsigned nlen = 65535 - static_cast<unsigned>(len);
        *p++ = i + 1 == blocks ? 1 : 0;  // BFINAL in bit 0, BTYPE 00
        *p++ = static_cast<unsigned char>(len);
        *p++ = static_cast<unsigned char>(len >> 8);
        *p++ = static_cast<unsigned char>(nlen);
        *p++ = static_cast<unsigned char>(nlen >> 8);
        if (len) memcpy(p, in + pos, len);
        p += len;
        pos += len;
    }
    *out = data;
    *outsize = total;
    return 0;
}

// ---------------------------------------------------------------------------
// Scanline layout

void addPaddingBits(unsigned char* out, const unsigned char* in, size_t olinebits,
                    size_t ilinebits, unsigned h) {
    const size_t diff = olinebits - ilinebits;
    size_t ibp = 0;
    size_t obp = 0;
    for (unsigned y = 0; y < h; ++y) {
        for (size_t x = 0; x < ilinebits; ++x) write_bit(obp++, out, read_bit(ibp++, in));
        for (size_t x = 0; x < diff; ++x) write_bit(obp++, out, 0);
    }
}

// Distributes the pixels of the full image to the seven reduced images,
// packed one after the other at passstart.
static void adam7_interlace(unsigned char* out, const unsigned char* in, unsigned w, unsigned h,
                            unsigned bpp) {
    unsigned passw[7], passh[7];
    size_t filter_passstart[8], padded_passstart[8], passstart[8];
    Adam7_getpassvalues(passw, passh, filter_passstart, padded_passstart, passstart, w, h, bpp);
    if (bpp >= 8) {
        const size_t bytewidth = bpp / 8;
        for (int i = 0; i < 7; ++i) {
            for (size_t y = 0; y < passh[i]; ++y) {
                for (size_t x = 0; x < passw[i]; ++x) {
                    const size_t src =
                        ((ADAM7_IY[i] + y * ADAM7_DY[i]) * w + ADAM7_IX[i] + x * ADAM7_DX[i]) * bytewidth;
                    const size_t dst = passstart[i] + (y * passw[i] + x) * bytewidth;
                    memcpy(out + dst, in + src, bytewidth);
                }
            }
        }
    } else {
        for (int i = 0; i < 7; ++i) {
            const size_t olinebits = static_cast<size_t>(bpp) * passw[i];
            const size_t ilinebits = static_cast<size_t>(bpp) * w;
            for (size_t y = 0; y < passh[i]; ++y) {
                for (size_t x = 0; x < passw[i]; ++x) {
                    size_t ibp = (ADAM7_IY[i] + y * ADAM7_DY[i]) * ilinebits +
                                 (ADAM7_IX[i] + x * ADAM7_DX[i]) * bpp;
                    size_t obp = 8 * passstart[i] + y * olinebits + x * bpp;
                    for (unsigned b = 0; b < bpp; ++b) write_bit(obp++, out, read_bit(ibp++, in));
                }
            }
        }
    }
}

// Filters one image or pass of w x h pixels from `in` (rows packed without
// padding) into `out`; rows of fewer than 8 bits per pixel that do not fill
// whole bytes are padded first.
static unsigned filter_packed(unsigned char* out, const unsigned char* in, unsigned w, unsigned h,
                              const LodePNGColorMode* color, const LodePNGEncoderSettings* settings,
                              unsigned char clean_alpha_sub_paeth) {
    const unsigned bpp = lodepng_get_bpp(color);
    const size_t linebits = static_cast<size_t>(w) * bpp;
    if (bpp >= 8 || linebits % 8 == 0 || h == 0) {
        return filter(out, in, w, h, color, settings, clean_alpha_sub_paeth);
    }
    const size_t linebytes = lodepng_linebytes(w, bpp);
    unsigned char* padded = static_cast<unsigned char*>(malloc(static_cast<size_t>(h) * linebytes));
    if (!padded) return 83;
    addPaddingBits(padded, in, linebytes * 8, linebits, h);
    unsigned error = filter(out, padded, w, h, color, settings, clean_alpha_sub_paeth);
    free(padded);
    return error;
}

unsigned preProcessScanlines(unsigned char** out, size_t* outsize, const unsigned char* image,
                             unsigned w, unsigned h, const LodePNGInfo* info,
                             const LodePNGEncoderSettings* settings,
                             unsigned char clean_alpha_sub_paeth) {
    *out = nullptr;
    *outsize = 0;
    const unsigned bpp = lodepng_get_bpp(&info->color);
    unsigned error = 0;
    if (info->interlace_method == 0) {
        const size_t total = static_cast<size_t>(h) * (1 + lodepng_linebytes(w, bpp));
        *out = static_cast<unsigned char*>(malloc(total ? total : 1));
        if (!*out) return 83;
        *outsize = total;
        error = filter_packed(*out, image, w, h, &info->color, settings, clean_alpha_sub_paeth);
    } else {
        unsigned passw[7], passh[7];
        size_t filter_passstart[8], padded_passstart[8], passstart[8];
        Adam7_getpassvalues(passw, passh, filter_passstart, padded_passstart, passstart, w, h, bpp);
        const size_t total = filter_passstart[7];
        *out = static_cast<unsigned char*>(malloc(total ? total : 1));
        if (!*out) return 83;
        *outsize = total;
        unsigned char* adam7 = static_cast<unsigned char*>(calloc(passstart[7] ? passstart[7] : 1, 1));
        if (!adam7) {
            error = 83;
        } else {
            adam7_interlace(adam7, image, w, h, bpp);
            for (int i = 0; i < 7 && !error; ++i) {
                error = filter_packed(*out + filter_passstart[i], adam7 + passstart[i], passw[i],
                                      passh[i], &info->color, settings, clean_alpha_sub_paeth);
            }
            free(adam7);
        }
    }
    if (error) {
        free(*out);
        *out = nullptr;
        *outsize = 0;
    }
    return error;
}

// ---------------------------------------------------------------------------
// Chunks

static unsigned addChunk_IHDR(ucvector* out, unsigned w, unsigned h, const LodePNGInfo* info) {
    unsigned char data[13];
    lodepng_set32bitInt(data, w);
    lodepng_set32bitInt(data + 4, h);
    data[8] = static_cast<unsigned char>(info->color.bitdepth);
    data[9] = static_cast<unsigned char>(info->color.colortype);
    data[10] = 0;  // compression method
    data[11] = 0;  // filter method
    data[12] = static_cast<unsigned char>(info->interlace_method);
    return ucvector_add_chunk(out, "IHDR", data, 13);
}

static unsigned addChunk_PLTE(ucvector* out, const LodePNGColorMode* color) {
    unsigned char data[768];
    const size_t n = color->palettesize;
    for (size_t i = 0; i < n; ++i) {
        data[3 * i + 0] = color->palette[4 * i + 0];
        data[3 * i + 1] = color->palette[4 * i + 1];
        data[3 * i + 2] = color->palette[4 * i + 2];
    }
    return ucvector_add_chunk(out, "PLTE", data, 3 * n);
}

static unsigned addChunk_tRNS(ucvector* out, const LodePNGColorMode* color) {
    unsigned char data[256];
    size_t length = 0;
    if (color->colortype == LCT_PALETTE) {
        // Alphas up to the last entry that is not opaque; later entries
        // default to opaque.
        for (size_t i = 0; i < color->palettesize; ++i) {
            if (color->palette[4 * i + 3] != 255) length = i + 1;
        }
        for (size_t i = 0; i < length; ++i) data[i] = color->palette[4 * i + 3];
    } else if (color->colortype == LCT_GREY) {
        data[0] = static_cast<unsigned char>(color->key_r >> 8);
        data[1] = static_cast<unsigned char>(color->key_r);
        length = 2;
    } else if (color->colortype == LCT_RGB) {
        data[0] = static_cast<unsigned char>(color->key_r >> 8);
        data[1] = static_cast<unsigned char>(color->key_r);
        data[2] = static_cast<unsigned char>(color->key_g >> 8);
        data[3] = static_cast<unsigned char>(color->key_g);
        data[4] = static_cast<unsigned char>(color->key_b >> 8);
        data[5] = static_cast<unsigned char>(color->key_b);
        length = 6;
    }
    if (length == 0) return 0;
    return ucvector_add_chunk(out, "tRNS", data, length);
}

static unsigned addChunk_bKGD(ucvector* out, const LodePNGInfo* info) {
    unsigned char data[6];
    size_t length = 0;
    const unsigned type = info->color.colortype;
    if (type == LCT_GREY || type == LCT_GREY_ALPHA) {
        data[0] = static_cast<unsigned char>(info->background_r >> 8);
        data[1] = static_cast<unsigned char>(info->background_r);
        length = 2;
    } else if (type == LCT_RGB || type == LCT_RGBA) {
        const unsigned values[3] = {info->background_r, info->background_g, info->background_b};
        for (int i = 0; i < 3; ++i) {
            data[2 * i] = static_cast<unsigned char>(values[i] >> 8);
            data[2 * i + 1] = static_cast<unsigned char>(values[i]);
        }
        length = 6;
    } else if (type == LCT_PALETTE) {
        data[0] = static_cast<unsigned char>(info->background_r);
        length = 1;
    }
    return ucvector_add_chunk(out, "bKGD", data, length);
}

// Appends the whole chunks kept in one position. Only complete chunks that
// lie inside the buffer are copied.
static unsigned addUnknownChunks(ucvector* out, const unsigned char* data, size_t size) {
    size_t pos = 0;
    while (size - pos >= 12) {
        const size_t total = static_cast<size_t>(lodepng_chunk_length(data + pos)) + 12;
        if (total > size - pos) break;
        if (!ucvector_append(out, data + pos, total)) return 83;
        pos += total;
    }
    return 0;
}

// The zlib stream of the filtered data in one IDAT chunk: header 78 DA,
// the DEFLATE stream, the Adler-32 of the filtered data.
static unsigned addChunk_IDAT(ucvector* out, const unsigned char* filtered, size_t filteredsize,
                              const LodePNGCompressSettings* settings) {
    unsigned char* deflated = nullptr;
    size_t deflatedsize = 0;
    unsigned error;
    if (settings->btype == 0) {
        error = lodepng_deflate(&deflated, &deflatedsize, filtered, filteredsize, settings);
    } else {
        error = settings->custom_deflate(&deflated, &deflatedsize, filtered, filteredsize, settings);
        // A DEFLATE stream is never empty: a callback that reports success
        // without delivering bytes has failed, and its "PNG" must not be
        // mistaken for a smaller file.
        if (!error && (!deflated || deflatedsize == 0)) error = 99;
    }
    if (!error) {
        if (deflatedsize > 2147483647u - 6) {
            error = 77;
        } else {
            const size_t length = deflatedsize + 6;
            const size_t start = out->size;
            if (!ucvector_resize(out, start + length + 12)) {
                error = 83;
            } else {
                unsigned char* chunk = out->data + start;
                lodepng_set32bitInt(chunk, static_cast<unsigned>(length));
                memcpy(chunk + 4, "IDAT", 4);
                chunk[8] = 0x78;
                chunk[9] = 0xDA;
                if (deflatedsize) memcpy(chunk + 10, deflated, deflatedsize);
                lodepng_set32bitInt(chunk + 10 + deflatedsize,
                                    static_cast<unsigned>(adler32_z(1L, filtered, filteredsize)));
                lodepng_chunk_generate_crc(chunk);
            }
        }
    }
    // The callback's buffer is released on every path, failures included.
    free(deflated);
    return error;
}

// ---------------------------------------------------------------------------
// Colour choice

static bool raw_is_rgba8(const LodePNGColorMode* mode) {
    return mode->colortype == LCT_RGBA && mode->bitdepth == 8;
}

// True when some pixel is not fully opaque.
static bool has_transparency(const unsigned char* image, unsigned w, unsigned h,
                             const LodePNGColorMode* mode) {
    const size_t numpixels = static_cast<size_t>(w) * h;
    if (raw_is_rgba8(mode)) {
        for (size_t i = 0; i < numpixels; ++i) {
            if (image[i * 4 + 3] != 255) return true;
        }
        return false;
    }
    for (size_t i = 0; i < numpixels; ++i) {
        unsigned char r, g, b, a;
        getPixelColorRGBA8(&r, &g, &b, &a, image, i, mode);
        if (a != 255) return true;
    }
    return false;
}

// Chooses colour type, bit depth and palette of `color` from the pixels:
// a palette whenever the image has at most 256 colours, at least twice as
// many pixels as colours and more than 9 pixels; otherwise grey, grey with
// alpha, RGB or RGBA with the fewest bits that hold the pixels, with a
// colour key where one fully transparent colour suffices.
static unsigned choose_color(LodePNGColorMode* color, const unsigned char* image, unsigned w,
                             unsigned h, const LodePNGColorMode* mode_in) {
    LodePNGColorProfile profile;
    lodepng_color_profile_init(&profile);
    unsigned error = lodepng_get_color_profile(&profile, image, w, h, mode_in);
    if (error) return error;

    color->key_defined = 0;
    const uint64_t numpixels = static_cast<uint64_t>(w) * h;
    // A key costs a tRNS chunk; on a tiny image an alpha channel is cheaper.
    if (profile.key && numpixels <= 49) {
        profile.alpha = 1;
        if (profile.bits < 8) profile.bits = 8;
    }
    const unsigned n = profile.numcolors;
    const unsigned palettebits = n <= 2 ? 1 : n <= 4 ? 2 : n <= 16 ? 4 : 8;
    const bool palette_ok = n <= 256 && profile.bits <= 8 && numpixels >= 2ull * n && numpixels > 9;

    lodepng_palette_clear(color);
    if (palette_ok) {
        for (unsigned i = 0; i < n; ++i) {
            const unsigned char* p = profile.palette + 4 * i;
            error = lodepng_palette_add(color, p[0], p[1], p[2], p[3]);
            if (error) return error;
        }
        color->colortype = LCT_PALETTE;
        color->bitdepth = palettebits;
        return 0;
    }
    color->bitdepth = profile.bits;
    if (profile.alpha) {
        color->colortype = profile.colored ? LCT_RGBA : LCT_GREY_ALPHA;
    } else {
        color->colortype = profile.colored ? LCT_RGB : LCT_GREY;
        if (profile.key) {
            const unsigned mask = (1u << color->bitdepth) - 1u;
            color->key_defined = 1;
            color->key_r = profile.key_r & mask;
            color->key_g = profile.key_g & mask;
            color->key_b = profile.key_b & mask;
        }
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Encode

static unsigned encode_into(ucvector* out, const unsigned char* image, unsigned w, unsigned h,
                            LodePNGState* state, const SortParams* sort, LodePNGInfo* info) {
    const LodePNGEncoderSettings* settings = &state->encoder;
    unsigned error = lodepng_info_copy(info, &state->info_png);
    if (error) return error;

    if (w == 0 || h == 0) return 93;  // a PNG can't hold an empty image
    if (static_cast<uint64_t>(w) * h > LODEPNG_MAX_PIXELS) return 92;
    if (!image) return 84;

    if ((info->color.colortype == LCT_PALETTE || settings->force_palette) &&
        (info->color.palettesize == 0 || info->color.palettesize > 256)) {
        return 68;
    }

    if (has_transparency(image, w, h, &state->info_raw)) info->color.key_defined = 1;

    const bool choose = settings->auto_convert && !settings->force_palette;
    if (choose) {
        error = choose_color(&info->color, image, w, h, &state->info_raw);
        if (error) return error;
    }
    if (choose || settings->force_palette) {
        if (info->color.colortype == LCT_PALETTE && raw_is_rgba8(&state->info_raw)) {
            const SortParams defaults;
            const SortParams* s = sort ? sort : &defaults;
            sort_palette(&info->color, image, w, h, s->index_key, s->descending, s->alpha_mode,
                         s->method, s->weight_r, s->weight_g, s->weight_b, s->weight_a);
        }
        error = lodepng_color_mode_copy(&state->encoded_color, &info->color);
        if (error) return error;
    }

    if (settings->zlibsettings.btype > 2) return 61;
    if (settings->zlibsettings.btype != 0 && !settings->zlibsettings.custom_deflate) return 97;
    if (state->info_png.interlace_method > 1) return 71;
    error = checkColorValidity(info->color.colortype, info->color.bitdepth);
    if (error) return error;
    error = checkColorValidity(state->info_raw.colortype, state->info_raw.bitdepth);
    if (error) return error;

    const unsigned char clean_alpha_sub_paeth = state->encoded_color.colortype == LCT_GREY_ALPHA;

    unsigned char* filtered = nullptr;
    size_t filteredsize = 0;
    if (lodepng_color_mode_equal(&state->info_raw, &info->color)) {
        error = preProcessScanlines(&filtered, &filteredsize, image, w, h, info, settings,
                                    clean_alpha_sub_paeth);
    } else {
        const size_t size = lodepng_get_raw_size(w, h, &info->color);
        unsigned char* converted = static_cast<unsigned char*>(calloc(size ? size : 1, 1));
        if (!converted) return 83;
        error = lodepng_convert(converted, image, &info->color, &state->info_raw, w, h);
        if (!error) {
            error = preProcessScanlines(&filtered, &filteredsize, converted, w, h, info, settings,
                                        clean_alpha_sub_paeth);
        }
        free(converted);
    }
    if (error) {
        free(filtered);
        return error;
    }

    if (!ucvector_append(out, PNG_SIGNATURE, 8)) error = 83;
    if (!error) error = addChunk_IHDR(out, w, h, info);
    if (!error && info->unknown_chunks_data[0]) {
        error = addUnknownChunks(out, info->unknown_chunks_data[0], info->unknown_chunks_size[0]);
    }
    if (!error && info->color.colortype == LCT_PALETTE) {
        error = addChunk_PLTE(out, &info->color);
        if (!error) error = addChunk_tRNS(out, &info->color);
    }
    if (!error && settings->force_palette &&
        (info->color.colortype == LCT_RGB || info->color.colortype == LCT_RGBA)) {
        error = addChunk_PLTE(out, &info->color);
    }
    if (!error && info->color.key_defined &&
        (info->color.colortype == LCT_GREY || info->color.colortype == LCT_RGB)) {
        error = addChunk_tRNS(out, &info->color);
    }
    if (!error && info->background_defined) error = addChunk_bKGD(out, info);
    if (!error && info->unknown_chunks_data[1]) {
        error = addUnknownChunks(out, info->unknown_chunks_data[1], info->unknown_chunks_size[1]);
    }
    if (!error) error = addChunk_IDAT(out, filtered, filteredsize, &settings->zlibsettings);
    free(filtered);
    if (!error && info->unknown_chunks_data[2]) {
        error = addUnknownChunks(out, info->unknown_chunks_data[2], info->unknown_chunks_size[2]);
    }
    if (!error) error = ucvector_add_chunk(out, "IEND", nullptr, 0);
    return error;
}

unsigned lodepng_encode(unsigned char** out, size_t* outsize, const unsigned char* image,
                        unsigned w, unsigned h, LodePNGState* state, const SortParams* sort) {
    *out = nullptr;
    *outsize = 0;
    state->error = 0;
    LodePNGInfo info;
    lodepng_info_init(&info);
    ucvector result;
    ucvector_init(&result);
    unsigned error = encode_into(&result, image, w, h, state, sort, &info);
    lodepng_info_cleanup(&info);
    // What was written is handed over also after a failure (the caller
    // releases it and must not use it as a PNG).
    *out = result.data;
    *outsize = result.size;
    return state->error = error;
}
