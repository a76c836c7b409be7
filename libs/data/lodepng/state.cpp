// Codec records: colour modes, PNG facts, settings and the state, with their
// init, copy and cleanup functions; the growable byte buffer; the error
// texts.
#include <climits>
#include <cstdlib>
#include <cstring>

#include "libs/data/lodepng/codec_internal.h"
#include "libs/data/lodepng/lodepng.h"

// ---------------------------------------------------------------------------
// Growable byte buffer

void ucvector_init(ucvector* v) {
    // An empty vector owns no storage, so the first reserve of any nonzero size reallocates from a
    // null pointer, which realloc treats like malloc.
    v->data = nullptr;
    v->size = 0;
    v->allocsize = 0;
}

void ucvector_cleanup(ucvector* v) {
    // Freeing a null pointer does nothing. Resetting afterwards lets the same vector be cleaned
    // twice or reused.
    free(v->data);
    ucvector_init(v);
}

unsigned ucvector_reserve(ucvector* v, size_t n) {
    // Returns 1 for success and 0 for failure, like the other vector calls. A request the capacity
    // already covers, including any shrink, reallocates nothing.
    if (n <= v->allocsize) return 1;
    // Grow by half again when the jump is small, so that a run of appends
    // reallocates only a logarithmic number of times.
    size_t newsize = n;
    // With allocsize 100 and n 150, double the capacity (200) covers n, so 225 bytes are taken.
    // With n 300 the jump is too large and exactly 300 are taken. The two SIZE_MAX bounds keep 2 *
    // allocsize and n * 3 from wrapping.
    if (v->allocsize <= SIZE_MAX / 2 && 2 * v->allocsize >= n && n <= SIZE_MAX / 3) newsize = n * 3 / 2;
    // On failure realloc leaves the old block alone, and so does this code: v keeps its data, size
    // and capacity.
    void* data = realloc(v->data, newsize);
    if (!data) return 0;
    v->data = static_cast<unsigned char*>(data);
    v->allocsize = newsize;
    return 1;
}

unsigned ucvector_resize(ucvector* v, size_t n) {
    // Growing does not initialise the new bytes, since realloc leaves them as they were. Shrinking
    // keeps the allocation and only lowers size.
    if (!ucvector_reserve(v, n)) return 0;
    v->size = n;
    return 1;
}

unsigned ucvector_append(ucvector* v, const unsigned char* data, size_t n) {
    if (n == 0) return 1;
    // The first test stops size + n from wrapping past SIZE_MAX. On either failure the vector is
    // unchanged.
    if (n > SIZE_MAX - v->size || !ucvector_reserve(v, v->size + n)) return 0;
    memcpy(v->data + v->size, data, n);
    v->size += n;
    return 1;
}

// Reads four bytes big-endian, the byte order PNG uses for its integers. For example, 00 00 01 02
// reads as 258.
unsigned lodepng_read32bitInt(const unsigned char* buffer) {
    return (static_cast<unsigned>(buffer[0]) << 24) | (static_cast<unsigned>(buffer[1]) << 16) |
           (static_cast<unsigned>(buffer[2]) << 8) | static_cast<unsigned>(buffer[3]);
}

// The inverse of lodepng_read32bitInt: the most significant byte goes first.
void lodepng_set32bitInt(unsigned char* buffer, unsigned value) {
    buffer[0] = static_cast<unsigned char>(value >> 24);
    buffer[1] = static_cast<unsigned char>(value >> 16);
    buffer[2] = static_cast<unsigned char>(value >> 8);
    buffer[3] = static_cast<unsigned char>(value);
}

// ---------------------------------------------------------------------------
// Colour modes

void lodepng_color_mode_init(LodePNGColorMode* info) {
    // The default mode is 8-bit RGBA with no palette and no colour key.
    info->colortype = LCT_RGBA;
    info->bitdepth = 8;
    info->palette = nullptr;
    info->palettesize = 0;
    info->key_defined = 0;
    info->key_r = info->key_g = info->key_b = 0;
}

