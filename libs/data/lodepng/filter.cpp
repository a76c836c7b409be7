// Scanline filter selection by fixed types, a caller's table or a
// statistic of the filtered bytes.
//
// The statistic strategies filter each line in all five ways and judge the
// candidates without compressing them: the sum of residual magnitudes (7),
// how concentrated the byte histogram is (8), how few distinct bytes (18)
// or byte pairs (19) the line uses. The candidates are tried in type order
// and a later one wins only when strictly better, so ties keep the lower
// type.
//
// Alpha cleaning: a fully transparent RGBA pixel may take any colour
// without changing the picture. While it judges, strategy 8 gives such
// pixels the colour that the candidate's filter predicts, so their colour
// residuals become 0. The line stored as the next line's previous line is
// the cleaned line of the chosen type: exactly what a decoder reconstructs.
#include "libs/data/lodepng/filter.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "libs/data/lodepng/codec_internal.h"

void filterScanline(unsigned char* out, const unsigned char* scanline, const unsigned char* prevline,
                    size_t length, size_t bytewidth, unsigned char filterType) {
    switch (filterType) {
        case 0:
            memcpy(out, scanline, length);
            break;
        case 1:
            for (size_t i = 0; i < length; ++i) {
                unsigned char left = i >= bytewidth ? scanline[i - bytewidth] : 0;
                out[i] = static_cast<unsigned char>(scanline[i] - left);
            }
            break;
        case 2:
            for (size_t i = 0; i < length; ++i) {
                unsigned char up = prevline ? prevline[i] : 0;
                out[i] = static_cast<unsigned char>(scanline[i] - up);
            }
            break;
        case 3:
            for (size_t i = 0; i < length; ++i) {
                unsigned left = i >= bytewidth ? scanline[i - bytewidth] : 0;
                unsigned up = prevline ? prevline[i] : 0;
                out[i] = static_cast<unsigned char>(scanline[i] - ((left + up) >> 1));
            }
            break;
        case 4:
            for (size_t i = 0; i < length; ++i) {
                int left = i >= bytewidth ? scanline[i - bytewidth] : 0;
                int up = prevline ? prevline[i] : 0;
                int upleft = (prevline && i >= bytewidth) ? prevline[i - bytewidth] : 0;
                out[i] = static_cast<unsigned char>(scanline[i] - paeth_predictor(left, up, upleft));
            }
            break;
        default:
            break;
    }
}

void cleanAlphaScanline(unsigned char* line, const unsigned char* prev, size_t length,
                        unsigned char filterType, unsigned char sub_paeth) {
    if (filterType == 0 || filterType > 4) return;
    if ((filterType == 1 || filterType == 4) && !sub_paeth) return;
    const size_t pixels = length / 4;
    for (size_t x = 0; x < pixels; ++x) {
        unsigned char* p = line + 4 * x;
        if (p[3] != 0) continue;
        const unsigned char* left = x > 0 ? p - 4 : nullptr;
        const unsigned char* above = prev ? prev + 4 * x : nullptr;
        const unsigned char* upleft = (prev && x > 0) ? prev + 4 * (x - 1) : nullptr;
        for (int c = 0; c < 3; ++c) {
            const int l = left ? left[c] : 0;
            const int a = above ? above[c] : 0;
            const int ul = upleft ? upleft[c] : 0;
            switch (filterType) {
                case 1:
                    p[c] = static_cast<unsigned char>(l);
                    break;
                case 2:
                    p[c] = static_cast<unsigned char>(a);
                    break;
                case 3:
                    p[c] = static_cast<unsigned char>((l + a) >> 1);
                    break;
                case 4:
                    // Without a line above Paeth predicts the left pixel, as Sub.
                    p[c] = prev ? paeth_predictor(l, a, ul) : static_cast<unsigned char>(l);
                    break;
                default:
                    break;
            }
        }
    }
}

