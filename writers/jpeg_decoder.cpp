#include "writers/jpeg_decoder.h"

#include <cstdlib>
#include <cstring>

namespace {

// The natural (row-major) position of each zigzag index.
const unsigned char kZigzag[64] = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
    41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
    30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

inline unsigned char clip(int64_t v) { return v < 0 ? 0 : v > 255 ? 255 : static_cast<unsigned char>(v); }

inline uint32_t read16(const unsigned char* p) { return (uint32_t{p[0]} << 8) | p[1]; }

bool is_power_of_two(uint32_t v) { return v != 0 && (v & (v - 1)) == 0; }

// A dequantised coefficient of a valid 8-bit JPEG stays far below 2^20 in
// magnitude (at most 2^11 quantised, times 255); hostile data can carry
// more. Clamping there changes no valid image and keeps the transform's
// 64-bit intermediates far from overflow.
constexpr int64_t kCoefficientLimit = int64_t{1} << 20;

inline int32_t clamp_coefficient(int64_t v) {
    if (v > kCoefficientLimit) v = kCoefficientLimit;
    if (v < -kCoefficientLimit) v = -kCoefficientLimit;
    return static_cast<int32_t>(v);
}

// Fixed-point cosines of the transform: Wk = 2048 x sqrt(2) x cos(k x pi / 16).
constexpr int64_t W1 = 2841, W2 = 2676, W3 = 2408, W5 = 1609, W6 = 1108, W7 = 565;

// One 8-point inverse transform of v[0..7] (natural order) into r[0..7],
// before the pass's final scaling. The even inputs 0 and 4 are scaled by
// kScale (0 rounded by kRound0); each rotation of the odd and even parts
// adds kRound and shifts down by kShift. The row pass keeps every product
// (no rounding, no shift); the column pass drops 3 bits at each rotation.
template <int64_t kScale, int64_t kRound0, int64_t kRound, int kShift>
inline void idct_1d(const int64_t v[8], int64_t r[8]) {
    int64_t x0 = v[0] * kScale + kRound0, x1 = v[4] * kScale;
    int64_t x2 = v[6], x3 = v[2], x4 = v[1], x5 = v[7], x6 = v[5], x7 = v[3];
    int64_t x8 = W7 * (x4 + x5) + kRound;
    x4 = (x8 + (W1 - W7) * x4) >> kShift;
    x5 = (x8 - (W1 + W7) * x5) >> kShift;
    x8 = W3 * (x6 + x7) + kRound;
    x6 = (x8 - (W3 - W5) * x6) >> kShift;
    x7 = (x8 - (W3 + W5) * x7) >> kShift;
    x8 = x0 + x1;
    x0 -= x1;
    x1 = W6 * (x3 + x2) + kRound;
    x2 = (x1 - (W2 + W6) * x2) >> kShift;
    x3 = (x1 + (W2 - W6) * x3) >> kShift;
    x1 = x4 + x6;
    x4 -= x6;
    x6 = x5 + x7;
    x5 -= x7;
    x7 = x8 + x3;
    x8 -= x3;
    x3 = x0 + x2;
    x0 -= x2;
    x2 = (181 * (x4 + x5) + 128) >> 8;
    x4 = (181 * (x4 - x5) + 128) >> 8;
    r[0] = x7 + x1;
    r[1] = x3 + x2;
    r[2] = x0 + x4;
    r[3] = x8 + x6;
    r[4] = x8 - x6;
    r[5] = x0 - x4;
    r[6] = x3 - x2;
    r[7] = x7 - x1;
}

// Row pass: one row of 8 coefficients, in place, scaled up by 8.
void idct_row(int32_t* b) {
    if (!(b[1] | b[2] | b[3] | b[4] | b[5] | b[6] | b[7])) {
        const int32_t dc = b[0] * 8;
        for (int i = 0; i < 8; ++i) b[i] = dc;
        return;
    }
    const int64_t v[8] = {b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7]};
    int64_t r[8];
    idct_1d<2048, 128, 0, 0>(v, r);
    for (int i = 0; i < 8; ++i) b[i] = static_cast<int32_t>(r[i] >> 8);
}

