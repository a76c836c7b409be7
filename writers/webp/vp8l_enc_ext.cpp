// The lossless stream encoder: palette, entropy analysis, transform choice,
// transforms, and the hand-over of the transformed image to the image coder.
//
// One encode runs in this order:
//   1. the palette: the caller's (palette_sorting 77, when it holds every
//      colour of the picture), or the image's own colours (at most 256),
//      ordered by a greedy ordering (1 to 9) or later by the co-occurrence
//      ordering (any other value);
//   2. histogram and transform block sizes from the method and the size;
//   3. an entropy mode: direct, spatial (predictor), subtract-green, both,
//      or palette, from an estimate of each one's cost over the pixels;
//   4. the transform flags from that mode, then the forcing settings, then
//      the fixed transform set;
//   5. the transforms in stream order (colour indexing, subtract-green,
//      predictor, cross-colour), each with its data as a small image;
//   6. the transformed image, by every LZ77 search asked for, smallest kept.
// The work runs through one libwebp worker executed on the calling thread.
#include "writers/webp/vp8l_enc_ext.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <utility>

#include "writers/webp/palette_orderings.h"
#include "writers/webp/vp8l_image_enc.h"

namespace {

// Entropy modes.
enum { mode_direct = 0, mode_spatial, mode_subtract_green, mode_spatial_subtract_green, mode_palette,
       // These values are stored in the trace's entropy_mode unchanged, so their order matches the
       // 0 to 4 listed in encode_ext.h.
       mode_palette_spatial };

// Images of more pixels than this order with greedy ordering 5 in place of 2.
constexpr uint64_t greedy_2_pixel_limit = 70000;
// The entropy image is made coarser until it has at most this many blocks.
constexpr int max_histogram_image_size = 2600;

// State of one encode, allocated zeroed by VP8LEncodeStreamExt and freed by release_encoder.
// transform_mem owns a single buffer into which argb, argb_scratch and transform_data point, so
// only transform_mem is freed. current_width is the width of argb's rows, which becomes narrower
// than the picture once palette indices are packed. palette holds the order written to the stream.
// refs and hash_chain are the LZ77 working state handed to the image coder.
struct vp8l_encoder {
    const WebPConfigExt* config;
    const WebPPicture* pic;
    uint32_t* argb;  // the image as it is coded: transformed, packed
    uint32_t* argb_scratch;
    uint32_t* transform_data;
    uint32_t* transform_mem;
    int current_width;
    int histo_bits;
    int transform_bits;
    int cache_bits;
    int use_cross_color;
    int use_subtract_green;
    int use_predict;
    int use_palette;
    int palette_size;
    uint32_t palette[MAX_PALETTE_SIZE];
    // The image's colours in ascending order: input of the co-occurrence
    // ordering.
    uint32_t palette_sorted[MAX_PALETTE_SIZE];
    VP8LBackwardRefs refs[4];
    VP8LHashChain hash_chain;
};

// One way to code the image: an entropy mode that sets the transforms, and LZ77 trials of which
// the first trial_count are handed to the image coder.
struct crunch_config {
    int entropy_mode;
    vp8l_lz77_trial trials[2];
    int trial_count;
};

// Everything the worker hook needs.
struct stream_params {
    const WebPConfigExt* config;
    const WebPPicture* picture;
    VP8LBitWriter* bw;
    vp8l_encoder* enc;
    int use_cache;
    crunch_config crunch[1];
    int crunch_count;
    int red_and_blue_always_zero;
    int low_effort;
    // How palette_ is filled in the hook: -1 already filled, else the
    // co-occurrence neighbourhood mode.
    int cooccurrence_mode;
    int palette_sorting;  // the ordering used, for the trace
    WebPAuxStats* stats;
    vp8l_trace* trace;
    WebPEncodingError err;
};

// Returns 0 so that a failing path can return its result directly. error_code is written through
// the const picture that libwebp's signatures pass.
int set_error(const WebPPicture* pic, WebPEncodingError err) {
    const_cast<WebPPicture*>(pic)->error_code = err;
    return 0;
}

// Compares instead of subtracting, because the difference of two 32-bit colours does not fit the
// int a qsort comparator returns.
int compare_argb(const void* a, const void* b) {
    const uint32_t x = *static_cast<const uint32_t*>(a);
    const uint32_t y = *static_cast<const uint32_t*>(b);
    return x < y ? -1 : x > y ? 1 : 0;
}

// ARGB -> palette index: open addressing over 1024 slots, the first entry
// of a colour winning.
struct palette_lookup {
    // At most 256 entries go into 1024 slots, so the table is never full and every probe ends at
    // an empty slot. An index of -1 marks an empty slot.
    uint32_t colour[1024];
    int16_t index[1024];

    // Multiplicative hash: the top 10 bits of the 32-bit product give a slot from 0 to 1023.
    static unsigned slot(uint32_t c) { return (c * 0x1e35a7bdu) >> 22; }

    void build(const uint32_t* palette, int n) {
        for (int16_t& i : index) i = -1;
        for (int i = 0; i < n; ++i) {
            unsigned s = slot(palette[i]);
            while (index[s] >= 0 && colour[s] != palette[i]) s = (s + 1) & 1023;
            // A colour already present keeps its first index, and a later duplicate in the palette
            // is skipped.
            if (index[s] >= 0) continue;
            colour[s] = palette[i];
            index[s] = static_cast<int16_t>(i);
        }
    }