// Type 0 cleaning: transparent pixels become transparent black.
static void clean_for_type(unsigned char* line, const unsigned char* prev, size_t length,
                           unsigned char type, unsigned char sub_paeth) {
    if (type == 0) {
        for (size_t i = 0; i + 3 < length; i += 4) {
            if (line[i + 3] == 0) line[i] = line[i + 1] = line[i + 2] = 0;
        }
    } else {
        cleanAlphaScanline(line, prev, length, type, sub_paeth);
    }
}

static bool is_trial_strategy(unsigned strategy) {
    return strategy == 5 || (strategy >= 9 && strategy <= 17) || strategy >= 20;
}

// Strategy 7: type 0 adds the raw bytes; the other types add each residual's
// distance from 0 modulo 256 (0x80 counts 127, 0xFF counts 0).
static uint64_t residual_sum(const unsigned char* line, size_t length, unsigned type) {
    uint64_t sum = 0;
    if (type == 0) {
        for (size_t i = 0; i < length; ++i) sum += line[i];
    } else {
        for (size_t i = 0; i < length; ++i) sum += line[i] < 128 ? line[i] : 255 - line[i];
    }
    return sum;
}

// Strategy 8: sum of c * log2(c) over the byte histogram (the type byte
// included), with log2 interpolated linearly between powers of two so the
// score stays in integers. A higher score means fewer, more frequent values.
static uint64_t histogram_score(const unsigned char* line, size_t length, unsigned type,
                                uint32_t counts[256]) {
    memset(counts, 0, 256 * sizeof(uint32_t));
    for (size_t i = 0; i < length; ++i) ++counts[line[i]];
    ++counts[type];
    uint64_t score = 0;
    for (int v = 0; v < 256; ++v) {
        const uint64_t c = counts[v];
        if (c == 0) continue;
        unsigned k = 0;
        while ((c >> (k + 1)) != 0) ++k;
        score += k * c + 2 * (c - (static_cast<uint64_t>(1) << k));
    }
    return score;
}

// Strategy 18: distinct values among the bytes and the type byte.
static uint64_t distinct_bytes(const unsigned char* line, size_t length, unsigned type,
                               unsigned char seen[256]) {
    memset(seen, 0, 256);
    uint64_t count = 0;
    seen[type] = 1;
    ++count;
    for (size_t i = 0; i < length; ++i) {
        if (!seen[line[i]]) {
            seen[line[i]] = 1;
            ++count;
        }
    }
    return count;
}

// Strategy 19: distinct ordered pairs of neighbouring bytes, plus the pair
// (0, type). The flags set are remembered, so clearing costs only what was
// set rather than the whole 64 KB table.
static uint64_t distinct_pairs(const unsigned char* line, size_t length, unsigned type,
                               unsigned char* seen, uint16_t* set_list) {
    uint64_t count = 0;
    auto mark = [&](unsigned pair) {
        if (!seen[pair]) {
            seen[pair] = 1;
            set_list[count++] = static_cast<uint16_t>(pair);
        }
    };
    mark(type);
    for (size_t i = 1; i < length; ++i) mark((static_cast<unsigned>(line[i - 1]) << 8) | line[i]);
    for (uint64_t i = 0; i < count; ++i) seen[set_list[i]] = 0;
    return count;
}