// Column pass: one column (entries 8 apart) to 8 samples `stride` apart.
void idct_column(const int32_t* c, unsigned char* out, size_t stride) {
    if (!(c[8] | c[16] | c[24] | c[32] | c[40] | c[48] | c[56])) {
        const unsigned char v = clip(((int64_t{c[0]} + 32) >> 6) + 128);
        for (int i = 0; i < 8; ++i) out[i * stride] = v;
        return;
    }
    const int64_t v[8] = {c[0], c[8], c[16], c[24], c[32], c[40], c[48], c[56]};
    int64_t r[8];
    idct_1d<256, 8192, 4, 3>(v, r);
    for (int i = 0; i < 8; ++i) out[i * stride] = clip((r[i] >> 14) + 128);
}

inline unsigned char filter_clip(int v) { return clip((v + 64) >> 7); }

}  // namespace

void jpeg_idct_block(int32_t* coefficients, unsigned char* out, size_t stride) {
    for (int row = 0; row < 8; ++row) idct_row(coefficients + row * 8);
    for (int column = 0; column < 8; ++column) idct_column(coefficients + column, out + column, stride);
}

// The doubling filter: each output sample is a four-tap mix of the two
// nearest inputs and their outer neighbours (weights in 128ths), with
// three-tap forms at the two ends. A line of one sample doubles it; a line
// of two takes the end forms with the missing third sample replaced by its
// nearest one, mirrored so that both halves are weighted alike.
void jpeg_upsample_line(const unsigned char* s, size_t step, uint32_t n, unsigned char* out, size_t out_step) {
    auto in = [&](uint32_t i) { return int{s[i * step]}; };
    auto put = [&](uint32_t i, unsigned char v) { out[i * out_step] = v; };
    if (n == 1) {
        put(0, s[0]);
        put(1, s[0]);
        return;
    }
    if (n == 2) {
        put(0, s[0]);
        put(1, filter_clip(96 * in(0) + 32 * in(1)));
        put(2, filter_clip(32 * in(0) + 96 * in(1)));
        put(3, s[step]);
        return;
    }
    put(0, filter_clip(139 * in(0) - 11 * in(1)));
    put(1, filter_clip(104 * in(0) + 27 * in(1) - 3 * in(2)));
    put(2, filter_clip(28 * in(0) + 109 * in(1) - 9 * in(2)));
    for (uint32_t x = 0; x + 3 < n; ++x) {
        put(2 * x + 3, filter_clip(-9 * in(x) + 111 * in(x + 1) + 29 * in(x + 2) - 3 * in(x + 3)));
        put(2 * x + 4, filter_clip(-3 * in(x) + 29 * in(x + 1) + 111 * in(x + 2) - 9 * in(x + 3)));
    }
    put(2 * n - 3, filter_clip(28 * in(n - 1) + 109 * in(n - 2) - 9 * in(n - 3)));
    put(2 * n - 2, filter_clip(104 * in(n - 1) + 27 * in(n - 2) - 3 * in(n - 3)));
    put(2 * n - 1, filter_clip(139 * in(n - 1) - 11 * in(n - 2)));
}


void jpeg_decoder_init(jpeg_decoder* d) {
    std::memset(static_cast<void*>(d), 0, sizeof *d);
    std::memcpy(d->zigzag, kZigzag, sizeof d->zigzag);
    d->alloc_hook = std::malloc;
    d->release_hook = std::free;
}

void jpeg_decoder_cleanup(jpeg_decoder* d) {
    for (jpeg_component& c : d->components) {
        if (c.plane) d->release_hook(c.plane);
        c.plane = nullptr;
    }
    if (d->rgb_pixels) d->release_hook(d->rgb_pixels);
    d->rgb_pixels = nullptr;
}

void jpeg_decoder_release::operator()(jpeg_decoder* d) const {
    jpeg_decoder_cleanup(d);
    std::free(d);
}

jpeg_decoder_ptr jpeg_decoder_create() {
    jpeg_decoder* d = static_cast<jpeg_decoder*>(std::malloc(sizeof(jpeg_decoder)));
    if (d) jpeg_decoder_init(d);
    return jpeg_decoder_ptr(d);
}

