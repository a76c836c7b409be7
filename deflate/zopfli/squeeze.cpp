#include "deflate/zopfli/squeeze.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "deflate/zopfli/katajainen.h"
#include "deflate/zopfli/tree.h"
#include "deflate/zopfli/util.h"

namespace zopfli {

// ---------------------------------------------------------------------------
// Per-thread state. A thread that runs the engine keeps a statistics model
// that can carry from block to block and from call to call (it starts all
// zero), and the match finder saved near the end of one block for the next
// block of the same range. Both are thread-local, so engine threads never
// share them.

namespace {
thread_local SymbolStats thread_stats;
thread_local ZopfliMatchFinder saved_finder;
thread_local uint32_t saved_finder_valid;

void SaveFinder(const ZopfliMatchFinder* finder) {
    ZopfliCleanMatchFinder(&saved_finder);
    ZopfliCopyMatchFinder(finder, &saved_finder);
    saved_finder_valid = 1;
}
}  // namespace

SymbolStats* ZopfliThreadStats() { return &thread_stats; }

void ZopfliClearSavedFinder() {
    ZopfliCleanMatchFinder(&saved_finder);
    saved_finder.cur = nullptr;
    saved_finder.end = nullptr;
    saved_finder_valid = 0;
}

bool ZopfliHasSavedFinder() { return saved_finder_valid != 0; }

// ---------------------------------------------------------------------------
// Statistics and costs

void ZopfliCalculateEntropy(const uint64_t* count, size_t n, float* bits) {
    uint32_t sum = 0;
    for (size_t i = 0; i < n; ++i) sum += static_cast<uint32_t>(count[i]);
    // With no counts at all every symbol costs the same; ln(n) is what the
    // model has always used there.
    const float log2sum = static_cast<float>(sum == 0 ? std::log(static_cast<double>(n))
                                                       : std::log2(static_cast<double>(sum)));
    for (size_t i = 0; i < n; ++i) {
        float v;
        if (count[i] == 0) {
            v = (log2sum > 10.0f && n < 50) ? 10.0f : log2sum;
        } else {
            v = log2sum - std::log2f(static_cast<float>(count[i]));
        }
        bits[i] = v < 0 ? 0.0f : v;
    }
}

void CalculateStatistics(SymbolStats* stats) {
    ZopfliCalculateEntropy(stats->litlens, 288, stats->ll_symbols);
    ZopfliCalculateEntropy(stats->dists, 32, stats->d_symbols);
}

void GetStatistics(const ZopfliLZ77Store* store, SymbolStats* stats) {
    ZopfliLZ77GetHistogram(store->litlens, store->dists, 0, store->size, stats->litlens, stats->dists,
                           store->packed);
    CalculateStatistics(stats);
}

void CopyStats(const SymbolStats* source, SymbolStats* dest) { std::memcpy(dest, source, sizeof(SymbolStats)); }

void AddWeighedStatFreqs(const SymbolStats* source, SymbolStats* dest, float w) {
    const double keep = 1.0 - static_cast<double>(w);
    for (int i = 0; i < 288; ++i) {
        const float part = source->ll_symbols[i] * w;
        dest->ll_symbols[i] = static_cast<float>(static_cast<double>(dest->ll_symbols[i]) * keep + part);
    }
    for (int i = 0; i < 32; ++i) {
        const float part = source->d_symbols[i] * w;
        dest->d_symbols[i] = static_cast<float>(static_cast<double>(dest->d_symbols[i]) * keep + part);
    }
}

uint32_t Ran(RanState* state) {
    state->m_z = 36969 * (state->m_z & 65535) + (state->m_z >> 16);
    state->m_w = 18000 * (state->m_w & 65535) + (state->m_w >> 16);
    return (state->m_z << 16) + state->m_w;
}

void RandomizeFreqs(RanState* state, uint64_t* freqs, int n) {
    for (int i = 0; i < n; ++i) {
        if ((Ran(state) >> 4) % 3 == 0) freqs[i] = freqs[Ran(state) % n];
    }
}

namespace {
inline void AddDouble(float* v, double delta) { *v = static_cast<float>(static_cast<double>(*v) + delta); }
}  // namespace

void ApplyPngCostOffsets(SymbolStats* stats, size_t blocksize, double step15) {
    float* ll = stats->ll_symbols;
    float* d = stats->d_symbols;
    for (int i = 0; i < 256; ++i) AddDouble(&ll[i], -0.2);
    if (blocksize <= 999) {
        for (int i = 0; i < 256; ++i) AddDouble(&ll[i], -0.2);
    }
    AddDouble(&ll[0], -1.2);
    AddDouble(&ll[1], -0.4);
    d[0] = d[0] - 1.5f;
    AddDouble(&d[3], -1.4);
    ll[255] = ll[255] - 0.5f;
    AddDouble(&ll[257], -0.8);
    AddDouble(&ll[258], 0.3);
    AddDouble(&ll[272], 1.2);
    AddDouble(&ll[282], 0.2);
    AddDouble(&ll[283], 0.2);
    AddDouble(&ll[284], 0.4);
    AddDouble(&ll[285], 0.3);
    for (int i = 270; i <= 285; ++i) AddDouble(&ll[i], step15);
    for (int i = 0; i <= 285; ++i) {
        if (ll[i] < 1.0f) ll[i] = 1.0f;
        if (ll[i] > 15.0f) ll[i] = 15.0f;
    }
    for (int i = 0; i <= 29; ++i) {
        if (d[i] < 1.0f) d[i] = 1.0f;
        if (d[i] > 15.0f) d[i] = 15.0f;
    }
}

// ---------------------------------------------------------------------------
// Forward passes

namespace {

// Cost in bits of each literal byte, each match length and each distance
// under a model, or under the fixed code when there is none.
struct CostTables {
    float literal[256];
    float length[259];
    float* dist;  // 32,768 entries, index = distance
};

// Every distance of one distance code costs the same: the code's cost (0
// for the fixed code, where it is counted with the length) plus its extra
// bits. Filled code by code.
void FillDistanceCosts(const float* d_symbols, float* dist) {
    dist[0] = 0;
    for (unsigned s = 0; s < 30; ++s) {
        const unsigned extra = DistSymbolExtraBits(s);
        const unsigned first = s < 4 ? s + 1 : ((2u | (s & 1)) << ((s >> 1) - 1)) + 1;
        const float cost = d_symbols ? d_symbols[s] + static_cast<float>(extra) : static_cast<float>(extra);
        const unsigned last = first + (1u << extra) - 1;
        for (unsigned d = first; d <= last && d < ZOPFLI_WINDOW_SIZE; ++d) dist[d] = cost;
    }
}

void BuildCostTables(const SymbolStats* stats, CostTables* t) {
    t->dist = static_cast<float*>(ZopfliMalloc(ZOPFLI_WINDOW_SIZE * sizeof(float)));
    if (stats) {
        for (int b = 0; b < 256; ++b) t->literal[b] = stats->ll_symbols[b];
        for (unsigned k = 3; k <= ZOPFLI_MAX_MATCH; ++k) {
            t->length[k] = stats->ll_symbols[ZopfliGetLengthSymbol(k)] + static_cast<float>(ZopfliGetLengthExtraBits(k));
        }
        FillDistanceCosts(stats->d_symbols, t->dist);
    } else {
        // Fixed code: literals 0..143 take 8 bits, 144..255 take 9; a length
        // code takes 7 bits below 115 and 8 from there, and every distance
        // code 5 bits, counted with the length.
        for (int b = 0; b < 256; ++b) t->literal[b] = b < 144 ? 8.0f : 9.0f;
        for (unsigned k = 3; k <= ZOPFLI_MAX_MATCH; ++k) {
            t->length[k] = static_cast<float>(ZopfliGetLengthExtraBits(k) + (k < 115 ? 12 : 13));
        }
        FillDistanceCosts(nullptr, t->dist);
    }
    t->length[0] = t->length[1] = t->length[2] = 0;
}

// Length of the run of equal bytes from p compared with the byte before each.
inline size_t RunLength(const unsigned char* in, size_t p, size_t inend) {
    size_t r = 0;
    while (p + r < inend && in[p + r] == in[p + r - 1]) ++r;
    return r;
}

// Run states, from the previous position's match list.
enum RunState : unsigned {
    kRunNone = 0,      // nothing special
    kRunDistOne = 1,   // first match at distance 1, at least 4 long, and far from the end
    kRunUntil = 2,     // a 258-byte match at a remembered distance goes on
    kRunFull = 3,      // the only match was (258, 1): inside a long run of one byte
};

// The shortest-path forward pass. With kCached the match lists come from the
// cache; otherwise from the match finder (filling the cache in mode 1).
//
// path_costs[j] is the cheapest known cost of coding the first j bytes of
// the block and length_array[j] the last step of that path. Every position
// relaxes its successors by a literal and by each match length reachable
// from it; since every step goes forward, one pass in order gives the
// cheapest path.
//
// Long runs of one byte are the expensive case for any match finder and
// nearly free to code: once a position reports only (258, 1), the next
// positions whose 258 following bytes are the same byte get a single
// 258-byte step each, with no search and no literal step, and the match
// finder is brought over them by copying tree nodes.
template <bool kCached>
void ForwardPass(const unsigned char* in, size_t instart, size_t inend, const SymbolStats* stats,
                 uint32_t* length_array, unsigned cache_mode, ZopfliMatchCache* cache, unsigned finder_flags) {
    const size_t n = inend - instart;
    CostTables costs;
    BuildCostTables(stats, &costs);
    float* path_costs = static_cast<float*>(ZopfliMalloc((n + 1) * sizeof(float)));
    path_costs[0] = 0;
    std::memset(path_costs + 1, 0x7F, n * sizeof(float));
    const float run_cost = stats ? stats->ll_symbols[285] + stats->d_symbols[0] : 13.0f;

    ZopfliMatchFinder finder;
    finder.heads = nullptr;
    if (!kCached) {
        if ((finder_flags & ZOPFLI_FINDER_RESUME) && saved_finder_valid) {
            // Continue from the previous block's finder: it stopped 258 bytes
            // before this block, where the old block end still capped its
            // matches; those positions are inserted now with the new end.
            finder = saved_finder;
            saved_finder.heads = nullptr;
            saved_finder.tree = nullptr;
            finder.end = in + inend;
            ZopfliSkipPositions(&finder, ZOPFLI_MAX_MATCH);
            ZOPFLI_CHECK(finder.cur == in + instart, "p.buffer == &in[instart]");
            saved_finder_valid = 0;
        } else {
            ZopfliInitMatchFinder(&finder);
            const size_t start = instart > ZOPFLI_WINDOW_SIZE ? instart - ZOPFLI_WINDOW_SIZE : 0;
            finder.cur = in + start;
            finder.end = in + inend;
            ZopfliSkipPositions(&finder, instart - start);
        }
    }
    uint16_t scratch[ZOPFLI_MATCH_LIST_WORDS];

    unsigned state = kRunNone;
    unsigned remembered = 0;
    size_t p = instart;
    while (p < inend) {
        size_t j = p - instart;
        bool skipped = false;

        // a. Run skip.
        if (state == kRunFull) {
            const size_t r = RunLength(in, p, inend);
            if (r >= ZOPFLI_MAX_MATCH) {
                const size_t m = r - (ZOPFLI_MAX_MATCH - 1);
                for (size_t i = 0; i < m; ++i) {
                    path_costs[j + i + ZOPFLI_MAX_MATCH] = path_costs[j + i] + run_cost;
                    length_array[j + i + ZOPFLI_MAX_MATCH] = (1u << 9) | ZOPFLI_MAX_MATCH;
                }
                if (!kCached) {
                    const bool save_inside = (finder_flags & ZOPFLI_FINDER_SAVE) && inend >= p + 259 &&
                                             inend - 259 < p + m;
                    if (save_inside) {
                        const size_t first = inend - 259 - p + 1;
                        ZopfliSkipRun(&finder, first);
                        SaveFinder(&finder);
                        ZopfliSkipRun(&finder, m - first);
                    } else if (m > ZOPFLI_WINDOW_SIZE) {
                        // Nothing before the last skipped position can give
                        // a longer match: start a fresh window there.
                        finder.cur = in + p + m - 1;
                        finder.pos = ZOPFLI_WINDOW_SIZE;
                        finder.ring = 0;
                        std::memset(finder.heads, 0, ZOPFLI_WINDOW_SIZE * sizeof(uint32_t));
                        ZopfliSkipPositions(&finder, 1);
                    } else {
                        ZopfliSkipRun(&finder, m);
                    }
                }
                p += m;
                j += m;
                skipped = true;
            }
        }

        // b. The match list of p.
        const uint16_t* list;
        unsigned nwords;
        if (kCached) {
            nwords = cache->data[cache->index];
            list = cache->data + cache->index + 1;
            cache->index += nwords + 1;
        } else if (cache_mode == 1) {
            if (cache->capacity < cache->index + ZOPFLI_MATCH_LIST_WORDS) {
                cache->capacity *= 2;
                cache->data = static_cast<uint16_t*>(ZopfliRealloc(cache->data, cache->capacity * sizeof(uint16_t)));
            }
            uint16_t* slot = cache->data + cache->index + 1;
            nwords = ZopfliFindMatches(&finder, slot);
            cache->data[cache->index] = static_cast<uint16_t>(nwords);
            cache->index += nwords + 1;
            list = slot;
        } else {
            if (skipped || state == kRunFull) {
                nwords = p + ZOPFLI_MAX_MATCH < inend ? ZopfliFindMatchesRun(&finder, scratch)
                                                      : ZopfliFindMatches(&finder, scratch);
            } else if (state == kRunDistOne) {
                nwords = ZopfliFindMatchesRun(&finder, scratch);
            } else if (state == kRunUntil) {
                nwords = ZopfliFindMatchesUntil(&finder, scratch, remembered);
            } else {
                nwords = ZopfliFindMatches(&finder, scratch);
            }
            list = scratch;
        }

        // c. New run state and the match steps.
        const float base_cost = path_costs[j];
        const unsigned npairs = nwords / 2;
        if (npairs == 0) {
            state = kRunNone;
        } else if (list[0] == ZOPFLI_MAX_MATCH) {
            const unsigned d = list[1];
            if (d == 1) {
                state = kRunFull;
            } else if (p + ZOPFLI_MAX_MATCH < inend && in[p + ZOPFLI_MAX_MATCH] == in[p + ZOPFLI_MAX_MATCH - d]) {
                state = kRunUntil;
                remembered = d;
            } else {
                state = kRunNone;
            }
            path_costs[j + ZOPFLI_MAX_MATCH] = base_cost + costs.dist[d] + costs.length[ZOPFLI_MAX_MATCH];
            length_array[j + ZOPFLI_MAX_MATCH] = (d << 9) | ZOPFLI_MAX_MATCH;
        } else {
            const unsigned last_len = list[2 * (npairs - 1)];
            const unsigned last_dist = list[2 * npairs - 1];
            if (last_len == ZOPFLI_MAX_MATCH && p + ZOPFLI_MAX_MATCH < inend &&
                in[p + ZOPFLI_MAX_MATCH] == in[p + ZOPFLI_MAX_MATCH - last_dist]) {
                state = kRunUntil;
                remembered = last_dist;
            } else if (list[1] == 1 && list[0] >= 4 && p + ZOPFLI_MAX_MATCH < inend) {
                state = kRunDistOne;
            } else {
                state = kRunNone;
            }
            unsigned k = 3;
            for (unsigned i = 0; i < npairs; ++i) {
                const unsigned len = list[2 * i];
                const unsigned d = list[2 * i + 1];
                const float base = base_cost + costs.dist[d];
                for (; k <= len; ++k) {
                    const float c = base + costs.length[k];
                    if (c < path_costs[j + k]) {
                        path_costs[j + k] = c;
                        length_array[j + k] = (d << 9) | k;
                    }
                }
            }
        }

        // d. The literal step.
        const float lit = base_cost + costs.literal[in[p]];
        if (lit < path_costs[j + 1]) {
            path_costs[j + 1] = lit;
            length_array[j + 1] = (static_cast<uint32_t>(in[p]) << 24) | 1;
        }

        // e. Hand the finder to the next block 258 bytes before the end.
        if (!kCached && (finder_flags & ZOPFLI_FINDER_SAVE) && p + 259 == inend) SaveFinder(&finder);
        ++p;
    }

    if (!kCached) ZopfliCleanMatchFinder(&finder);
    if (cache_mode == 1 || kCached) cache->index = 0;
    std::free(path_costs);
    std::free(costs.dist);
}

// Collects the cheapest path from the end back to the start into store.
void TraceBack(size_t n, const uint32_t* length_array, ZopfliLZ77Store* store) {
    size_t cap = n / 258 + 50;
    uint32_t* steps = static_cast<uint32_t*>(ZopfliMalloc(cap * sizeof(uint32_t)));
    size_t count = 0;
    size_t j = n;
    while (j > 0) {
        const uint32_t v = length_array[j];
        const size_t len = v & 511;
        ZOPFLI_CHECK(len >= 1 && len <= j, "trace back step inside the block");
        if (count == cap) {
            cap *= 2;
            steps = static_cast<uint32_t*>(ZopfliRealloc(steps, cap * sizeof(uint32_t)));
        }
        steps[count++] = v;
        j -= len;
    }
    ZOPFLI_CHECK(store->size == 0, "store must be empty");
    std::free(store->litlens);
    std::free(store->dists);
    store->litlens = static_cast<uint16_t*>(ZopfliMalloc(count * sizeof(uint16_t)));
    uint16_t* dists = static_cast<uint16_t*>(ZopfliMalloc(count * sizeof(uint16_t)));
    store->dists = dists;
    store->size = count;
    store->packed = 0;
    for (size_t i = 0; i < count; ++i) {
        const uint32_t v = steps[count - 1 - i];
        const unsigned len = v & 511;
        if (len <= 2) {
            store->litlens[i] = static_cast<uint16_t>(v >> 24);
            dists[i] = 0;
        } else {
            store->litlens[i] = static_cast<uint16_t>(len);
            dists[i] = static_cast<uint16_t>(v >> 9);
        }
    }
    std::free(steps);
}

}  // namespace

void GetBestLengths(const unsigned char* in, size_t instart, size_t inend, const SymbolStats* stats,
                    uint32_t* length_array, unsigned cache_mode, ZopfliMatchCache* cache, unsigned finder_flags) {
    ForwardPass<false>(in, instart, inend, stats, length_array, cache_mode, cache, finder_flags);
}

void GetBestLengthsCached(const unsigned char* in, size_t instart, size_t inend, const SymbolStats* stats,
                          uint32_t* length_array, ZopfliMatchCache* cache) {
    ForwardPass<true>(in, instart, inend, stats, length_array, 2, cache, 0);
}

void LZ77OptimalRun(const unsigned char* in, size_t instart, size_t inend, uint32_t* length_array,
                    const SymbolStats* model, ZopfliLZ77Store* store, unsigned char cache_mode, ZopfliMatchCache* cache,
                    unsigned finder_flags) {
    if (cache_mode == 2) {
        GetBestLengthsCached(in, instart, inend, model, length_array, cache);
    } else {
        GetBestLengths(in, instart, inend, model, length_array, cache_mode, cache, finder_flags);
    }
    TraceBack(inend - instart, length_array, store);
}

// ---------------------------------------------------------------------------
// The iterated optimal parse

namespace {

// Replaces the model's costs by real code lengths built from (smoothed)
// counts: the float entropy costs flatter rare symbols that a length-limited
// code cannot give their ideal lengths.
void CostsFromCodeLengths(SymbolStats* counts_source, SymbolStats* model) {
    uint32_t ll_lengths[288];
    uint32_t d_lengths[32];
    OptimizeHuffmanForRle(32, counts_source->dists);
    OptimizeHuffmanForRle(288, counts_source->litlens);
    ZopfliLengthLimitedCodeLengths(counts_source->litlens, 288, 15, ll_lengths);
    ZopfliLengthLimitedCodeLengths(counts_source->dists, 32, 15, d_lengths);
    for (int i = 0; i < 288; ++i) model->ll_symbols[i] = static_cast<float>(ll_lengths[i]);
    for (int i = 0; i < 32; ++i) model->d_symbols[i] = static_cast<float>(d_lengths[i]);
}

void BlendCounts(const SymbolStats* last, SymbolStats* stats) {
    for (int i = 0; i < 288; ++i) {
        const float v = static_cast<float>(last->litlens[i]) * 0.5f + static_cast<float>(stats->litlens[i]);
        stats->litlens[i] = static_cast<uint64_t>(v);
    }
    for (int i = 0; i < 32; ++i) {
        const float v = static_cast<float>(last->dists[i]) * 0.5f + static_cast<float>(stats->dists[i]);
        stats->dists[i] = static_cast<uint64_t>(v);
    }
    stats->litlens[256] = 1;
    CalculateStatistics(stats);
}

}  // namespace

void ZopfliLZ77Optimal(const Zopflioptions* opts, const unsigned char* in, size_t instart, size_t inend,
                       ZopfliLZ77Store* store, unsigned char first_block, const SymbolStats* blockstats,
                       unsigned finder_flags) {
    const size_t n = inend - instart;
    uint32_t* length_array = static_cast<uint32_t*>(ZopfliMalloc((n + 1) * sizeof(uint32_t)));

    if (opts->numiterations <= 1) {
        // Single run: either blend the block's costs into the thread's
        // running model, or start from the block's own statistics.
        SymbolStats local;
        const SymbolStats* model;
        if (first_block == 0 && opts->shared_stats) {
            AddWeighedStatFreqs(blockstats, &thread_stats, 0.3f);
            model = &thread_stats;
        } else {
            CopyStats(blockstats, &local);
            if (opts->png) ApplyPngCostOffsets(&local, n, 0.35);
            model = &local;
        }
        ZopfliCleanLZ77Store(store);
        LZ77OptimalRun(in, instart, inend, length_array, model, store, 0, nullptr, finder_flags);
        std::free(length_array);
        return;
    }

    SymbolStats stats;
    SymbolStats beststats;
    SymbolStats laststats;
    std::memset(&stats, 0, sizeof(stats));
    std::memset(&beststats, 0, sizeof(beststats));
    if (!opts->skip_initial_stats) {
        CopyStats((first_block == 0 && opts->shared_stats) ? &thread_stats : blockstats, &stats);
    }
    if (opts->png && opts->numiterations <= 8) ApplyPngCostOffsets(&stats, n, 0.4);

    // The first run fills the match cache; the later runs read it instead of
    // searching again.
    const size_t cache_words = n + ZOPFLI_MATCH_LIST_WORDS;
    ZopfliMatchCache cache = {static_cast<uint16_t*>(ZopfliMalloc(cache_words * sizeof(uint16_t))), cache_words, 0};
    RanState ran = {1, 2};
    double bestcost = 1e30;
    double lastcost = 0;
    bool saved = false;
    ZopfliLZ77Store current;
    ZopfliInitLZ77Store(&current);

    const unsigned iterations = opts->numiterations;
    for (unsigned i = 1; i <= iterations; ++i) {
        ZopfliCleanLZ77Store(&current);
        if ((i == iterations - 1 && iterations > 5) || i == 9 || i == 30) CostsFromCodeLengths(&beststats, &stats);

        const unsigned char cache_mode = i == 1 ? 1 : 2;
        LZ77OptimalRun(in, instart, inend, length_array, &stats, &current, cache_mode, &cache, finder_flags);
        const double cost = ZopfliCalculateBlockSize(current.litlens, current.dists, 0, current.size, 2,
                                                     static_cast<unsigned char>(opts->tree_search), 0);
        if (cost < bestcost) {
            bestcost = cost;
            ZopfliCopyLZ77Store(&current, store);
            CopyStats(&stats, &beststats);
        }
        CopyStats(&stats, &laststats);
        GetStatistics(&current, &stats);
        if (i == 4 && opts->shared_stats) {
            CopyStats(&beststats, &thread_stats);
            saved = true;
        }
        BlendCounts(&laststats, &stats);
        if (i > 6 && cost == lastcost) {
            // The model is stuck: restart from the best one, perturbed.
            CopyStats(&beststats, &stats);
            RandomizeFreqs(&ran, stats.litlens, 288);
            RandomizeFreqs(&ran, stats.dists, 32);
            stats.litlens[256] = 1;
            CalculateStatistics(&stats);
        }
        lastcost = cost;
    }

    std::free(cache.data);
    std::free(length_array);
    if (opts->shared_stats && !saved) CopyStats(&beststats, &thread_stats);
    ZopfliCleanLZ77Store(&current);
}

void ZopfliLZ77OptimalFixed(const unsigned char* in, size_t instart, size_t inend, ZopfliLZ77Store* store,
                            unsigned finder_flags) {
    const size_t n = inend - instart;
    uint32_t* length_array = static_cast<uint32_t*>(ZopfliMalloc((n + 1) * sizeof(uint32_t)));
    LZ77OptimalRun(in, instart, inend, length_array, nullptr, store, 0, nullptr, finder_flags);
    std::free(length_array);
}

}  // namespace zopfli