void lodepng_palette_clear(LodePNGColorMode* info) {
    // The size is reset together with the pointer, so a null palette never carries a nonzero size.
    free(info->palette);
    info->palette = nullptr;
    info->palettesize = 0;
}

void lodepng_color_mode_cleanup(LodePNGColorMode* info) {
    lodepng_palette_clear(info);
}

unsigned lodepng_color_mode_copy(LodePNGColorMode* dest, const LodePNGColorMode* source) {
    // Copying onto itself would free the palette it is about to copy, so it returns at once.
    if (dest == source) return 0;
    // Dest's own palette is released before the struct copy overwrites its pointer.
    lodepng_palette_clear(dest);
    *dest = *source;
    // Dest must not keep source's pointer. If the allocation below fails, dest is left with no
    // palette rather than a shared one.
    dest->palette = nullptr;
    dest->palettesize = 0;
    if (source->palette) {
        // Every palette storage of the codec has room for 256 entries, so
        // the copy can be appended to with lodepng_palette_add.
        dest->palette = static_cast<unsigned char*>(calloc(1024, 1));
        // Returns 83 on allocation failure only when there were entries to lose. An empty source
        // palette that cannot be allocated yields 0 and no palette.
        if (!dest->palette) return source->palettesize ? 83 : 0;
        // Clamped to 256 entries, so the memcpy never writes past the 1024 bytes.
        size_t n = source->palettesize > 256 ? 256 : source->palettesize;
        memcpy(dest->palette, source->palette, n * 4);
        dest->palettesize = n;
    }
    return 0;
}

// Returns 1 when equal and 0 otherwise. Key colours count only when both sides define a key.
unsigned lodepng_color_mode_equal(const LodePNGColorMode* a, const LodePNGColorMode* b) {
    if (a->colortype != b->colortype) return 0;
    if (a->bitdepth != b->bitdepth) return 0;
    if (a->key_defined != b->key_defined) return 0;
    if (a->key_defined) {
        if (a->key_r != b->key_r || a->key_g != b->key_g || a->key_b != b->key_b) return 0;
    }
    if (a->palettesize != b->palettesize) return 0;
    // Two empty palettes are equal whatever their pointers hold.
    if (a->palettesize == 0) return 1;
    // A nonzero size with a null palette compares equal only when both palettes are null.
    if (!a->palette || !b->palette) return a->palette == b->palette;
    return memcmp(a->palette, b->palette, a->palettesize * 4) == 0;
}

unsigned lodepng_palette_add(LodePNGColorMode* info, unsigned char r, unsigned char g,
                             unsigned char b, unsigned char a) {
    // Storage for all 256 entries is allocated at the first add and never grows again.
    if (!info->palette) {
        info->palette = static_cast<unsigned char*>(calloc(1024, 1));
        if (!info->palette) return 83;
        info->palettesize = 0;
    }
    // Error 68 when the palette is full, and nothing is written.
    if (info->palettesize >= 256) return 68;
    unsigned char* entry = info->palette + info->palettesize * 4;
    entry[0] = r;
    entry[1] = g;
    entry[2] = b;
    entry[3] = a;
    ++info->palettesize;
    return 0;
}

// Returns 0 for an allowed pair, 37 for a bit depth the colour type does not allow, and 31 for an
// unknown colour type.
unsigned checkColorValidity(unsigned colortype, unsigned bitdepth) {
    switch (colortype) {
        case LCT_GREY:
            if (!(bitdepth == 1 || bitdepth == 2 || bitdepth == 4 || bitdepth == 8 || bitdepth == 16))
                return 37;
            return 0;
        case LCT_PALETTE:
            if (!(bitdepth == 1 || bitdepth == 2 || bitdepth == 4 || bitdepth == 8)) return 37;
            return 0;
        case LCT_RGB:
        case LCT_GREY_ALPHA:
        case LCT_RGBA:
            if (!(bitdepth == 8 || bitdepth == 16)) return 37;
            return 0;
        default:
            return 31;
    }
}