void jpeg_decode_dht(jpeg_decoder* d) {
    while (d->segment_left >= 17 && d->error == JPEG_OK) {
        const unsigned char b = d->cursor[0];
        if (b & 0xEC) {
            d->error = JPEG_SYNTAX;
            return;
        }
        if (b & 0x02) {
            d->error = JPEG_UNSUPPORTED;
            return;
        }
        jpeg_huffman_entry* table = d->huffman_lookup[(b | (b >> 3)) & 3];
        const unsigned char* counts = d->cursor + 1;
        d->cursor += 17;
        d->segment_left -= 17;
        uint32_t filled = 0;
        for (uint32_t length = 1; length <= 16; ++length) {
            const uint32_t n = counts[length - 1];
            if (n > static_cast<uint32_t>(d->segment_left)) {
                d->error = JPEG_SYNTAX;
                return;
            }
            const uint32_t span = 1u << (16 - length);
            for (uint32_t k = 0; k < n; ++k) {
                if (filled + span > 65536) {
                    d->error = JPEG_SYNTAX;
                    return;
                }
                const jpeg_huffman_entry e = {static_cast<uint8_t>(length), d->cursor[k]};
                for (uint32_t j = 0; j < span; ++j) table[filled + j] = e;
                filled += span;
            }
            d->cursor += n;
            d->segment_left -= static_cast<int32_t>(n);
        }
        for (; filled < 65536; ++filled) table[filled] = jpeg_huffman_entry{0, 0};
    }
    if (d->error == JPEG_OK && d->segment_left != 0) d->error = JPEG_SYNTAX;
}

namespace {

// Shifts whole bytes into the bit buffer until it holds at least n (at most
// 16) bits. Past the end of the data the stream reads as 1-bits. FF 00 is a
// stuffed FF; FF D9 ends the data; FF D0 to FF D7 (restart markers) are
// shifted in whole, for the restart check to find.
void fill_bits(jpeg_decoder* d, uint32_t n) {
    while (d->bit_count < n) {
        uint32_t bits = 0xFF, count = 8;
        if (d->bytes_left > 0) {
            const unsigned char byte = *d->cursor++;
            --d->bytes_left;
            bits = byte;
            if (byte == 0xFF) {
                if (d->bytes_left <= 0) {
                    d->error = JPEG_SYNTAX;
                } else {
                    const unsigned char next = *d->cursor;
                    if (next == 0x00) {
                        ++d->cursor;
                        --d->bytes_left;
                    } else if (next == 0xD9) {
                        d->bytes_left = 0;
                    } else if (next >= 0xD0 && next <= 0xD7) {
                        ++d->cursor;
                        --d->bytes_left;
                        bits = 0xFF00u | next;
                        count = 16;
                    } else {
                        d->error = JPEG_SYNTAX;
                    }
                }
            }
        }
        d->bit_buffer = (d->bit_buffer << count) | bits;
        d->bit_count += count;
    }
}

}  // namespace

uint32_t jpeg_get_bits(jpeg_decoder* d, uint32_t n) {
    if (n == 0) return 0;
    fill_bits(d, n);
    d->bit_count -= n;
    return (d->bit_buffer >> d->bit_count) & ((1u << n) - 1);
}

