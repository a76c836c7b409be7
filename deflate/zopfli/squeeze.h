// Optimal parsing ("squeezing") of one block.
//
// A run of the shortest-path search turns a cost model (bits per literal,
// length and distance) into the cheapest sequence of literals and matches
// under that model. The model is then replaced by the statistics of the parse
// it produced and the search runs again: since the true cost of a parse
// depends on the Huffman code built from its own statistics, iterating lets
// parse and code settle towards each other. The cheapest parse of all runs
// (measured with the real block-size estimate) is kept.
#pragma once

#include <cstddef>
#include <cstdint>

#include "deflate/zopfli/lz77.h"
#include "deflate/zopfli/matchfinder.h"
#include "deflate/zopfli/options.h"

namespace zopfli {

// Symbol statistics of a parse and the costs in bits derived from them.
struct SymbolStats {
    uint64_t litlens[288];
    uint64_t dists[32];
    float ll_symbols[288];
    float d_symbols[32];
};

// State of the multiply-with-carry generator that perturbs a stuck model.
struct RanState {
    uint32_t m_w;
    uint32_t m_z;
};

void ZopfliCalculateEntropy(const uint64_t* count, size_t n, float* bits);
void CalculateStatistics(SymbolStats* stats);
void GetStatistics(const ZopfliLZ77Store* store, SymbolStats* stats);
void CopyStats(const SymbolStats* source, SymbolStats* dest);
void AddWeighedStatFreqs(const SymbolStats* source, SymbolStats* dest, float w);
uint32_t Ran(RanState* state);
void RandomizeFreqs(RanState* state, uint64_t* freqs, int n);

// The cost shifts that suit filtered PNG data (many zero and small bytes,
// distances 1 and 4, few long matches). step15 is 0.4 for the multi-run
// parse and 0.35 for the single-run parse.
void ApplyPngCostOffsets(SymbolStats* stats, size_t blocksize, double step15);

// Finder carry flags: bit 0 continues from the thread's saved match finder,
// bit 1 saves it for the next block.
constexpr unsigned ZOPFLI_FINDER_RESUME = 1;
constexpr unsigned ZOPFLI_FINDER_SAVE = 2;

// Optimal parse of [instart, inend) into store. first_block nonzero forbids
// starting from the thread's statistics model; blockstats are the block's
// statistics from the splitter.
void ZopfliLZ77Optimal(const Zopflioptions* opts, const unsigned char* in, size_t instart, size_t inend,
                       ZopfliLZ77Store* store, unsigned char first_block, const SymbolStats* blockstats,
                       unsigned finder_flags);

// One shortest-path run against the fixed Huffman code. store must be empty.
void ZopfliLZ77OptimalFixed(const unsigned char* in, size_t instart, size_t inend, ZopfliLZ77Store* store,
                            unsigned finder_flags);

// One forward pass and the trace back. model is the cost model (null for
// the fixed code). cache_mode 0 searches with the match finder, 1 also fills
// the cache, 2 reads it.
void LZ77OptimalRun(const unsigned char* in, size_t instart, size_t inend, uint32_t* length_array,
                    const SymbolStats* model, ZopfliLZ77Store* store, unsigned char cache_mode, ZopfliMatchCache* cache,
                    unsigned finder_flags);

void GetBestLengths(const unsigned char* in, size_t instart, size_t inend, const SymbolStats* stats,
                    uint32_t* length_array, unsigned cache_mode, ZopfliMatchCache* cache, unsigned finder_flags);
void GetBestLengthsCached(const unsigned char* in, size_t instart, size_t inend, const SymbolStats* stats,
                          uint32_t* length_array, ZopfliMatchCache* cache);

// The calling thread's statistics model (kept between blocks and calls).
SymbolStats* ZopfliThreadStats();
// Drops the calling thread's saved match finder, if any.
void ZopfliClearSavedFinder();
// Whether the calling thread holds a saved match finder.
bool ZopfliHasSavedFinder();

}  // namespace zopfli
