// Colour conversion between the caller's pixel layout and a PNG's own
// colour mode, and the colour profile on which the encoder's colour choice
// rests.
//
// Samples below 8 bits are scaled to 8 bits the way the PNG standard reads
// them (value * 255 / (2^depth - 1)); 16-bit samples read as 8 bits keep
// their high byte.
#include <cstdlib>
#include <cstring>

#include "libs/data/lodepng/codec_internal.h"
#include "libs/data/lodepng/color_tree.h"
#include "libs/data/lodepng/lodepng.h"

// ---------------------------------------------------------------------------
// Colour tree

void color_tree_init(ColorTree* tree) {
    // An empty node has no children, and index -1 marks it as holding no colour; only nodes eight
    // levels down get an index from color_tree_add.
    for (int i = 0; i < 16; ++i) tree->children[i] = nullptr;
    tree->index = -1;
}

// Frees every descendant recursively but not the node itself, so a root on the stack, as in
// lodepng_convert and the profile walk, needs only this call; nulling the pointers leaves it
// usable as an empty tree.
void color_tree_cleanup(ColorTree* tree) {
    for (int i = 0; i < 16; ++i) {
        if (tree->children[i]) {
            color_tree_cleanup(tree->children[i]);
            free(tree->children[i]);
            tree->children[i] = nullptr;
        }
    }
}

static int child_number(unsigned char r, unsigned char g, unsigned char b, unsigned char a,
                        int bit) {
    // Picks one of 16 children from bit `bit` of each channel, red weighted 8 down to alpha 1.
    // Example: r = 5, g = 0, b = 1, a = 255 at bit 0 gives 8 + 0 + 2 + 1 = 11.
    return 8 * ((r >> bit) & 1) + 4 * ((g >> bit) & 1) + 2 * ((b >> bit) & 1) + ((a >> bit) & 1);
}

int color_tree_get(const ColorTree* tree, unsigned char r, unsigned char g, unsigned char b,
                   unsigned char a) {
    // Descends one level per bit, from bit 0 up to bit 7, so each distinct RGBA colour has its own
    // eight-node path; a missing node on the way means the colour was never added, and the result
    // is -1.
    for (int bit = 0; bit < 8; ++bit) {
        tree = tree->children[child_number(r, g, b, a, bit)];
        if (!tree) return -1;
    }
    return tree->index;
}

int color_tree_has(const ColorTree* tree, unsigned char r, unsigned char g, unsigned char b,
                   unsigned char a) {
    return color_tree_get(tree, r, g, b, a) >= 0;
}

unsigned color_tree_add(ColorTree* tree, unsigned char r, unsigned char g, unsigned char b,
                        unsigned char a, unsigned index) {
    // Creates missing nodes along the colour's eight-level path, so adding a colour already
    // present only overwrites its index. A failed allocation returns 83 and leaves the nodes made
    // so far linked in, for color_tree_cleanup to free.
    for (int bit = 0; bit < 8; ++bit) {
        int i = child_number(r, g, b, a, bit);
        if (!tree->children[i]) {
            ColorTree* node = static_cast<ColorTree*>(malloc(sizeof(ColorTree)));
            if (!node) return 83;
            color_tree_init(node);
            tree->children[i] = node;
        }
        tree = tree->children[i];
    }
    tree->index = static_cast<int>(index);
    return 0;
}

// ---------------------------------------------------------------------------
// Reading pixels

// `nbits` bits starting at bit *bitpointer, most significant bit first.
static unsigned read_bits(size_t* bitpointer, const unsigned char* stream, unsigned nbits) {
    unsigned result = 0;
    // Each bit is shifted in below the earlier ones, so the first bit read ends up most
    // significant; *bitpointer is left just past the last bit read.
    for (unsigned i = 0; i < nbits; ++i) result = (result << 1) | read_bit((*bitpointer)++, stream);
    return result;
}

static unsigned read16(const unsigned char* p) {
    return (static_cast<unsigned>(p[0]) << 8) | p[1];
}