namespace {

// The segment's 16-bit length, which counts its own two bytes; on return
// segment_left is the content that follows. 0 (and error 5) when the length
// is shorter than itself or runs past the data.
uint32_t read_segment_length(jpeg_decoder* d) {
    if (d->bytes_left < 2) {
        d->error = JPEG_SYNTAX;
        return 0;
    }
    const uint32_t length = read16(d->cursor);
    if (length < 2 || length > static_cast<uint32_t>(d->bytes_left)) {
        d->error = JPEG_SYNTAX;
        return 0;
    }
    d->cursor += 2;
    d->bytes_left -= 2;
    d->segment_left = static_cast<int32_t>(length - 2);
    return length;
}

void decode_sof(jpeg_decoder* d) {
    // A second frame header would replace planes the first one allocated.
    if (d->component_count != 0) {
        d->error = JPEG_SYNTAX;
        return;
    }
    if (d->segment_left < 9) {
        d->error = JPEG_SYNTAX;
        return;
    }
    const unsigned char* p = d->cursor;
    if (p[0] != 8) {
        d->error = JPEG_UNSUPPORTED;
        return;
    }
    const uint32_t h = read16(p + 1), w = read16(p + 3), count = p[5];
    if (count != 1 && count != 3) {
        d->error = JPEG_UNSUPPORTED;
        return;
    }
    if (static_cast<uint32_t>(d->segment_left - 6) < 3 * count) {
        d->error = JPEG_SYNTAX;
        return;
    }
    // A width of 0 is no image; a height of 0 would need a DNL segment,
    // which this decoder does not read.
    if (w == 0) {
        d->error = JPEG_SYNTAX;
        return;
    }
    if (h == 0 || uint64_t{w} * h > JPEG_MAX_PIXELS) {
        d->error = JPEG_UNSUPPORTED;
        return;
    }
    uint32_t h_max = 1, v_max = 1;
    for (uint32_t i = 0; i < count; ++i) {
        const unsigned char* q = p + 6 + 3 * i;
        jpeg_component& c = d->components[i];
        c.id = q[0];
        c.h_factor = q[1] >> 4;
        c.v_factor = q[1] & 15;
        if (c.h_factor == 0 || c.v_factor == 0 || q[2] > 3) {
            d->error = JPEG_SYNTAX;
            return;
        }
        if (!is_power_of_two(c.h_factor) || !is_power_of_two(c.v_factor)) {
            d->error = JPEG_UNSUPPORTED;
            return;
        }
        // A single-component scan is not interleaved: its MCU is one block,
        // whatever sampling factors the header gives.
        if (count == 1) c.h_factor = c.v_factor = 1;
        c.quant_index = q[2];
        d->quant_used |= 1u << q[2];
        if (c.h_factor > h_max) h_max = c.h_factor;
        if (c.v_factor > v_max) v_max = c.v_factor;
    }
    d->width = w;
    d->height = h;
    d->mcu_width = 8 * h_max;
    d->mcu_height = 8 * v_max;
    d->mcus_across = (w + d->mcu_width - 1) / d->mcu_width;
    d->mcus_down = (h + d->mcu_height - 1) / d->mcu_height;
    for (uint32_t i = 0; i < count; ++i) {
        jpeg_component& c = d->components[i];
        c.width = static_cast<uint32_t>((uint64_t{w} * c.h_factor + h_max - 1) / h_max);
        c.height = static_cast<uint32_t>((uint64_t{h} * c.v_factor + v_max - 1) / v_max);
        c.stride = d->mcus_across * c.h_factor * 8;
        const uint64_t rows = uint64_t{d->mcus_down} * c.v_factor * 8;
        c.plane = static_cast<unsigned char*>(d->alloc_hook(static_cast<size_t>(uint64_t{c.stride} * rows)));
        if (!c.plane) {
            d->error = JPEG_NO_MEMORY;
            d->component_count = count;
            return;
        }
    }
    d->component_count = count;
    if (count == 3) {
        d->rgb_pixels = static_cast<unsigned char*>(d->alloc_hook(static_cast<size_t>(uint64_t{w} * h * 3)));
        if (!d->rgb_pixels) d->error = JPEG_NO_MEMORY;
    }
}

// One Huffman symbol and the value of its extra bits. On an invalid code:
// error 5, symbol 0 and value 0, nothing consumed.
int32_t decode_value(jpeg_decoder* d, const jpeg_huffman_entry* table, uint32_t* symbol) {
    fill_bits(d, 16);
    const jpeg_huffman_entry e = table[(d->bit_buffer >> (d->bit_count - 16)) & 0xFFFF];
    if (e.length == 0) {
        d->error = JPEG_SYNTAX;
        *symbol = 0;
        return 0;
    }
    d->bit_count -= e.length;
    *symbol = e.symbol;
    const uint32_t t = e.symbol & 15;
    if (t == 0) return 0;
    int32_t v = static_cast<int32_t>(jpeg_get_bits(d, t));
    if (v < (1 << (t - 1))) v += 1 - (1 << t);
    return v;
}

void decode_block(jpeg_decoder* d, jpeg_component& c, unsigned char* out) {
    std::memset(d->coefficients, 0, sizeof d->coefficients);
    const unsigned char* q = d->quant[c.quant_index];
    uint32_t symbol = 0;
    const int32_t diff = decode_value(d, d->huffman_lookup[c.dc_table], &symbol);
    // The predictor wraps like the 32-bit register it is; a valid file
    // never comes near that.
    c.dc_predictor = static_cast<int32_t>(static_cast<uint32_t>(c.dc_predictor) + static_cast<uint32_t>(diff));
    d->coefficients[0] = clamp_coefficient(int64_t{c.dc_predictor} * q[0]);
    const jpeg_huffman_entry* ac = d->huffman_lookup[c.ac_table];
    uint32_t k = 0;
    while (k < 63 && d->error == JPEG_OK) {
        const int32_t value = decode_value(d, ac, &symbol);
        if (symbol == 0) break;
        if ((symbol & 15) == 0 && symbol != 0xF0) {
            d->error = JPEG_SYNTAX;
            break;
        }
        k += (symbol >> 4) + 1;
        if (k > 63) {
            d->error = JPEG_SYNTAX;
            break;
        }
        d->coefficients[d->zigzag[k]] = clamp_coefficient(int64_t{value} * q[k]);
    }
    jpeg_idct_block(d->coefficients, out, c.stride);
}

// Whether the segment content at d->cursor (d->segment_left bytes) starts
// with `signature` and holds at least `length` bytes.
bool segment_starts_with(const jpeg_decoder* d, const char* signature, size_t signature_size, int32_t length) {
    return d->segment_left >= length && std::memcmp(d->cursor, signature, signature_size) == 0;
}

// The colour markers, read as libjpeg reads them: an APP0 segment of at
// least 14 bytes starting "JFIF" and a zero byte; an APP14 segment of at
// least 12 bytes starting "Adobe", whose twelfth byte is the transform code
// (a later one replaces an earlier one's code). Every other APPn segment,
// and a shorter one, says nothing about colour.
void read_colour_marker(jpeg_decoder* d, unsigned char marker) {
    if (marker == 0xE0 && segment_starts_with(d, "JFIF", 5, 14)) d->jfif_marker = true;
    if (marker == 0xEE && segment_starts_with(d, "Adobe", 5, 12)) {
        d->adobe_marker = true;
        d->adobe_transform = d->cursor[11];
    }
}

// What the planes hold, decided as libjpeg decides it when it has read the
// markers before the scan: one component is grey. Of three, a JFIF marker
// means YCbCr; else an Adobe marker means RGB for transform code 0 and
// YCbCr for 1 (libjpeg only guesses at any other code, with a warning: here
// it is refused); else the component ids 'R', 'G', 'B' mean RGB, and any
// others (the usual 1, 2, 3 among them) YCbCr.
uint32_t colour_of(const jpeg_decoder* d) {
    if (d->component_count == 1) return JPEG_GREY;
    if (d->jfif_marker) return JPEG_YCBCR;
    if (d->adobe_marker) {
        if (d->adobe_transform == 0) return JPEG_RGB;
        if (d->adobe_transform == 1) return JPEG_YCBCR;
        return 0;
    }
    const jpeg_component* c = d->components;
    if (c[0].id == 'R' && c[1].id == 'G' && c[2].id == 'B') return JPEG_RGB;
    return JPEG_YCBCR;
}

void decode_scan(jpeg_decoder* d) {
    if (d->component_count == 0) {  // no frame header before the scan
        d->error = JPEG_SYNTAX;
        return;
    }
    if (d->segment_left < static_cast<int32_t>(4 + 2 * d->component_count)) {
        d->error = JPEG_SYNTAX;
        return;
    }
    const unsigned char* p = d->cursor;
    // The entropy-coded data starts right after the header segment.
    d->cursor += d->segment_left;
    d->bytes_left -= d->segment_left;
    if (p[0] != d->component_count) {
        d->error = JPEG_UNSUPPORTED;
        return;
    }
    for (uint32_t i = 0; i < d->component_count; ++i) {
        const unsigned char id = p[1 + 2 * i], tables = p[2 + 2 * i];
        if (id != d->components[i].id || (tables & 0xEE)) {
            d->error = JPEG_SYNTAX;
            return;
        }
        d->components[i].dc_table = tables >> 4;
        d->components[i].ac_table = (tables & 1) + 2;
    }
    const unsigned char* s = p + 1 + 2 * d->component_count;
    if (s[0] != 0 || s[1] != 63 || s[2] != 0) {
        d->error = JPEG_UNSUPPORTED;
        return;
    }
    // Every table the frame uses must have been defined by now.
    if ((d->quant_used & ~d->quant_defined) != 0) {
        d->error = JPEG_SYNTAX;
        return;
    }
    d->colour = colour_of(d);
    if (d->colour == 0) {
        d->error = JPEG_UNSUPPORTED;
        return;
    }
    d->bit_buffer = 0;
    d->bit_count = 0;
    for (jpeg_component& c : d->components) c.dc_predictor = 0;
    uint32_t restart_count = 0, restarts_left = d->restart_interval;
    const uint64_t mcu_total = uint64_t{d->mcus_across} * d->mcus_down;
    uint64_t mcu = 0;
    for (uint32_t mby = 0; mby < d->mcus_down; ++mby) {
        for (uint32_t mbx = 0; mbx < d->mcus_across; ++mbx) {
            for (uint32_t i = 0; i < d->component_count; ++i) {
                jpeg_component& c = d->components[i];
                for (uint32_t sby = 0; sby < c.v_factor; ++sby) {
                    for (uint32_t sbx = 0; sbx < c.h_factor; ++sbx) {
                        const uint64_t offset =
                            ((uint64_t{mby} * c.v_factor + sby) * c.stride + uint64_t{mbx} * c.h_factor + sbx) * 8;
                        decode_block(d, c, c.plane + offset);
                        if (d->error != JPEG_OK) return;
                    }
                }
            }
            ++mcu;
            if (d->restart_interval != 0 && --restarts_left == 0 && mcu < mcu_total) {
                d->bit_count -= d->bit_count & 7;
                if (jpeg_get_bits(d, 16) != 0xFFD0u + (restart_count & 7)) {
                    d->error = JPEG_SYNTAX;
                    return;
                }
                if (d->error != JPEG_OK) return;
                ++restart_count;
                restarts_left = d->restart_interval;
                for (jpeg_component& c : d->components) c.dc_predictor = 0;
            }
        }
    }
    d->error = JPEG_SCAN_DONE;
}

// A plane of twice the samples of c's from alloc_hook; null, with `error`
// set, when memory is short.
unsigned char* doubled_plane(jpeg_decoder* d, const jpeg_component& c) {
    const uint64_t size = uint64_t{c.width} * c.height * 2;
    unsigned char* out = static_cast<unsigned char*>(d->alloc_hook(static_cast<size_t>(size)));
    if (!out) d->error = JPEG_NO_MEMORY;
    return out;
}

void upsample_h(jpeg_decoder* d, jpeg_component& c) {
    unsigned char* out = doubled_plane(d, c);
    if (!out) return;
    const size_t out_stride = size_t{c.width} * 2;
    for (uint32_t y = 0; y < c.height; ++y) {
        jpeg_upsample_line(c.plane + size_t{y} * c.stride, 1, c.width, out + y * out_stride, 1);
    }
    d->release_hook(c.plane);
    c.plane = out;
    c.width *= 2;
    c.stride = c.width;
}

void upsample_v(jpeg_decoder* d, jpeg_component& c) {
    unsigned char* out = doubled_plane(d, c);
    if (!out) return;
    for (uint32_t x = 0; x < c.width; ++x) {
        jpeg_upsample_line(c.plane + x, c.stride, c.height, out + x, c.width);
    }
    d->release_hook(c.plane);
    c.plane = out;
    c.height *= 2;
    c.stride = c.width;
}

// The three planes, each at least the image's size, to rgb_pixels: stored
// as R, G, B they are only interleaved.
void interleave_rgb(jpeg_decoder* d) {
    const jpeg_component &cr = d->components[0], &cg = d->components[1], &cb = d->components[2];
    unsigned char* out = d->rgb_pixels;
    for (uint32_t y = 0; y < d->height; ++y) {
        const unsigned char* pr = cr.plane + size_t{y} * cr.stride;
        const unsigned char* pg = cg.plane + size_t{y} * cg.stride;
        const unsigned char* pb = cb.plane + size_t{y} * cb.stride;
        for (uint32_t x = 0; x < d->width; ++x) {
            *out++ = pr[x];
            *out++ = pg[x];
            *out++ = pb[x];
        }
    }
}

// The same from Y, Cb, Cr planes, converted to RGB on the way.
void ycbcr_to_rgb(jpeg_decoder* d) {
    const jpeg_component &cy = d->components[0], &cb = d->components[1], &cr = d->components[2];
    unsigned char* out = d->rgb_pixels;
    for (uint32_t y = 0; y < d->height; ++y) {
        const unsigned char* py = cy.plane + size_t{y} * cy.stride;
        const unsigned char* pb = cb.plane + size_t{y} * cb.stride;
        const unsigned char* pr = cr.plane + size_t{y} * cr.stride;
        for (uint32_t x = 0; x < d->width; ++x) {
            const int32_t luma = int32_t{py[x]} << 8, blue = pb[x] - 128, red = pr[x] - 128;
            *out++ = clip((luma + 359 * red + 128) >> 8);
            *out++ = clip((luma - 88 * blue - 183 * red + 128) >> 8);
            *out++ = clip((luma + 454 * blue + 128) >> 8);
        }
    }
}

void convert(jpeg_decoder* d) {
    for (uint32_t i = 0; i < d->component_count && d->error == JPEG_OK; ++i) {
        jpeg_component& c = d->components[i];
        while ((c.width < d->width || c.height < d->height) && d->error == JPEG_OK) {
            if (c.width < d->width) upsample_h(d, c);
            if (c.height < d->height && d->error == JPEG_OK) upsample_v(d, c);
        }
    }
    if (d->error != JPEG_OK) return;
    if (d->component_count == 3) {
        if (d->colour == JPEG_RGB) {
            interleave_rgb(d);
        } else {
            ycbcr_to_rgb(d);
        }
        // The image is in rgb_pixels now; the planes go at once, so that a
        // caller holding the image does not hold them too.
        for (jpeg_component& c : d->components) {
            d->release_hook(c.plane);
            c.plane = nullptr;
        }
    } else if (d->component_count == 1) {
        jpeg_component& c = d->components[0];
        if (c.stride != c.width) {
            for (uint32_t y = 1; y < c.height; ++y) {
                std::memmove(c.plane + size_t{y} * c.width, c.plane + size_t{y} * c.stride, c.width);
            }
            c.stride = c.width;
        }
    }
}

}  // namespace