    int find(uint32_t c) const {
        unsigned s = slot(c);
        while (index[s] >= 0) {
            if (colour[s] == c) return index[s];
            s = (s + 1) & 1023;
        }
        return -1;
    }
};

// True when every pixel of the picture is a colour of the palette.
bool palette_holds_picture(const WebPPicture* pic, const uint32_t* palette, int n, palette_lookup* lookup) {
    // Only a colour that differs from its left neighbour is looked up, and the run memory starts
    // afresh on each row.
    lookup->build(palette, n);
    for (int y = 0; y < pic->height; ++y) {
        const uint32_t* row = pic->argb + static_cast<size_t>(y) * pic->argb_stride;
        uint32_t last = 0;
        bool have_last = false;
        for (int x = 0; x < pic->width; ++x) {
            if (have_last && row[x] == last) continue;
            if (lookup->find(row[x]) < 0) return false;
            last = row[x];
            have_last = true;
        }
    }
    return true;
}

// Per-channel difference a - b, modulo 256.
uint32_t sub_pixels(uint32_t a, uint32_t b) {
    // Adding 0x00ff00ff puts 255 into the two empty bytes, so a borrow out of green is taken from
    // the byte above it and never reaches alpha; red and blue work the same way. Example: green
    // 0x00 minus 0x01 gives 0x00ff00ff - 0x100 = 0x00feffff, whose green byte is 0xff, that is -1
    // mod 256.
    const uint32_t alpha_green = 0x00ff00ffu + (a & 0xff00ff00u) - (b & 0xff00ff00u);
    const uint32_t red_blue = 0xff00ff00u + (a & 0x00ff00ffu) - (b & 0x00ff00ffu);
    return (alpha_green & 0xff00ff00u) | (red_blue & 0x00ff00ffu);
}

// The histograms of the entropy analysis.
enum {
    // Thirteen histograms of 256 bins, one after another in a single array. They cover each
    // channel as it is and as a difference, red and blue minus green for both cases, and the
    // hashed colours.
    histo_alpha, histo_alpha_pred, histo_green, histo_green_pred, histo_red, histo_red_pred, histo_blue,
    histo_blue_pred, histo_red_sub_green, histo_red_pred_sub_green, histo_blue_sub_green,
    histo_blue_pred_sub_green, histo_palette, histo_total
};

void add_channels(uint32_t* h, uint32_t pix, int alpha, int red, int green, int blue) {
    ++h[alpha * 256 + (pix >> 24)];
    ++h[red * 256 + ((pix >> 16) & 0xff)];
    ++h[green * 256 + ((pix >> 8) & 0xff)];
    ++h[blue * 256 + (pix & 0xff)];
}

void add_sub_green(uint32_t* h, uint32_t pix, int red, int blue) {
    const int green = static_cast<int>((pix >> 8) & 0xff);
    // Red and blue minus green, mod 256, as subtract-green would leave them.
    ++h[red * 256 + ((((pix >> 16) & 0xff) - green) & 0xff)];
    ++h[blue * 256 + (((pix & 0xff) - green) & 0xff)];
}

// Estimates the cost of each entropy mode from the pixels that neither
// repeat the previous pixel nor the one above (those cost almost nothing
// in any mode): direct, spatial (the difference to the previous pixel
// stands in for a predictor residual), subtract-green on both, and the
// palette (a hash of the colour, plus 8 bits per palette entry). The
// spatial modes pay for their predictor image. The smallest wins.
bool analyze_entropy(const uint32_t* argb, int width, int height, int stride, int palette_possible,
                     int palette_size, int transform_bits, int* mode, int* red_and_blue_always_zero) {
    uint32_t* h = static_cast<uint32_t*>(WebPSafeCalloc(histo_total * 256ull, sizeof(uint32_t)));
    if (h == nullptr) return false;
    // previous starts at the first pixel, so that pixel gives a diff of 0 and is skipped. previous
    // then carries over from the end of one row to the start of the next.
    uint32_t previous = argb[0];
    const uint32_t* previous_row = nullptr;
    for (int y = 0; y < height; ++y) {
        const uint32_t* row = argb + static_cast<size_t>(y) * stride;
        for (int x = 0; x < width; ++x) {
            const uint32_t pix = row[x];
            const uint32_t diff = sub_pixels(pix, previous);
            previous = pix;
            if (diff == 0 || (previous_row != nullptr && pix == previous_row[x])) continue;
            add_channels(h, pix, histo_alpha, histo_red, histo_green, histo_blue);
            add_channels(h, diff, histo_alpha_pred, histo_red_pred, histo_green_pred, histo_blue_pred);
            add_sub_green(h, pix, histo_red_sub_green, histo_blue_sub_green);
            add_sub_green(h, diff, histo_red_pred_sub_green, histo_blue_pred_sub_green);
            // Colours are hashed into 256 bins, and colours that share a bin count as one.
            ++h[histo_palette * 256 + ((pix * 0x9e3779b1u) >> 24)];
        }
        previous_row = row;
    }
    // A residual of 0 is always likely under a predictor.
    for (int i : {histo_alpha_pred, histo_green_pred, histo_red_pred, histo_blue_pred, histo_red_pred_sub_green,
                  histo_blue_pred_sub_green}) {
        ++h[i * 256];
    }
    float e[histo_total];
    for (int i = 0; i < histo_total; ++i) e[i] = VP8LBitsEntropy(h + i * 256, 256);
    // The number of predictor blocks. Each spatial mode pays a fixed number of bits per block for
    // its block data.
    const double tiles = static_cast<double>(VP8LSubSampleSize(width, transform_bits)) *
                         VP8LSubSampleSize(height, transform_bits);
    double cost[5];
    cost[mode_direct] = e[histo_alpha] + e[histo_red] + e[histo_green] + e[histo_blue];
    cost[mode_spatial] = e[histo_alpha_pred] + e[histo_red_pred] + e[histo_green_pred] + e[histo_blue_pred] +
                         tiles * std::log2(14.0);
    cost[mode_subtract_green] = e[histo_alpha] + e[histo_red_sub_green] + e[histo_green] + e[histo_blue_sub_green];
    cost[mode_spatial_subtract_green] = e[histo_alpha_pred] + e[histo_red_pred_sub_green] + e[histo_green_pred] +
                                        e[histo_blue_pred_sub_green] + tiles * std::log2(24.0);
    cost[mode_palette] = e[histo_palette] + palette_size * 8.0;
    // The palette mode competes only when a palette exists. On equal cost the lower mode wins,
    // because only a strictly smaller cost replaces best.
    const int last = palette_possible ? mode_palette : mode_spatial_subtract_green;
    int best = mode_direct;
    for (int m = mode_direct + 1; m <= last; ++m) {
        if (cost[m] < cost[best]) best = m;
    }
    *mode = best;
    static const int red_blue[4][2] = {{histo_red, histo_blue},
                                       {histo_red_pred, histo_blue_pred},
                                       {histo_red_sub_green, histo_blue_sub_green},
                                       {histo_red_pred_sub_green, histo_blue_pred_sub_green}};
    if (best == mode_palette) {
        *red_and_blue_always_zero = 1;  // an index image has red and blue 0
    } else {
        // Red and blue count as always zero when bins 1 to 255 of the chosen mode's red and blue
        // histograms are empty. The table above maps modes 0 to 3 to those histograms.
        bool zero = true;
        for (int i = 1; i < 256 && zero; ++i) {
            zero = h[red_blue[best][0] * 256 + i] == 0 && h[red_blue[best][1] * 256 + i] == 0;
        }
        *red_and_blue_always_zero = zero;
    }
    WebPSafeFree(h);
    return true;
}

int histogram_bits(int method, int palette_possible, int width, int height) {
    // Starts from 9 or 7 minus the method and grows until the entropy image has at most
    // max_histogram_image_size blocks, then clamps. Example: method 4, no palette, 1000 x 1000
    // pixels. Bits 3 give 125 x 125 = 15625 blocks, 4 give 63 x 63 = 3969, and 5 give 32 x 32 =
    // 1024, so the result is 5.
    int bits = (palette_possible ? 9 : 7) - method;
    while (bits < MAX_HUFFMAN_BITS &&
           static_cast<uint64_t>(VP8LSubSampleSize(width, bits)) * VP8LSubSampleSize(height, bits) >
               static_cast<uint64_t>(max_histogram_image_size)) {
        ++bits;
    }
    if (bits < MIN_HUFFMAN_BITS) bits = MIN_HUFFMAN_BITS;
    if (bits > MAX_HUFFMAN_BITS) bits = MAX_HUFFMAN_BITS;
    return bits;
}

int transform_bits(int method, int histo_bits) {
    // The block size of the predictor and cross-colour data is the histogram bits capped at 6, 5
    // or 4 by method. Example: method 6 with histogram bits 5 gives 4.
    const int max_bits = method < 4 ? 6 : method == 4 ? 5 : 4;
    return histo_bits < max_bits ? histo_bits : max_bits;
}

// The fixed transform sets: predictor, cross-colour, subtract-green.
void apply_transform_mode(vp8l_encoder* enc, int transform_mode) {
    static const struct {
        int mode, predict, cross, green;
    } sets[] = {{-1, 0, 0, 0}, {1, 0, 0, 1}, {2, 0, 1, 0}, {3, 1, 1, 0}, {4, 0, 1, 1},
                {5, 1, 1, 1},  {6, 1, 0, 1}, {7, 1, 0, 0}, {webp_transforms_rle_only, 1, 1, 0}};
    // Values not in the table, 0 among them, leave the flags as chosen. The value 66 is handled
    // after the loop.
    for (const auto& s : sets) {
        if (s.mode != transform_mode) continue;
        enc->use_predict = s.predict;
        enc->use_cross_color = s.cross;
        enc->use_subtract_green = s.green;
        return;
    }
    if (transform_mode == webp_transforms_no_triple && enc->use_predict && enc->use_cross_color &&
        enc->use_subtract_green) {
        enc->use_cross_color = 0;
    }
}

// The coded image, the predictor's scratch rows and the transform data, in
// one allocation.
bool allocate_transform_buffer(vp8l_encoder* enc, int width, int height) {
    // All sizes are in 32-bit words. The coded image gets width x height words even when the
    // palette later packs it narrower.
    const uint64_t image_size = static_cast<uint64_t>(width) * height;
    // The predictor works on a few rows of its own (with a pixel of margin
    // each) and a byte map of two rows; this is room for more than that.
    const uint64_t scratch_size = enc->use_predict ? 4ull * (static_cast<uint64_t>(width) + 2) + 64 : 0;
    // One word per transform block, shared by predictor and cross-colour. It is sized from the
    // full width, which is never smaller than the packed width that encode_transform_image uses.
    const uint64_t data_size = (enc->use_predict || enc->use_cross_color)
                                   ? static_cast<uint64_t>(VP8LSubSampleSize(width, enc->transform_bits)) *
                                         VP8LSubSampleSize(height, enc->transform_bits)
                                   : 0;
    uint32_t* mem = static_cast<uint32_t*>(WebPSafeMalloc(image_size + scratch_size + data_size, sizeof(uint32_t)));
    if (mem == nullptr) return false;
    enc->transform_mem = mem;
    enc->argb = mem;
    // Layout: the image first, then the scratch rows, then the transform data.
    enc->argb_scratch = enc->use_predict ? mem + image_size : nullptr;
    enc->transform_data = data_size ? mem + image_size + scratch_size : nullptr;
    enc->current_width = width;
    return true;
}

// Replaces every pixel by its palette index, packing 8, 4 or 2 indices to a
// pixel for palettes of at most 2, 4 or 16 colours.
bool apply_palette(vp8l_encoder* enc, int width, int height) {
    const WebPPicture* pic = enc->pic;
    const int n = enc->palette_size;
    // Example: 3 colours give xbits 2, so four indices share a word and a row of 10 pixels becomes
    // ceil(10 / 4) = 3 words.
    const int xbits = n <= 2 ? 3 : n <= 4 ? 2 : n <= 16 ? 1 : 0;
    // The lookup takes 6144 bytes and is taken from the heap rather than the stack.
    palette_lookup* lookup = static_cast<palette_lookup*>(WebPSafeMalloc(1ull, sizeof(palette_lookup)));
    uint8_t* row_indices = static_cast<uint8_t*>(WebPSafeMalloc(static_cast<uint64_t>(width), 1));
    if (lookup == nullptr || row_indices == nullptr) {
        WebPSafeFree(lookup);
        WebPSafeFree(row_indices);
        return false;
    }
    lookup->build(enc->palette, n);
    enc->current_width = static_cast<int>(VP8LSubSampleSize(width, xbits));
    for (int y = 0; y < height; ++y) {
        const uint32_t* src = pic->argb + static_cast<size_t>(y) * pic->argb_stride;
        uint32_t last = 0;
        int last_index = 0;
        for (int x = 0; x < width; ++x) {
            if (x == 0 || src[x] != last) {
                last = src[x];
                last_index = lookup->find(last);
                if (last_index < 0) last_index = 0;  // not reached: the palette holds every colour
            }
            row_indices[x] = static_cast<uint8_t>(last_index);
        }
        // Packs this row's indices into row y of argb at the packed width. argb was sized for the
        // full width, so the narrower rows fit.
        VP8LBundleColorMap(row_indices, width, xbits, enc->argb + static_cast<size_t>(y) * enc->current_width);
    }
    WebPSafeFree(lookup);
    WebPSafeFree(row_indices);
    return true;
}

// The colour-indexing transform: header, the palette as a one-row image of
// differences to the previous entry, and the index image.
WebPEncodingError encode_palette(VP8LBitWriter* bw, vp8l_encoder* enc, int width, int height, int low_effort) {
    const int n = enc->palette_size;
    uint32_t delta[MAX_PALETTE_SIZE];
    VP8LPutBits(bw, TRANSFORM_PRESENT, 1);
    VP8LPutBits(bw, COLOR_INDEXING_TRANSFORM, 2);
    // The palette size minus 1 goes in 8 bits, so 1 to 256 colours fit.
    VP8LPutBits(bw, static_cast<uint32_t>(n - 1), 8);
    delta[0] = enc->palette[0];
    // Each entry after the first is coded as its per-channel difference to the entry before, mod
    // 256.
    for (int i = 1; i < n; ++i) delta[i] = sub_pixels(enc->palette[i], enc->palette[i - 1]);
    const WebPEncodingError err = vp8l_encode_image_no_huffman(bw, delta, n, 1, 20, low_effort, enc->pic);
    if (err != VP8_ENC_OK) return err;
    // The index image replaces the pixels in argb. It is coded later, after the remaining
    // transforms, by encode_crunch.
    if (!apply_palette(enc, width, height)) return VP8_ENC_ERROR_OUT_OF_MEMORY;
    return VP8_ENC_OK;
}

void copy_picture(vp8l_encoder* enc, int width, int height) {
    const WebPPicture* pic = enc->pic;
    // Rows are packed at the image width, dropping the picture's stride.
    for (int y = 0; y < height; ++y) {
        std::memcpy(enc->argb + static_cast<size_t>(y) * width, pic->argb + static_cast<size_t>(y) * pic->argb_stride,
                    static_cast<size_t>(width) * sizeof(uint32_t));
    }
    enc->current_width = width;
}

WebPEncodingError encode_transform_image(VP8LBitWriter* bw, vp8l_encoder* enc, int type, int height,
                                         int low_effort) {
    const int bits = enc->transform_bits;
    VP8LPutBits(bw, TRANSFORM_PRESENT, 1);
    VP8LPutBits(bw, static_cast<uint32_t>(type), 2);
    // The block size bits minus 2, in 3 bits.
    VP8LPutBits(bw, static_cast<uint32_t>(bits - 2), 3);
    // The block image covers the coded width, which after palette packing is the packed width.
    return vp8l_encode_image_no_huffman(bw, enc->transform_data,
                                        static_cast<int>(VP8LSubSampleSize(enc->current_width, bits)),
                                        static_cast<int>(VP8LSubSampleSize(height, bits)),
                                        static_cast<int>(enc->config->base.quality), low_effort, enc->pic);
}

// One crunch configuration: transform flags, transforms, image.
WebPEncodingError encode_crunch(stream_params* p, const crunch_config& crunch, VP8LBitWriter* bw) {
    vp8l_encoder* enc = p->enc;
    const WebPConfigExt* config = p->config;
    const WebPPicture* pic = p->picture;
    const int width = pic->width, height = pic->height;
    const int m = crunch.entropy_mode;
    int percent = 0;

    // Flags from the entropy mode. Example: mode_spatial with method 4, where red and blue are not
    // always zero, gives predictor and cross-colour on and subtract-green off.
    enc->use_predict = m == mode_spatial || m == mode_spatial_subtract_green || m == mode_palette_spatial;
    enc->use_subtract_green = m == mode_subtract_green || m == mode_spatial_subtract_green;
    enc->use_cross_color =
        (config->base.method != 0 && !p->red_and_blue_always_zero) ? enc->use_predict : 0;
    // A forced palette needs a palette to force.
    enc->use_palette = (config->force_palette == 1 && enc->palette_size > 0) || m == mode_palette ||
                       m == mode_palette_spatial;
    // The forcing settings come before the fixed transform set. That set can still change the
    // three flags, but never use_palette.
    if (config->force_predictor == 1) {
        enc->use_predict = 1;
        enc->use_cross_color = 0;
        enc->use_subtract_green = 0;
    }
    apply_transform_mode(enc, config->transform_mode);

    enc->cache_bits = 0;
    VP8LBackwardRefsClear(&enc->refs[0]);
    VP8LBackwardRefsClear(&enc->refs[1]);

    // A previous crunch's buffer is released first, because the transform flags decide its size.
    WebPSafeFree(enc->transform_mem);
    enc->transform_mem = nullptr;
    if (!allocate_transform_buffer(enc, width, height)) return VP8_ENC_ERROR_OUT_OF_MEMORY;

    int cache_bits_max = p->use_cache ? MAX_COLOR_CACHE_BITS : 0;
    bool near_lossless_done = false;
#if (WEBP_NEAR_LOSSLESS == 1)
    // Near-lossless preprocessing writes straight into argb, and only when neither predictor nor
    // palette is used. near_lossless_done then skips the plain copy.
    if (config->base.near_lossless < 100 && !enc->use_predict && !enc->use_palette) {
        if (!VP8ApplyNearLossless(pic, config->base.near_lossless, enc->argb)) return VP8_ENC_ERROR_OUT_OF_MEMORY;
        near_lossless_done = true;
    }
#endif
    if (enc->use_palette) {
        // The co-occurrence ordering is deferred to this point, so it runs only when a palette is
        // actually used. It rewrites palette from the ascending palette_sorted.
        if (p->cooccurrence_mode >= 0) {
            if (!cooccurrence_palette_order(pic->argb, width, height, pic->argb_stride, enc->palette_sorted,
                                            enc->palette_size, enc->palette, p->cooccurrence_mode)) {
                return VP8_ENC_ERROR_OUT_OF_MEMORY;
            }
        }
        const WebPEncodingError err = encode_palette(bw, enc, width, height, p->low_effort);
        if (err != VP8_ENC_OK) return err;
        // With a palette the cache is capped at floor(log2 n) + 1 bits: 200 colours give 7 + 1 =
        // 8.
        if (p->use_cache) cache_bits_max = BitsLog2Floor(static_cast<uint32_t>(enc->palette_size)) + 1;
    } else if (!near_lossless_done) {
        copy_picture(enc, width, height);
    }

    const int w = enc->current_width;
    // argb's rows are contiguous at the coded width w, so subtract-green runs over w x height
    // words in one call.
    if (enc->use_subtract_green) {
        VP8LPutBits(bw, TRANSFORM_PRESENT, 1);
        VP8LPutBits(bw, SUBTRACT_GREEN, 2);
        VP8LSubtractGreenFromBlueAndRed(enc->argb, w * height);
    }
    if (enc->use_predict) {
        // Palette indices are kept exact: near-lossless is applied only to real colours.
        const int near_lossless = enc->use_palette ? 100 : config->base.near_lossless;
        if (!VP8LResidualImage(w, height, enc->transform_bits, p->low_effort, enc->argb, enc->argb_scratch,
                               enc->transform_data, near_lossless, config->base.exact, enc->use_subtract_green, pic,
                               0, &percent)) {
            // An error code already set on the picture is passed on; any other failure counts as
            // out of memory.
            return pic->error_code != VP8_ENC_OK ? pic->error_code : VP8_ENC_ERROR_OUT_OF_MEMORY;
        }
        const WebPEncodingError err = encode_transform_image(bw, enc, PREDICTOR_TRANSFORM, height, p->low_effort);
        if (err != VP8_ENC_OK) return err;
    }
    // transform_data is shared between the two transforms. The predictor's block data has already
    // gone into the stream before the cross-colour transform overwrites it.
    if (enc->use_cross_color) {
        if (!VP8LColorSpaceTransform(w, height, enc->transform_bits, static_cast<int>(config->base.quality),
                                     enc->argb, enc->transform_data, pic, 0, &percent)) {
            return pic->error_code != VP8_ENC_OK ? pic->error_code : VP8_ENC_ERROR_OUT_OF_MEMORY;
        }
        const WebPEncodingError err = encode_transform_image(bw, enc, CROSS_COLOR_TRANSFORM, height, p->low_effort);
        if (err != VP8_ENC_OK) return err;
    }
    // Closes the transform list; the image itself follows.
    VP8LPutBits(bw, !TRANSFORM_PRESENT, 1);

    // The colour cache size it settles on comes back in enc->cache_bits, which record_choice
    // reports.
    return vp8l_encode_image_internal(bw, enc->argb, &enc->hash_chain, enc->refs, w, height,
                                      static_cast<int>(config->base.quality), p->low_effort, crunch.trials,
                                      crunch.trial_count, cache_bits_max, enc->histo_bits, pic, &enc->cache_bits);
}

void record_choice(stream_params* p, const crunch_config& crunch) {
    // Called for each crunch that beats the best so far, so the values left at the end are those
    // of the kept stream. lossless_features packs the flags as 1 predictor, 2 cross-colour, 4
    // subtract-green and 8 palette.
    const vp8l_encoder* enc = p->enc;
    if (p->stats != nullptr) {
        WebPAuxStats* s = p->stats;
        s->lossless_features = (enc->use_predict ? 1u : 0u) | (enc->use_cross_color ? 2u : 0u) |
                               (enc->use_subtract_green ? 4u : 0u) | (enc->use_palette ? 8u : 0u);
        s->histogram_bits = enc->histo_bits;
        s->transform_bits = enc->transform_bits;
        s->cache_bits = enc->cache_bits;
        s->palette_size = enc->use_palette ? enc->palette_size : 0;
    }
    if (p->trace != nullptr) {
        vp8l_trace* t = p->trace;
        // Zeroed first, so palette entries past palette_size read 0.
        std::memset(t, 0, sizeof(*t));
        t->entropy_mode = crunch.entropy_mode;
        t->palette_sorting = p->palette_sorting;
        t->use_palette = enc->use_palette;
        t->use_predict = enc->use_predict;
        t->use_cross_color = enc->use_cross_color;
        t->use_subtract_green = enc->use_subtract_green;
        t->palette_size = enc->use_palette ? enc->palette_size : 0;
        if (enc->use_palette) std::memcpy(t->palette, enc->palette, sizeof(uint32_t) * enc->palette_size);
        t->histogram_bits = enc->histo_bits;
        t->transform_bits = enc->transform_bits;
        t->cache_bits = enc->cache_bits;
    }
}

// The worker hook: each crunch configuration written on its own, the
// smallest appended to the caller's bit writer.
int EncodeStreamHook(void* data, void* /*unused*/) {
    stream_params* p = static_cast<stream_params*>(data);
    VP8LBitWriter best, trial;
    // Both writers start zeroed, because the wipe-outs at the end run on them whether or not any
    // trial was written.
    std::memset(&best, 0, sizeof(best));
    std::memset(&trial, 0, sizeof(trial));
    bool have_best = false;
    uint64_t best_bits = 0;
    p->err = VP8_ENC_OK;
    for (int i = 0; i < p->crunch_count; ++i) {
        // Initial capacity: a quarter of a byte per pixel, plus 1024 bytes.
        if (!VP8LBitWriterInit(&trial, static_cast<size_t>(p->picture->width) * p->picture->height / 4 + 1024)) {
            p->err = VP8_ENC_ERROR_OUT_OF_MEMORY;
            break;
        }
        p->err = encode_crunch(p, p->crunch[i], &trial);
        // The bit writer flags a failed growth in error_, which counts as out of memory.
        if (p->err == VP8_ENC_OK && trial.error_) p->err = VP8_ENC_ERROR_OUT_OF_MEMORY;
        if (p->err != VP8_ENC_OK) break;
        // Size in bits: the whole bytes written plus the bits still held in the accumulator.
        const uint64_t bits = static_cast<uint64_t>(trial.cur_ - trial.buf_) * 8 + static_cast<uint64_t>(trial.used_);
        if (!have_best || bits < best_bits) {
            // The winner moves into best and the former best into trial, which is wiped below.
            std::swap(trial, best);
            have_best = true;
            best_bits = bits;
            record_choice(p, p->crunch[i]);
        }
        VP8LBitWriterWipeOut(&trial);
    }
    // Only the winning stream reaches the caller's writer; after an error nothing is appended.
    if (p->err == VP8_ENC_OK && have_best) {
        vp8l_append_bits(p->bw, &best);
        if (p->bw->error_) p->err = VP8_ENC_ERROR_OUT_OF_MEMORY;
    }
    VP8LBitWriterWipeOut(&trial);
    VP8LBitWriterWipeOut(&best);
    return p->err == VP8_ENC_OK;
}

void release_encoder(vp8l_encoder* enc) {
    if (enc == nullptr) return;
    VP8LHashChainClear(&enc->hash_chain);
    for (VP8LBackwardRefs& r : enc->refs) VP8LBackwardRefsClear(&r);
    WebPSafeFree(enc->transform_mem);
    WebPSafeFree(enc);
}

// Fills the encoder's palette by `sorting` (low byte of palette_sorting).
// Sets p->cooccurrence_mode when the order is left to the hook. False when
// the caller's palette cannot be checked for lack of memory.
bool choose_palette(vp8l_encoder* enc, stream_params* p, int sorting, const uint32_t* palette,
                    uint16_t palette_size) {
    const WebPPicture* pic = enc->pic;
    p->cooccurrence_mode = -1;
    p->palette_sorting = sorting;
    // The caller's palette is used as given, including duplicates and colours absent from the
    // picture, as long as it holds every pixel's colour.
    if (sorting == webp_sort_caller_palette && palette_size > 0 && palette != nullptr) {
        palette_lookup* lookup = static_cast<palette_lookup*>(WebPSafeMalloc(1ull, sizeof(palette_lookup)));
        if (lookup == nullptr) return false;
        const bool usable = palette_holds_picture(pic, palette, palette_size, lookup);
        WebPSafeFree(lookup);
        if (usable) {
            std::memcpy(enc->palette, palette, sizeof(uint32_t) * palette_size);
            enc->palette_size = palette_size;
            return true;
        }
        // A colour of the picture is missing from the caller's palette (a
        // step changed the colours after the PNG was read): the image's own
        // colours, as with ordering 0, so that the output still holds
        // every pixel.
        sorting = webp_sort_cooccurrence;
        p->palette_sorting = sorting;
    }
    if (sorting >= webp_sort_greedy_first && sorting <= webp_sort_greedy_last) {
        const int n = WebPGetColorPalette(pic, enc->palette);
        // A count above MAX_PALETTE_SIZE means no palette, and palette_size 0 then turns off every
        // palette path.
        enc->palette_size = n > MAX_PALETTE_SIZE ? 0 : n;
        if (enc->palette_size == 0) return true;
        std::qsort(enc->palette, static_cast<size_t>(enc->palette_size), sizeof(uint32_t), compare_argb);
        int ordering = sorting;
        // Example: 300 x 300 = 90000 pixels exceed 70000, so ordering 2 becomes 5.
        if (ordering == 2 && static_cast<uint64_t>(pic->width) * pic->height > greedy_2_pixel_limit) ordering = 5;
        // Orderings 6 to 9 also reach this call and keep the ascending order.
        greedy_palette_order(enc->palette, enc->palette_size, ordering);
        return true;
    }
    // Every other low byte lands here, including 0, 10, 11, and 77 without a caller palette. The
    // value becomes encode_crunch's co-occurrence mode, and a mode that counts nothing keeps the
    // ascending order.
    const int n = WebPGetColorPalette(pic, enc->palette_sorted);
    enc->palette_size = n > MAX_PALETTE_SIZE ? 0 : n;
    if (enc->palette_size == 0) return true;
    std::qsort(enc->palette_sorted, static_cast<size_t>(enc->palette_size), sizeof(uint32_t), compare_argb);
    // palette gets the ascending order too, so it is complete even if it is never reordered.
    std::memcpy(enc->palette, enc->palette_sorted, sizeof(uint32_t) * enc->palette_size);
    p->cooccurrence_mode = sorting;
    return true;
}

}  // namespace