// A grey sample of 1, 2 or 4 bits scaled to 0..255.
static unsigned char scale_low_bits(unsigned value, unsigned depth) {
    // Example: depth 2 and value 2 give 2 * 255 / 3 = 170; depth 4 and value 1 give 17. A depth of
    // 0 makes highest 0, and the guard returns 0 instead of dividing by zero.
    unsigned highest = (1u << depth) - 1u;
    return highest ? static_cast<unsigned char>(value * 255u / highest) : 0;
}

static const unsigned char* palette_entry(const LodePNGColorMode* mode, unsigned index) {
    // Null when there is no palette or the index is at or past its size, so each caller chooses
    // its own colour for such an index.
    if (mode->palette && index < mode->palettesize) return mode->palette + 4 * index;
    return nullptr;
}

void getPixelColorRGBA8(unsigned char* r, unsigned char* g, unsigned char* b, unsigned char* a,
                        const unsigned char* in, size_t i, const LodePNGColorMode* mode) {
    const unsigned depth = mode->bitdepth;
    switch (mode->colortype) {
        case LCT_GREY: {
            // value keeps the sample at its own depth because key_r is compared at that depth, not
            // in the scaled 8-bit form.
            unsigned value;
            if (depth == 8) {
                value = in[i];
                *r = *g = *b = static_cast<unsigned char>(value);
            } else if (depth == 16) {
                // The whole 16-bit sample is read for the key test, while the output takes only
                // its high byte.
                value = read16(in + i * 2);
                *r = *g = *b = in[i * 2];
            } else {
                size_t bp = i * depth;
                // Example: depth 2, pixel 5 starts at bit 10, the third and fourth most
                // significant bits of byte 1; key_r is compared with this unscaled value.
                value = read_bits(&bp, in, depth);
                *r = *g = *b = scale_low_bits(value, depth);
            }
            *a = (mode->key_defined && value == mode->key_r) ? 0 : 255;
            break;
        }
        case LCT_RGB: {
            if (depth == 8) {
                // At 8 bits the key is compared with the bytes themselves.
                const unsigned char* p = in + i * 3;
                *r = p[0];
                *g = p[1];
                *b = p[2];
                *a = (mode->key_defined && p[0] == mode->key_r && p[1] == mode->key_g &&
                      p[2] == mode->key_b)
                         ? 0
                         : 255;
            } else {
                // The outputs are the high bytes at offsets 0, 2 and 4, but the key test uses the
                // full 16-bit samples.
                const unsigned char* p = in + i * 6;
                *r = p[0];
                *g = p[2];
                *b = p[4];
                *a = (mode->key_defined && read16(p) == mode->key_r &&
                      read16(p + 2) == mode->key_g && read16(p + 4) == mode->key_b)
                         ? 0
                         : 255;
            }
            break;
        }
        case LCT_PALETTE: {
            unsigned index;
            if (depth == 8) {
                // 8-bit indices are whole bytes; lower depths pack several per byte, pixel i
                // starting at bit i * depth.
                index = in[i];
            } else {
                size_t bp = i * depth;
                index = read_bits(&bp, in, depth);
            }
            const unsigned char* e = palette_entry(mode, index);
            if (e) {
                *r = e[0];
                *g = e[1];
                *b = e[2];
                *a = e[3];
            } else {
                // An index beyond the palette: opaque black.
                *r = *g = *b = 0;
                *a = 255;
            }
            break;
        }
        case LCT_GREY_ALPHA: {
            // The 16-bit layout is grey then alpha, two bytes each, so offsets 0 and 2 of the
            // 4-byte pixel give their high bytes.
            if (depth == 8) {
                *r = *g = *b = in[i * 2];
                *a = in[i * 2 + 1];
            } else {
                *r = *g = *b = in[i * 4];
                *a = in[i * 4 + 2];
            }
            break;
        }
        case LCT_RGBA: {
            if (depth == 8) {
                const unsigned char* p = in + i * 4;
                *r = p[0];
                *g = p[1];
                *b = p[2];
                *a = p[3];
            } else {
                const unsigned char* p = in + i * 8;
                *r = p[0];
                *g = p[2];
                *b = p[4];
                *a = p[6];
            }
            break;
        }
        // An unknown colour type still yields defined outputs: opaque black.
        default:
            *r = *g = *b = 0;
            *a = 255;
            break;
    }
}