unsigned filter(unsigned char* out, const unsigned char* in, unsigned w, unsigned h,
                const LodePNGColorMode* color, const LodePNGEncoderSettings* settings,
                unsigned char clean_alpha_sub_paeth) {
    const unsigned bpp = lodepng_get_bpp(color);
    if (color->colortype > 6 || bpp == 0) return 31;
    const unsigned strategy = settings->filter_strategy;
    if (is_trial_strategy(strategy)) return 98;
    if (h == 0) return 0;

    const size_t bytewidth = (bpp + 7) / 8;
    const size_t linebytes = lodepng_linebytes(w, bpp);

    if (strategy <= 4 || strategy == 6) {
        const unsigned char* table = settings->predefined_filters;
        if (strategy == 6) {
            if (!table) return 36;
            for (unsigned y = 0; y < h; ++y) {
                if (table[y] > 4) return 36;
            }
        }
        const unsigned char* prev = nullptr;
        for (unsigned y = 0; y < h; ++y) {
            const unsigned char type =
                strategy == 6 ? table[y] : static_cast<unsigned char>(strategy);
            const unsigned char* line = in + y * linebytes;
            unsigned char* dest = out + y * (linebytes + 1);
            dest[0] = type;
            filterScanline(dest + 1, line, prev, linebytes, bytewidth, type);
            prev = line;
        }
        return 0;
    }

    // Strategies 7, 8, 18 and 19 compare the five candidates of each line.
    const bool cleaning = strategy == 8 && settings->clean_alpha && color->colortype == LCT_RGBA &&
                          color->bitdepth == 8 && !color->key_defined;
    const size_t bufsize = linebytes ? linebytes : 1;
    unsigned char* candidates[5] = {nullptr, nullptr, nullptr, nullptr, nullptr};
    unsigned char* work = nullptr;   // the current line, cleaned for one candidate
    unsigned char* saved = nullptr;  // the previous line as stored (cleaned for its type)
    unsigned char* pair_seen = nullptr;
    uint16_t* pair_list = nullptr;
    bool ok = true;
    for (int t = 0; t < 5; ++t) {
        candidates[t] = static_cast<unsigned char*>(malloc(bufsize));
        ok = ok && candidates[t];
    }
    if (cleaning) {
        work = static_cast<unsigned char*>(malloc(bufsize));
        saved = static_cast<unsigned char*>(malloc(bufsize));
        ok = ok && work && saved;
    }
    if (strategy == 19) {
        pair_seen = static_cast<unsigned char*>(calloc(65536, 1));
        pair_list = static_cast<uint16_t*>(malloc(65536 * sizeof(uint16_t)));
        ok = ok && pair_seen && pair_list;
    }
    if (ok) {
        uint32_t counts[256];
        unsigned char seen[256];
        const unsigned char sub_paeth = clean_alpha_sub_paeth;
        const unsigned char* prev = nullptr;
        for (unsigned y = 0; y < h; ++y) {
            const unsigned char* line = in + y * linebytes;
            unsigned best_type = 0;
            uint64_t best = 0;
            for (unsigned t = 0; t < 5; ++t) {
                const unsigned char* src = line;
                if (cleaning) {
                    memcpy(work, line, linebytes);
                    clean_for_type(work, prev, linebytes, static_cast<unsigned char>(t), sub_paeth);
                    src = work;
                }
                filterScanline(candidates[t], src, prev, linebytes, bytewidth,
                               static_cast<unsigned char>(t));
                uint64_t score = 0;
                bool better = false;
                switch (strategy) {
                    case 7:
                        score = residual_sum(candidates[t], linebytes, t);
                        better = t == 0 || score < best;
                        break;
                    case 8:
                        score = histogram_score(candidates[t], linebytes, t, counts);
                        better = t == 0 || score > best;
                        break;
                    case 18:
                        score = distinct_bytes(candidates[t], linebytes, t, seen);
                        better = t == 0 || score < best;
                        break;
                    default:
                        score = distinct_pairs(candidates[t], linebytes, t, pair_seen, pair_list);
                        better = t == 0 || score < best;
                        break;
                }
                if (better) {
                    best = score;
                    best_type = t;
                }
            }
            unsigned char* dest = out + y * (linebytes + 1);
            dest[0] = static_cast<unsigned char>(best_type);
            memcpy(dest + 1, candidates[best_type], linebytes);
            if (cleaning) {
                // The stored line is the input cleaned for the chosen type.
                memcpy(work, line, linebytes);
                clean_for_type(work, prev, linebytes, static_cast<unsigned char>(best_type), sub_paeth);
                unsigned char* swap = saved;
                saved = work;
                work = swap;
                prev = saved;
            } else {
                prev = line;
            }
        }
    }
    for (int t = 0; t < 5; ++t) free(candidates[t]);
    free(work);
    free(saved);
    free(pair_seen);
    free(pair_list);
    return ok ? 0 : 83;
}