int VP8LEncodeStreamExt(const WebPConfigExt* config, const WebPPicture* picture, VP8LBitWriter* bw, int use_cache,
                        const uint32_t* palette, uint16_t palette_size, vp8l_trace* trace) {
    // Without a picture no error code can be set. With one, every failure below records its reason
    // on it.
    if (config == nullptr || picture == nullptr || bw == nullptr) return 0;
    if (picture->argb == nullptr) return set_error(picture, VP8_ENC_ERROR_NULL_PARAMETER);
    if (palette_size > MAX_PALETTE_SIZE) return set_error(picture, VP8_ENC_ERROR_INVALID_CONFIGURATION);
    const int width = picture->width, height = picture->height;
    const int method = config->base.method;

    vp8l_encoder* enc = static_cast<vp8l_encoder*>(WebPSafeCalloc(1ull, sizeof(vp8l_encoder)));
    if (enc == nullptr) return set_error(picture, VP8_ENC_ERROR_OUT_OF_MEMORY);
    enc->config = config;
    enc->pic = picture;
    VP8LEncDspInit();

    stream_params p;
    std::memset(&p, 0, sizeof(p));
    p.config = config;
    p.picture = picture;
    p.bw = bw;
    p.enc = enc;
    p.use_cache = use_cache;
    p.stats = picture->stats;
    p.trace = trace;
    // Method 0 or quality 0 takes the low-effort path: direct mode without entropy analysis.
    p.low_effort = method == 0 || config->base.quality == 0.f;

    if (!choose_palette(enc, &p, config->palette_sorting & 0xff, palette, palette_size)) {
        release_encoder(enc);
        return set_error(picture, VP8_ENC_ERROR_OUT_OF_MEMORY);
    }
    const int palette_possible = enc->palette_size > 0;

    enc->histo_bits = histogram_bits(method, palette_possible, width, height);
    enc->transform_bits = transform_bits(method, enc->histo_bits);
    // Palettes of up to 16 colours also get the second trial, kLZ77Box.
    const int trial_count = (palette_possible && enc->palette_size <= 16) ? 2 : 1;

    int mode = mode_direct;
    int red_and_blue_always_zero = 0;
    if (p.low_effort) {
        mode = mode_direct;
    } else if (palette_possible && enc->palette_size <= 16) {
        mode = mode_palette;
        red_and_blue_always_zero = 1;
    } else if (!analyze_entropy(picture->argb, width, height, picture->argb_stride, palette_possible,
                                enc->palette_size, enc->transform_bits, &mode, &red_and_blue_always_zero)) {
        // Its histograms could not be allocated: a guessed mode would give
        // another stream, so the encode fails.
        release_encoder(enc);
        return set_error(picture, VP8_ENC_ERROR_OUT_OF_MEMORY);
    }

    crunch_config& crunch = p.crunch[0];
    crunch.entropy_mode = mode;
    const int do_no_cache = config->try_no_cache == 1;
    // Mode 33 restricts the search to a single run-length trial.
    if (config->transform_mode == webp_transforms_rle_only) {
        crunch.trials[0] = {kLZ77RLE, do_no_cache};
        crunch.trial_count = 1;
    } else {
        crunch.trials[0] = {kLZ77Standard | kLZ77RLE, do_no_cache};
        crunch.trials[1] = {kLZ77Box, do_no_cache};
        crunch.trial_count = trial_count;
    }
    p.crunch_count = 1;
    p.red_and_blue_always_zero = red_and_blue_always_zero;

    const int pixels = width * height;
    // The ceiling of pixels / MAX_REFS_BLOCK_PER_IMAGE, the block size of each reference buffer.
    const int block_size = (pixels - 1) / MAX_REFS_BLOCK_PER_IMAGE + 1;
    for (VP8LBackwardRefs& r : enc->refs) VP8LBackwardRefsInit(&r, block_size);
    if (!VP8LHashChainInit(&enc->hash_chain, pixels)) {
        release_encoder(enc);
        return set_error(picture, VP8_ENC_ERROR_OUT_OF_MEMORY);
    }

    // One worker, executed synchronously on this thread.
    const WebPWorkerInterface* const worker_interface = WebPGetWorkerInterface();
    WebPWorker worker;
    worker_interface->Init(&worker);
    worker.hook = EncodeStreamHook;
    worker.data1 = &p;
    worker.data2 = nullptr;
    worker_interface->Execute(&worker);
    // ok is the hook's result, and p.err carries the reason for a failure.
    const int ok = worker_interface->Sync(&worker);
    worker_interface->End(&worker);

    release_encoder(enc);
    if (!ok) return set_error(picture, p.err != VP8_ENC_OK ? p.err : VP8_ENC_ERROR_OUT_OF_MEMORY);
    return 1;
}