void getPixelColorsRGBA8(unsigned char* out, size_t numpixels, unsigned has_alpha,
                         const unsigned char* in, const LodePNGColorMode* mode) {
    // Writes RGBA (has_alpha) or RGB pixels packed at 4 or 3 bytes each. The common 8-bit input
    // layouts get loops of their own; every other mode goes pixel by pixel through
    // getPixelColorRGBA8.
    const size_t step = has_alpha ? 4 : 3;
    // 8-bit palette indices map directly onto the 4-byte palette entries.
    if (mode->colortype == LCT_PALETTE && mode->bitdepth == 8) {
        for (size_t i = 0; i < numpixels; ++i, out += step) {
            const unsigned char* e = palette_entry(mode, in[i]);
            if (has_alpha) {
                // Entries are copied whole; an index beyond the palette gives
                // transparent black.
                if (e) {
                    memcpy(out, e, 4);
                } else {
                    out[0] = out[1] = out[2] = out[3] = 0;
                }
            } else if (e) {
                out[0] = e[0];
                out[1] = e[1];
                out[2] = e[2];
            } else {
                out[0] = out[1] = out[2] = 0;
            }
        }
        return;
    }
    // 8-bit RGBA input already has the requested layout, so it is copied in one block.
    if (mode->colortype == LCT_RGBA && mode->bitdepth == 8 && has_alpha) {
        memcpy(out, in, numpixels * 4);
        return;
    }
    // Without a colour key every 8-bit RGB pixel is opaque and alpha is a constant 255; with a
    // key, transparency depends on each pixel and the general loop handles it.
    if (mode->colortype == LCT_RGB && mode->bitdepth == 8 && !mode->key_defined) {
        if (!has_alpha) {
            memcpy(out, in, numpixels * 3);
            return;
        }
        for (size_t i = 0; i < numpixels; ++i, out += 4, in += 3) {
            out[0] = in[0];
            out[1] = in[1];
            out[2] = in[2];
            out[3] = 255;
        }
        return;
    }
    // Dropping alpha from 8-bit RGBA needs no key test.
    if (mode->colortype == LCT_RGBA && mode->bitdepth == 8 && !has_alpha) {
        for (size_t i = 0; i < numpixels; ++i, out += 3, in += 4) {
            out[0] = in[0];
            out[1] = in[1];
            out[2] = in[2];
        }
        return;
    }
    // Any other mode: one getPixelColorRGBA8 call per pixel, with the alpha byte written only when
    // the output has one.
    for (size_t i = 0; i < numpixels; ++i, out += step) {
        unsigned char r, g, b, a;
        getPixelColorRGBA8(&r, &g, &b, &a, in, i, mode);
        out[0] = r;
        out[1] = g;
        out[2] = b;
        if (has_alpha) out[3] = a;
    }
}

void getPixelColorRGBA16(unsigned short* r, unsigned short* g, unsigned short* b,
                         unsigned short* a, const unsigned char* in, size_t i,
                         const LodePNGColorMode* mode) {
    // Every caller in this file passes a 16-bit mode, so each sample is two big-endian bytes; a
    // palette mode falls to the default branch.
    switch (mode->colortype) {
        case LCT_GREY: {
            // The key is compared at the same 16-bit precision the sample is read in.
            unsigned v = read16(in + i * 2);
            *r = *g = *b = static_cast<unsigned short>(v);
            *a = (mode->key_defined && v == mode->key_r) ? 0 : 65535;
            break;
        }
        case LCT_RGB: {
            const unsigned char* p = in + i * 6;
            *r = static_cast<unsigned short>(read16(p));
            *g = static_cast<unsigned short>(read16(p + 2));
            *b = static_cast<unsigned short>(read16(p + 4));
            *a = (mode->key_defined && *r == mode->key_r && *g == mode->key_g &&
                  *b == mode->key_b)
                     ? 0
                     : 65535;
            break;
        }
        case LCT_GREY_ALPHA: {
            const unsigned char* p = in + i * 4;
            *r = *g = *b = static_cast<unsigned short>(read16(p));
            *a = static_cast<unsigned short>(read16(p + 2));
            break;
        }
        case LCT_RGBA: {
            const unsigned char* p = in + i * 8;
            *r = static_cast<unsigned short>(read16(p));
            *g = static_cast<unsigned short>(read16(p + 2));
            *b = static_cast<unsigned short>(read16(p + 4));
            *a = static_cast<unsigned short>(read16(p + 6));
            break;
        }
        default:
            *r = *g = *b = 0;
            *a = 65535;
            break;
    }
}