static unsigned channels_of(unsigned colortype) {
    // Indexed by PNG colour type. Grey 0 has 1 channel, RGB 2 has 3, palette 3 has 1, grey-alpha 4
    // has 2 and RGBA 6 has 4. The unused types 1 and 5 give 0.
    static const unsigned channels[7] = {1, 0, 3, 1, 2, 0, 4};
    return colortype <= 6 ? channels[colortype] : 0;
}

unsigned lodepng_get_bpp(const LodePNGColorMode* info) {
    // Bits per pixel. 8-bit RGBA gives 4 * 8 = 32, and a 4-bit palette gives 1 * 4 = 4. An unknown
    // colour type gives 0.
    return channels_of(info->colortype) * info->bitdepth;
}

// Counts the pixels as one continuous bit stream, with no padding at line ends, and saturates at
// SIZE_MAX on overflow.
size_t lodepng_get_raw_size(unsigned w, unsigned h, const LodePNGColorMode* color) {
    if (color->colortype > 6) return 0;
    // n fits in 64 bits; n * bpp may not, so whole bytes of 8 pixels are
    // counted apart from the bits of the last few.
    uint64_t n = static_cast<uint64_t>(w) * h;
    uint64_t bpp = lodepng_get_bpp(color);
    uint64_t groups = n / 8;
    if (bpp && groups > UINT64_MAX / bpp) return SIZE_MAX;
    uint64_t bytes = groups * bpp;
    // For ten 8-bit RGB pixels, one group gives 24 bytes. The other two pixels give (2 * 24 + 7) /
    // 8 = 6 bytes, for 30 in all. Three 1-bit pixels give 0 + (3 + 7) / 8 = 1 byte.
    uint64_t rest = ((n % 8) * bpp + 7) / 8;
    if (bytes > UINT64_MAX - rest) return SIZE_MAX;
    bytes += rest;
    if (bytes > SIZE_MAX) return SIZE_MAX;
    return static_cast<size_t>(bytes);
}

unsigned lodepng_is_greyscale_type(const LodePNGColorMode* info) {
    return info->colortype == LCT_GREY || info->colortype == LCT_GREY_ALPHA;
}

unsigned lodepng_is_alpha_type(const LodePNGColorMode* info) {
    // PNG colour-type bit 4 marks an alpha channel, which holds for grey-alpha (4) and RGBA (6).
    return (info->colortype & 4) != 0;
}

unsigned lodepng_has_palette_alpha(const LodePNGColorMode* info) {
    // True as soon as one entry within palettesize has alpha below 255. A missing palette has
    // none.
    if (!info->palette) return 0;
    for (size_t i = 0; i < info->palettesize; ++i) {
        if (info->palette[i * 4 + 3] < 255) return 1;
    }
    return 0;
}

// ---------------------------------------------------------------------------
// PNG facts

static void free_strings(char** list, size_t n) {
    // A null list is allowed. Only the first n strings are freed, then the array itself.
    if (!list) return;
    for (size_t i = 0; i < n; ++i) free(list[i]);
    free(list);
}

void lodepng_info_init(LodePNGInfo* info) {
    // Every list starts empty and null, so cleanup right after init frees nothing and stays sound.
    info->compression_method = 0;
    info->filter_method = 0;
    info->interlace_method = 0;
    lodepng_color_mode_init(&info->color);
    info->background_defined = 0;
    info->background_r = info->background_g = info->background_b = 0;
    info->text_num = 0;
    info->text_keys = nullptr;
    info->text_strings = nullptr;
    info->itext_num = 0;
    info->itext_keys = nullptr;
    info->itext_langtags = nullptr;
    info->itext_transkeys = nullptr;
    info->itext_strings = nullptr;
    for (int i = 0; i < 3; ++i) {
        info->unknown_chunks_data[i] = nullptr;
        info->unknown_chunks_size[i] = 0;
    }
}

