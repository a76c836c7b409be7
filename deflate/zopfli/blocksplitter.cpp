#include "deflate/zopfli/blocksplitter.h"

#include <cstdlib>
#include <cstring>

#include "deflate/zopfli/tree.h"
#include "deflate/zopfli/util.h"

namespace zopfli {

namespace {

// The parse being split and the entry range [lstart, lend) being examined,
// with the histograms FindMinimum caches for SplitCost: the whole range and
// its first half [lstart, mid).
struct SplitContext {
    const uint16_t* litlens;
    const void* dists;
    unsigned char packed;
    size_t lstart;
    size_t lend;
    size_t mid;
    uint64_t total_ll[288];
    uint64_t total_d[32];
    uint64_t half_ll[288];
    uint64_t half_d[32];
};

double EstimatePart(uint64_t* ll, uint64_t* d, unsigned char tree_search) {
    ll[256] = 1;
    uint32_t ll_lengths[288];
    uint32_t d_lengths[32];
    uint32_t variant;
    const uint64_t data_bits = GetDynamicLengths(ll_lengths, d_lengths, ll, d);
    const size_t tree_bits = CalculateTreeSize(ll_lengths, d_lengths, tree_search, &variant);
    return 3.0 + static_cast<double>(data_bits) + static_cast<double>(tree_bits);
}

void AddCounts(const uint64_t* a_ll, const uint64_t* a_d, uint64_t* ll, uint64_t* d) {
    for (int i = 0; i < 286; ++i) ll[i] += a_ll[i];
    for (int i = 0; i < 30; ++i) d[i] += a_d[i];
}

void SubtractCounts(const uint64_t* a_ll, const uint64_t* a_d, uint64_t* ll, uint64_t* d) {
    for (int i = 0; i < 286; ++i) ll[i] -= a_ll[i];
    for (int i = 0; i < 30; ++i) d[i] -= a_d[i];
}

// Estimated bits of [lstart, pos) and [pos, lend) as two dynamic blocks, or
// of the whole range as one block when pos = lend. Only the smaller side of
// the work is counted: the left part from the cached half by the difference
// to mid when that is shorter than both parts, otherwise the shorter part
// directly; the other part is the total minus the counted one.
double SplitCost(size_t pos, const SplitContext* ctx, unsigned char tree_search) {
    uint64_t ll[288];
    uint64_t d[32];
    if (pos == ctx->lend) {
        std::memcpy(ll, ctx->total_ll, sizeof(ll));
        std::memcpy(d, ctx->total_d, sizeof(d));
        return EstimatePart(ll, d, tree_search);
    }
    const uint32_t to_mid = static_cast<uint32_t>(pos > ctx->mid ? pos - ctx->mid : ctx->mid - pos);
    const uint32_t right_len = static_cast<uint32_t>(ctx->lend - pos);
    const uint32_t left_len = static_cast<uint32_t>(pos - ctx->lstart);
    const uint32_t shorter = right_len < left_len ? right_len : left_len;
    if (to_mid > 0 && to_mid < shorter) {
        uint64_t diff_ll[288];
        uint64_t diff_d[32];
        std::memcpy(ll, ctx->half_ll, sizeof(ll));
        std::memcpy(d, ctx->half_d, sizeof(d));
        if (pos < ctx->mid) {
            ZopfliLZ77GetHistogram(ctx->litlens, ctx->dists, pos, ctx->mid, diff_ll, diff_d, ctx->packed);
            SubtractCounts(diff_ll, diff_d, ll, d);
        } else {
            ZopfliLZ77GetHistogram(ctx->litlens, ctx->dists, ctx->mid, pos, diff_ll, diff_d, ctx->packed);
            AddCounts(diff_ll, diff_d, ll, d);
        }
    } else if (pos - ctx->lstart < ctx->lend - pos) {
        ZopfliLZ77GetHistogram(ctx->litlens, ctx->dists, ctx->lstart, pos, ll, d, ctx->packed);
    } else {
        ZopfliLZ77GetHistogram(ctx->litlens, ctx->dists, pos, ctx->lend, ll, d, ctx->packed);
    }
    const double counted = EstimatePart(ll, d, tree_search);

    uint64_t other_ll[288] = {0};
    uint64_t other_d[32] = {0};
    for (int i = 0; i < 286; ++i) other_ll[i] = ctx->total_ll[i] - ll[i];
    for (int i = 0; i < 30; ++i) other_d[i] = ctx->total_d[i] - d[i];
    return counted + EstimatePart(other_ll, other_d, tree_search);
}

// The entry position in [begin, end) at which to split the context's range,
// or begin when no split pays. Rounds of evenly spaced probes narrow the
// interval around the cheapest probe; the cost curve is assumed to have one
// valley, which holds well enough and keeps the work logarithmic.
size_t FindMinimum(SplitContext* ctx, size_t begin, size_t end, const Zopflioptions* opts) {
    const unsigned char tree_search = static_cast<unsigned char>(opts->tree_search & 2);
    ZopfliLZ77GetHistogram(ctx->litlens, ctx->dists, ctx->lstart, ctx->lend, ctx->total_ll, ctx->total_d,
                           ctx->packed);
    ctx->mid = ctx->lend - (ctx->lend - ctx->lstart) / 2;
    ZopfliLZ77GetHistogram(ctx->litlens, ctx->dists, ctx->lstart, ctx->mid, ctx->half_ll, ctx->half_d, ctx->packed);

    const size_t probes = opts->split_probes;
    const size_t whole = end - begin;
    double lastbest = 1e30;
    size_t pos = begin;
    size_t start = begin;
    bool first_round = true;
    // Whether the rounds ran until the interval held no more than `probes`
    // entries (and did not stop early by the two rules inside the loop).
    bool narrowed_out = true;
    ZOPFLI_CHECK(probes >= 1 && probes <= 16, "split_probes in 1..16");
    size_t p[16];
    double cost[16];
    while (probes < end - start) {
        if (probes == 3 && whole > 600 && whole / 100 >= end - start) {
            narrowed_out = false;
            break;
        }
        for (size_t i = 0; i < probes; ++i) {
            p[i] = ((end - start) / (probes + 1)) * (i + 1) + start;
            if (p[i] == pos || (!first_round && probes == 3 && i == 1)) {
                cost[i] = lastbest;
            } else {
                cost[i] = SplitCost(p[i], ctx, tree_search);
            }
        }
        size_t best_i = 0;
        for (size_t i = 1; i < probes; ++i) {
            if (cost[i] < cost[best_i]) best_i = i;
        }
        const double best = cost[best_i];
        if (best > lastbest) {
            lastbest = best;
            narrowed_out = false;
            break;
        }
        if (best_i > 0) start = p[best_i - 1];
        if (best_i < probes - 1) end = p[best_i + 1];
        pos = p[best_i];
        lastbest = best;
        first_round = false;
    }

    if (narrowed_out && opts->numiterations >= 51) {
        for (size_t q = start; q < end; ++q) {
            const double c = SplitCost(q, ctx, tree_search);
            if (c < lastbest) {
                lastbest = c;
                pos = q;
            }
        }
    }

    const double nosplit = SplitCost(ctx->lend, ctx, tree_search);
    if (lastbest >= nosplit) return begin;
    return pos;
}

void GrowStats(SymbolStats** stats, size_t count) {
    *stats = static_cast<SymbolStats*>(ZopfliRealloc(*stats, count * sizeof(SymbolStats)));
}

void RangeStatistics(const ZopfliLZ77Store* parse, size_t from, size_t to, SymbolStats* stats) {
    ZopfliLZ77GetHistogram(parse->litlens, parse->dists, from, to, stats->litlens, stats->dists, parse->packed);
    CalculateStatistics(stats);
}

}  // namespace

void ZopfliAppendSplitPoint(size_t value, size_t** splitpoints, size_t* npoints) {
    const size_t n = *npoints;
    if ((n & (n - 1)) == 0) {
        *splitpoints = static_cast<size_t*>(ZopfliRealloc(*splitpoints, (n == 0 ? 1 : n * 2) * sizeof(size_t)));
    }
    (*splitpoints)[n] = value;
    *npoints = n + 1;
}

void ZopfliBlockSplit(const Zopflioptions* opts, const unsigned char* in, size_t instart, size_t inend,
                      size_t** splitpoints, size_t* npoints, SymbolStats** stats, unsigned mode,
                      ZopfliLZ77Store* store) {
    ZopfliLZ77Store parse;
    if (mode & 2) {
        parse = *store;
    } else {
        ZopfliInitLZ77Store(&parse);
        ZopfliLZ77Greedy(opts, in, instart, inend, &parse);
        parse.packed = 1;
    }
    const size_t prevpoints = *npoints;

    if (inend - instart < opts->split_min_bytes) {
        GrowStats(stats, prevpoints + 1);
        GetStatistics(&parse, &(*stats)[prevpoints]);
        ZopfliCleanLZ77Store(&parse);
        return;
    }

    // Entry positions of the chosen splits, ascending.
    size_t* lz77splits = nullptr;
    size_t nlz77points = 0;
    const size_t size = parse.size;

    if (size >= opts->split_min_symbols) {
        unsigned char* done = static_cast<unsigned char*>(ZopfliCalloc(size, 1));
        lz77splits = static_cast<size_t*>(ZopfliMalloc(sizeof(size_t)));
        size_t capacity = 1;
        SplitContext* ctx = static_cast<SplitContext*>(ZopfliMalloc(sizeof(SplitContext)));
        ctx->litlens = parse.litlens;
        ctx->dists = parse.dists;
        ctx->packed = parse.packed;
        size_t lstart = 0;
        size_t lend = size;
        for (;;) {
            ZOPFLI_CHECK(lstart < lend, "lstart < lend");
            ctx->lstart = lstart;
            ctx->lend = lend;
            const size_t llpos = FindMinimum(ctx, lstart + 1, lend, opts);
            ZOPFLI_CHECK(llpos > lstart || !llpos, "llpos > lstart || !llpos");
            ZOPFLI_CHECK(llpos < lend, "llpos < lend");

            if (llpos == lstart + 1 || llpos == lend) {
                done[lstart] = 1;
            } else {
                if (nlz77points == capacity) {
                    capacity *= 2;
                    lz77splits = static_cast<size_t*>(ZopfliRealloc(lz77splits, capacity * sizeof(size_t)));
                }
                size_t k = nlz77points;
                while (k > 0 && lz77splits[k - 1] > llpos) {
                    lz77splits[k] = lz77splits[k - 1];
                    --k;
                }
                lz77splits[k] = llpos;
                ++nlz77points;
            }

            // The longest piece whose start is not done; the last piece
            // stops one entry short of the end.
            bool found = false;
            size_t best_start = 0, best_end = 0;
            for (size_t i = 0; i <= nlz77points; ++i) {
                const size_t s = i == 0 ? 0 : lz77splits[i - 1];
                const size_t e = i == nlz77points ? size - 1 : lz77splits[i];
                if (done[s]) continue;
                if (!found || e - s > best_end - best_start) {
                    found = true;
                    best_start = s;
                    best_end = e;
                }
            }
            if (!found || best_end - best_start < opts->split_min_symbols) break;
            lstart = best_start;
            lend = best_end;
        }
        std::free(ctx);
        std::free(done);
    }

    GrowStats(stats, prevpoints + nlz77points + 1);
    size_t pos = instart;
    size_t next = 0;
    size_t from = 0;
    for (size_t i = 0; i < size; ++i) {
        if (next < nlz77points && i == lz77splits[next]) {
            RangeStatistics(&parse, from, i, &(*stats)[*npoints]);
            ZopfliAppendSplitPoint(pos, splitpoints, npoints);
            from = i;
            ++next;
        }
        pos += StoreEntryLength(parse.litlens, parse.dists, i, parse.packed);
    }
    RangeStatistics(&parse, from, size, &(*stats)[*npoints]);
    ZOPFLI_CHECK(*npoints - prevpoints == nlz77points, "*npoints - prevpoints == nlz77points");

    std::free(lz77splits);
    ZopfliCleanLZ77Store(&parse);
}

}  // namespace zopfli