void addColorBits(unsigned char* out, size_t i, unsigned bits, unsigned value) {
    const unsigned per_byte = 8 / bits;
    const unsigned p = static_cast<unsigned>(i % per_byte);
    const unsigned shift = 8 - bits * (p + 1);
    const unsigned char v = static_cast<unsigned char>((value & ((1u << bits) - 1u)) << shift);
    // The first pixel of a byte assigns the whole byte, clearing older contents, and later pixels
    // OR into it, so the pixels of a byte must be written in increasing order.
    if (p == 0) {
        out[i / per_byte] = v;
    } else {
        out[i / per_byte] |= v;
    }
}

// ---------------------------------------------------------------------------
// Conversion

static void put16(unsigned char* p, unsigned v) {
    // Big-endian, the order in which PNG stores 16-bit samples.
    p[0] = static_cast<unsigned char>(v >> 8);
    p[1] = static_cast<unsigned char>(v);
}

// Writes one 8-bit RGBA colour as pixel i of mode_out (any type but a
// 16-bit one read from a 16-bit input, which has its own path).
static void write_pixel_rgba8(unsigned char* out, size_t i, const LodePNGColorMode* mode_out,
                              const ColorTree* tree, unsigned char r, unsigned char g,
                              unsigned char b, unsigned char a) {
    const unsigned depth = mode_out->bitdepth;
    switch (mode_out->colortype) {
        case LCT_GREY:
            // Grey output takes r alone. The 16-bit form repeats the byte (0xAB becomes 0xABAB,
            // value * 257), and low depths keep the top bits, e.g. r = 200 at depth 2 gives 200 >>
            // 6 = 3.
            if (depth == 8) {
                out[i] = r;
            } else if (depth == 16) {
                out[i * 2] = out[i * 2 + 1] = r;
            } else if (depth == 1 || depth == 2 || depth == 4) {
                addColorBits(out, i, depth, static_cast<unsigned>(r) >> (8 - depth));
            }
            break;
        case LCT_RGB:
            if (depth == 8) {
                out[i * 3] = r;
                out[i * 3 + 1] = g;
                out[i * 3 + 2] = b;
            } else {
                // 16-bit RGB repeats each 8-bit sample in both bytes of its pair.
                unsigned char* p = out + i * 6;
                p[0] = p[1] = r;
                p[2] = p[3] = g;
                p[4] = p[5] = b;
            }
            break;
        case LCT_PALETTE: {
            // A colour missing from the palette gets index 0, so the output
            // holds no undefined bytes (the encoder's own palettes always
            // hold every colour).
            int index = color_tree_get(tree, r, g, b, a);
            // The lookup matches all four channels, so a colour the palette holds only with
            // another alpha counts as missing.
            unsigned v = index < 0 ? 0u : static_cast<unsigned>(index);
            if (depth == 8) {
                out[i] = static_cast<unsigned char>(v);
            } else if (depth == 1 || depth == 2 || depth == 4) {
                addColorBits(out, i, depth, v);
            }
            break;
        }
        case LCT_GREY_ALPHA:
            if (depth == 8) {
                out[i * 2] = r;
                out[i * 2 + 1] = a;
            } else {
                unsigned char* p = out + i * 4;
                p[0] = p[1] = r;
                p[2] = p[3] = a;
            }
            break;
        case LCT_RGBA:
            if (depth == 8) {
                unsigned char* p = out + i * 4;
                p[0] = r;
                p[1] = g;
                p[2] = b;
                p[3] = a;
            } else {
                unsigned char* p = out + i * 8;
                p[0] = p[1] = r;
                p[2] = p[3] = g;
                p[4] = p[5] = b;
                p[6] = p[7] = a;
            }
            break;
        // An unknown output type gets nothing written.
        default:
            break;
    }
}

