/*
 * Builds and sizes the dynamic Huffman trees of deflate blocks. ZopfliCalculateBlockSize is the
 * entry point. It takes a histogram of the LZ77 store, then GetDynamicLengths smooths copies of
 * the counts and derives length-limited code lengths from them. CalculateTreeSize then runs
 * EncodeTree without output over several run-code variants and keeps the smallest header.
 * Smoothing only shapes the code: the data cost is always charged with the real counts. EncodeTree
 * with a non-null out writes one chosen variant, and its returned size matches what it writes.
 */
#include "deflate/zopfli/tree.h"

#include <cstring>

#include "deflate/zopfli/bitwriter.h"
#include "deflate/zopfli/katajainen.h"
#include "deflate/zopfli/lz77.h"
#include "deflate/zopfli/util.h"

namespace zopfli {

namespace {

// Marks every run of equal counts long enough to be coded as a run anyway:
// 5 or more zeros, 7 or more of another count. Smoothing leaves them alone.
int MarkGoodForRle(int length, const uint64_t* counts, unsigned char* good) {
    std::memset(good, 0, length);
    uint64_t symbol = counts[0];
    int stride = 0;
    // The loop runs to length inclusive so the last run is closed at i == length. stride starts at
    // 0 but becomes 1 at i == 0, since counts[0] equals symbol. Example: counts 0,0,0,0,0,3 close
    // a zero run of 5 at i == 5 and mark entries 0..4.
    for (int i = 0; i <= length; ++i) {
        if (i == length || counts[i] != symbol) {
            if ((symbol == 0 && stride >= 5) || (symbol != 0 && stride >= 7)) {
                for (int k = 0; k < stride; ++k) good[i - k - 1] = 1;
            }
            stride = 1;
            if (i != length) symbol = counts[i];
        } else {
            ++stride;
        }
    }
    // The return value is just the unchanged length; the callers shown ignore it.
    return length;
}

inline uint32_t AbsDiff(uint32_t a, uint32_t b) { return a > b ? a - b : b - a; }
inline uint64_t AbsDiff64(uint64_t a, uint64_t b) { return a > b ? a - b : b - a; }

}  // namespace

// Trailing zero counts are trimmed first, so they are never averaged into a stride. The limit is
// kept in fixed point scaled by 256. Example: the first counts 10,10,11 give limit 256*31/3+420 =
// 3065; count 10 scales to 2560, which is 505 off, within 1239, so it joins the stride.
void OptimizeHuffmanForRle(int length, uint64_t* counts) {
    while (length > 0 && counts[length - 1] == 0) --length;
    if (length == 0) return;
    unsigned char good[288];
    MarkGoodForRle(length, counts, good);

    // A stride grows while each count stays within about 4.8 (1239 / 256) of
    // the running limit; a stride of 4 or more becomes its average.
    auto c = [counts](int i) { return static_cast<uint32_t>(counts[i]); };
    uint32_t limit = 256u * (c(0) + c(1) + c(2)) / 3 + 420;
    uint32_t stride = 0;
    uint32_t sum = 0;
    for (int i = 0; i <= length; ++i) {
        // An entry inside, or just after, a run already marked good for RLE always ends the
        // current stride.
        const bool goes_on = i < length && !good[i] && (i == 0 || !good[i - 1]) &&
                             AbsDiff(256u * c(i), limit) <= 1239;
        if (goes_on) {
            ++stride;
            sum += c(i);
            if (stride > 3) {
                // From the fourth entry on, the limit becomes the rounded running average (scaled
                // by 256). Exactly at stride 4 it is raised by 120.
                limit = (256u * sum + stride / 2) / stride;
                if (stride == 4) limit += 120;
            }
            continue;
        }
        if (stride > 3) {
            uint32_t v = (sum + stride / 2) / stride;
            // The rounded average is floored at 1 when any count was nonzero, so a used symbol
            // keeps a code. Example: 3,4,4,5 gives (16+2)/4 = 4.
            if (v == 0 && sum != 0) v = 1;
            for (uint32_t k = 0; k < stride; ++k) counts[i - k - 1] = v;
        }
        // The next limit averages the three counts from i when they exist, and otherwise uses c(i)
        // alone near the end.
        if (i < length - 2) {
            limit = 256u * (c(i) + c(i + 1) + c(i + 2)) / 3 + 420;
        } else if (i < length) {
            limit = 256u * c(i);
        }
        stride = 1;
        sum = i < length ? c(i) : 0;
    }
}

// Same smoothing with 64-bit arithmetic and a simpler rule. A count extends the stride while it
// differs by less than 4 from a limit, which is the rounded mean of the next four counts. Example:
// 5,6,5,7,20 gives limit (23+2)/4 = 6; the 20 ends the stride and the four entries become (23+2)/4
// = 6.
void OptimizeHuffmanForRleSimple(int length, uint64_t* counts) {
    while (length > 0 && counts[length - 1] == 0) --length;
    if (length == 0) return;
    unsigned char good[288];
    MarkGoodForRle(length, counts, good);

    uint64_t limit = counts[0];
    uint64_t stride = 0;
    uint64_t sum = 0;
    for (int i = 0; i <= length; ++i) {
        if (i == length || good[i] || AbsDiff64(counts[i], limit) >= 4) {
            if (stride >= 4) {
                uint64_t v = (sum + stride / 2) / stride;
                if (v == 0 && sum != 0) v = 1;
                for (uint64_t k = 0; k < stride; ++k) counts[i - k - 1] = v;
            }
            if (i < length - 3) {
                limit = (counts[i] + counts[i + 1] + counts[i + 2] + counts[i + 3] + 2) / 4;
            } else if (i < length) {
                limit = counts[i];
            } else {
                limit = 0;
            }
            // stride and sum are reset here and then take the breaking entry below, so that entry
            // starts the next stride.
            stride = 0;
            sum = 0;
        }
        ++stride;
        if (i < length) sum += counts[i];
    }
}

// Canonical code assignment: the first code of each length is (first code of the previous length +
// its count) << 1. Example: lengths {2,1,3,3} give codes 2, 0, 6 and 7. maxbits must stay within
// the 16-entry tables.
void ZopfliLengthsToSymbols(const uint32_t* lengths, size_t n, unsigned maxbits, uint32_t* codes) {
    uint32_t bl_count[16] = {0};
    uint32_t next_code[16] = {0};
    for (size_t i = 0; i < n; ++i) {
        ZOPFLI_CHECK(lengths[i] <= maxbits, "lengths[i] <= maxbits");
        bl_count[lengths[i]]++;
    }
    // Unused symbols (length 0) must not shift the codes of length 1.
    bl_count[0] = 0;
    uint32_t code = 0;
    for (unsigned bits = 1; bits <= maxbits; ++bits) {
        code = (code + bl_count[bits - 1]) << 1;
        next_code[bits] = code;
    }
    for (size_t i = 0; i < n; ++i) {
        codes[i] = lengths[i] ? next_code[lengths[i]]++ : 0;
    }
}

// Ensures that at least two of the 30 distance codes have a nonzero length. With none used, codes
// 0 and 1 get length 1. With one used, code 1 is added if that one is code 0, otherwise code 0 is
// added.
void PatchDistanceCodesForBuggyDecoders(uint32_t* d_lengths) {
    int num_dist_codes = 0;
    for (int i = 0; i < 30; ++i) {
        if (d_lengths[i]) ++num_dist_codes;
        if (num_dist_codes >= 2) return;
    }
    if (num_dist_codes == 0) {
        d_lengths[0] = d_lengths[1] = 1;
    } else {
        d_lengths[d_lengths[0] ? 1 : 0] = 1;
    }
}

// Bits 0..2 enable codes 16, 17 and 18, bit 3 sets fix_8 and bit 4 sets fix_7. With fix7_at_9,
// variant 9 (code 16 with fix_8) also sets fix_7.
TreeFlags TreeVariantFlags(unsigned v, bool fix7_at_9) {
    TreeFlags f;
    f.use_16 = v & 1;
    f.use_17 = (v >> 1) & 1;
    f.use_18 = (v >> 2) & 1;
    f.fix_8 = (v >> 3) & 1;
    f.fix_7 = ((v >> 4) & 1) || (fix7_at_9 && v == 9);
    return f;
}

// The header codes the sequence of literal/length lengths 0..256+hlit and
// distance lengths 0..hdist with the 19-symbol code-length alphabet: 0..15
// literally, 16 repeats the previous length 3..6 times, 17 and 18 code runs
// of 3..10 and 11..138 zeros. The switches choose which of the run codes are
// used and how a remaining repeat count of 8 or 7 is split, since the best
// choice depends on the code-length code that results.
size_t EncodeTree(const uint32_t* ll_lengths, const uint32_t* d_lengths, int use_16, int use_17, int use_18,
                  int fix_8, int fix_7, unsigned char* bp, unsigned char* out, size_t* outsize) {
    static const unsigned order[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
    const bool writing = out != nullptr;

    // Trailing zero lengths are dropped, but at least 257 literal/length codes and 1 distance code
    // are always sent.
    unsigned hlit = 29;
    while (hlit > 0 && ll_lengths[256 + hlit] == 0) --hlit;
    unsigned hdist = 29;
    while (hdist > 0 && d_lengths[hdist] == 0) --hdist;
    const unsigned num_ll = hlit + 257;
    const unsigned total = num_ll + hdist + 1;
    // Both length arrays form one sequence, so a run can cross from the literal/length lengths
    // into the distance lengths.
    auto value_at = [&](unsigned i) { return i < num_ll ? ll_lengths[i] : d_lengths[i - num_ll]; };

    uint64_t cl_counts[19] = {0};
    // Emitted symbols and their extra values (only kept when writing); the
    // sequence is at most 316 entries and never yields more symbols.
    unsigned char symbols[320];
    unsigned char extras[320];
    unsigned nsym = 0;
    // Every symbol is counted for the code-length code, but symbols are stored only when writing,
    // so the sizing passes keep no sequence.
    auto emit = [&](unsigned symbol, unsigned extra) {
        cl_counts[symbol]++;
        if (writing) {
            symbols[nsym] = static_cast<unsigned char>(symbol);
            extras[nsym] = static_cast<unsigned char>(extra);
            ++nsym;
        }
    };

    for (unsigned i = 0; i < total;) {
        const unsigned x = value_at(i);
        unsigned run = 1;
        // Runs are gathered only when some enabled run code can use them; otherwise each length is
        // emitted on its own.
        if (use_16 || (x == 0 && (use_17 || use_18))) {
            while (i + run < total && value_at(i + run) == x) ++run;
        }
        // The span is saved because run is spent by the run codes below.
        const unsigned consumed = run;
        if (x == 0 && run >= 3) {
            if (use_18) {
                // Example: 150 zeros become 18 with extra 127 (138 zeros), then 18 with extra 1
                // (12 zeros).
                while (run >= 11) {
                    const unsigned c = run > 138 ? 138 : run;
                    emit(18, c - 11);
                    run -= c;
                }
            }
            if (use_17) {
                while (run >= 3) {
                    const unsigned c = run > 10 ? 10 : run;
                    emit(17, c - 3);
                    run -= c;
                }
            }
        }
        // Code 16 repeats the previous length, so the value is sent once literally first. run >= 4
        // guarantees at least 3 repeats.
        if (use_16 && run >= 4) {
            emit(x, 0);
            --run;
            for (;;) {
                // A remaining 8 becomes 4+4 and a remaining 7 becomes 4+3. Without these fixes, 8
                // would become a 6-repeat and two literals, and 7 a 6-repeat and one literal.
                if (fix_8 && run == 8) {
                    emit(16, 1);
                    emit(16, 1);
                    run = 0;
                    break;
                }
                if (fix_7 && run == 7) {
                    emit(16, 1);
                    emit(16, 0);
                    run = 0;
                    break;
                }
                const unsigned c = run > 6 ? 6 : run;
                emit(16, c - 3);
                run -= c;
                // A remainder under 3 cannot use code 16 and is emitted literally below.
                if (run < 3) break;
            }
        }
        while (run > 0) {
            emit(x, 0);
            --run;
        }
        i += consumed;
    }

    uint32_t cl_lengths[19];
    // Limited to 7 bits because each code-length length is sent in a 3-bit field.
    ZopfliLengthLimitedCodeLengths(cl_counts, 19, 7, cl_lengths);
    // hclen counts the entries sent beyond the mandatory 4, in the permuted order, dropping
    // trailing unused ones.
    unsigned hclen = 15;
    while (hclen > 0 && cl_counts[order[hclen + 3]] == 0) --hclen;

    if (writing) {
        uint32_t cl_codes[19];
        ZopfliLengthsToSymbols(cl_lengths, 19, 7, cl_codes);
        AddBits(hlit, 5, bp, out, outsize);
        AddBits(hdist, 5, bp, out, outsize);
        AddBits(hclen, 4, bp, out, outsize);
        for (unsigned i = 0; i < hclen + 4; ++i) AddBits(cl_lengths[order[i]], 3, bp, out, outsize);
        for (unsigned i = 0; i < nsym; ++i) {
            const unsigned s = symbols[i];
            // The bit writer fills bytes from the low bit, and Huffman codes go out most
            // significant bit first, hence the reversal.
            AddBits(ReverseBits(cl_codes[s], cl_lengths[s]), cl_lengths[s], bp, out, outsize);
            if (s == 16) AddBits(extras[i], 2, bp, out, outsize);
            if (s == 17) AddBits(extras[i], 3, bp, out, outsize);
            if (s == 18) AddBits(extras[i], 7, bp, out, outsize);
        }
    }

    // 14 is the 5+5+4 bits of hlit, hdist and hclen, followed by 3 bits per sent code-length
    // length, the symbol bits, and the 2, 3 or 7 extra bits of codes 16, 17 and 18.
    size_t result = 14 + 3 * (hclen + 4);
    for (int i = 0; i < 19; ++i) result += cl_lengths[i] * cl_counts[i];
    result += cl_counts[16] * 2 + cl_counts[17] * 3 + cl_counts[18] * 7;
    return result;
}

size_t CalculateTreeSize(const uint32_t* ll_lengths, uint32_t* d_lengths, unsigned char tree_search,
                         uint32_t* best_variant) {
    // The caller's d_lengths are patched here, so the tree measured and any tree written later
    // agree.
    PatchDistanceCodesForBuggyDecoders(d_lengths);
    // Search level 0 measures only variant 7: all run codes, no fixes.
    if (tree_search == 0) {
        *best_variant = 7;
        return EncodeTree(ll_lengths, d_lengths, 1, 1, 1, 0, 0, nullptr, nullptr, nullptr);
    }
    size_t best = 0;
    bool have = false;
    for (unsigned v = 0; v < 32; ++v) {
        // Level 1 tries variants 0..7 and 9; higher levels try all 32 except fixes without code
        // 16. Only a strictly smaller size replaces the best, so ties keep the lower variant.
        if (tree_search == 1) {
            if (v > 7 && v != 9) continue;
        } else if ((v & 1) == 0 && (v & 24) != 0) {
            continue;  // the fixes only matter with code 16
        }
        const TreeFlags f = TreeVariantFlags(v, tree_search == 1);
        const size_t size =
            EncodeTree(ll_lengths, d_lengths, f.use_16, f.use_17, f.use_18, f.fix_8, f.fix_7, nullptr, nullptr, nullptr);
        if (!have || size < best) {
            best = size;
            *best_variant = v;
            have = true;
        }
    }
    return best;
}

// Only length symbols 265..284 and distance symbols 4..29 carry extra bits. Tree and block header
// are not included.
uint64_t CalculateBlockSymbolSizeGivenCounts(const uint64_t* ll_counts, const uint64_t* d_counts,
                                             const uint32_t* ll_lengths, const uint32_t* d_lengths) {
    uint64_t result = 0;
    for (int i = 0; i < 286; ++i) result += ll_lengths[i] * ll_counts[i];
    for (int i = 265; i < 285; ++i) result += static_cast<uint64_t>(LengthSymbolExtraBits(i)) * ll_counts[i];
    for (int i = 0; i < 30; ++i) result += d_lengths[i] * d_counts[i];
    for (int i = 4; i < 30; ++i) result += static_cast<uint64_t>(DistSymbolExtraBits(i)) * d_counts[i];
    return result;
}

// Code lengths come from smoothed copies, but the cost is charged with the real counts, and both
// codes are limited to 15 bits.
uint64_t GetDynamicLengths(uint32_t* ll_lengths, uint32_t* d_lengths, const uint64_t* ll_counts,
                           const uint64_t* d_counts) {
    uint64_t ll_smooth[288];
    uint64_t d_smooth[32];
    std::memcpy(ll_smooth, ll_counts, sizeof(ll_smooth));
    std::memcpy(d_smooth, d_counts, sizeof(d_smooth));
    OptimizeHuffmanForRle(32, d_smooth);
    OptimizeHuffmanForRle(288, ll_smooth);
    ZopfliLengthLimitedCodeLengths(ll_smooth, 288, 15, ll_lengths);
    ZopfliLengthLimitedCodeLengths(d_smooth, 32, 15, d_lengths);
    return CalculateBlockSymbolSizeGivenCounts(ll_counts, d_counts, ll_lengths, d_lengths);
}

double ZopfliCalculateBlockSize(const uint16_t* litlens, const void* dists, size_t lstart, size_t lend, int btype,
                                unsigned char tree_search, unsigned char packed) {
    if (btype == 1) {
        ZOPFLI_CHECK(!packed, "fixed-block estimate of an unpacked store");
        const uint16_t* d = static_cast<const uint16_t*>(dists);
        // 3 header bits and the 7-bit end code; 8 bits per symbol, plus one
        // for literals 144..255, plus the 5-bit distance code and one more
        // for the 8-bit length codes of lengths 115 and up.
        uint64_t bits = 10 + 8 * static_cast<uint64_t>(lend - lstart);
        for (size_t i = lstart; i < lend; ++i) {
            if (d[i] == 0) {
                if (litlens[i] >= 144) bits += 1;
            } else {
                bits += litlens[i] < 115 ? 4 : 5;
                bits += ZopfliGetLengthExtraBits(litlens[i]) + ZopfliGetDistExtraBits(d[i]);
            }
        }
        return static_cast<double>(bits);
    }
    uint64_t ll_counts[288];
    uint64_t d_counts[32];
    uint32_t ll_lengths[288];
    uint32_t d_lengths[32];
    uint32_t variant;
    // packed tells the histogram how to read dists; the fixed-code path accepts only unpacked
    // stores.
    ZopfliLZ77GetHistogram(litlens, dists, lstart, lend, ll_counts, d_counts, packed);
    const uint64_t data_bits = GetDynamicLengths(ll_lengths, d_lengths, ll_counts, d_counts);
    const size_t tree_bits = CalculateTreeSize(ll_lengths, d_lengths, tree_search, &variant);
    // The 3 added bits are the block header, which EncodeTree's size leaves out.
    return 3.0 + static_cast<double>(data_bits) + static_cast<double>(tree_bits);
}

}  // namespace zopfli
