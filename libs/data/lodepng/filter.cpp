// Scanline filter selection by fixed types, a caller's table, a statistic
// of the filtered bytes or trial compression.
//
// The comparing strategies filter each line in all five ways and judge the
// candidates. The statistic strategies do it without compressing: the sum
// of residual magnitudes (7), how concentrated the byte histogram is (8),
// how few distinct bytes (18) or byte pairs (19) the line uses; they try the
// candidates in type order and a later one wins only when strictly better,
// so ties keep the lower type. The trial-compression strategies (5, 9 to 17,
// 20 and above) compress the candidates (filter_trials.cpp).
//
// Alpha cleaning: a fully transparent RGBA pixel may take any colour
// without changing the picture. While it judges, a cleaning strategy gives
// such pixels the colour that the candidate's filter predicts, so their
// colour residuals become 0. The line stored as the next line's previous
// line is the cleaned line of the chosen type: exactly what a decoder
// reconstructs.
#include "libs/data/lodepng/filter.h"

#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "libs/data/lodepng/codec_internal.h"
#include "libs/data/lodepng/filter_select.h"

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
void clean_for_type(unsigned char* line, const unsigned char* prev, size_t length, unsigned char type,
                    unsigned char sub_paeth) {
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

// Whether a strategy cleans transparent pixels when cleaning is active, and
// whether it then cleans Sub and Paeth candidates whatever the caller says.
static bool strategy_cleans(unsigned strategy) {
    return strategy == 5 || strategy == 8 || (strategy >= 9 && strategy <= 17) || strategy >= 21;
}

static bool always_cleans_sub_paeth(unsigned strategy) {
    return (strategy >= 14 && strategy <= 17) || strategy >= 21;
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
//
// `counts` is all zero on entry and is left all zero, so that a line costs
// in proportion to its length and not to the 256 values: a short line lists
// the values it meets and scores and clears only those; a long one (that
// meets most values anyway) scores the whole table and clears it. The sum
// is the same either way.
static uint64_t count_term(uint64_t c) {
    const unsigned k = static_cast<unsigned>(std::bit_width(c)) - 1;  // floor(log2 c), c > 0
    return k * c + 2 * (c - (static_cast<uint64_t>(1) << k));
}

static uint64_t histogram_score(const unsigned char* line, size_t length, unsigned type,
                                uint32_t counts[256]) {
    uint64_t score = 0;
    if (length < 128) {
        unsigned char values[256];
        unsigned n = 0;
        for (size_t i = 0; i < length; ++i) {
            if (counts[line[i]]++ == 0) values[n++] = line[i];
        }
        if (counts[type]++ == 0) values[n++] = static_cast<unsigned char>(type);
        for (unsigned j = 0; j < n; ++j) {
            score += count_term(counts[values[j]]);
            counts[values[j]] = 0;
        }
        return score;
    }
    for (size_t i = 0; i < length; ++i) ++counts[line[i]];
    ++counts[type];
    for (int v = 0; v < 256; ++v) {
        if (counts[v] != 0) score += count_term(counts[v]);
    }
    memset(counts, 0, 256 * sizeof(uint32_t));
    return score;
}

// Strategy 18: distinct values among the bytes and the type byte. `seen` is
// all zero on entry and left so; only the values met are cleared.
static uint64_t distinct_bytes(const unsigned char* line, size_t length, unsigned type,
                               unsigned char seen[256]) {
    unsigned char values[256];
    unsigned n = 0;
    seen[type] = 1;
    values[n++] = static_cast<unsigned char>(type);
    for (size_t i = 0; i < length && n < 256; ++i) {
        if (!seen[line[i]]) {
            seen[line[i]] = 1;
            values[n++] = line[i];
        }
    }
    for (unsigned j = 0; j < n; ++j) seen[values[j]] = 0;
    return n;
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

namespace {

// The statistic judges (see select_lines).
struct residual_sum_judge {
    static constexpr bool descending = false;
    static constexpr bool highest_wins = false;
    size_t linebytes;
    uint64_t score(unsigned t, const unsigned char* c, unsigned char*) {
        return residual_sum(c, linebytes, t);
    }
    void chosen(unsigned char*) {}
};

struct histogram_judge {
    static constexpr bool descending = false;
    static constexpr bool highest_wins = true;
    size_t linebytes;
    uint32_t counts[256];
    uint64_t score(unsigned t, const unsigned char* c, unsigned char*) {
        return histogram_score(c, linebytes, t, counts);
    }
    void chosen(unsigned char*) {}
};

struct distinct_bytes_judge {
    static constexpr bool descending = false;
    static constexpr bool highest_wins = false;
    size_t linebytes;
    unsigned char seen[256];
    uint64_t score(unsigned t, const unsigned char* c, unsigned char*) {
        return distinct_bytes(c, linebytes, t, seen);
    }
    void chosen(unsigned char*) {}
};

struct distinct_pairs_judge {
    static constexpr bool descending = false;
    static constexpr bool highest_wins = false;
    size_t linebytes;
    unsigned char* seen;
    uint16_t* set_list;
    uint64_t score(unsigned t, const unsigned char* c, unsigned char*) {
        return distinct_pairs(c, linebytes, t, seen, set_list);
    }
    void chosen(unsigned char*) {}
};

}  // namespace

unsigned filter(unsigned char* out, const unsigned char* in, unsigned w, unsigned h,
                const LodePNGColorMode* color, const LodePNGEncoderSettings* settings,
                unsigned char clean_alpha_sub_paeth) {
    const unsigned bpp = lodepng_get_bpp(color);
    if (color->colortype > 6 || bpp == 0) return 31;
    const unsigned strategy = settings->filter_strategy;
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

    // Every other strategy compares the five candidates of each line.
    const bool cleaning_active = settings->clean_alpha && color->colortype == LCT_RGBA &&
                                 color->bitdepth == 8 && !color->key_defined;
    filter_lines lines;
    lines.out = out;
    lines.in = in;
    lines.h = h;
    lines.linebytes = linebytes;
    lines.bytewidth = bytewidth;
    lines.cleaning = cleaning_active && strategy_cleans(strategy);
    lines.sub_paeth = always_cleans_sub_paeth(strategy) ? 1 : clean_alpha_sub_paeth;

    if (is_trial_strategy(strategy)) return filter_by_trials(lines, strategy);

    switch (strategy) {
        case 7: {
            residual_sum_judge judge{linebytes};
            return select_lines(lines, judge);
        }
        case 8: {
            histogram_judge judge{linebytes, {}};
            return select_lines(lines, judge);
        }
        case 18: {
            distinct_bytes_judge judge{linebytes, {}};
            return select_lines(lines, judge);
        }
        default: {
            // 19: a 64 KB flag per byte pair and the list of those set.
            distinct_pairs_judge judge{linebytes, static_cast<unsigned char*>(calloc(65536, 1)),
                                       static_cast<uint16_t*>(malloc(65536 * sizeof(uint16_t)))};
            unsigned error = judge.seen && judge.set_list ? select_lines(lines, judge) : 83;
            free(judge.seen);
            free(judge.set_list);
            return error;
        }
    }
}