unsigned lodepng_palette_indices_fit(const unsigned char* in, unsigned w, unsigned h,
                                     const LodePNGColorMode* mode) {
    // Returns 1 for any non-palette mode or when every index of the w x h image is below the
    // palette size; 0 for a palette depth of 0 or above 8, or for an index past the palette.
    if (mode->colortype != LCT_PALETTE) return 1;
    const unsigned depth = mode->bitdepth;
    if (depth == 0 || depth > 8) return 0;
    const size_t palettesize = mode->palette ? mode->palettesize : 0;
    // A palette with an entry for every value the depth can hold needs no look.
    if (palettesize >= (static_cast<size_t>(1) << depth)) return 1;
    const size_t numpixels = static_cast<size_t>(w) * h;
    // For 8-bit indices the largest byte decides; an empty image always fits, even with no
    // palette.
    if (depth == 8) {
        unsigned char largest = 0;
        for (size_t i = 0; i < numpixels; ++i) largest = in[i] > largest ? in[i] : largest;
        return numpixels == 0 || largest < palettesize;
    }
    // Low depths read each index from its packed position; the first one at or past the palette
    // size ends the scan with 0.
    for (size_t i = 0; i < numpixels; ++i) {
        size_t bp = i * depth;
        if (read_bits(&bp, in, depth) >= palettesize) return 0;
    }
    return 1;
}

unsigned lodepng_convert(unsigned char* out, const unsigned char* in,
                         const LodePNGColorMode* mode_out, const LodePNGColorMode* mode_in,
                         unsigned w, unsigned h) {
    // Converts w x h pixels from mode_in to mode_out into out, which must hold that many pixels in
    // mode_out. Returns 0, or 83 when the colour tree for a palette output cannot grow.
    const size_t numpixels = static_cast<size_t>(w) * h;

    // Identical modes need no per-pixel work: the raw bytes are copied as they stand.
    if (lodepng_color_mode_equal(mode_out, mode_in)) {
        size_t n = lodepng_get_raw_size(w, h, mode_in);
        if (n) memcpy(out, in, n);
        return 0;
    }

    ColorTree tree;
    color_tree_init(&tree);
    // Only a palette output needs the tree, which maps each palette colour back to its index.
    if (mode_out->colortype == LCT_PALETTE) {
        // Later entries win when the palette holds a colour twice.
        size_t n = mode_out->palette ? mode_out->palettesize : 0;
        if (mode_out->bitdepth < 16) {
            // Entries past what the depth can index are left out, e.g. a depth of 2 keeps the
            // first 4, so no index too large for the depth is ever written.
            size_t reach = static_cast<size_t>(1) << mode_out->bitdepth;
            if (n > reach) n = reach;
        }
        for (size_t i = 0; i < n; ++i) {
            const unsigned char* e = mode_out->palette + i * 4;
            unsigned error = color_tree_add(&tree, e[0], e[1], e[2], e[3], static_cast<unsigned>(i));
            if (error) {
                color_tree_cleanup(&tree);
                return error;
            }
        }
    }

    // With 16 bits in and out, samples keep full precision; grey outputs take r.
    if (mode_in->bitdepth == 16 && mode_out->bitdepth == 16) {
        for (size_t i = 0; i < numpixels; ++i) {
            unsigned short r, g, b, a;
            getPixelColorRGBA16(&r, &g, &b, &a, in, i, mode_in);
            switch (mode_out->colortype) {
                case LCT_GREY:
                    put16(out + i * 2, r);
                    break;
                case LCT_RGB:
                    put16(out + i * 6, r);
                    put16(out + i * 6 + 2, g);
                    put16(out + i * 6 + 4, b);
                    break;
                case LCT_GREY_ALPHA:
                    put16(out + i * 4, r);
                    put16(out + i * 4 + 2, a);
                    break;
                case LCT_RGBA:
                    put16(out + i * 8, r);
                    put16(out + i * 8 + 2, g);
                    put16(out + i * 8 + 4, b);
                    put16(out + i * 8 + 6, a);
                    break;
                default:
                    break;
            }
        }
    } else if (mode_out->bitdepth == 8 &&
               (mode_out->colortype == LCT_RGBA || mode_out->colortype == LCT_RGB)) {
        // 8-bit RGB or RGBA output takes the packed loops of getPixelColorsRGBA8, whatever the
        // input mode.
        getPixelColorsRGBA8(out, numpixels, mode_out->colortype == LCT_RGBA, in, mode_in);
    } else if (mode_in->colortype == LCT_RGBA && mode_in->bitdepth == 8 &&
               mode_out->colortype == LCT_PALETTE && mode_out->bitdepth == 8) {
        // Runs of equal pixels reuse the index of the first one.
        int index = 0;
        // last points at the previous distinct input pixel, so equal neighbours cost one memcmp
        // instead of an eight-level lookup; a colour missing from the palette gives index 0.
        const unsigned char* last = nullptr;
        for (size_t i = 0; i < numpixels; ++i) {
            const unsigned char* p = in + i * 4;
            if (!last || memcmp(p, last, 4) != 0) {
                index = color_tree_get(&tree, p[0], p[1], p[2], p[3]);
                last = p;
            }
            out[i] = index < 0 ? 0 : static_cast<unsigned char>(index);
        }
    } else {
        // Everything else passes through 8-bit RGBA, so a 16-bit input keeps only its high bytes
        // here and a 16-bit output repeats each byte.
        for (size_t i = 0; i < numpixels; ++i) {
            unsigned char r, g, b, a;
            getPixelColorRGBA8(&r, &g, &b, &a, in, i, mode_in);
            write_pixel_rgba8(out, i, mode_out, &tree, r, g, b, a);
        }
    }

    // Freed on every path that got past the palette loop; that loop frees it itself before
    // returning an error.
    color_tree_cleanup(&tree);
    return 0;
}