int VP8LEncodeImageExt(const WebPConfigExt* config, const WebPPicture* picture, const uint32_t* palette,
                       uint16_t palette_size, vp8l_trace* trace) {
    if (picture == nullptr) return 0;
    if (config == nullptr || picture->argb == nullptr) return set_error(picture, VP8_ENC_ERROR_NULL_PARAMETER);
    const int width = picture->width, height = picture->height;
    int percent = 0;
    VP8LBitWriter bw;
    // Initial writer capacity: one byte per pixel for graphics, two otherwise.
    const size_t initial_size = config->base.image_hint == WEBP_HINT_GRAPH
                                    ? static_cast<size_t>(width) * height
                                    : static_cast<size_t>(width) * height * 2;
    if (!VP8LBitWriterInit(&bw, initial_size)) return set_error(picture, VP8_ENC_ERROR_OUT_OF_MEMORY);

    int ok = 0;
    // Progress 1, 5, 90 and 100 mark the stages, and a refused report ends the encode with
    // USER_ABORT.
    if (!WebPReportProgress(picture, 1, &percent)) {
        set_error(picture, VP8_ENC_ERROR_USER_ABORT);
        goto done;
    }
    if (picture->stats != nullptr) {
        WebPAuxStats* stats = picture->stats;
        std::memset(stats, 0, sizeof(*stats));
        // Lossless output, so every PSNR entry is reported as 99.
        for (float& psnr : stats->PSNR) psnr = 99.f;
    }
    // Stream header: width and height minus 1, the alpha bit from the picture's transparency, then
    // the version.
    VP8LPutBits(&bw, static_cast<uint32_t>(width - 1), VP8L_IMAGE_SIZE_BITS);
    VP8LPutBits(&bw, static_cast<uint32_t>(height - 1), VP8L_IMAGE_SIZE_BITS);
    VP8LPutBits(&bw, WebPPictureHasTransparency(picture) ? 1 : 0, 1);
    VP8LPutBits(&bw, VP8L_VERSION, VP8L_VERSION_BITS);
    if (bw.error_) {
        set_error(picture, VP8_ENC_ERROR_OUT_OF_MEMORY);
        goto done;
    }
    if (!WebPReportProgress(picture, 5, &percent)) {
        set_error(picture, VP8_ENC_ERROR_USER_ABORT);
        goto done;
    }
    // With use_cache 1 the colour cache may be used. On failure the stream has already set the
    // picture's error.
    if (!VP8LEncodeStreamExt(config, picture, &bw, 1, palette, palette_size, trace)) goto done;
    if (!WebPReportProgress(picture, 90, &percent)) {
        set_error(picture, VP8_ENC_ERROR_USER_ABORT);
        goto done;
    }
    {
        // These declarations sit in their own block because the gotos above may not jump past
        // initialised variables into their scope; done lies after the block.
        const uint8_t* data = VP8LBitWriterFinish(&bw);
        if (bw.error_) {
            set_error(picture, VP8_ENC_ERROR_OUT_OF_MEMORY);
            goto done;
        }
        const size_t stream_size = VP8LBitWriterNumBytes(&bw);
        // The chunk payload is the signature byte plus the stream. The RIFF size adds the WEBP
        // tag, the chunk header and a pad byte that makes odd payloads even. Example: a 100-byte
        // stream gives a chunk of 101, a pad of 1, and a RIFF size of 4 + 8 + 101 + 1 = 114.
        const uint64_t chunk_size = VP8L_SIGNATURE_SIZE + static_cast<uint64_t>(stream_size);
        const uint64_t pad = chunk_size & 1;
        const uint64_t riff_size = TAG_SIZE + CHUNK_HEADER_SIZE + chunk_size + pad;
        if (riff_size > MAX_CHUNK_PAYLOAD) {
            set_error(picture, VP8_ENC_ERROR_FILE_TOO_BIG);
            goto done;
        }
        uint8_t header[RIFF_HEADER_SIZE + CHUNK_HEADER_SIZE + VP8L_SIGNATURE_SIZE] = {
            'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'E', 'B', 'P', 'V', 'P', '8', 'L', 0, 0, 0, 0, VP8L_MAGIC_BYTE};
        // Both sizes are stored little-endian, at bytes 4 and 16 of the header.
        for (int i = 0; i < 4; ++i) {
            header[4 + i] = static_cast<uint8_t>(riff_size >> (8 * i));
            header[16 + i] = static_cast<uint8_t>(chunk_size >> (8 * i));
        }
        const uint8_t zero = 0;
        if (!picture->writer(header, sizeof(header), picture) || !picture->writer(data, stream_size, picture) ||
            (pad && !picture->writer(&zero, 1, picture))) {
            set_error(picture, VP8_ENC_ERROR_BAD_WRITE);
            goto done;
        }
        if (!WebPReportProgress(picture, 100, &percent)) {
            set_error(picture, VP8_ENC_ERROR_USER_ABORT);
            goto done;
        }
        if (picture->stats != nullptr) {
            // The RIFF size plus the 8 bytes of the RIFF header itself gives the size of the whole
            // file.
            picture->stats->coded_size = static_cast<int>(CHUNK_HEADER_SIZE + riff_size);
            picture->stats->lossless_size = static_cast<int>(stream_size);
        }
        ok = 1;
    }
done:
    // Every path after the writer's set-up passes here, so the writer is always wiped.
    VP8LBitWriterWipeOut(&bw);
    return ok;
}

// libwebp's own entry points, for the library's units that call them.
extern "C" int VP8LEncodeImage(const WebPConfig* const config, const WebPPicture* const picture) {
    if (config == nullptr) return picture != nullptr ? set_error(picture, VP8_ENC_ERROR_NULL_PARAMETER) : 0;
    WebPConfigExt ext;
    // A zeroed extension means no forcing, ordering 0 (co-occurrence), transform mode 0 (as
    // chosen), no extra trial without cache, no palette and no trace.
    std::memset(&ext, 0, sizeof(ext));
    ext.base = *config;
    return VP8LEncodeImageExt(&ext, picture, nullptr, 0, nullptr);
}

extern "C" int VP8LEncodeStream(const WebPConfig* const config, const WebPPicture* const picture,
                                VP8LBitWriter* const bw, int use_cache) {
    if (config == nullptr) return picture != nullptr ? set_error(picture, VP8_ENC_ERROR_NULL_PARAMETER) : 0;
    WebPConfigExt ext;
    // The same zeroed extension serves the stream entry, which keeps the caller's writer and cache
    // choice.
    std::memset(&ext, 0, sizeof(ext));
    ext.base = *config;
    return VP8LEncodeStreamExt(&ext, picture, bw, use_cache, nullptr, 0, nullptr);
}
