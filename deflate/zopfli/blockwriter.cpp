#include "deflate/zopfli/blockwriter.h"

#include <cstdlib>
#include <cstring>

#include "deflate/zopfli/bitwriter.h"
#include "deflate/zopfli/katajainen.h"
#include "deflate/zopfli/lz77.h"
#include "deflate/zopfli/tree.h"
#include "deflate/zopfli/util.h"

namespace zopfli {

namespace {

void FixedLengths(uint32_t* ll_lengths, uint32_t* d_lengths) {
    for (int i = 0; i < 144; ++i) ll_lengths[i] = 8;
    for (int i = 144; i < 256; ++i) ll_lengths[i] = 9;
    for (int i = 256; i < 280; ++i) ll_lengths[i] = 7;
    for (int i = 280; i < 288; ++i) ll_lengths[i] = 8;
    for (int i = 0; i < 32; ++i) d_lengths[i] = 5;
}

// Whether a match of length 3..7 costs more under these code lengths than
// the literals it stands for.
bool CheaperAsLiterals(const unsigned char* bytes, unsigned length, unsigned dist, const uint32_t* ll_lengths,
                       const uint32_t* d_lengths) {
    if (length < 3 || length > 7) return false;
    unsigned literal_bits = 0;
    for (unsigned i = 0; i < length; ++i) {
        if (ll_lengths[bytes[i]] == 0) return false;
        literal_bits += ll_lengths[bytes[i]];
    }
    const unsigned ds = ZopfliGetDistSymbol(dist);
    const unsigned match_bits = ll_lengths[ZopfliGetLengthSymbol(length)] + ZopfliGetLengthExtraBits(length) +
                                ZopfliGetDistExtraBits(dist) + d_lengths[ds];
    return literal_bits < match_bits;
}

// One literal pass: short matches whose literals are cheaper under the
// current code become literals. Returns whether anything changed; the new
// parse replaces the old arrays (which are freed).
bool LiteralPass(uint16_t** litlens, uint16_t** dists, size_t* size, const unsigned char* in, size_t instart,
                 const uint32_t* ll_lengths, const uint32_t* d_lengths) {
    size_t newsize = 0;
    size_t pos = instart;
    bool any = false;
    for (size_t i = 0; i < *size; ++i) {
        const unsigned d = (*dists)[i];
        const unsigned l = (*litlens)[i];
        if (d != 0 && CheaperAsLiterals(in + pos, l, d, ll_lengths, d_lengths)) {
            newsize += l;
            any = true;
        } else {
            newsize += 1;
        }
        pos += d == 0 ? 1 : l;
    }
    if (!any) return false;

    uint16_t* nl = static_cast<uint16_t*>(ZopfliMalloc(newsize * sizeof(uint16_t)));
    uint16_t* nd = static_cast<uint16_t*>(ZopfliMalloc(newsize * sizeof(uint16_t)));
    size_t k = 0;
    pos = instart;
    for (size_t i = 0; i < *size; ++i) {
        const unsigned d = (*dists)[i];
        const unsigned l = (*litlens)[i];
        if (d != 0 && CheaperAsLiterals(in + pos, l, d, ll_lengths, d_lengths)) {
            for (unsigned j = 0; j < l; ++j) {
                nl[k] = in[pos + j];
                nd[k] = 0;
                ++k;
            }
        } else {
            nl[k] = static_cast<uint16_t>(l);
            nd[k] = static_cast<uint16_t>(d);
            ++k;
        }
        pos += d == 0 ? 1 : l;
    }
    std::free(*litlens);
    std::free(*dists);
    *litlens = nl;
    *dists = nd;
    *size = newsize;
    return true;
}

// Size under raw counts C of the lengths built from `smoothed` with limit maxbits.
uint64_t TrialSize(const uint64_t* c_ll, const uint64_t* c_d, const uint64_t* smooth_ll, const uint64_t* smooth_d,
                   int maxbits, uint32_t* ll_lengths, uint32_t* d_lengths) {
    uint32_t variant;
    ZopfliLengthLimitedCodeLengths(smooth_ll, 288, maxbits, ll_lengths);
    ZopfliLengthLimitedCodeLengths(smooth_d, 32, maxbits, d_lengths);
    return CalculateBlockSymbolSizeGivenCounts(c_ll, c_d, ll_lengths, d_lengths) +
           CalculateTreeSize(ll_lengths, d_lengths, 2, &variant);
}

// The thorough writer's choice of code lengths for final counts C: counts
// smoothed two ways or raw, then lower length limits, keeping the smallest
// block. The smoothing that helps the tree header can cost more in the data
// than it saves, and a lower limit sometimes shortens the header.
void ThoroughLengths(const uint64_t* c_ll, const uint64_t* c_d, uint32_t* ll_lengths, uint32_t* d_lengths) {
    uint64_t trial_ll[3][288];
    uint64_t trial_d[3][32];
    for (int t = 0; t < 3; ++t) {
        std::memcpy(trial_ll[t], c_ll, sizeof(trial_ll[t]));
        std::memcpy(trial_d[t], c_d, sizeof(trial_d[t]));
    }
    OptimizeHuffmanForRle(32, trial_d[0]);
    OptimizeHuffmanForRle(288, trial_ll[0]);
    OptimizeHuffmanForRleSimple(32, trial_d[1]);
    OptimizeHuffmanForRleSimple(288, trial_ll[1]);

    uint32_t try_ll[288];
    uint32_t try_d[32];
    int chosen = 0;
    uint64_t best = TrialSize(c_ll, c_d, trial_ll[0], trial_d[0], 15, ll_lengths, d_lengths);
    for (int t = 1; t < 3; ++t) {
        const uint64_t size = TrialSize(c_ll, c_d, trial_ll[t], trial_d[t], 15, try_ll, try_d);
        if (size < best) {
            best = size;
            chosen = t;
            std::memcpy(ll_lengths, try_ll, sizeof(try_ll));
            std::memcpy(d_lengths, try_d, sizeof(try_d));
        }
    }
    for (int maxbits = 14; maxbits >= 9; --maxbits) {
        const uint64_t size = TrialSize(c_ll, c_d, trial_ll[chosen], trial_d[chosen], maxbits, try_ll, try_d);
        if (size < best) {
            best = size;
            std::memcpy(ll_lengths, try_ll, sizeof(try_ll));
            std::memcpy(d_lengths, try_d, sizeof(try_d));
        } else if (size > best) {
            break;
        }
    }
    ll_lengths[286] = ll_lengths[287] = 0;
    d_lengths[30] = d_lengths[31] = 0;
}

}  // namespace

void AddLZ77Block(int btype, int final, uint16_t* litlens, uint16_t* dists, size_t lz77size,
                  size_t expected_data_size, unsigned char* bp, unsigned char** out, size_t* outsize,
                  unsigned tree_search, const unsigned char* in, size_t instart, unsigned writer_rounds,
                  unsigned char writer_thorough) {
    uint32_t ll_lengths[288];
    uint32_t d_lengths[32];
    uint64_t exact_bits;
    TreeFlags flags = {0, 0, 0, 0, 0};
    const unsigned char ts = static_cast<unsigned char>(tree_search);

    if (btype == 1) {
        FixedLengths(ll_lengths, d_lengths);
        exact_bits = static_cast<uint64_t>(ZopfliCalculateBlockSize(litlens, dists, 0, lz77size, 1, ts, 0));
    } else {
        uint64_t ll_counts[288];
        uint64_t d_counts[32];
        uint32_t variant;
        ZopfliLZ77GetHistogram(litlens, dists, 0, lz77size, ll_counts, d_counts, 0);
        GetDynamicLengths(ll_lengths, d_lengths, ll_counts, d_counts);
        CalculateTreeSize(ll_lengths, d_lengths, ts, &variant);

        // Rounds: turn short matches into literals where that is cheaper
        // under the current code (even rounds), then rebuild the code from
        // the new counts (odd rounds), until a literal pass changes nothing.
        const unsigned rounds = writer_rounds;
        unsigned left = rounds;
        while (left > 0) {
            const unsigned round = rounds - left;
            if (round % 2 == 0) {
                if (!LiteralPass(&litlens, &dists, &lz77size, in, instart, ll_lengths, d_lengths)) {
                    if (round != 0 && round != rounds - 1) CalculateTreeSize(ll_lengths, d_lengths, ts, &variant);
                    break;
                }
                --left;
            } else {
                ZopfliLZ77GetHistogram(litlens, dists, 0, lz77size, ll_counts, d_counts, 0);
                GetDynamicLengths(ll_lengths, d_lengths, ll_counts, d_counts);
                if (left > 2 && !writer_thorough) {
                    --left;
                    continue;
                }
                CalculateTreeSize(ll_lengths, d_lengths, ts, &variant);
                --left;
            }
        }

        // The code lengths are final from here on; the block's exact size
        // follows from the final parse's counts and the header encoding.
        ZopfliLZ77GetHistogram(litlens, dists, 0, lz77size, ll_counts, d_counts, 0);
        if (writer_thorough) {
            ThoroughLengths(ll_counts, d_counts, ll_lengths, d_lengths);
            CalculateTreeSize(ll_lengths, d_lengths, 2, &variant);
        }
        PatchDistanceCodesForBuggyDecoders(d_lengths);
        flags = TreeVariantFlags(variant, !writer_thorough && tree_search == 1);
        exact_bits = 3 +
                     EncodeTree(ll_lengths, d_lengths, flags.use_16, flags.use_17, flags.use_18, flags.fix_8,
                                flags.fix_7, nullptr, nullptr, nullptr) +
                     CalculateBlockSymbolSizeGivenCounts(ll_counts, d_counts, ll_lengths, d_lengths);
    }

    // Grow the output once, to the block's exact size plus eight zeroed
    // bytes of slack for the unaligned 32-bit writes.
    const uint64_t start_bits = BitPosition(*outsize, *bp);
    const uint64_t end_bits = start_bits + exact_bits;
    const size_t alloc = static_cast<size_t>(end_bits >> 3) + 9;
    const size_t clear_to = static_cast<size_t>((end_bits >> 3) + ((end_bits & 7) ? 1 : 0) + 8);
    *out = static_cast<unsigned char*>(ZopfliRealloc(*out, alloc));
    std::memset(*out + *outsize, 0, clear_to - *outsize);

    AddBit(final, bp, *out, outsize);
    AddBit(btype & 1, bp, *out, outsize);
    AddBit((btype >> 1) & 1, bp, *out, outsize);
    if (btype != 1) {
        EncodeTree(ll_lengths, d_lengths, flags.use_16, flags.use_17, flags.use_18, flags.fix_8, flags.fix_7, bp,
                   *out, outsize);
    }

    // Codes are stored bit-reversed, and each length code together with its
    // extra bits, so that every symbol costs one to three 32-bit OR writes.
    uint32_t ll_codes[288];
    uint32_t d_codes[32];
    ZopfliLengthsToSymbols(ll_lengths, 288, 15, ll_codes);
    ZopfliLengthsToSymbols(d_lengths, 32, 15, d_codes);
    for (int i = 0; i < 30; ++i) d_codes[i] = ReverseBits(d_codes[i], d_lengths[i]);
    for (int i = 0; i < 286; ++i) ll_codes[i] = ReverseBits(ll_codes[i], ll_lengths[i]);
    uint32_t len_bits[259] = {0};
    uint32_t len_value[259] = {0};
    for (unsigned k = 3; k <= ZOPFLI_MAX_MATCH; ++k) {
        const unsigned s = ZopfliGetLengthSymbol(k);
        if (ll_lengths[s] == 0) continue;
        len_bits[k] = ll_lengths[s] + ZopfliGetLengthExtraBits(k);
        ZOPFLI_CHECK(len_bits[k] <= 25, "len_lengths[i] <= 25");
        len_value[k] = (ZopfliGetLengthExtraBitsValue(k) << ll_lengths[s]) | ll_codes[s];
    }

    uint64_t p = BitPosition(*outsize, *bp);
    unsigned char* o = *out;
    size_t testlength = 0;
    for (size_t i = 0; i < lz77size; ++i) {
        const unsigned dist = dists[i];
        const unsigned litlen = litlens[i];
        if (dist == 0) {
            ZOPFLI_CHECK(litlen < 256, "litlen < 256");
            ZOPFLI_CHECK(ll_lengths[litlen] > 0, "ll_lengths[litlen] > 0");
            AddBitsAt(ll_codes[litlen], ll_lengths[litlen], o, &p);
            testlength += 1;
        } else {
            ZOPFLI_CHECK(litlen >= 3 && litlen <= ZOPFLI_MAX_MATCH, "litlen >= 3 && litlen <= ZOPFLI_MAX_MATCH");
            const unsigned ds = ZopfliGetDistSymbol(dist);
            ZOPFLI_CHECK(d_lengths[ds], "d_lengths[ds]");
            ZOPFLI_CHECK(len_bits[litlen] > 0, "ll_lengths[lls] > 0");
            AddBitsAt(len_value[litlen], len_bits[litlen], o, &p);
            AddBitsAt(d_codes[ds], d_lengths[ds], o, &p);
            AddBitsAt(ZopfliGetDistExtraBitsValue(dist), ZopfliGetDistExtraBits(dist), o, &p);
            testlength += litlen;
        }
    }
    ZOPFLI_CHECK(testlength == expected_data_size, "testlength == expected_data_size");
    *bp = static_cast<unsigned char>(p & 7);
    *outsize = static_cast<size_t>((p + 7) >> 3);
    AddBits(ll_codes[256], ll_lengths[256], bp, o, outsize);
    ZOPFLI_CHECK(BitPosition(*outsize, *bp) == end_bits, "block written to its computed size");

    if (writer_rounds) {
        std::free(litlens);
        std::free(dists);
    }
}

}  // namespace zopfli