// ---------------------------------------------------------------------------
// Colour profile

void lodepng_color_profile_init(LodePNGColorProfile* profile) {
    profile->colored = 0;
    profile->key = 0;
    profile->key_r = profile->key_g = profile->key_b = 0;
    profile->alpha = 0;
    profile->numcolors = 0;
    memset(profile->palette, 0, sizeof profile->palette);
    // bits starts at 1, the smallest depth, and only grows as pixels demand more.
    profile->bits = 1;
}

// Bits a grey value needs so that it survives the PNG's scaling exactly.
static unsigned grey_bits_needed(unsigned char v) {
    // Example: 170 = 2 * 85 is the 2-bit value 2 (2 * 255 / 3); 34 = 2 * 17 is a 4-bit value.
    // Testing 85 before 17 matters, since every multiple of 85 is also one of 17 and would
    // otherwise get 4 bits.
    if (v == 0 || v == 255) return 1;
    if (v % 85 == 0) return 2;
    if (v % 17 == 0) return 4;
    return 8;
}

static unsigned can_have_alpha(const LodePNGColorMode* mode) {
    // A mode with no colour key, no alpha channel and no palette alpha holds only opaque pixels,
    // so the transparency search can be skipped.
    return mode->key_defined || lodepng_is_alpha_type(mode) || lodepng_has_palette_alpha(mode);
}

// The image of a 16-bit mode needs 16 bits when some sample's two bytes
// differ; otherwise every sample is an 8-bit value repeated.
static bool needs_16_bits(const unsigned char* in, size_t numpixels, const LodePNGColorMode* mode) {
    // Example: 0x1212 says no more than the 8-bit 0x12, but 0x1234 needs both bytes; one such
    // sample anywhere is enough.
    for (size_t i = 0; i < numpixels; ++i) {
        unsigned short r, g, b, a;
        getPixelColorRGBA16(&r, &g, &b, &a, in, i, mode);
        if ((r & 255) != (r >> 8) || (g & 255) != (g >> 8) || (b & 255) != (b >> 8) ||
            (a & 255) != (a >> 8))
            return true;
    }
    return false;
}