void lodepng_info_cleanup(LodePNGInfo* info) {
    lodepng_color_mode_cleanup(&info->color);
    // Each string list is freed with its own count, then emptied, so the info can be reused or
    // cleaned again.
    free_strings(info->text_keys, info->text_num);
    free_strings(info->text_strings, info->text_num);
    info->text_keys = info->text_strings = nullptr;
    info->text_num = 0;
    free_strings(info->itext_keys, info->itext_num);
    free_strings(info->itext_langtags, info->itext_num);
    free_strings(info->itext_transkeys, info->itext_num);
    free_strings(info->itext_strings, info->itext_num);
    info->itext_keys = info->itext_langtags = info->itext_transkeys = info->itext_strings = nullptr;
    info->itext_num = 0;
    for (int i = 0; i < 3; ++i) {
        free(info->unknown_chunks_data[i]);
        info->unknown_chunks_data[i] = nullptr;
        info->unknown_chunks_size[i] = 0;
    }
}

static char* copy_string(const char* s) {
    size_t n = strlen(s);
    // The copy includes the terminating zero. The result is null when malloc fails.
    char* copy = static_cast<char*>(malloc(n + 1));
    if (copy) memcpy(copy, s, n + 1);
    return copy;
}

// Grows a list of strings by one slot; 0 when it can't.
static unsigned grow_list(char*** list, size_t n) {
    // The new slot starts null. The count is not raised here, so the caller decides when the slot
    // is in use.
    void* grown = realloc(*list, (n + 1) * sizeof(char*));
    if (!grown) return 0;
    *list = static_cast<char**>(grown);
    (*list)[n] = nullptr;
    return 1;
}

unsigned lodepng_add_text(LodePNGInfo* info, const char* key, const char* str) {
    // Both arrays grow before anything is counted, so a failure leaves a
    // consistent list behind.
    if (!grow_list(&info->text_keys, info->text_num)) return 83;
    if (!grow_list(&info->text_strings, info->text_num)) return 83;
    char* k = copy_string(key);
    char* s = copy_string(str);
    // Freeing null is harmless, so whichever copy did succeed is released. The count stays as it
    // was.
    if (!k || !s) {
        free(k);
        free(s);
        return 83;
    }
    info->text_keys[info->text_num] = k;
    info->text_strings[info->text_num] = s;
    ++info->text_num;
    return 0;
}

unsigned lodepng_add_itext(LodePNGInfo* info, const char* key, const char* langtag,
                           const char* transkey, const char* str) {
    // The four itext lists grow in turn. A later failure leaves the earlier ones one slot larger,
    // but the count unchanged.
    if (!grow_list(&info->itext_keys, info->itext_num)) return 83;
    if (!grow_list(&info->itext_langtags, info->itext_num)) return 83;
    if (!grow_list(&info->itext_transkeys, info->itext_num)) return 83;
    if (!grow_list(&info->itext_strings, info->itext_num)) return 83;
    char* k = copy_string(key);
    char* l = copy_string(langtag);
    char* t = copy_string(transkey);
    char* s = copy_string(str);
    if (!k || !l || !t || !s) {
        free(k);
        free(l);
        free(t);
        free(s);
        return 83;
    }
    info->itext_keys[info->itext_num] = k;
    info->itext_langtags[info->itext_num] = l;
    info->itext_transkeys[info->itext_num] = t;
    info->itext_strings[info->itext_num] = s;
    ++info->itext_num;
    return 0;
}