void jpeg_decode(jpeg_decoder* d, const unsigned char* data, size_t size) {
    if (d->error != 0) {
        if (d->error == JPEG_SCAN_DONE) {
            d->error = JPEG_OK;
            convert(d);
        }
        return;
    }
    if (size > JPEG_MAX_BYTES) {
        d->error = JPEG_UNSUPPORTED;
        return;
    }
    d->cursor = data;
    d->bytes_left = static_cast<int32_t>(size);
    if (d->bytes_left < 2 || d->cursor[0] != 0xFF || d->cursor[1] != 0xD8) {
        d->error = JPEG_SYNTAX;
        return;
    }
    d->cursor += 2;
    d->bytes_left -= 2;
    while (d->error == JPEG_OK) {
        if (d->bytes_left < 2 || d->cursor[0] != 0xFF) {
            d->error = JPEG_SYNTAX;
            break;
        }
        const unsigned char marker = d->cursor[1];
        d->cursor += 2;
        d->bytes_left -= 2;
        const bool skipped = marker == 0xFE || (marker >= 0xE0 && marker <= 0xEF);
        const bool known = marker == 0xC0 || marker == 0xC4 || marker == 0xDB || marker == 0xDD || marker == 0xDA;
        if (!skipped && !known) {
            d->error = JPEG_UNSUPPORTED;
            break;
        }
        if (read_segment_length(d) == 0) break;
        // The end of this segment; the scan's entropy-coded data begins there.
        const unsigned char* segment_end = d->cursor + d->segment_left;
        const int32_t left_after = d->bytes_left - d->segment_left;
        switch (marker) {
            case 0xC0: decode_sof(d); break;
            case 0xC4: jpeg_decode_dht(d); break;
            case 0xDB:
                while (d->segment_left >= 65 && d->error == JPEG_OK) {
                    const unsigned char id = d->cursor[0];
                    if (id > 3) {  // 16-bit precision, or an id above 3
                        d->error = JPEG_SYNTAX;
                        break;
                    }
                    d->quant_defined |= 1u << id;
                    std::memcpy(d->quant[id], d->cursor + 1, 64);
                    d->cursor += 65;
                    d->segment_left -= 65;
                }
                if (d->error == JPEG_OK && d->segment_left != 0) d->error = JPEG_SYNTAX;
                break;
            case 0xDD:
                if (d->segment_left < 2) {
                    d->error = JPEG_SYNTAX;
                    break;
                }
                d->restart_interval = read16(d->cursor);
                break;
            case 0xDA:
                decode_scan(d);  // reads the header, then the data after it
                continue;
            default: read_colour_marker(d, marker); break;  // COM and APPn
        }
        d->cursor = segment_end;
        d->bytes_left = left_after;
    }
    if (d->error == JPEG_SCAN_DONE) {
        d->error = JPEG_OK;
        convert(d);
    }
}