// One pixel's part in the transparency facts, in 8- or 16-bit samples
// (`opaque` is the largest value): the first fully transparent pixel sets
// the colour key; a translucent pixel, a second transparent colour or an
// opaque pixel of the key colour make an alpha channel needed. True when
// this pixel does.
template <typename Sample>
static bool observe_alpha(LodePNGColorProfile* profile, Sample r, Sample g, Sample b, Sample a, Sample opaque,
                          size_t i, size_t* first_key) {
    // Before a key is set this compares with the zeroed key and has no effect, since both tests
    // that use it also need profile->key.
    const bool matchkey = r == profile->key_r && g == profile->key_g && b == profile->key_b;
    // Alpha is needed for a translucent pixel, for a transparent pixel of another colour than the
    // key, and for an opaque pixel of the key colour, which a tRNS key would turn transparent.
    if ((a != opaque && (a != 0 || (profile->key && !matchkey))) || (a == opaque && profile->key && matchkey)) {
        profile->alpha = 1;
        return true;
    }
    // The first fully transparent pixel sets the key, and its position goes to opaque_key_before.
    if (a == 0 && !profile->alpha && !profile->key) {
        profile->key = 1;
        profile->key_r = r;
        profile->key_g = g;
        profile->key_b = b;
        *first_key = i;
    }
    return false;
}

// The walk finds a colour key at the first fully transparent pixel and from
// then on turns an opaque pixel of the key colour into "alpha needed". An
// opaque pixel of that colour before the first transparent one would go
// unnoticed, and a tRNS key would then make it transparent. This checks
// those earlier pixels once the walk has ended with a key and no alpha.
static bool opaque_key_before(const unsigned char* in, size_t first_key, const LodePNGColorMode* mode,
                              unsigned key_r, unsigned key_g, unsigned key_b, bool wide) {
    // Only pixels before first_key are looked at; later opaque pixels of the key colour were
    // already caught by observe_alpha.
    for (size_t i = 0; i < first_key; ++i) {
        if (wide) {
            unsigned short r, g, b, a;
            getPixelColorRGBA16(&r, &g, &b, &a, in, i, mode);
            if (a == 65535 && r == key_r && g == key_g && b == key_b) return true;
        } else {
            unsigned char r, g, b, a;
            getPixelColorRGBA8(&r, &g, &b, &a, in, i, mode);
            if (a == 255 && r == key_r && g == key_g && b == key_b) return true;
        }
    }
    return false;
}

