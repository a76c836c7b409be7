// Palette ordering: dispatch by method, the key methods (1 to 4) and the
// nearest-colour chains from a start colour (5 to 9), plus the helpers the
// co-occurrence methods share (colour count, index image, base order).
//
// The orders must come out the same on every machine, so every distance and
// key is computed in a fixed precision and in the order written here (the
// build never contracts a multiply and an add), integer sums are
// unsigned and wrap, and every search keeps the first of equal candidates.
#include "libs/data/lodepng/sort_palette.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "libs/data/lodepng/color_tree.h"
#include "libs/data/lodepng/lodepng.h"
#include "libs/data/lodepng/palette_orders.h"

// ---------------------------------------------------------------------------
// Shared helpers

namespace {

// Pixels larger than this count in the start colour of methods 5 to 9: a
// small image starts from transparent white, a large one from opaque white.
constexpr uint64_t small_image_pixels = 1638400;

inline uint32_t rgba_value(const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// A float distance truncated to an integer and read as unsigned 32 bits,
// the way a truncating conversion to a 64-bit register and a 32-bit compare
// see it. Values no conversion can hold (and NaN) read as 0, so even
// weights the program never writes keep the result defined.
inline uint32_t truncate_to_u32(float f) {
    if (!(f > -9.0e18f && f < 9.0e18f)) return 0;
    return static_cast<uint32_t>(static_cast<int64_t>(f));
}

inline uint32_t truncate_to_u32(double d) {
    if (!(d > -9.0e18 && d < 9.0e18)) return 0;
    return static_cast<uint32_t>(static_cast<int64_t>(d));
}

struct channel_squares {
    uint32_t r, g, b, a;
};

inline channel_squares squares(const unsigned char* x, const unsigned char* y) {
    const int dr = x[0] - y[0], dg = x[1] - y[1], db = x[2] - y[2], da = x[3] - y[3];
    return {static_cast<uint32_t>(dr * dr), static_cast<uint32_t>(dg * dg), static_cast<uint32_t>(db * db),
            static_cast<uint32_t>(da * da)};
}

// dR^2 + dG^2 + dB^2 + 2 dA^2 in integers (methods 2 and 6, base order).
inline uint32_t plain_distance(const unsigned char* x, const unsigned char* y) {
    const channel_squares s = squares(x, y);
    return s.r + s.g + s.b + 2 * s.a;
}

}  // namespace

unsigned palette_count_colors(const unsigned char* image, unsigned w, unsigned h, unsigned limit) {
    // Open addressing over at most 256 + 1 colours in 1024 slots: the table
    // never fills, so every probe sequence ends.
    constexpr unsigned slots = 1024;
    if (limit > 256) limit = 256;
    uint32_t keys[slots];
    unsigned char used[slots];
    memset(used, 0, sizeof used);
    const size_t numpixels = static_cast<size_t>(w) * h;
    unsigned count = 0;
    uint32_t previous = 0;
    for (size_t i = 0; i < numpixels && count < limit; ++i) {
        const uint32_t v = rgba_value(image + 4 * i);
        if (i > 0 && v == previous) continue;
        previous = v;
        unsigned slot = (v * 2654435761u) >> 22;
        while (used[slot] && keys[slot] != v) slot = (slot + 1) & (slots - 1);
        if (!used[slot]) {
            used[slot] = 1;
            keys[slot] = v;
            ++count;
        }
    }
    return count;
}

unsigned char* palette_index_image(const unsigned char* palette, unsigned n, const unsigned char* image,
                                   unsigned w, unsigned h) {
    const size_t numpixels = static_cast<size_t>(w) * h;
    unsigned char* index = static_cast<unsigned char*>(malloc(numpixels ? numpixels : 1));
    if (!index) return nullptr;
    ColorTree tree;
    color_tree_init(&tree);
    bool ok = true;
    for (unsigned i = 0; i < n && ok; ++i) {
        const unsigned char* p = palette + 4 * i;
        ok = color_tree_add(&tree, p[0], p[1], p[2], p[3], i) == 0;
    }
    uint32_t previous = 0;
    int previous_index = -1;
    for (size_t i = 0; i < numpixels && ok; ++i) {
        const unsigned char* p = image + 4 * i;
        const uint32_t v = rgba_value(p);
        if (previous_index < 0 || v != previous) {
            previous = v;
            previous_index = color_tree_get(&tree, p[0], p[1], p[2], p[3]);
            // A colour the palette does not hold: no order can be built.
            if (previous_index < 0 || static_cast<unsigned>(previous_index) >= n) ok = false;
        }
        index[i] = static_cast<unsigned char>(previous_index);
    }
    color_tree_cleanup(&tree);
    if (!ok) {
        free(index);
        return nullptr;
    }
    return index;
}

bool palette_apply_order(unsigned char* palette, const unsigned char* order, unsigned n) {
    unsigned char* copy = static_cast<unsigned char*>(malloc(4 * static_cast<size_t>(n) + 1));
    if (!copy) return false;
    memcpy(copy, palette, 4 * static_cast<size_t>(n));
    for (unsigned i = 0; i < n; ++i) memcpy(palette + 4 * i, copy + 4 * order[i], 4);
    free(copy);
    return true;
}

// ---------------------------------------------------------------------------
// Methods 1 to 4: one 64-bit key per entry, sorted ascending.
//
// Bits from high to low: 63 the opaque flag, 40..55 the place in a chain,
// 32..39 luma Y, 24..31 and 16..23 the chroma U and V, 8..15 the alpha,
// 0..7 the entry's index. The index makes every key distinct, and fields
// are OR-ed in, so a field written twice (the alpha of method 1) stays as
// it was.

namespace {

constexpr uint64_t opaque_bit = uint64_t{1} << 63;

uint64_t color_key(const unsigned char* p) {
    const double r = p[0], g = p[1], b = p[2];
    const auto y = static_cast<uint64_t>(static_cast<int64_t>(0.299 * r + 0.587 * g + 0.114 * b));
    const auto u = static_cast<uint64_t>(
        static_cast<int64_t>((-0.14713 * r - 0.28886 * g + 0.436 * b + 111.18) / 0.872));
    const auto v = static_cast<uint64_t>(
        static_cast<int64_t>((0.615 * r - 0.51499 * g - 0.10001 * b + 156.825) / 1.23));
    return y << 32 | u << 24 | v << 16;
}

// Sorts the keys and rebuilds the first n entries from their low bytes.
void apply_keys(unsigned char* palette, uint64_t* keys, unsigned n) {
    std::sort(keys, keys + n);
    unsigned char order[256];
    for (unsigned i = 0; i < n; ++i) order[i] = static_cast<unsigned char>(keys[i]);
    palette_apply_order(palette, order, n);
}

// Keys of methods 1 and 3 before their direction step: the colour key when
// index_key is 0, then the alpha by alpha_mode (0: opaque flag and alpha,
// 2: alpha only, 1: nothing).
void fill_color_keys(uint64_t* keys, const unsigned char* palette, unsigned n, unsigned index_key,
                     unsigned alpha_mode) {
    for (unsigned i = 0; i < n; ++i) {
        const unsigned char* p = palette + 4 * i;
        keys[i] = i;
        if (index_key == 0) keys[i] |= color_key(p);
        if (alpha_mode == 0) {
            if (p[3] == 255) keys[i] |= opaque_bit;
            keys[i] |= static_cast<uint64_t>(p[3]) << 8;
        } else if (alpha_mode == 2) {
            keys[i] |= static_cast<uint64_t>(p[3]) << 8;
        }
    }
}

// The nearest-colour chain over the key array: the entry at place `first`
// starts it; each step moves the chosen entry to the next place, writes
// that place into bits 40..55 of its key and chooses, among the places
// after it (in place order, a strictly smaller distance winning, the best
// starting at 2^31 - 1), the entry nearest to it.
template <typename Distance>
void chain_keys(uint64_t* keys, const unsigned char* palette, unsigned n, unsigned first, Distance distance) {
    unsigned chosen = first;
    for (unsigned i = 0; i + 1 < n; ++i) {
        std::swap(keys[i], keys[chosen]);
        keys[i] |= static_cast<uint64_t>(i) << 40;
        const unsigned char* c = palette + 4 * (keys[i] & 0xFF);
        uint32_t best = 2147483647u;
        chosen = i + 1;
        for (unsigned k = i + 1; k < n; ++k) {
            const uint32_t d = distance(c, palette + 4 * (keys[k] & 0xFF));
            if (d < best) {
                best = d;
                chosen = k;
            }
        }
    }
    keys[n - 1] |= static_cast<uint64_t>(n - 1) << 40;
}

void method_1(unsigned char* palette, unsigned n, unsigned index_key, unsigned descending,
              unsigned alpha_mode) {
    uint64_t keys[256];
    fill_color_keys(keys, palette, n, index_key, alpha_mode);
    for (unsigned i = 0; i < n; ++i) {
        const uint64_t alpha = static_cast<uint64_t>(palette[4 * i + 3]) << 8;
        if (descending == 1) {
            // Bits 8..62 inverted: the colour key runs from large to small,
            // and the alpha field becomes all ones whatever is OR-ed in.
            keys[i] ^= ((uint64_t{1} << 55) - 1) << 8;
        }
        keys[i] |= alpha;
    }
    apply_keys(palette, keys, n);
}

void method_2(unsigned char* palette, unsigned n) {
    unsigned char order[256];
    palette_nearest_chain_order(palette, n, order);
    palette_apply_order(palette, order, n);
}

void method_3(unsigned char* palette, unsigned n, unsigned index_key, unsigned descending, unsigned alpha_mode,
              float wr, float wg, float wb, float wa) {
    uint64_t keys[256];
    fill_color_keys(keys, palette, n, index_key, alpha_mode);
    unsigned first = 0;
    for (unsigned i = 1; i < n; ++i) {
        const uint64_t key = keys[i] & ~opaque_bit;
        const uint64_t best = keys[first] & ~opaque_bit;
        if (descending == 1 ? key > best : key < best) first = i;
    }
    chain_keys(keys, palette, n, first, [&](const unsigned char* x, const unsigned char* y) {
        const channel_squares s = squares(x, y);
        const float alpha = wa * static_cast<float>(s.a);
        const float sum = ((wb * static_cast<float>(s.b) + (wg * static_cast<float>(s.g) + wr * static_cast<float>(s.r))) +
                           alpha) +
                          alpha;
        return truncate_to_u32(sum);
    });
    // Without the opaque flag (alpha_mode 1 or 2) the chain place decides.
    apply_keys(palette, keys, n);
}

void method_4(unsigned char* palette, unsigned n) {
    uint64_t keys[256];
    for (unsigned i = 0; i < n; ++i) keys[i] = i | (palette[4 * i + 3] == 255 ? opaque_bit : 0);
    apply_keys(palette, keys, n);
}

// ---------------------------------------------------------------------------
// Methods 5 to 9: the palette itself becomes a nearest-colour chain that
// starts from white (transparent white for images up to 1,638,400 pixels,
// opaque white above): each place takes, among the entries not yet placed,
// the one nearest to the entry before it.

template <typename Distance>
void chain_from_white(unsigned char* palette, unsigned n, uint64_t numpixels, Distance distance) {
    unsigned char reference[4] = {255, 255, 255, static_cast<unsigned char>(numpixels <= small_image_pixels ? 0 : 255)};
    for (unsigned p = 0; p < n; ++p) {
        uint32_t best = 4294967295u;
        unsigned chosen = p;
        for (unsigned k = p; k < n; ++k) {
            const uint32_t d = distance(palette + 4 * k, reference);
            if (d < best) {
                best = d;
                chosen = k;
            }
        }
        unsigned char tmp[4];
        memcpy(tmp, palette + 4 * p, 4);
        memcpy(palette + 4 * p, palette + 4 * chosen, 4);
        memcpy(palette + 4 * chosen, tmp, 4);
        memcpy(reference, palette + 4 * p, 4);
    }
}

// Method 7: the luma weights with blue and red trading places, each
// channel's term added to the truncated sum before it.
uint32_t method_7_distance(const unsigned char* x, const unsigned char* ref) {
    const double db = 0.299 * x[2] - 0.299 * ref[2];
    const double dg = 0.587 * x[1] - 0.587 * ref[1];
    const double dr = 0.114 * x[0] - 0.114 * ref[0];
    const double t1 = std::trunc(db * db);
    const double t2 = std::trunc(t1 + dg * dg);
    const double t3 = std::trunc(t2 + dr * dr);
    const int da = x[3] - ref[3];
    return truncate_to_u32(t3) + 2u * static_cast<uint32_t>(da * da);
}

}  // namespace

// ---------------------------------------------------------------------------
// Dispatch

void sort_palette(LodePNGColorMode* mode, const unsigned char* image, unsigned w, unsigned h,
                  unsigned index_key, unsigned descending, unsigned alpha_mode, unsigned method,
                  float weight_r, float weight_g, float weight_b, float weight_a) {
    if (method == 0 || method > 44) return;  // 45 and unknown methods keep the order too
    if (!mode || !mode->palette || !image) return;
    const size_t palettesize = mode->palettesize;
    if (palettesize > 256) return;
    const auto n = static_cast<unsigned>(palettesize);
    unsigned char* palette = mode->palette;
    const uint64_t numpixels = static_cast<uint64_t>(w) * h;

    // These look every pixel up among all n entries.
    if (method == 36 || method == 37 || method >= 41) {
        if (n < 4) return;
        if (method >= 41 && numpixels == 0) return;
        palette_sort_cooccurrence(palette, n, image, w, h, method);
        return;
    }

    // The others order as many entries as the image has colours: with the
    // encoder's palette that is every entry; a palette with fewer entries
    // than the image has colours is ordered over its own entries only.
    const unsigned m = palette_count_colors(image, w, h, n);
    if (m < 4) return;
    if (method >= 10) {
        if (method <= 35) {
            palette_sort_chain(palette, m, image, w, h, method, weight_a);
        } else {
            palette_sort_cooccurrence(palette, m, image, w, h, method);
        }
        return;
    }
    switch (method) {
        case 1:
            method_1(palette, m, index_key, descending, alpha_mode);
            break;
        case 2:
            method_2(palette, m);
            break;
        case 3:
            method_3(palette, m, index_key, descending, alpha_mode, weight_r, weight_g, weight_b, weight_a);
            break;
        case 4:
            method_4(palette, m);
            break;
        case 6:
            chain_from_white(palette, m, numpixels, plain_distance);
            break;
        case 7:
            chain_from_white(palette, m, numpixels, method_7_distance);
            break;
        default:  // 5, 8, 9
            chain_from_white(palette, m, numpixels, [&](const unsigned char* x, const unsigned char* y) {
                const channel_squares s = squares(x, y);
                return truncate_to_u32(weight_r * static_cast<float>(s.r) + weight_g * static_cast<float>(s.g) +
                                       weight_b * static_cast<float>(s.b) + weight_a * static_cast<float>(s.a));
            });
            break;
    }
}

void palette_nearest_chain_order(const unsigned char* palette, unsigned n, unsigned char* order) {
    uint64_t keys[256];
    for (unsigned i = 0; i < n; ++i) keys[i] = i | (palette[4 * i + 3] == 255 ? opaque_bit : 0);
    chain_keys(keys, palette, n, 0, plain_distance);
    std::sort(keys, keys + n);
    for (unsigned i = 0; i < n; ++i) order[i] = static_cast<unsigned char>(keys[i]);
}
