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
// three-tap forms at the two ends.
void jpeg_upsample_line(const unsigned char* s, size_t step, uint32_t n, unsigned char* out, size_t out_step) {
    auto in = [&](uint32_t i) { return int{s[i * step]}; };
    auto put = [&](uint32_t i, unsigned char v) { out[i * out_step] = v; };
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

JpegDecoder::JpegDecoder() {
    std::memset(static_cast<void*>(this), 0, sizeof *this);
    std::memcpy(zigzag, kZigzag, sizeof zigzag);
    alloc_hook = std::malloc;
    release_hook = std::free;
}

JpegDecoder::~JpegDecoder() {
    for (JpegComponent& c : components) {
        if (c.plane) release_hook(c.plane);
    }
    if (rgb_pixels) release_hook(rgb_pixels);
}

// The segment's 16-bit length, which counts its own two bytes; on return
// segment_left is the content that follows. 0 (and error 5) when the length
// is shorter than itself or runs past the data.
uint32_t JpegDecoder::readSegmentLength() {
    if (bytes_left < 2) {
        error = JPEG_SYNTAX;
        return 0;
    }
    const uint32_t length = read16(cursor);
    if (length < 2 || length > static_cast<uint32_t>(bytes_left)) {
        error = JPEG_SYNTAX;
        return 0;
    }
    cursor += 2;
    bytes_left -= 2;
    segment_left = static_cast<int32_t>(length - 2);
    return length;
}

void JpegDecoder::decode(const unsigned char* data, unsigned size) {
    if (error != 0) {
        if (error == JPEG_SCAN_DONE) {
            error = JPEG_OK;
            convert();
        }
        return;
    }
    cursor = data;
    bytes_left = static_cast<int32_t>(size & 0x7FFFFFFFu);
    if (bytes_left < 2 || cursor[0] != 0xFF || cursor[1] != 0xD8) {
        error = JPEG_SYNTAX;
        return;
    }
    cursor += 2;
    bytes_left -= 2;
    while (error == JPEG_OK) {
        if (bytes_left < 2 || cursor[0] != 0xFF) {
            error = JPEG_SYNTAX;
            break;
        }
        const unsigned char marker = cursor[1];
        cursor += 2;
        bytes_left -= 2;
        const bool skipped = marker == 0xFE || (marker >= 0xE0 && marker <= 0xEF);
        const bool known = marker == 0xC0 || marker == 0xC4 || marker == 0xDB || marker == 0xDD || marker == 0xDA;
        if (!skipped && !known) {
            error = JPEG_UNSUPPORTED;
            break;
        }
        if (readSegmentLength() == 0) break;
        // The end of this segment; the scan's entropy-coded data begins there.
        const unsigned char* segment_end = cursor + segment_left;
        const int32_t left_after = bytes_left - segment_left;
        switch (marker) {
            case 0xC0: decodeSOF(); break;
            case 0xC4: decodeDHT(); break;
            case 0xDB:
                while (segment_left >= 65 && error == JPEG_OK) {
                    const unsigned char id = cursor[0];
                    if (id > 3) {  // 16-bit precision, or an id above 3
                        error = JPEG_SYNTAX;
                        break;
                    }
                    quant_defined |= 1u << id;
                    std::memcpy(quant[id], cursor + 1, 64);
                    cursor += 65;
                    segment_left -= 65;
                }
                if (error == JPEG_OK && segment_left != 0) error = JPEG_SYNTAX;
                break;
            case 0xDD:
                if (segment_left < 2) {
                    error = JPEG_SYNTAX;
                    break;
                }
                restart_interval = read16(cursor);
                break;
            case 0xDA:
                decodeScan();  // reads the header, then the data after it
                continue;
            default: break;  // COM and APPn
        }
        cursor = segment_end;
        bytes_left = left_after;
    }
    if (error == JPEG_SCAN_DONE) {
        error = JPEG_OK;
        convert();
    }
}

void JpegDecoder::decodeSOF() {
    // A second frame header would replace planes the first one allocated.
    if (component_count != 0) {
        error = JPEG_SYNTAX;
        return;
    }
    if (segment_left < 9) {
        error = JPEG_SYNTAX;
        return;
    }
    const unsigned char* p = cursor;
    if (p[0] != 8) {
        error = JPEG_UNSUPPORTED;
        return;
    }
    const uint32_t h = read16(p + 1), w = read16(p + 3), count = p[5];
    if (count != 1 && count != 3) {
        error = JPEG_UNSUPPORTED;
        return;
    }
    if (static_cast<uint32_t>(segment_left - 6) < 3 * count) {
        error = JPEG_SYNTAX;
        return;
    }
    // A width of 0 is no image; a height of 0 would need a DNL segment,
    // which this decoder does not read.
    if (w == 0) {
        error = JPEG_SYNTAX;
        return;
    }
    if (h == 0 || uint64_t{w} * h > JPEG_MAX_PIXELS) {
        error = JPEG_UNSUPPORTED;
        return;
    }
    uint32_t h_max = 1, v_max = 1;
    for (uint32_t i = 0; i < count; ++i) {
        const unsigned char* q = p + 6 + 3 * i;
        JpegComponent& c = components[i];
        c.id = q[0];
        c.h_factor = q[1] >> 4;
        c.v_factor = q[1] & 15;
        if (c.h_factor == 0 || c.v_factor == 0 || q[2] > 3) {
            error = JPEG_SYNTAX;
            return;
        }
        if (!is_power_of_two(c.h_factor) || !is_power_of_two(c.v_factor)) {
            error = JPEG_UNSUPPORTED;
            return;
        }
        // A single-component scan is not interleaved: its MCU is one block,
        // whatever sampling factors the header gives.
        if (count == 1) c.h_factor = c.v_factor = 1;
        c.quant_index = q[2];
        quant_used |= 1u << q[2];
        if (c.h_factor > h_max) h_max = c.h_factor;
        if (c.v_factor > v_max) v_max = c.v_factor;
    }
    width = w;
    height = h;
    mcu_width = 8 * h_max;
    mcu_height = 8 * v_max;
    mcus_across = (w + mcu_width - 1) / mcu_width;
    mcus_down = (h + mcu_height - 1) / mcu_height;
    for (uint32_t i = 0; i < count; ++i) {
        JpegComponent& c = components[i];
        c.width = static_cast<uint32_t>((uint64_t{w} * c.h_factor + h_max - 1) / h_max);
        c.height = static_cast<uint32_t>((uint64_t{h} * c.v_factor + v_max - 1) / v_max);
        c.stride = mcus_across * c.h_factor * 8;
        if ((c.h_factor < h_max && c.width < 3) || (c.v_factor < v_max && c.height < 3)) {
            error = JPEG_UNSUPPORTED;
            component_count = count;  // the planes so far stay owned by the record
            return;
        }
        const uint64_t rows = uint64_t{mcus_down} * c.v_factor * 8;
        c.plane = static_cast<unsigned char*>(alloc_hook(static_cast<size_t>(uint64_t{c.stride} * rows)));
        if (!c.plane) {
            error = JPEG_NO_MEMORY;
            component_count = count;
            return;
        }
    }
    component_count = count;
    if (count == 3) {
        rgb_pixels = static_cast<unsigned char*>(alloc_hook(static_cast<size_t>(uint64_t{w} * h * 3)));
        if (!rgb_pixels) error = JPEG_NO_MEMORY;
    }
}

void JpegDecoder::decodeDHT() {
    while (segment_left >= 17 && error == JPEG_OK) {
        const unsigned char b = cursor[0];
        if (b & 0xEC) {
            error = JPEG_SYNTAX;
            return;
        }
        if (b & 0x02) {
            error = JPEG_UNSUPPORTED;
            return;
        }
        JpegHuffmanEntry* table = huffman_lookup[(b | (b >> 3)) & 3];
        const unsigned char* counts = cursor + 1;
        cursor += 17;
        segment_left -= 17;
        uint32_t filled = 0;
        for (uint32_t length = 1; length <= 16; ++length) {
            const uint32_t n = counts[length - 1];
            if (n > static_cast<uint32_t>(segment_left)) {
                error = JPEG_SYNTAX;
                return;
            }
            const uint32_t span = 1u << (16 - length);
            for (uint32_t k = 0; k < n; ++k) {
                if (filled + span > 65536) {
                    error = JPEG_SYNTAX;
                    return;
                }
                const JpegHuffmanEntry e = {static_cast<uint8_t>(length), cursor[k]};
                for (uint32_t j = 0; j < span; ++j) table[filled + j] = e;
                filled += span;
            }
            cursor += n;
            segment_left -= static_cast<int32_t>(n);
        }
        for (; filled < 65536; ++filled) table[filled] = JpegHuffmanEntry{0, 0};
    }
    if (error == JPEG_OK && segment_left != 0) error = JPEG_SYNTAX;
}

// Shifts whole bytes into the bit buffer until it holds at least n (at most
// 16) bits. Past the end of the data the stream reads as 1-bits. FF 00 is a
// stuffed FF; FF D9 ends the data; FF D0 to FF D7 (restart markers) are
// shifted in whole, for the restart check to find.
void JpegDecoder::fillBits(uint32_t n) {
    while (bit_count < n) {
        uint32_t bits = 0xFF, count = 8;
        if (bytes_left > 0) {
            const unsigned char byte = *cursor++;
            --bytes_left;
            bits = byte;
            if (byte == 0xFF) {
                if (bytes_left <= 0) {
                    error = JPEG_SYNTAX;
                } else {
                    const unsigned char next = *cursor;
                    if (next == 0x00) {
                        ++cursor;
                        --bytes_left;
                    } else if (next == 0xD9) {
                        bytes_left = 0;
                    } else if (next >= 0xD0 && next <= 0xD7) {
                        ++cursor;
                        --bytes_left;
                        bits = 0xFF00u | next;
                        count = 16;
                    } else {
                        error = JPEG_SYNTAX;
                    }
                }
            }
        }
        bit_buffer = (bit_buffer << count) | bits;
        bit_count += count;
    }
}

uint32_t JpegDecoder::getBits(uint32_t n) {
    if (n == 0) return 0;
    fillBits(n);
    bit_count -= n;
    return (bit_buffer >> bit_count) & ((1u << n) - 1);
}

// One Huffman symbol and the value of its extra bits. On an invalid code:
// error 5, symbol 0 and value 0, nothing consumed.
int32_t JpegDecoder::decodeValue(const JpegHuffmanEntry* table, uint32_t* symbol) {
    fillBits(16);
    const JpegHuffmanEntry e = table[(bit_buffer >> (bit_count - 16)) & 0xFFFF];
    if (e.length == 0) {
        error = JPEG_SYNTAX;
        *symbol = 0;
        return 0;
    }
    bit_count -= e.length;
    *symbol = e.symbol;
    const uint32_t t = e.symbol & 15;
    if (t == 0) return 0;
    int32_t v = static_cast<int32_t>(getBits(t));
    if (v < (1 << (t - 1))) v += 1 - (1 << t);
    return v;
}

void JpegDecoder::decodeBlock(JpegComponent& c, unsigned char* out) {
    std::memset(coefficients, 0, sizeof coefficients);
    const unsigned char* q = quant[c.quant_index];
    uint32_t symbol = 0;
    const int32_t diff = decodeValue(huffman_lookup[c.dc_table], &symbol);
    // The predictor wraps like the 32-bit register it is; a valid file
    // never comes near that.
    c.dc_predictor = static_cast<int32_t>(static_cast<uint32_t>(c.dc_predictor) + static_cast<uint32_t>(diff));
    coefficients[0] = clamp_coefficient(int64_t{c.dc_predictor} * q[0]);
    const JpegHuffmanEntry* ac = huffman_lookup[c.ac_table];
    uint32_t k = 0;
    while (k < 63 && error == JPEG_OK) {
        const int32_t value = decodeValue(ac, &symbol);
        if (symbol == 0) break;
        if ((symbol & 15) == 0 && symbol != 0xF0) {
            error = JPEG_SYNTAX;
            break;
        }
        k += (symbol >> 4) + 1;
        if (k > 63) {
            error = JPEG_SYNTAX;
            break;
        }
        coefficients[zigzag[k]] = clamp_coefficient(int64_t{value} * q[k]);
    }
    jpeg_idct_block(coefficients, out, c.stride);
}

void JpegDecoder::decodeScan() {
    if (component_count == 0) {  // no frame header before the scan
        error = JPEG_SYNTAX;
        return;
    }
    if (segment_left < static_cast<int32_t>(4 + 2 * component_count)) {
        error = JPEG_SYNTAX;
        return;
    }
    const unsigned char* p = cursor;
    // The entropy-coded data starts right after the header segment.
    cursor += segment_left;
    bytes_left -= segment_left;
    if (p[0] != component_count) {
        error = JPEG_UNSUPPORTED;
        return;
    }
    for (uint32_t i = 0; i < component_count; ++i) {
        const unsigned char id = p[1 + 2 * i], tables = p[2 + 2 * i];
        if (id != components[i].id || (tables & 0xEE)) {
            error = JPEG_SYNTAX;
            return;
        }
        components[i].dc_table = tables >> 4;
        components[i].ac_table = (tables & 1) + 2;
    }
    const unsigned char* s = p + 1 + 2 * component_count;
    if (s[0] != 0 || s[1] != 63 || s[2] != 0) {
        error = JPEG_UNSUPPORTED;
        return;
    }
    // Every table the frame uses must have been defined by now.
    if ((quant_used & ~quant_defined) != 0) {
        error = JPEG_SYNTAX;
        return;
    }
    bit_buffer = 0;
    bit_count = 0;
    for (JpegComponent& c : components) c.dc_predictor = 0;
    uint32_t restart_count = 0, restarts_left = restart_interval;
    const uint64_t mcu_total = uint64_t{mcus_across} * mcus_down;
    uint64_t mcu = 0;
    for (uint32_t mby = 0; mby < mcus_down; ++mby) {
        for (uint32_t mbx = 0; mbx < mcus_across; ++mbx) {
            for (uint32_t i = 0; i < component_count; ++i) {
                JpegComponent& c = components[i];
                for (uint32_t sby = 0; sby < c.v_factor; ++sby) {
                    for (uint32_t sbx = 0; sbx < c.h_factor; ++sbx) {
                        const uint64_t offset =
                            ((uint64_t{mby} * c.v_factor + sby) * c.stride + uint64_t{mbx} * c.h_factor + sbx) * 8;
                        decodeBlock(c, c.plane + offset);
                        if (error != JPEG_OK) return;
                    }
                }
            }
            ++mcu;
            if (restart_interval != 0 && --restarts_left == 0 && mcu < mcu_total) {
                bit_count -= bit_count & 7;
                if (getBits(16) != 0xFFD0u + (restart_count & 7)) {
                    error = JPEG_SYNTAX;
                    return;
                }
                if (error != JPEG_OK) return;
                ++restart_count;
                restarts_left = restart_interval;
                for (JpegComponent& c : components) c.dc_predictor = 0;
            }
        }
    }
    error = JPEG_SCAN_DONE;
}

unsigned char* JpegDecoder::doubledPlane(const JpegComponent& c) {
    const uint64_t size = uint64_t{c.width} * c.height * 2;
    unsigned char* out = static_cast<unsigned char*>(alloc_hook(static_cast<size_t>(size)));
    if (!out) error = JPEG_NO_MEMORY;
    return out;
}

void JpegDecoder::upsampleH(JpegComponent& c) {
    unsigned char* out = doubledPlane(c);
    if (!out) return;
    const size_t out_stride = size_t{c.width} * 2;
    for (uint32_t y = 0; y < c.height; ++y) {
        jpeg_upsample_line(c.plane + size_t{y} * c.stride, 1, c.width, out + y * out_stride, 1);
    }
    release_hook(c.plane);
    c.plane = out;
    c.width *= 2;
    c.stride = c.width;
}

void JpegDecoder::upsampleV(JpegComponent& c) {
    unsigned char* out = doubledPlane(c);
    if (!out) return;
    for (uint32_t x = 0; x < c.width; ++x) {
        jpeg_upsample_line(c.plane + x, c.stride, c.height, out + x, c.width);
    }
    release_hook(c.plane);
    c.plane = out;
    c.height *= 2;
    c.stride = c.width;
}

void JpegDecoder::convert() {
    for (uint32_t i = 0; i < component_count && error == JPEG_OK; ++i) {
        JpegComponent& c = components[i];
        while ((c.width < width || c.height < height) && error == JPEG_OK) {
            if (c.width < width) upsampleH(c);
            if (c.height < height && error == JPEG_OK) upsampleV(c);
        }
    }
    if (error != JPEG_OK) return;
    if (component_count == 3) {
        const JpegComponent &cy = components[0], &cb = components[1], &cr = components[2];
        unsigned char* out = rgb_pixels;
        for (uint32_t y = 0; y < height; ++y) {
            const unsigned char* py = cy.plane + size_t{y} * cy.stride;
            const unsigned char* pb = cb.plane + size_t{y} * cb.stride;
            const unsigned char* pr = cr.plane + size_t{y} * cr.stride;
            for (uint32_t x = 0; x < width; ++x) {
                const int32_t luma = int32_t{py[x]} << 8, blue = pb[x] - 128, red = pr[x] - 128;
                *out++ = clip((luma + 359 * red + 128) >> 8);
                *out++ = clip((luma - 88 * blue - 183 * red + 128) >> 8);
                *out++ = clip((luma + 454 * blue + 128) >> 8);
            }
        }
    } else if (component_count == 1) {
        JpegComponent& c = components[0];
        if (c.stride != c.width) {
            for (uint32_t y = 1; y < c.height; ++y) {
                std::memmove(c.plane + size_t{y} * c.width, c.plane + size_t{y} * c.stride, c.width);
            }
            c.stride = c.width;
        }
    }
}