unsigned lodepng_get_color_profile(LodePNGColorProfile* profile, const unsigned char* in,
                                   unsigned w, unsigned h, const LodePNGColorMode* mode) {
    // Walks the pixels to learn what the smallest PNG mode for this image needs: whether any pixel
    // is coloured, a colour key or full alpha, the distinct colours with the first 256 kept as a
    // palette, and the bits per sample. Each fact has a done flag, and the walk stops once all are
    // settled. Returns 0, or 83 when the colour tree cannot grow.
    const size_t numpixels = static_cast<size_t>(w) * h;
    const unsigned bpp = lodepng_get_bpp(mode);

    // Grey types cannot hold coloured pixels and a mode that cannot be transparent cannot need
    // alpha, so those facts start settled; a 1-bit mode starts settled on the 1 bit the profile
    // already holds.
    bool colored_done = lodepng_is_greyscale_type(mode);
    bool alpha_done = !can_have_alpha(mode);
    bool bits_done = bpp == 1;
    bool numcolors_done = false;
    // At up to 8 bits per pixel the count can never pass the values a pixel holds, e.g. 16 at 4
    // bits; wider modes stop counting at 257, enough to show that no palette can hold them.
    unsigned maxnumcolors = 257;
    if (bpp <= 8) maxnumcolors = bpp == 1 ? 2 : bpp == 2 ? 4 : bpp == 4 ? 16 : 256;
    size_t first_key = 0;

    if (mode->bitdepth == 16 && needs_16_bits(in, numpixels, mode)) {
        // True 16-bit image: no palette and no fewer bits are possible, so
        // only colour and transparency are looked at, in 16-bit values.
        profile->bits = 16;
        // The loop ends once colour and transparency are both settled; numcolors stays 0 in this
        // branch.
        for (size_t i = 0; i < numpixels && !(alpha_done && colored_done); ++i) {
            unsigned short r, g, b, a;
            getPixelColorRGBA16(&r, &g, &b, &a, in, i, mode);
            if (!colored_done && (r != g || r != b)) {
                profile->colored = 1;
                colored_done = true;
            }
            if (!alpha_done) alpha_done = observe_alpha<unsigned short>(profile, r, g, b, a, 65535, i, &first_key);
        }
        if (profile->key && !profile->alpha &&
            opaque_key_before(in, first_key, mode, profile->key_r, profile->key_g, profile->key_b,
                              true)) {
            profile->alpha = 1;
        }
        // The key was stored as 16-bit values already, so returning here skips the conversion at
        // the end.
        return 0;
    }

    ColorTree tree;
    color_tree_init(&tree);
    // Only 8-bit RGBA input takes the shortcut of skipping a pixel equal to the previous one.
    const bool rgba8 = mode->colortype == LCT_RGBA && mode->bitdepth == 8;
    unsigned char last[4] = {0, 0, 0, 0};
    bool have_last = false;
    unsigned error = 0;

    for (size_t i = 0; i < numpixels; ++i) {
        unsigned char r, g, b, a;
        getPixelColorRGBA8(&r, &g, &b, &a, in, i, mode);

        if (!bits_done && profile->bits < 8) {
            // Only r is checked, which for grey is the value; a coloured pixel or one needing
            // alpha raises bits to 8 below anyway. Bits count as settled once they reach the
            // mode's bits per pixel.
            unsigned bits = grey_bits_needed(r);
            if (bits > profile->bits) profile->bits = bits;
            bits_done = profile->bits >= bpp;
        }

        if (!colored_done && (r != g || r != b)) {
            profile->colored = 1;
            colored_done = true;
            if (profile->bits < 8) profile->bits = 8;  // no coloured PNG mode has fewer bits
        }

        if (!alpha_done && observe_alpha<unsigned char>(profile, r, g, b, a, 255, i, &first_key)) {
            alpha_done = true;
            if (profile->bits < 8) profile->bits = 8;  // no alpha mode has fewer bits
        }

        if (!numcolors_done) {
            const unsigned char p[4] = {r, g, b, a};
            // A run of equal RGBA pixels needs one lookup.
            if (!(rgba8 && have_last && memcmp(p, last, 4) == 0)) {
                memcpy(last, p, 4);
                have_last = true;
                if (!color_tree_has(&tree, r, g, b, a)) {
                    // A new colour gets the next index in the tree; only the first 256 go into
                    // profile->palette, while numcolors keeps counting until maxnumcolors.
                    error = color_tree_add(&tree, r, g, b, a, profile->numcolors);
                    // On 83 the walk stops, the opaque-key check below is skipped, and the error
                    // is returned after the tree is freed.
                    if (error) break;
                    if (profile->numcolors < 256) memcpy(profile->palette + profile->numcolors * 4, p, 4);
                    ++profile->numcolors;
                    numcolors_done = profile->numcolors >= maxnumcolors;
                }
            }
        }

        // Once bits reach 8 nothing in this walk changes them any more.
        if (alpha_done && numcolors_done && colored_done && (bits_done || profile->bits >= 8)) break;
    }

    // Only a walk that ended with a key and no alpha needs this; an earlier opaque pixel of the
    // key colour means alpha is needed after all.
    if (!error && profile->key && !profile->alpha &&
        opaque_key_before(in, first_key, mode, profile->key_r, profile->key_g, profile->key_b,
                          false)) {
        profile->alpha = 1;
        if (profile->bits < 8) profile->bits = 8;
    }

    // The key in 16-bit form: the byte repeated.
    profile->key_r = static_cast<unsigned short>(profile->key_r * 257);
    // Example: a key byte of 0x40 becomes 0x4040, i.e. 64 * 257 = 16448.
    profile->key_g = static_cast<unsigned short>(profile->key_g * 257);
    profile->key_b = static_cast<unsigned short>(profile->key_b * 257);

    // The tree is freed on both the success and the error path.
    color_tree_cleanup(&tree);
    return error;
}