unsigned lodepng_info_copy(LodePNGInfo* dest, const LodePNGInfo* source) {
    // Dest's own storage is released first. The struct copy then brings over the scalar fields and
    // source's pointers, which the next lines drop.
    lodepng_info_cleanup(dest);
    *dest = *source;
    // Nothing of source's storage may be shared: start dest empty again and
    // copy each list.
    lodepng_color_mode_init(&dest->color);
    dest->text_num = 0;
    dest->text_keys = dest->text_strings = nullptr;
    dest->itext_num = 0;
    dest->itext_keys = dest->itext_langtags = dest->itext_transkeys = dest->itext_strings = nullptr;
    for (int i = 0; i < 3; ++i) {
        dest->unknown_chunks_data[i] = nullptr;
        dest->unknown_chunks_size[i] = 0;
    }
    // On any error dest is left partly filled. It owns only its own copies, so
    // lodepng_info_cleanup on it remains sound.
    unsigned error = lodepng_color_mode_copy(&dest->color, &source->color);
    if (error) return error;
    for (size_t i = 0; i < source->text_num; ++i) {
        error = lodepng_add_text(dest, source->text_keys[i], source->text_strings[i]);
        if (error) return error;
    }
    for (size_t i = 0; i < source->itext_num; ++i) {
        error = lodepng_add_itext(dest, source->itext_keys[i], source->itext_langtags[i],
                                  source->itext_transkeys[i], source->itext_strings[i]);
        if (error) return error;
    }
    for (int i = 0; i < 3; ++i) {
        size_t n = source->unknown_chunks_size[i];
        // Empty unknown-chunk lists stay null in dest.
        if (n == 0) continue;
        dest->unknown_chunks_data[i] = static_cast<unsigned char*>(malloc(n));
        if (!dest->unknown_chunks_data[i]) return 83;
        memcpy(dest->unknown_chunks_data[i], source->unknown_chunks_data[i], n);
        dest->unknown_chunks_size[i] = n;
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Settings and state

void lodepng_decompress_settings_init(LodePNGDecompressSettings* settings) {
    // The Adler-32 checksum of zlib data is checked by default.
    settings->ignore_adler32 = 0;
}

void lodepng_compress_settings_init(LodePNGCompressSettings* settings) {
    // DEFLATE block type 2 is dynamic Huffman coding. A match length of 3 is the shortest DEFLATE
    // allows.
    settings->btype = 2;
    settings->minmatch = 3;
    settings->nicematch = 128;
    settings->lazymatching = 1;
    settings->custom_deflate = nullptr;
    settings->custom_context = nullptr;
}

void lodepng_decoder_settings_init(LodePNGDecoderSettings* settings) {
    lodepng_decompress_settings_init(&settings->zlibsettings);
    settings->ignore_crc = 0;
    settings->color_convert = 1;
    settings->read_text_chunks = 0;
    settings->remember_unknown_chunks = 0;
}

void lodepng_encoder_settings_init(LodePNGEncoderSettings* settings) {
    lodepng_compress_settings_init(&settings->zlibsettings);
    settings->auto_convert = 1;
    settings->clean_alpha = 1;
    settings->filter_strategy = LFS_HISTOGRAM;
    settings->predefined_filters = nullptr;
    settings->force_palette = 0;
}

void lodepng_state_init(LodePNGState* state) {
    lodepng_decoder_settings_init(&state->decoder);
    lodepng_encoder_settings_init(&state->encoder);
    lodepng_color_mode_init(&state->info_raw);
    lodepng_info_init(&state->info_png);
    lodepng_color_mode_init(&state->encoded_color);
    // The error field starts nonzero. Only a later call can set it to 0.
    state->error = 1;
}

void lodepng_state_cleanup(LodePNGState* state) {
    lodepng_color_mode_cleanup(&state->info_raw);
    lodepng_color_mode_cleanup(&state->encoded_color);
    lodepng_info_cleanup(&state->info_png);
}

namespace lodepng {

State::State() {
    // State is used as a LodePNGState here, so construction and destruction pair the init and
    // cleanup calls, and the records' storage is freed with the object.
    lodepng_state_init(this);
}

State::~State() {
    lodepng_state_cleanup(this);
}

}  // namespace lodepng
